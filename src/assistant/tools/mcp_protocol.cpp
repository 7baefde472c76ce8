#include "assistant/tools/mcp_protocol.h"

#include "assistant/tools/json_text.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cmath>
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
// read: the newest revision's error answers carry no id then; see withIdWhereRequired for the older).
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

std::optional<QJsonObject> listedTool(const ToolServer &server, const QString &name) {
    for (const QJsonValue &tool : server.tools)
        if (tool.toObject().value(QLatin1String("name")).toString() == name) return tool.toObject();
    return std::nullopt;
}

// A value the client sent, as a refusal names it: short, on one line.
QString shownValue(const QJsonValue &v) {
    switch (v.type()) {
    case QJsonValue::String: {
        QString text = v.toString();
        if (text.size() > 60) text = text.left(60) + QChar(0x2026);
        for (QChar &c : text)
            if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar(0x2028) || c == QChar(0x2029)) c = u' ';
        return u'"' + text + u'"';
    }
    case QJsonValue::Double: return QString::number(v.toDouble(), 'g', 17);
    case QJsonValue::Bool: return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Array: return QStringLiteral("a list");
    default: return QStringLiteral("an object");
    }
}

// Whether `v` is of the JSON Schema type `type`.
bool hasSchemaType(const QJsonValue &v, const QString &type) {
    if (type == QLatin1String("string")) return v.isString();
    if (type == QLatin1String("integer")) {
        // A whole number a double holds exactly: 30 and 30.0 are the same integer, 30.5 is none.
        const double d = v.toDouble();
        return v.isDouble() && std::isfinite(d) && std::floor(d) == d && std::fabs(d) <= 9007199254740992.0;
    }
    if (type == QLatin1String("number")) return v.isDouble();
    if (type == QLatin1String("boolean")) return v.isBool();
    if (type == QLatin1String("object")) return v.isObject();
    if (type == QLatin1String("array")) return v.isArray();
    return true; // a type this check does not know is the tool's to judge
}

// How a refusal names a JSON Schema type.
QString schemaTypeText(const QString &type) {
    if (type == QLatin1String("string")) return QStringLiteral("text");
    if (type == QLatin1String("integer")) return QStringLiteral("a whole number given as a number, e.g. 30");
    if (type == QLatin1String("number")) return QStringLiteral("a number");
    if (type == QLatin1String("boolean")) return QStringLiteral("true or false");
    if (type == QLatin1String("object")) return QStringLiteral("an object");
    if (type == QLatin1String("array")) return QStringLiteral("a list");
    return type;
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

std::optional<QString> argumentProblem(const QJsonObject &tool, const QJsonObject &arguments) {
    const QString name = tool.value(QLatin1String("name")).toString();
    const QJsonObject properties =
        tool.value(QLatin1String("inputSchema")).toObject().value(QLatin1String("properties")).toObject();
    // The model meant every argument it sent to count: one dropped or read as another kind would
    // act on something it did not ask for (a "dry_run" that deletes, a session id that falls back to
    // a project name).
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        const QJsonValue property = properties.value(it.key());
        if (!property.isObject()) {
            QString key = it.key();
            if (key.size() > 60) key = key.left(60) + QChar(0x2026);
            for (QChar &c : key)
                if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = u' ';
            const QStringList takes = properties.keys();
            return name + QStringLiteral(" does not take \"") + key + QStringLiteral("\" (") +
                   (takes.isEmpty() ? QStringLiteral("it takes no arguments")
                                    : QStringLiteral("it takes ") + takes.join(QStringLiteral(", "))) +
                   QStringLiteral("). Nothing was done.");
        }
        const QString type = property.toObject().value(QLatin1String("type")).toString();
        if (!type.isEmpty() && !hasSchemaType(it.value(), type))
            return name + QStringLiteral(": ") + it.key() + QStringLiteral(" must be ") + schemaTypeText(type) +
                   QStringLiteral("; ") + shownValue(it.value()) + QStringLiteral(" is not. Nothing was done.");
    }
    return std::nullopt;
}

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

