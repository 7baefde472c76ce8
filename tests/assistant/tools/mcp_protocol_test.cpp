// The protocol engine as Claude Code meets it: the real executable over standard input and output.
#include "assistant/tools/mcp_protocol.h"
#include "support/temp_home.h"
#include "tool_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace wenlow::test {
namespace {

// Arguments that start the executable as the sessions tool server, which most tests here speak to.
const QStringList kSessions{QStringLiteral("--pill-sessions-mcp")};

// Each test gets its own temporary home, so the sessions tool finds no data and answers that the
// app does not seem to be running.
class McpProtocol : public ::testing::Test {
protected:
    TempHome home; // no snapshot, no bridge: nothing outside the test is read
};

// Each case is a whole input stream. The server must read it to the end, exit with 0, and write
// nothing to either the output or the error channel.
TEST_F(McpProtocol, LinesThatGetNoAnswer) {
    struct Case {
        const char *name;
        QByteArray input;
    } cases[] = {
        {"end of input at once", ""},
        {"empty and blank lines", "\n\r\n\n  \t\n"},
        {"notifications",
         "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
         "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":1}}\n"},
        {"unknown method without id", "{\"jsonrpc\":\"2.0\",\"method\":\"resources/list\"}\n"},
        // A request sent without its id is a notification: no answer, and the tool does not run.
        {"known requests without id",
         "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n{\"jsonrpc\":\"2.0\",\"method\":\"tools/list\"}\n"
         "{\"jsonrpc\":\"2.0\",\"method\":\"initialize\"}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh process for each case, so no state is carried from one case into the next.
        const ToolRun run = runToolServer(kSessions, c.input);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, QByteArray());
        EXPECT_EQ(run.err, QByteArray());
    }
}

// A tool call without an id never runs its tool: a relayed prompt must not be typed unasked.
TEST_F(McpProtocol, AToolCallWithoutAnIdRunsNothing) {
    // Counts how often the tool handler runs. The handler returns an empty ToolResult because only
    // the count is checked.
    int calls = 0;
    tools::ToolServer server{QStringLiteral("t"), QJsonArray{QJsonObject{{"name", "act"}}},
                             [&](const QString &, const QJsonObject &) {
                                 ++calls;
                                 return tools::ToolResult{};
                             }};
    // handleMcpLine returns nullopt for a line that gets no answer. This call has no id, so it
    // gets no answer and calls stays at 0.
    EXPECT_EQ(
        tools::handleMcpLine(server, "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"act\"}}"),
        std::nullopt);
    EXPECT_EQ(calls, 0);
    // The same call with id 1 is answered and runs the handler once. This shows the zero above
    // comes from the missing id and not from the tool name.
    EXPECT_TRUE(tools::handleMcpLine(
        server, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"act\"}}"));
    EXPECT_EQ(calls, 1);
}

// Byte `at` (counted from 1) of a line that is not JSON there.
QByteArray parseErrorAt(const QByteArray &line, const QByteArray &fault) {
    // Turns the 0-based index of the first occurrence of fault into the 1-based byte the message
    // names. For example, "hello" with fault "h" gives byte 1. The fault text must not occur
    // earlier in the line, because indexOf finds the first match.
    return "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error: not valid JSON at byte " +
           QByteArray::number(line.indexOf(fault) + 1) + ".\"}}\n";
}

