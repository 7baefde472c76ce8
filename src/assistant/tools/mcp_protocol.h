#pragma once
// The minimal Model Context Protocol engine both tool servers share: JSON-RPC 2.0, one message per
// line on standard input, one answer per line on standard output. Every line is handled by itself;
// there is no per-connection state.

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

namespace wenlow::tools {

// A tool's answer: a text written for the language model, and whether it reports a failure.
struct ToolResult {
    QString text;
    bool isError = false;
};

struct ToolServer {
    QString name;     // reported in serverInfo
    QJsonArray tools; // tool definitions, sent in this order
    // Never throws: every failure is a text with the error flag set.
    std::function<ToolResult(const QString &name, const QJsonObject &arguments)> handler;
};

// The protocol revisions this server speaks, newest first. Its part of the protocol (tools with
// text results over stdio) reads the same in each; a client asking for another gets the newest.
inline constexpr const char *kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr const char *kLatestProtocolVersion = kProtocolVersions[0];
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
// Longer lines are not parsed (a tool call carries at most a prompt, far below this); they are
// answered with an error naming the limit.
inline constexpr qsizetype kMaxLineBytes = 1024 * 1024;
// How much of an overlong line is kept to judge whether it is JSON; its id is looked for all along it.
inline constexpr qsizetype kOverlongPrefixBytes = 4096;
// An id longer than this is not kept from an overlong line (no client writes one).
inline constexpr qsizetype kMaxOverlongIdBytes = 4096;
// A line that would make more JSON values than this is not parsed: parsing costs memory per
// value, and no request holds more than a few dozen.
inline constexpr qsizetype kMaxLineValues = 16384;
// Arrays and objects nested deeper than this are not parsed (Qt's parser stops a little deeper).
inline constexpr int kMaxLineDepth = 512;

// Why `arguments` do not fit the input schema of `tool` (a tool definition): an argument the
// schema does not list, or one of another JSON type than it names (null included); none when they
// fit. Required arguments are the tool's own to ask for, in its own words.
std::optional<QString> argumentProblem(const QJsonObject &tool, const QJsonObject &arguments);

// What one connection has settled: the revision its initialize negotiated (empty before one).
// It decides how an error about a message whose id could not be read is written: the newest
// revision leaves the id out, the older ones require the member and get null.
struct McpConnection {
    QString protocolVersion;
};

// The answer to one input line (without its line ending): the compact JSON text without a line
// feed, or none when the line gets no answer (an empty line, or a notification).
std::optional<QByteArray> handleMcpLine(const ToolServer &server, QByteArrayView line,
                                        McpConnection *connection = nullptr);

// A line past kMaxLineBytes, read piece by piece and not kept: its start, to judge whether it is
// JSON at all, and its top-level members as they pass, so its id is found wherever it stands (many
// clients write it last).
class OverlongLine {
public:
    void feed(QByteArrayView bytes);
    // The answer once the line has ended: a parse error when its start is no JSON already, else an
    // invalid-request error carrying its id; none for a response or when no id was seen.
    std::optional<QByteArray> answer() const;

private:
    enum class Want { ObjectStart, KeyOrEnd, Colon, Value, Done };
    QByteArray prefix_;
    Want want_ = Want::ObjectStart;
    int depth_ = 0;          // of the value being passed, inside the top-level object
    bool inString_ = false;  // inside a key or a string value
    bool escaped_ = false;   // just after a backslash in one
    bool capturing_ = false; // the value passed is the id's
    bool idTooLong_ = false;
    QByteArray key_;        // the key being read (its first bytes)
    QByteArray currentKey_; // the last key read
    QByteArray id_;         // the raw text of the last complete id
    QByteArray idCapture_;  // the id being read
    bool hasId_ = false, hasMethod_ = false, hasResult_ = false, hasError_ = false;
    bool notObject_ = false;
    void endValue();
};

// The answer to a line past kMaxLineBytes, all of whose bytes are `line` (for a caller that has
// them; the loop reads such a line with OverlongLine).
std::optional<QByteArray> overlongLineAnswer(QByteArrayView line);

// The raw JSON text of the top-level member `key` of a well-formed JSON object text (the last one
// when it repeats), so a numeric id is written back byte for byte, however large it is.
std::optional<QByteArrayView> rawMemberText(QByteArrayView objectText, QByteArrayView key);

// Reads `inFd` line by line until it ends and writes each answer to `outFd` followed by one line
// feed, for one connection. Answers 0 at the end of input, 1 when the output closed.
int runMcpLoop(const ToolServer &server, int inFd, int outFd);

// Writes all of `bytes` (several writes when the pipe takes less at once); false when the peer is gone.
bool writeAllToFd(int fd, QByteArrayView bytes);

// Makes the process a quiet stdio server: SIGPIPE ignored, standard error pointed at /dev/null.
void prepareStdioServerProcess();

} // namespace wenlow::tools