void OverlongLine::feed(QByteArrayView bytes) {
    if (prefix_.isEmpty() && bytes.startsWith("\xEF\xBB\xBF")) bytes = bytes.sliced(3);
    if (prefix_.size() < kOverlongPrefixBytes)
        prefix_ += bytes.first(std::min(bytes.size(), kOverlongPrefixBytes - prefix_.size()));
    for (const char c : bytes) {
        if (want_ == Want::Done) return;
        if (inString_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                inString_ = false;
            if (want_ == Want::Colon) {
                // Reading a key (the quote that ends it is not kept).
                if (inString_ && key_.size() <= 64) key_ += c;
            } else if (capturing_) {
                if (idCapture_.size() < kMaxOverlongIdBytes)
                    idCapture_ += c;
                else
                    idTooLong_ = true;
            }
            continue;
        }
        switch (want_) {
        case Want::ObjectStart:
            if (isWs(c)) continue;
            if (c != '{') notObject_ = true;
            want_ = c == '{' ? Want::KeyOrEnd : Want::Done;
            continue;
        case Want::KeyOrEnd:
            if (isWs(c) || c == ',') continue;
            if (c == '"') {
                key_.clear();
                inString_ = true;
                want_ = Want::Colon;
                continue;
            }
            want_ = Want::Done; // the end of the object, or no JSON
            continue;
        case Want::Colon: {
            if (isWs(c)) continue;
            if (c != ':') {
                want_ = Want::Done;
                continue;
            }
            QByteArray key = key_;
            if (key.contains('\\')) {
                // An escaped key ("\u0069d") names the same member once decoded.
                const QJsonDocument d = QJsonDocument::fromJson("[\"" + key + "\"]");
                key = d.isArray() ? d.array().at(0).toString().toUtf8() : QByteArray();
            }
            hasMethod_ = hasMethod_ || key == "method";
            hasResult_ = hasResult_ || key == "result";
            hasError_ = hasError_ || key == "error";
            capturing_ = key == "id";
            idCapture_.clear();
            idTooLong_ = false;
            depth_ = 0;
            want_ = Want::Value;
            continue;
        }
        case Want::Value:
            if (depth_ == 0 && (c == ',' || c == '}')) {
                endValue();
                want_ = c == ',' ? Want::KeyOrEnd : Want::Done;
                continue;
            }
            if (c == '"') inString_ = true;
            if (c == '{' || c == '[') ++depth_;
            if ((c == '}' || c == ']') && depth_ > 0) --depth_;
            if (capturing_ && !isWs(c)) {
                if (idCapture_.size() < kMaxOverlongIdBytes)
                    idCapture_ += c;
                else
                    idTooLong_ = true;
            }
            continue;
        case Want::Done: return;
        }
    }
}

void OverlongLine::endValue() {
    if (capturing_ && !idTooLong_) {
        id_ = idCapture_; // a repeated id: the last counts, as in a parsed line
        hasId_ = true;
    }
    capturing_ = false;
}

std::optional<QByteArray> OverlongLine::answer() const {
    const JsonScan scan = scanJsonText(prefix_, kMaxLineDepth);
    if (scan.verdict == JsonVerdict::Invalid) return parseErrorAnswer(scan);
    const QString message = QStringLiteral("Message too large: at most %1 bytes a line.").arg(kMaxLineBytes);
    if (notObject_) return errorAnswer({}, kInvalidRequest, message);
    // A response is never answered, nor a message without an id (a notification).
    if (!hasMethod_ && (hasResult_ || hasError_)) return std::nullopt;
    if (!hasId_) return std::nullopt;
    return errorAnswer(requestIdText(id_).value_or(QByteArray()), kInvalidRequest, message);
}

std::optional<QByteArray> overlongLineAnswer(QByteArrayView line) {
    OverlongLine overlong;
    overlong.feed(line);
    return overlong.answer();
}

namespace {

// JSON's white space only: a form feed or a vertical tab is no JSON, and is answered as such.
bool isBlankLine(QByteArrayView line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return isWs(c); });
}

// An error about a message whose id could not be read, as the connection's revision writes it:
// the newest leaves the id out, the older ones require the member and so get null.
QByteArray withIdWhereRequired(QByteArray answer, const McpConnection *connection) {
    static const QByteArray head = "{\"jsonrpc\":\"2.0\",";
    if (!connection || connection->protocolVersion.isEmpty() ||
        connection->protocolVersion == QLatin1String(kLatestProtocolVersion) || !answer.startsWith(head + "\"error\":"))
        return answer;
    answer.insert(head.size(), "\"id\":null,");
    return answer;
}