// Each line gets the answer JSON-RPC 2.0 gives it, and the server goes on with the next line: a
// request an answer (an error, with the id where it can be read), a notification or a response none.
TEST_F(McpProtocol, EveryLineGetsTheAnswerJsonRpcGivesIt) {
    // The malformed lines below carry id 3, yet their expected answers are parse errors with no
    // id. The id is never read out of text that is not JSON.
    const QByteArray controlCharacter =
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\",\"params\":{\"a\":\"x\ty\"}}";
    const QByteArray unknownEscape = "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\",\"params\":{\"a\":\"\\q\"}}";
    const QByteArray unknownEscapeInANotification =
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\",\"params\":{\"a\":\"\\q\"}}";
    const QByteArray badUtf8 = "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\",\"params\":{\"a\":\"\xff\"}}";
    const QByteArray bareFraction = "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\",\"params\":{\"a\":.5}}";
    const QByteArray emptyFraction = "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\",\"params\":{\"a\":1.}}";
    // kMaxLineDepth arrays sit inside two enclosing objects, which pushes the line past the depth
    // limit. It is still valid JSON, so the answer keeps id 6.
    const QByteArray deep =
        "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"ping\",\"params\":{\"a\":" + QByteArray(tools::kMaxLineDepth, '[') +
        QByteArray(tools::kMaxLineDepth, ']') + "}}";
    const QByteArray loneHigh =
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"x\\ud800\"}}";
    const QByteArray loneLowId = "{\"jsonrpc\":\"2.0\",\"id\":\"a\\udc00\",\"method\":\"ping\"}";
    // kMaxLineDepth + 1 brackets and then an x: deeper than the limit, but not JSON. The parse
    // error is reported rather than the depth error, and id 6 is not echoed.
    const QByteArray deepNotJson = "{\"id\":6,\"a\":" + QByteArray(tools::kMaxLineDepth + 1, '[') + "x";
    // The opening of an invalid-request answer with no id member. It is shared by the cases whose
    // id cannot be read or is refused.
    const QByteArray invalidRequest = "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid request: ";
    struct Case {
        const char *name;
        QByteArray input;
        QByteArray expected; // the whole output before the ping's answer
    } cases[] = {
        // Not JSON (RFC 8259): a parse error, without the id the text may seem to hold.
        {"not JSON", "hello", parseErrorAt("hello", "h")},
        {"cut-off object", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"",
         "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error: the line ends inside a JSON "
         "value.\"}}\n"},
        {"raw control character in a text", controlCharacter, parseErrorAt(controlCharacter, "\t")},
        {"unknown escape", unknownEscape, parseErrorAt(unknownEscape, "q\"")},
        {"unknown escape in a notification", unknownEscapeInANotification,
         parseErrorAt(unknownEscapeInANotification, "q\"")},
        {"invalid UTF-8", badUtf8, parseErrorAt(badUtf8, "\xff")},
        {"fraction without its integer", bareFraction, parseErrorAt(bareFraction, ".5")},
        {"fraction without digits", emptyFraction, parseErrorAt(emptyFraction, "}}")},
        // JSON, but no request.
        {"batch", "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]",
         invalidRequest + "batches are not supported.\"}}\n"},
        {"bare number", "42", invalidRequest + "not an object.\"}}\n"},
        {"empty object", "{}", invalidRequest + "jsonrpc must be \\\"2.0\\\".\"}}\n"},
        {"no jsonrpc member", "{\"id\":1,\"method\":\"ping\"}",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32600,\"message\":\"Invalid request: jsonrpc must be "
         "\\\"2.0\\\".\"}}\n"},
        {"jsonrpc 1.0", "{\"jsonrpc\":\"1.0\",\"id\":\"v\",\"method\":\"ping\"}",
         "{\"jsonrpc\":\"2.0\",\"id\":\"v\",\"error\":{\"code\":-32600,\"message\":\"Invalid request: jsonrpc must be "
         "\\\"2.0\\\".\"}}\n"},
        {"notification without jsonrpc", "{\"method\":\"notifications/initialized\"}",
         invalidRequest + "jsonrpc must be \\\"2.0\\\".\"}}\n"},
        {"no method and no id", "{\"jsonrpc\":\"2.0\"}", invalidRequest + "the method must be a text.\"}}\n"},
        {"no method", "{\"id\":1,\"jsonrpc\":\"2.0\"}",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32600,\"message\":\"Invalid request: the method must be a "
         "text.\"}}\n"},
        {"method not a string", "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":7}",
         "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"error\":{\"code\":-32600,\"message\":\"Invalid request: the method must "
         "be a text.\"}}\n"},
        // Ids: a text or an integer; anything else is refused, and not echoed.
        {"null id", "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}",
         invalidRequest + "the id must be a text or an integer.\"}}\n"},
        {"fractional id", "{\"jsonrpc\":\"2.0\",\"id\":1.5,\"method\":\"ping\"}",
         invalidRequest + "the id must be a text or an integer.\"}}\n"},
        {"id with an exponent", "{\"jsonrpc\":\"2.0\",\"id\":1e2,\"method\":\"ping\"}",
         invalidRequest + "the id must be a text or an integer.\"}}\n"},
        {"object as id", "{\"jsonrpc\":\"2.0\",\"id\":{\"n\":1},\"method\":\"ping\"}",
         invalidRequest + "the id must be a text or an integer.\"}}\n"},
        // A response (to a request the server never sent) is never answered, whatever it holds.
        {"a response with a result", "{\"jsonrpc\":\"2.0\",\"id\":\"r1\",\"result\":{}}", ""},
        {"a response with an error", "{\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"code\":-32601,\"message\":\"no\"}}",
         ""},
        {"a response without jsonrpc", "{\"id\":99,\"result\":{}}", ""},
        // Numbers past a double's range are valid JSON: the request is served, a notification is not answered.
        {"a number past a double's range in a tool call",
         "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"list_sessions\","
         "\"_meta\":{\"n\":1e309,\"m\":-1e999,\"e\":1e-400}}}",
         "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{\"content\":[{\"text\":\"No session data — the Wenlow app doesn't "
         "seem to be running.\",\"type\":\"text\"}],\"isError\":true}}\n"},
        {"a 400-digit number in a notification",
         "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":" +
             QByteArray(400, '7') + "}}",
         ""},
        // A lone surrogate is no character: a text holding one cannot be stored or written back.
        {"lone high surrogate", loneHigh, parseErrorAt(loneHigh, "\\ud800\"")},
        {"lone low surrogate in an id", loneLowId, parseErrorAt(loneLowId, "\\udc00")},
        {"a form feed alone", "\f", parseErrorAt("\f", "\f")},
        {"deep nesting of text that is no JSON", deepNotJson, parseErrorAt(deepNotJson, "x")},
        {"nested deeper than the server reads", deep,
         "{\"jsonrpc\":\"2.0\",\"id\":6,\"error\":{\"code\":-32600,\"message\":\"Message too large: nested more than " +
             QByteArray::number(tools::kMaxLineDepth) + " deep.\"}}\n"},
        {"params not an object", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\",\"params\":[1]}",
         "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32602,\"message\":\"Invalid params: params must be an "
         "object.\"}}\n"},
        {"unknown method with id", "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"resources/list\"}",
         "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32601,\"message\":\"Method not found: "
         "resources/list\"}}\n"},
        {"a notification's name sent with an id",
         "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"notifications/cancelled\"}",
         "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32601,\"message\":\"Method not found: "
         "notifications/cancelled\"}}\n"},
    };
    // A ping with id 99 follows every case. Its answer must come right after the case's own
    // output, which shows the server went on reading after the bad line.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run =
            runToolServer(kSessions, c.input + "\n{\"jsonrpc\":\"2.0\",\"id\":99,\"method\":\"ping\"}\n");
        EXPECT_EQ(run.exitCode, 0);
        // Compared as std::string so a mismatch prints both outputs in full.
        EXPECT_EQ(run.out.toStdString(),
                  (c.expected + "{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}\n").toStdString());
        // Refused lines leave the error channel empty too.
        EXPECT_EQ(run.err, QByteArray());
    }
}

