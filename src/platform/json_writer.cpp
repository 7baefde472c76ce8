#include "platform/json_writer.h"

#include <QJsonArray>
#include <QJsonObject>

#include <charconv>
#include <cmath>

namespace wenlow {
namespace {

void writeString(QByteArray &out, const QString &s, bool escapeSlash) {
    out += '"';
    const QByteArray utf8 = s.toUtf8();
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += escapeSlash ? "\\/" : "/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

void writeNumber(QByteArray &out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    std::to_chars_result r;
    if (d == std::floor(d) && std::fabs(d) < 9.007199254740992e15)
        r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d));
    else
        r = std::to_chars(buf, buf + sizeof buf, d); // shortest round-trip form, C locale
    out.append(buf, static_cast<qsizetype>(r.ptr - buf));
}

void indent(QByteArray &out, int depth) {
    out += '\n';
    out.append(QByteArray(depth * 2, ' '));
}

void writeValue(QByteArray &out, const QJsonValue &v, const JsonWriteOptions &o, int depth) {
    switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined: out += "null"; break;
    case QJsonValue::Bool: out += v.toBool() ? "true" : "false"; break;
    case QJsonValue::Double: {
        const QVariant var = v.toVariant();
        if (var.typeId() == QMetaType::LongLong) {
            out += QByteArray::number(var.toLongLong());
        } else {
            writeNumber(out, v.toDouble());
        }
        break;
    }
    case QJsonValue::String: writeString(out, v.toString(), o.escapeSlash); break;
    case QJsonValue::Array: {
        const QJsonArray a = v.toArray();
        out += '[';
        for (qsizetype i = 0; i < a.size(); ++i) {
            if (i) out += ',';
            if (o.pretty) indent(out, depth + 1);
            writeValue(out, a.at(i), o, depth + 1);
        }
        if (o.pretty && !a.isEmpty()) indent(out, depth);
        out += ']';
        break;
    }
    case QJsonValue::Object: {
        const QJsonObject obj = v.toObject(); // QJsonObject keeps its keys sorted
        out += '{';
        bool first = true;
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            if (!first) out += ',';
            first = false;
            if (o.pretty) indent(out, depth + 1);
            writeString(out, it.key(), o.escapeSlash);
            out += o.pretty ? " : " : ":";
            writeValue(out, it.value(), o, depth + 1);
        }
        if (o.pretty && !obj.isEmpty()) indent(out, depth);
        out += '}';
        break;
    }
    }
}

} // namespace

QByteArray writeJson(const QJsonValue &value, const JsonWriteOptions &options) {
    QByteArray out;
    writeValue(out, value, options, 0);
    return out;
}

} // namespace wenlow
