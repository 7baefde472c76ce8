#include "assistant/tools/mcp_protocol.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace wenlow::tools {
namespace {

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipWs(QByteArrayView s, size_t i) {
    while (i < size_t(s.size()) && isWs(s[i])) ++i;
    return i;
}

// Index just past the string that starts at s[i] == '"'.
size_t skipString(QByteArrayView s, size_t i) {
    ++i;
    while (i < size_t(s.size())) {
        if (s[i] == '\\') {
            i += 2;
            continue;
        }
        if (s[i] == '"') return i + 1;
        ++i;
    }
    return i;
}

// Index just past the value that starts at s[i] (the text is known to be valid JSON).
size_t skipValue(QByteArrayView s, size_t i) {
    if (i >= size_t(s.size())) return i;
    const char c = s[i];
    if (c == '"') return skipString(s, i);
    if (c == '{' || c == '[') {
        int depth = 0;
        while (i < size_t(s.size())) {
            const char d = s[i];
            if (d == '"') {
                i = skipString(s, i);
                continue;
            }
            if (d == '{' || d == '[') ++depth;
            if (d == '}' || d == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return i;
    }
    while (i < size_t(s.size()) && !isWs(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
}

// An answer line; an empty id leaves the member out (an error about a message whose id could not be
// read: the protocol's error answers carry no id then, and a client rejects a null one).
QByteArray envelope(QByteArrayView id, const char *member, const QByteArray &value) {
    QByteArray out;
    out.reserve(value.size() + id.size() + 40);
    out += "{\"jsonrpc\":\"2.0\",";
    if (!id.isEmpty()) {
        out += "\"id\":";
        out += id;
        out += ',';
    }
    out += '"';
    out += member;
    out += "\":";
    out += value;
    out += '}';
    return out;
}

QByteArray compact(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// Whether `s` is exactly one JSON number as the grammar spells it (Qt's parser is laxer).
bool isJsonNumber(QByteArrayView s) {
    qsizetype i = 0;
    const qsizetype n = s.size();
    const auto digits = [&] {
        const qsizetype from = i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
        return i > from;
    };
    if (i < n && s[i] == '-') ++i;
    if (i < n && s[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < n && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == n;
}

// The id as it goes back: a number byte for byte (however large), a text written anew from its
// parsed value, so raw control characters or escapes the parser let through never reach the answer.
QByteArray idText(QByteArrayView raw, const QJsonValue &parsed) {
    if (parsed.isDouble() && isJsonNumber(raw)) return raw.toByteArray();
    QByteArray array = QJsonDocument(QJsonArray{parsed}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// A request id is a text or a number; anything else (null included) is no id a client can match.
bool isRequestId(const QJsonValue &v) { return v.isString() || v.isDouble(); }

// The id of a message whose text may be cut short or not parse: read from its raw member text
// alone, empty when there is none or it is no valid id.
QByteArray idFromRawText(QByteArrayView text) {
    const std::optional<QByteArrayView> raw = rawMemberText(text, "id");
    if (!raw || raw->isEmpty() || raw->size() > kOverlongPrefixBytes) return {};
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson("[" + raw->toByteArray() + "]", &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) return {};
    const QJsonValue v = doc.array().at(0);
    return isRequestId(v) ? idText(raw->trimmed(), v) : QByteArray();
}

QByteArray errorAnswer(QByteArrayView id, int code, const QString &message) {
    return envelope(id, "error",
                    compact(QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}}));
}

bool toolIsListed(const ToolServer &server, const QString &name) {
    for (const QJsonValue &tool : server.tools)
        if (tool.toObject().value(QLatin1String("name")).toString() == name) return true;
    return false;
}

QString negotiatedVersion(const QJsonValue &params) {
    const QJsonValue asked = params.toObject().value(QLatin1String("protocolVersion"));
    for (const char *version : kProtocolVersions)
        if (asked.isString() && asked.toString() == QLatin1String(version)) return asked.toString();
    return QString::fromLatin1(kLatestProtocolVersion);
}

// Counts the values a JSON text would make, up to `limit`: every array or object opened and every
// comma outside strings. A line of a million tiny arrays costs far more memory parsed than read.
bool fewerValuesThan(QByteArrayView s, qsizetype limit) {
    qsizetype count = 0;
    bool inString = false;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if ((c == '[' || c == '{' || c == ',') && ++count >= limit) return false;
    }
    return true;
}

} // namespace

std::optional<QByteArrayView> rawMemberText(QByteArrayView s, QByteArrayView key) {
    size_t i = skipWs(s, 0);
    if (i >= size_t(s.size()) || s[i] != '{') return std::nullopt;
    i = skipWs(s, i + 1);
    std::optional<QByteArrayView> found;
    while (i < size_t(s.size()) && s[i] == '"') {
        const size_t keyEnd = skipString(s, i);
        QByteArrayView rawKey = s.sliced(i + 1, keyEnd - i - 2);
        bool same = rawKey == key;
        if (!same && rawKey.contains('\\')) {
            // An escaped key ("\u0069d") names the same member once decoded.
            const QJsonDocument d = QJsonDocument::fromJson("[" + s.sliced(i, keyEnd - i).toByteArray() + "]");
            same = d.isArray() && d.array().at(0).toString().toUtf8() == key;
        }
        i = skipWs(s, keyEnd);
        if (i >= size_t(s.size()) || s[i] != ':') return found;
        i = skipWs(s, i + 1);
        const size_t valueEnd = skipValue(s, i);
        if (same) found = s.sliced(i, valueEnd - i);
        i = skipWs(s, valueEnd);
        if (i < size_t(s.size()) && s[i] == ',') i = skipWs(s, i + 1);
    }
    return found;
}

QByteArray overlongLineAnswer(QByteArrayView prefix) {
    return errorAnswer(idFromRawText(prefix), kInvalidRequest,
                       QStringLiteral("Message too large: at most %1 bytes a line.").arg(kMaxLineBytes));
}

std::optional<QByteArray> handleMcpLine(const ToolServer &server, QByteArrayView line) {
    // A byte-order mark before the object is no part of it (the id is read from the text itself).
    if (line.startsWith("\xEF\xBB\xBF")) line = line.sliced(3);
    if (line.trimmed().isEmpty()) return std::nullopt;
    if (line.size() > kMaxLineBytes) return overlongLineAnswer(line.first(kOverlongPrefixBytes));
    if (!fewerValuesThan(line, kMaxLineValues))
        return errorAnswer(idFromRawText(line), kInvalidRequest,
                           QStringLiteral("Message too large: more than %1 values.").arg(kMaxLineValues));
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line.toByteArray(), &err);
    if (err.error != QJsonParseError::NoError) {
        // Qt takes only an object or an array as a document; a bare value is JSON all the same.
        const QByteArray wrapped = "[" + line.toByteArray() + "]";
        if (QJsonDocument::fromJson(wrapped).array().size() == 1)
            return errorAnswer({}, kInvalidRequest, QStringLiteral("Invalid request: not an object."));
        return errorAnswer({}, kParseError, QStringLiteral("Parse error: ") + err.errorString());
    }
    if (doc.isArray())
        return errorAnswer({}, kInvalidRequest, QStringLiteral("Invalid request: batches are not supported."));
    if (!doc.isObject()) return errorAnswer({}, kInvalidRequest, QStringLiteral("Invalid request: not an object."));
    const QJsonObject msg = doc.object();

    // Without an id a message is a notification: it is never answered, and only those the protocol
    // defines mean anything (none of which asks this server to do something).
    if (!msg.contains(QLatin1String("id"))) return std::nullopt;
    const QJsonValue idValue = msg.value(QLatin1String("id"));
    if (!isRequestId(idValue))
        return errorAnswer({}, kInvalidRequest, QStringLiteral("Invalid request: the id must be a text or a number."));
    const QByteArray id = idText(rawMemberText(line, "id").value_or(QByteArrayView()).trimmed(), idValue);

    const QJsonValue methodValue = msg.value(QLatin1String("method"));
    if (!methodValue.isString())
        return errorAnswer(id, kInvalidRequest, QStringLiteral("Invalid request: the method must be a text."));
    const QString method = methodValue.toString();
    const QJsonValue params = msg.value(QLatin1String("params"));
    if (!params.isUndefined() && !params.isObject())
        return errorAnswer(id, kInvalidParams, QStringLiteral("Invalid params: params must be an object."));

    if (method == QLatin1String("initialize")) {
        const QJsonObject result{
            {QStringLiteral("protocolVersion"), negotiatedVersion(params)},
            {QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("tools"), QJsonObject{}}}},
            {QStringLiteral("serverInfo"),
             QJsonObject{{QStringLiteral("name"), server.name}, {QStringLiteral("version"), QStringLiteral("1.0")}}},
        };
        return envelope(id, "result", compact(result));
    }
    if (method == QLatin1String("ping")) return envelope(id, "result", "{}");
    if (method == QLatin1String("tools/list"))
        return envelope(id, "result", compact(QJsonObject{{QStringLiteral("tools"), server.tools}}));
    if (method == QLatin1String("tools/call")) {
        const QJsonObject p = params.toObject();
        const QJsonValue nameValue = p.value(QLatin1String("name"));
        if (!nameValue.isString() || !toolIsListed(server, nameValue.toString()))
            return errorAnswer(id, kInvalidParams,
                               QStringLiteral("Unknown tool: ") + (nameValue.isString() ? nameValue.toString() : QString()));
        const QJsonValue argsValue = p.value(QLatin1String("arguments"));
        if (!argsValue.isUndefined() && !argsValue.isObject())
            return errorAnswer(id, kInvalidParams, QStringLiteral("Invalid params: arguments must be an object."));
        const ToolResult r = server.handler(nameValue.toString(), argsValue.toObject());
        const QJsonObject result{
            {QStringLiteral("content"),
             QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), r.text}}}},
            {QStringLiteral("isError"), r.isError},
        };
        return envelope(id, "result", compact(result));
    }
    return errorAnswer(id, kMethodNotFound, QStringLiteral("Method not found: ") + method);
}