// Ids must come back byte for byte. 18446744073709551617 is 2^64 + 1 and 9007199254740993 is 2^53
// + 1. A round trip through a 64-bit integer or a double would change either one, since a double
// holds 2^53 + 1 as 2^53.
TEST_F(McpProtocol, AnswersKeepTheRequestIdExactly) {
    struct Case {
        const char *name;
        QByteArray input;
        QByteArray expected; // the whole output
    } cases[] = {
        {"ping with a text id", "{\"jsonrpc\":\"2.0\",\"id\":\"abc-1\",\"method\":\"ping\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":\"abc-1\",\"result\":{}}\n"},
        {"id past 64 bits", "{\"method\":\"ping\",\"jsonrpc\":\"2.0\",\"id\":18446744073709551617}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":18446744073709551617,\"result\":{}}\n"},
        {"id past doubles' exact integers", "{\"jsonrpc\":\"2.0\",\"id\":9007199254740993,\"method\":\"ping\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":9007199254740993,\"result\":{}}\n"},
        {"id past a double's range", "{\"jsonrpc\":\"2.0\",\"id\":" + QByteArray(400, '9') + ",\"method\":\"ping\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":" + QByteArray(400, '9') + ",\"result\":{}}\n"},
        {"negative id and zero",
         "{\"jsonrpc\":\"2.0\",\"id\":-12,\"method\":\"ping\"}\n{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"ping\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":-12,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{}}\n"},
        {"a repeated id: the last counts", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"id\":2}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"},
        {"two requests in one write, CRLF",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\r\n",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"},
        {"last line without a line feed", "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\"}",
         "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n"},
    };
    // Here each case carries its own line endings, and the expected text is the whole output.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runToolServer(kSessions, c.input);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, c.expected);
        EXPECT_EQ(run.err, QByteArray());
    }
}

