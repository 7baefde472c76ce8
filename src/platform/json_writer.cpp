/*
 * Turns a QJsonValue into JSON bytes by a recursive walk that appends to one buffer: writeValue
 * dispatches on the value's type, writeString escapes text, writeNumber formats doubles, and
 * indent adds line breaks only in pretty mode. Nesting depth is passed down the recursion and
 * drives only the indentation. Object members come out in the order QJsonObject iterates them.
 */
#include "platform/json_writer.h"

#include <QJsonArray>
#include <QJsonObject>

#include <charconv>
#include <cmath>

namespace wenlow {
namespace {

// Bytes that are written as an escape sequence; every other byte (UTF-8 included) is copied as is.
bool needsEscape(unsigned char c, bool escapeSlash) {
    // Only these bytes are escaped, so 0x1F is escaped while 0x7F is copied raw.
    return c < 0x20 || c == '"' || c == '\\' || (c == '/' && escapeSlash);
}

void writeString(QByteArray &out, const QString &s, bool escapeSlash) {
    const QByteArray utf8 = s.toUtf8();
    const char *p = utf8.constData();
    const char *const end = p + utf8.size();
    out += '"';
    while (p < end) {
        // Copy the run of plain bytes in one append, then write the one byte that stopped it.
        const char *run = p;
        while (p < end && !needsEscape(static_cast<unsigned char>(*p), escapeSlash))
            ++p;
        if (p > run)
            out.append(run, static_cast<qsizetype>(p - run));
        if (p == end)
            break;
        const auto c = static_cast<unsigned char>(*p++);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escape, 6);
        }
        }
    }
    out += '"';
}

void writeNumber(QByteArray &out, double d) {
    // JSON has no NaN or infinity, so those are written as null.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    std::to_chars_result r;
    // Whole values below 2^53 in magnitude fit a long long exactly and print as plain digits, e.g.
    // 1e15 gives "1000000000000000" rather than the shortest form "1e+15".
    if (d == std::floor(d) && std::fabs(d) < 9.007199254740992e15)
        r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d));
    else
        r = std::to_chars(buf, buf + sizeof buf, d); // shortest round-trip form, C locale
    out.append(buf, static_cast<qsizetype>(r.ptr - buf));
}

void indent(QByteArray &out, int depth) {
    out += '\n';
    // Two spaces per level of depth.
    out.append(QByteArray(depth * 2, ' '));
}

void writeValue(QByteArray &out, const QJsonValue &v, const JsonWriteOptions &o, int depth) {
    switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined: out += "null"; break;
    case QJsonValue::Bool: out += v.toBool() ? "true" : "false"; break;
    case QJsonValue::Double: {
        const QVariant var = v.toVariant();
        // A value held as a 64-bit integer is written from the integer, so digits beyond a
        // double's precision are kept.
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
        // The closing bracket gets its own line only after at least one element, so an empty array
        // stays "[]".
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
            // Pretty output puts a space on both sides of the colon.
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