std::optional<QByteArray> answerLine(const ToolServer &server, QByteArrayView line, McpConnection *connection);

} // namespace

std::optional<QByteArray> handleMcpLine(const ToolServer &server, QByteArrayView line, McpConnection *connection) {
    std::optional<QByteArray> answer = answerLine(server, line, connection);
    if (answer) *answer = withIdWhereRequired(std::move(*answer), connection);
    return answer;
}

namespace {

std::optional<QByteArray> answerLine(const ToolServer &server, QByteArrayView line, McpConnection *connection) {
    // A byte-order mark before the object is no part of it (the id is read from the text itself).
    if (line.startsWith("\xEF\xBB\xBF")) line = line.sliced(3);
    if (isBlankLine(line)) return std::nullopt;
    if (line.size() > kMaxLineBytes) return overlongLineAnswer(line);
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
        const QString version = negotiatedVersion(params);
        if (connection) connection->protocolVersion = version;
        const QJsonObject result{
            {QStringLiteral("protocolVersion"), version},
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
        const std::optional<QJsonObject> tool =
            nameValue.isString() ? listedTool(server, nameValue.toString()) : std::nullopt;
        if (!tool)
            return errorAnswer(id, kInvalidParams,
                               QStringLiteral("Unknown tool: ") +
                                   (nameValue.isString() ? nameValue.toString() : QString()));
        const QJsonValue argsValue = p.value(QLatin1String("arguments"));
        if (!argsValue.isUndefined() && !argsValue.isObject())
            return errorAnswer(id, kInvalidParams, QStringLiteral("Invalid params: arguments must be an object."));
        // Arguments that do not fit the tool's schema are a tool error, which the model reads and can
        // mend; the tool does not run.
        const std::optional<QString> problem = argumentProblem(*tool, argsValue.toObject());
        const ToolResult r =
            problem ? ToolResult{*problem, true} : server.handler(nameValue.toString(), argsValue.toObject());
        const QJsonObject result{
            {QStringLiteral("content"), QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                               {QStringLiteral("text"), r.text}}}},
            {QStringLiteral("isError"), r.isError},
        };
        return envelope(id, "result", compact(result));
    }
    return errorAnswer(id, kMethodNotFound, QStringLiteral("Method not found: ") + method);
}

} // namespace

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
    McpConnection connection;
    QByteArray pending;
    bool dropping = false; // inside a line that grew past the cap: read to its end, not kept
    OverlongLine overlong;
    char buf[65536];
    auto handle = [&](QByteArrayView line) -> bool {
        if (line.endsWith('\r')) line.chop(1);
        const std::optional<QByteArray> answer = handleMcpLine(server, line, &connection);
        if (!answer) return true;
        return writeAllToFd(outFd, *answer + '\n');
    };
    auto answerOverlong = [&]() -> bool {
        dropping = false;
        const std::optional<QByteArray> answer = overlong.answer();
        overlong = OverlongLine();
        return !answer || writeAllToFd(outFd, withIdWhereRequired(*answer, &connection) + '\n');
    };
    while (true) {
        const ssize_t n = ::read(inFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        qsizetype start = 0;
        for (qsizetype i = 0; i < n; ++i) {
            if (buf[i] != '\n') continue;
            if (dropping) {
                overlong.feed(QByteArrayView(buf + start, i - start));
                if (!answerOverlong()) return 1;
            } else {
                pending.append(buf + start, i - start);
                if (!handle(pending)) return 1;
            }
            pending.clear();
            start = i + 1;
        }
        if (dropping) {
            overlong.feed(QByteArrayView(buf + start, n - start));
        } else {
            pending.append(buf + start, n - start);
            if (pending.size() > kMaxLineBytes) {
                overlong.feed(pending);
                pending.clear();
                pending.squeeze();
                dropping = true;
            }
        }
    }
    // A last line without a line feed still counts.
    if (dropping) return answerOverlong() ? 0 : 1;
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