TEST_F(McpProtocol, ByteOrderMarkBeforeALineKeepsItsId) {
    // A UTF-8 byte order mark before the line is skipped rather than making the line a parse
    // error, so the answer keeps id 4.
    const ToolRun run = runToolServer(kSessions, "\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}\n");
    EXPECT_EQ(run.out, "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n");
}

// Text ids go back written anew from their value: escapes decoded where JSON lets them be.
TEST_F(McpProtocol, TextIdsAreWrittenBackAsValidJson) {
    struct Case {
        const char *name;
        QByteArray id;
        QByteArray expectedId; // empty: only checked to be valid
    } cases[] = {
        {"an escaped letter comes back as the letter", "\"abc \\u00e9\"", "\"abc \xc3\xa9\""},
        {"escaped control characters stay escaped", "\"a\\tb\\u0001\"", "\"a\\tb\\u0001\""},
    };
    // Each id is sent in a ping. The answer must be a single line with no raw byte below 0x20, and
    // Qt must parse it as an object holding a result.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runToolServer(kSessions, "{\"jsonrpc\":\"2.0\",\"id\":" + c.id + ",\"method\":\"ping\"}\n");
        ASSERT_TRUE(run.out.endsWith('\n'));
        const QByteArray answer = run.out.chopped(1);
        EXPECT_FALSE(answer.contains('\n'));
        for (char ch : answer)
            EXPECT_GE(static_cast<unsigned char>(ch), 0x20u) << "raw control character";
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(answer, &err);
        EXPECT_EQ(err.error, QJsonParseError::NoError) << answer.toStdString();
        EXPECT_TRUE(doc.object().contains(QStringLiteral("result"))) << answer.toStdString();
        // The exact answer is compared only when the case names an expected id.
        if (!c.expectedId.isEmpty()) {
            EXPECT_EQ(answer, "{\"jsonrpc\":\"2.0\",\"id\":" + c.expectedId + ",\"result\":{}}");
        }
    }
}

