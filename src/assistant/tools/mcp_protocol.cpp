#include "assistant/tools/mcp_protocol.h"

#include "assistant/tools/json_text.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace wenlow::tools {
namespace {

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipWs(QByteArrayView s, size_t i) {
    while (i < size_t(s.size()) && isWs(s[i]))
        ++i;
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
    return std::min(i, size_t(s.size())); // cut off inside the string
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
    while (i < size_t(s.size()) && !isWs(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']')
        ++i;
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

// -?(0|[1-9][0-9]*): an integer as JSON writes one, without fraction or exponent.
bool isJsonInteger(QByteArrayView s) {
    qsizetype i = s.startsWith('-') ? 1 : 0;
    if (i >= s.size()) return false;
    if (s[i] == '0') return i + 1 == s.size();
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// The id as it goes back, from the raw text of the `id` member: an integer byte for byte (however
// large), a text written anew from its decoded value. None for anything else (a fraction, an
// exponent, null, an array or object), which is no request id.
std::optional<QByteArray> requestIdText(QByteArrayView raw) {
    raw = raw.trimmed();
    if (isJsonInteger(raw)) return raw.toByteArray();
    if (!raw.startsWith('"') || scanJsonText(raw, 1).verdict != JsonVerdict::Valid) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson("[" + raw.toByteArray() + "]");
    if (!doc.isArray() || !doc.array().at(0).isString()) return std::nullopt;
    const QByteArray array = QJsonDocument(QJsonArray{doc.array().at(0)}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray errorAnswer(QByteArrayView id, int code, const QString &message) {
    return envelope(id, "error",
                    compact(QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}}));
}

// Not JSON: the id cannot be trusted, so the answer carries none.
QByteArray parseErrorAnswer(const JsonScan &scan) {
    if (scan.verdict == JsonVerdict::Incomplete)
        return errorAnswer({}, kParseError, QStringLiteral("Parse error: the line ends inside a JSON value."));
    return errorAnswer({}, kParseError, QStringLiteral("Parse error: not valid JSON at byte %1.").arg(scan.offset + 1));
}

// The answer to a message refused unparsed (too large), judged by its top-level members alone;
// `text` may be the start of a longer line. A response is never answered, nor a message whose id is
// not seen: a notification must get no answer, and an answer without an id is one no client can
// match to its request.
std::optional<QByteArray> refusalOf(QByteArrayView text, const QString &message) {
    if (!text.trimmed().startsWith('{')) return errorAnswer({}, kInvalidRequest, message);
    if (!rawMemberText(text, "method") && (rawMemberText(text, "result") || rawMemberText(text, "error")))
        return std::nullopt;
    const std::optional<QByteArrayView> raw = rawMemberText(text, "id");
    // An id that runs to the end of a cut-off text may itself be cut off.
    if (!raw || raw->data() + raw->size() >= text.data() + text.size()) return std::nullopt;
    return errorAnswer(requestIdText(*raw).value_or(QByteArray()), kInvalidRequest, message);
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
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if ((c == '[' || c == '{' || c == ',') && ++count >= limit)
            return false;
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
        if (keyEnd >= size_t(s.size())) return found; // the text ends inside the member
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

std::optional<QByteArray> overlongLineAnswer(QByteArrayView prefix) {
    const JsonScan scan = scanJsonText(prefix, kMaxLineDepth);
    if (scan.verdict == JsonVerdict::Invalid) return parseErrorAnswer(scan);
    return refusalOf(prefix, QStringLiteral("Message too large: at most %1 bytes a line.").arg(kMaxLineBytes));
}

std::optional<QByteArray> handleMcpLine(const ToolServer &server, QByteArrayView line) {
    // A byte-order mark before the object is no part of it (the id is read from the text itself).
    if (line.startsWith("\xEF\xBB\xBF")) line = line.sliced(3);
    if (line.trimmed().isEmpty()) return std::nullopt;
    if (line.size() > kMaxLineBytes) return overlongLineAnswer(line.first(kOverlongPrefixBytes));
    const JsonScan scan = scanJsonText(line, kMaxLineDepth);
    if (scan.verdict == JsonVerdict::TooDeep)
        return refusalOf(line, QStringLiteral("Message too large: nested more than %1 deep.").arg(kMaxLineDepth));
    if (scan.verdict != JsonVerdict::Valid) return parseErrorAnswer(scan);
    if (!fewerValuesThan(line, kMaxLineValues))
        return refusalOf(line, QStringLiteral("Message too large: more than %1 values.").arg(kMaxLineValues));
    // Qt refuses numbers past a double's range; they are valid JSON and stand at the nearest value.
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(
        scan.outOfRange.empty() ? line.toByteArray() : withNumbersInRange(line, scan.outOfRange), &err);
    if (err.error != QJsonParseError::NoError) {
        // Qt takes only an object or an array as a document; a bare value is JSON all the same.
        const QByteArrayView text = line.trimmed();
        if (!text.startsWith('{') && !text.startsWith('['))
            return errorAnswer({}, kInvalidRequest, QStringLiteral("Invalid request: not an object."));
        return errorAnswer({}, kParseError, QStringLiteral("Parse error: ") + err.errorString());
    }
    if (doc.isArray())
        return errorAnswer({}, kInvalidRequest, QStringLiteral("Invalid request: batches are not supported."));
    const QJsonObject msg = doc.object();

    // A response (this server sends no requests) is never answered: an error carrying its id could
    // pass for the answer to a request of the client's own.
    if (!msg.contains(QLatin1String("method")) &&
        (msg.contains(QLatin1String("result")) || msg.contains(QLatin1String("error"))))
        return std::nullopt;
    const bool hasId = msg.contains(QLatin1String("id"));
    const std::optional<QByteArray> validId =
        hasId ? requestIdText(rawMemberText(line, "id").value_or(QByteArrayView())) : std::nullopt;
    const QByteArray id = validId.value_or(QByteArray());
    if (msg.value(QLatin1String("jsonrpc")) != QJsonValue(QStringLiteral("2.0")))
        return errorAnswer(id, kInvalidRequest, QStringLiteral("Invalid request: jsonrpc must be \"2.0\"."));
    if (hasId && !validId)
        return errorAnswer({}, kInvalidRequest,
                           QStringLiteral("Invalid request: the id must be a text or an integer."));
    const QJsonValue methodValue = msg.value(QLatin1String("method"));
    if (!methodValue.isString())
        return errorAnswer(id, kInvalidRequest, QStringLiteral("Invalid request: the method must be a text."));
    // Without an id a message is a notification: it is never answered, and only those the protocol
    // defines mean anything (none of which asks this server to do something).
    if (!hasId) return std::nullopt;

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
                               QStringLiteral("Unknown tool: ") +
                                   (nameValue.isString() ? nameValue.toString() : QString()));
        const QJsonValue argsValue = p.value(QLatin1String("arguments"));
        if (!argsValue.isUndefined() && !argsValue.isObject())
            return errorAnswer(id, kInvalidParams, QStringLiteral("Invalid params: arguments must be an object."));
        const ToolResult r = server.handler(nameValue.toString(), argsValue.toObject());
        const QJsonObject result{
            {QStringLiteral("content"), QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                               {QStringLiteral("text"), r.text}}}},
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
    bool dropping = false;     // inside a line that grew past the cap: skipped up to its end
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
                const std::optional<QByteArray> answer = overlongLineAnswer(overlongPrefix);
                if (answer && !writeAllToFd(outFd, *answer + '\n')) return 1;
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
    if (dropping) {
        const std::optional<QByteArray> answer = overlongLineAnswer(overlongPrefix);
        return !answer || writeAllToFd(outFd, *answer + '\n') ? 0 : 1;
    }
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