bool writeAllToFd(int fd, QByteArrayView bytes) {
    const char *p = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

int runMcpLoop(const ToolServer &server, int inFd, int outFd) {
    QByteArray pending;
    bool dropping = false; // inside a line that grew past the cap: skipped up to its end
    QByteArray overlongPrefix; // the start of that line, to answer with its id
    char buf[65536];
    auto handle = [&](QByteArrayView line) -> bool {
        if (line.endsWith('\r')) line.chop(1);
        const std::optional<QByteArray> answer = handleMcpLine(server, line);
        if (!answer) return true;
        return writeAllToFd(outFd, *answer + '\n');
    };
    while (true) {
        const ssize_t n = ::read(inFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        qsizetype start = 0;
        for (qsizetype i = 0; i < n; ++i) {
            if (buf[i] != '\n') continue;
            if (dropping) {
                dropping = false;
                if (!writeAllToFd(outFd, overlongLineAnswer(overlongPrefix) + '\n')) return 1;
                overlongPrefix.clear();
            } else {
                pending.append(buf + start, i - start);
                if (!handle(pending)) return 1;
            }
            pending.clear();
            start = i + 1;
        }
        if (!dropping) {
            pending.append(buf + start, n - start);
            if (pending.size() > kMaxLineBytes) {
                overlongPrefix = pending.first(kOverlongPrefixBytes);
                pending.clear();
                pending.squeeze();
                dropping = true;
            }
        }
    }
    // A last line without a line feed still counts.
    if (dropping) return writeAllToFd(outFd, overlongLineAnswer(overlongPrefix) + '\n') ? 0 : 1;
    if (!pending.isEmpty() && !handle(pending)) return 1;
    return 0;
}

void prepareStdioServerProcess() {
    std::signal(SIGPIPE, SIG_IGN);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        ::dup2(devNull, STDERR_FILENO);
        if (devNull != STDERR_FILENO) ::close(devNull);
    }
}

} // namespace wenlow::tools