// A revision the server speaks comes back as asked; any other is answered with the newest it speaks.
TEST_F(McpProtocol, InitializeAnswersARevisionTheServerSpeaks) {
    // An empty params string sends initialize with no params member at all. A non-text
    // protocolVersion falls back to the newest revision, like an unknown one.
    struct Case {
        const char *params;
        const char *version;
    } cases[] = {
        {"", "2025-11-25"},
        {",\"params\":{}", "2025-11-25"},
        {",\"params\":{\"protocolVersion\":20241105}", "2025-11-25"},
        {",\"params\":{\"protocolVersion\":\"2024-11-05\"}", "2024-11-05"},
        {",\"params\":{\"protocolVersion\":\"2025-03-26\"}", "2025-03-26"},
        {",\"params\":{\"protocolVersion\":\"2025-06-18\"}", "2025-06-18"},
        {",\"params\":{\"protocolVersion\":\"2025-11-25\"}", "2025-11-25"},
        {",\"params\":{\"protocolVersion\":\"2099-12-31\"}", "2025-11-25"},
        {",\"params\":{\"protocolVersion\":\"2024-01-01\"}", "2025-11-25"},
        {",\"params\":{\"protocolVersion\":\"not-a-version\"}", "2025-11-25"},
    };
    // Both servers must negotiate the revision the same way and advertise the same capabilities
    // and version. Only the serverInfo name differs between them.
    for (const char *server : {"--pill-sessions-mcp", "--pill-calendar-mcp"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(server) + c.params);
            const ToolRun run =
                runToolServer({QString::fromLatin1(server)},
                              QByteArray("{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\"") + c.params + "}\n");
            // One request, so exactly one answer line.
            ASSERT_EQ(run.answers().size(), 1);
            const QJsonObject result = run.answers().at(0).value(QStringLiteral("result")).toObject();
            EXPECT_EQ(result.value(QStringLiteral("protocolVersion")).toString(), QString::fromLatin1(c.version));
            // The only capability advertised is tools, as an empty object.
            EXPECT_EQ(result.value(QStringLiteral("capabilities")).toObject(),
                      (QJsonObject{{QStringLiteral("tools"), QJsonObject{}}}));
            const QString name = std::string_view(server) == "--pill-sessions-mcp" ? QStringLiteral("wenlow-sessions")
                                                                                   : QStringLiteral("wenlow-calendar");
            EXPECT_EQ(
                result.value(QStringLiteral("serverInfo")).toObject(),
                (QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("version"), QStringLiteral("1.0")}}));
        }
    }
}

// An error about a message whose id cannot be read: the newest revision leaves the id out, the
// older ones require the member, so a client that negotiated one of them gets null.
TEST_F(McpProtocol, AnswersWithoutAReadableIdFollowTheNegotiatedRevision) {
    // The answer to "hello", whose first byte is already not JSON, without its leading members.
    const QByteArray parseError =
        "\"error\":{\"code\":-32700,\"message\":\"Parse error: not valid JSON at byte 1.\"}}\n";
    const QByteArray nullId = "{\"jsonrpc\":\"2.0\",\"id\":null,";
    const QByteArray noId = "{\"jsonrpc\":\"2.0\",";
    struct Case {
        const char *version; // none: no initialize
        QByteArray head;
    } cases[] = {
        {nullptr, noId},          {"2025-11-25", noId},   {"2025-06-18", nullId},
        {"2025-03-26", nullId}, {"2024-11-05", nullId}, {"1999-01-01", noId}, // answered with the newest
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version ? c.version : "no initialize");
        const QByteArray init =
            c.version ? "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"" +
                            QByteArray(c.version) + "\"}}\n"
                      : QByteArray();
        // After the initialize answer is dropped, "hello" gets the parse error and ping 2 gets its
        // result.
        const ToolRun run = runToolServer(kSessions, init + "hello\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
        QList<QByteArray> lines = run.out.split('\n');
        if (c.version) lines.removeFirst();
        // Three pieces, because splitting on the final line feed leaves an empty last element.
        ASSERT_EQ(lines.size(), 3) << run.out.toStdString();
        EXPECT_EQ(lines[0] + '\n', c.head + parseError);
        EXPECT_EQ(lines[1], "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}");
    }
}

