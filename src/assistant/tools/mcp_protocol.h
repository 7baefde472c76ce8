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
// How much of an overlong line is kept to find its id in.
inline constexpr qsizetype kOverlongPrefixBytes = 4096;
// A line that would make more JSON values than this is not parsed: parsing costs memory per
// value, and no request holds more than a few dozen.
inline constexpr qsizetype kMaxLineValues = 16384;
// Arrays and objects nested deeper than this are not parsed (Qt's parser stops a little deeper).
inline constexpr int kMaxLineDepth = 512;

// The answer to one input line (without its line ending): the compact JSON text without a line
// feed, or none when the line gets no answer (an empty line, or a notification).
std::optional<QByteArray> handleMcpLine(const ToolServer &server, QByteArrayView line);

// The answer to a line past kMaxLineBytes, of which `prefix` is the start: a parse error when the
// prefix is no JSON already, else an invalid-request error carrying the id the prefix shows; none
// for a response or when no id shows.
std::optional<QByteArray> overlongLineAnswer(QByteArrayView prefix);

// The raw JSON text of the top-level member `key` of a well-formed JSON object text (the last one
// when it repeats), so a numeric id is written back byte for byte, however large it is.
std::optional<QByteArrayView> rawMemberText(QByteArrayView objectText, QByteArrayView key);

// Reads `inFd` line by line until it ends and writes each answer to `outFd` followed by one line
// feed. Answers 0 at the end of input, 1 when the output closed.
int runMcpLoop(const ToolServer &server, int inFd, int outFd);

// Writes all of `bytes` (several writes when the pipe takes less at once); false when the peer is gone.
bool writeAllToFd(int fd, QByteArrayView bytes);

// Makes the process a quiet stdio server: SIGPIPE ignored, standard error pointed at /dev/null.
void prepareStdioServerProcess();

} // namespace wenlow::tools