// A request past the line cap is answered as soon as its line ends, with its id wherever it
// stands: the official SDK, Claude Code and OpenCode write the id last.
TEST_F(McpProtocol, AnOverlongRequestWithItsIdLastIsAnsweredAtOnce) {
    // QProcess is driven by hand here so standard input can stay open while the answer is awaited.
    QProcess p;
    p.start(wenlowBinary(), kSessions);
    ASSERT_TRUE(p.waitForStarted(60000));
    // A 2 MiB prompt puts the line well past the 1048576-byte cap, and id 42 stands after it, at
    // the very end of the line.
    const QByteArray big = "{\"method\":\"tools/call\",\"params\":{\"name\":\"send_prompt\",\"arguments\":{\"prompt\":\"" +
                           QByteArray(2 * 1024 * 1024, 'x') + "\"}},\"jsonrpc\":\"2.0\",\"id\":42}\n";
    p.write(big);
    // The input stays open: the answer must come without the end of input.
    while (!p.canReadLine() && p.state() == QProcess::Running && p.waitForReadyRead(60000)) {
    }
    EXPECT_EQ(p.readLine(), "{\"jsonrpc\":\"2.0\",\"id\":42,\"error\":{\"code\":-32600,\"message\":\"Message too "
                            "large: at most 1048576 bytes a line.\"}}\n");
    // Closing the input ends the server's read loop; it must then exit with 0.
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0);
}

TEST_F(McpProtocol, ToolsListAndCallWorkWithoutInitialize) {
    // Five requests with no initialize before them: a list, a call with no params, a call naming
    // an unknown tool, a call whose arguments are an array, and a real list_sessions call.
    const ToolRun run = runToolServer(
        kSessions,
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/"
        "call\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"nope\"}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/"
        "call\",\"params\":{\"name\":\"list_sessions\",\"arguments\":[1]}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":\"list_sessions\"}}\n");
    const auto answers = run.answers();
    ASSERT_EQ(answers.size(), 5);
    QStringList names;
    for (const QJsonValue &t :
         answers[0].value(QStringLiteral("result")).toObject().value(QStringLiteral("tools")).toArray())
        names << t.toObject().value(QStringLiteral("name")).toString();
    // The sessions server lists exactly these three tools, in this order.
    EXPECT_EQ(names, (QStringList{"list_sessions", "session_status", "send_prompt"}));
    // An unknown tool, or a call naming none, is the protocol's invalid-params error, not a tool result.
    const auto error = [](const QJsonObject &answer) {
        const QJsonObject e = answer.value(QStringLiteral("error")).toObject();
        return std::make_pair(e.value(QStringLiteral("code")).toInt(), e.value(QStringLiteral("message")).toString());
    };
    // A call with no params names no tool, so the message ends right after "Unknown tool: ".
    EXPECT_EQ(error(answers[1]), std::make_pair(-32602, QStringLiteral("Unknown tool: ")));
    EXPECT_EQ(error(answers[2]), std::make_pair(-32602, QStringLiteral("Unknown tool: nope")));
    EXPECT_EQ(answers[2].value(QStringLiteral("id")).toInt(), 3);
    // Arguments given as an array are an invalid-params error, and the answer holds no result
    // beside it.
    EXPECT_EQ(error(answers[3]).first, -32602);
    EXPECT_FALSE(answers[3].contains(QStringLiteral("result")));
    // The real tool runs, but with no session data in the temporary home it reports that the app
    // does not seem to be running.
    EXPECT_EQ(toolAnswer(answers[4]).first,
              QStringLiteral("No session data — the Wenlow app doesn't seem to be running."));
}

// A line within the byte cap that would make a great many values (tiny arrays) is not parsed.
TEST(McpLine, ALineOfManyTinyValuesIsRefusedUnparsed) {
    // A server with no tools, whose handler a ping never reaches.
    tools::ToolServer server{
        QStringLiteral("t"), {}, [](const QString &, const QJsonObject &) { return tools::ToolResult{}; }};
    // kMaxLineValues empty arrays plus one more, together with the enclosing values, pass the
    // value limit while the line stays under the byte cap. The line also lacks "jsonrpc", yet the
    // answer is the size error, so the value count is checked before the members are.
    QByteArray many = "{\"id\":1,\"method\":\"ping\",\"params\":[";
    for (qsizetype i = 0; i < tools::kMaxLineValues; ++i)
        many += "[],";
    many += "[]]}";
    ASSERT_LT(many.size(), tools::kMaxLineBytes);
    EXPECT_EQ(tools::handleMcpLine(server, many),
              QByteArray("{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32600,\"message\":\"Message too large: "
                         "more than 16384 values.\"}}"));
    // Commas and brackets inside texts are no values.
    const QByteArray text = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"t\":\"" +
                            QByteArray(tools::kMaxLineValues * 2, ',') + "[{\\\"\"}}";
    EXPECT_EQ(tools::handleMcpLine(server, text), QByteArray("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}"));
}

TEST(McpLine, OverlongLineIsRefusedWithItsIdAndTheNextOneAnswered) {
    // The engine itself: a line past the cap is read no further than its start, answered with its
    // id (a notification or a response with none; text that is no JSON with a parse error), and the
    // next one is served.
    int in[2], out[2];
    // in carries input to the loop, out carries its answers. runMcpLoop runs on this thread while
    // the writer fills the input.
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    tools::ToolServer server{
        QStringLiteral("t"), {}, [](const QString &, const QJsonObject &) { return tools::ToolResult{}; }};
    // The writer needs its own thread: the input is several megabytes, far more than a pipe
    // buffers, so writing it all before the loop reads would block.
    std::thread writer([&] {
        const QByteArray big = "{\"jsonrpc\":\"2.0\",\"id\":\"big-1\",\"method\":\"tools/call\",\"params\":{\"t\":\"" +
                               QByteArray(tools::kMaxLineBytes, 'x') + "\"}}";
        const QByteArray padding = "{\"t\":\"" + QByteArray(tools::kMaxLineBytes, 'x') + "\"}}";
        // Where the id stands: past the start, behind an escaped key, and only at the top level (an
        // "id" inside the params, or inside a text, is none).
        const QByteArray late = "{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"params\":{\"id\":1,\"t\":\"\\\"id\\\":2," +
                                QByteArray(tools::kMaxLineBytes, 'x') + "\"},\"\\u0069d\" : \"late-\\u00e9\" }";
        const QByteArray nestedOnly = "{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"params\":{\"id\":3,\"t\":\"" +
                                      QByteArray(tools::kMaxLineBytes, 'x') + "\"}}";
        // In order: big gets the size error with id big-1. The line of y's has no JSON start, so
        // it gets a parse error at byte 1. The oversized notification and the oversized response
        // get nothing. late gets the size error with its top-level id decoded to "late-é".
        // nestedOnly has no top-level id, so it gets nothing. The last ping gets its result.
        tools::writeAllToFd(in[1], big + "\n" + QByteArray(tools::kMaxLineBytes + 1, 'y') +
                                       "\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":" +
                                       padding + "\n{\"jsonrpc\":\"2.0\",\"id\":\"r2\",\"result\":" + padding + "\n" +
                                       late + "\n" + nestedOnly +
                                       "\n{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}\n");
        ::close(in[1]);
    });
    // The loop returns 0 once it reaches the end of its input.
    EXPECT_EQ(tools::runMcpLoop(server, in[0], out[1]), 0);
    writer.join();
    ::close(out[1]);
    QByteArray answers;
    char buf[1024];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        answers.append(buf, int(n));
    EXPECT_EQ(answers.toStdString(), std::string("{\"jsonrpc\":\"2.0\",\"id\":\"big-1\",\"error\":{\"code\":-32600,\"message\":"
                                  "\"Message too large: at most 1048576 bytes a line.\"}}\n"
                                  "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":"
                                  "\"Parse error: not valid JSON at byte 1.\"}}\n"
                                  "{\"jsonrpc\":\"2.0\",\"id\":\"late-\xc3\xa9\",\"error\":{\"code\":-32600,\"message\":"
                                  "\"Message too large: at most 1048576 bytes a line.\"}}\n"
                                  "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n"));
    ::close(in[0]);
    ::close(out[0]);
}

} // namespace
} // namespace wenlow::test
