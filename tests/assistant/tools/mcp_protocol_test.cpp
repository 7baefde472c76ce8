// The protocol engine as Claude Code meets it: the real executable over standard input and output.
#include "assistant/tools/mcp_protocol.h"
#include "support/temp_home.h"
#include "tool_process.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace wenlow::test {
namespace {

const QStringList kSessions{QStringLiteral("--pill-sessions-mcp")};

class McpProtocol : public ::testing::Test {
protected:
    TempHome home; // no snapshot, no bridge: nothing outside the test is read
};

TEST_F(McpProtocol, LinesThatGetNoAnswer) {
    struct Case {
        const char *name;
        QByteArray input;
    } cases[] = {
        {"end of input at once", ""},
        {"empty and blank lines", "\n\r\n\n  \t\n"},
        {"notifications", "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                          "{\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":1}}\n"},
        {"unknown method without id", "{\"method\":\"resources/list\"}\n"},
        // A request sent without its id is a notification: no answer, and the tool does not run.
        {"known requests without id", "{\"method\":\"ping\"}\n{\"method\":\"tools/list\"}\n{\"method\":\"initialize\"}\n"},
        {"no method and no id", "{\"jsonrpc\":\"2.0\"}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runToolServer(kSessions, c.input);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, QByteArray());
        EXPECT_EQ(run.err, QByteArray());
    }
}

// A tool call without an id never runs its tool: a relayed prompt must not be typed unasked.
TEST_F(McpProtocol, AToolCallWithoutAnIdRunsNothing) {
    int calls = 0;
    tools::ToolServer server{QStringLiteral("t"), QJsonArray{QJsonObject{{"name", "act"}}},
                             [&](const QString &, const QJsonObject &) {
                                 ++calls;
                                 return tools::ToolResult{};
                             }};
    EXPECT_EQ(tools::handleMcpLine(server, "{\"method\":\"tools/call\",\"params\":{\"name\":\"act\"}}"), std::nullopt);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(tools::handleMcpLine(server, "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"act\"}}"));
    EXPECT_EQ(calls, 1);
}

// Every line a client could be waiting on gets an answer: malformed ones an error, with the id
// where it can be read, so no client waits for its own time limit.
TEST_F(McpProtocol, MalformedLinesAreAnsweredWithTheirError) {
    struct Case {
        const char *name;
        QByteArray input;
        QByteArray expected; // the whole output
    } cases[] = {
        {"not JSON", "hello\n", "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,"},
        {"cut-off object", "{\"id\":1,\"method\":\"ping\"\n", "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,"},
        {"batch", "[{\"id\":1,\"method\":\"ping\"}]\n",
         "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid request: batches are not supported.\"}}\n"},
        {"bare number", "42\n",
         "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid request: not an object.\"}}\n"},
        {"no method", "{\"id\":1,\"jsonrpc\":\"2.0\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32600,\"message\":\"Invalid request: the method must be a text.\"}}\n"},
        {"method not a string", "{\"id\":\"a\",\"method\":7}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"error\":{\"code\":-32600,\"message\":\"Invalid request: the method must be a text.\"}}\n"},
        {"null id", "{\"id\":null,\"method\":\"ping\"}\n",
         "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid request: the id must be a text or a number.\"}}\n"},
        {"params not an object", "{\"id\":2,\"method\":\"tools/list\",\"params\":[1]}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32602,\"message\":\"Invalid params: params must be an object.\"}}\n"},
        {"unknown method with id", "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"resources/list\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32601,\"message\":\"Method not found: resources/list\"}}\n"},
        {"a notification's name sent with an id", "{\"id\":3,\"method\":\"notifications/cancelled\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32601,\"message\":\"Method not found: notifications/cancelled\"}}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runToolServer(kSessions, c.input + "{\"id\":99,\"method\":\"ping\"}\n");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(run.out.startsWith(c.expected)) << run.out.toStdString();
        // The server goes on with the next line.
        EXPECT_TRUE(run.out.endsWith("{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}\n")) << run.out.toStdString();
        EXPECT_EQ(run.out.count('\n'), 2);
        for (const QByteArray &line : run.out.split('\n')) {
            if (!line.isEmpty()) {
                EXPECT_TRUE(QJsonDocument::fromJson(line).isObject()) << line.toStdString();
            }
        }
        EXPECT_EQ(run.err, QByteArray());
    }
}

TEST_F(McpProtocol, AnswersKeepTheRequestIdExactly) {
    struct Case {
        const char *name;
        QByteArray input;
        QByteArray expected; // the whole output
    } cases[] = {
        {"ping with a text id", "{\"jsonrpc\":\"2.0\",\"id\":\"abc-1\",\"method\":\"ping\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":\"abc-1\",\"result\":{}}\n"},
        {"id past 64 bits", "{\"method\":\"ping\",\"id\":18446744073709551617}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":18446744073709551617,\"result\":{}}\n"},
        {"id past doubles' exact integers", "{\"id\":9007199254740993,\"method\":\"ping\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":9007199254740993,\"result\":{}}\n"},
        {"negative and fractional ids", "{\"id\":-12,\"method\":\"ping\"}\n{\"id\":1.50,\"method\":\"ping\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":-12,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":1.50,\"result\":{}}\n"},
        {"a repeated id: the last counts", "{\"id\":1,\"method\":\"ping\",\"id\":2}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"},
        {"two requests in one write, CRLF", "{\"id\":1,\"method\":\"ping\"}\r\n{\"id\":2,\"method\":\"ping\"}\r\n",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"},
        {"last line without a line feed", "{\"id\":5,\"method\":\"ping\"}",
         "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runToolServer(kSessions, c.input);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, c.expected);
        EXPECT_EQ(run.err, QByteArray());
    }
}

TEST_F(McpProtocol, ByteOrderMarkBeforeALineKeepsItsId) {
    const ToolRun run = runToolServer(kSessions, "\xEF\xBB\xBF{\"id\":4,\"method\":\"ping\"}\n");
    EXPECT_EQ(run.out, "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n");
}

// Ids that Qt's parser accepts but that are not JSON as written (a raw control character, an unknown
// escape, a lone surrogate, a number Qt reads loosely) go back written anew: every answer is JSON.
TEST_F(McpProtocol, OddIdsAreWrittenBackAsValidJson) {
    struct Case {
        const char *name;
        QByteArray id;
        QByteArray expectedId; // empty: only checked to be valid
    } cases[] = {
        {"raw tab and line feed inside", "\"a\tb\rc\"", "\"a\\tb\\rc\""},
        {"raw control character", QByteArray("\"x\x01y\""), "\"x\\u0001y\""},
        {"unknown escape", "\"a\\qb\"", ""},
        {"lone surrogate", "\"\\ud800\"", ""},
        {"an escaped letter comes back as the letter", "\"abc \\u00e9\"", "\"abc \xc3\xa9\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runToolServer(kSessions, "{\"id\":" + c.id + ",\"method\":\"ping\"}\n");
        ASSERT_TRUE(run.out.endsWith('\n'));
        const QByteArray answer = run.out.chopped(1);
        EXPECT_FALSE(answer.contains('\n'));
        for (char ch : answer) EXPECT_GE(static_cast<unsigned char>(ch), 0x20u) << "raw control character";
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(answer, &err);
        EXPECT_EQ(err.error, QJsonParseError::NoError) << answer.toStdString();
        EXPECT_FALSE(answer.contains("\\q")) << answer.toStdString();
        if (!c.expectedId.isEmpty()) {
            EXPECT_EQ(answer, "{\"jsonrpc\":\"2.0\",\"id\":" + c.expectedId + ",\"result\":{}}");
        }
    }
}

// A revision the server speaks comes back as asked; any other is answered with the newest it speaks.
TEST_F(McpProtocol, InitializeAnswersARevisionTheServerSpeaks) {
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
    for (const char *server : {"--pill-sessions-mcp", "--pill-calendar-mcp"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(server) + c.params);
            const ToolRun run = runToolServer({QString::fromLatin1(server)},
                                              QByteArray("{\"id\":0,\"method\":\"initialize\"") + c.params + "}\n");
            ASSERT_EQ(run.answers().size(), 1);
            const QJsonObject result = run.answers().at(0).value(QStringLiteral("result")).toObject();
            EXPECT_EQ(result.value(QStringLiteral("protocolVersion")).toString(), QString::fromLatin1(c.version));
            EXPECT_EQ(result.value(QStringLiteral("capabilities")).toObject(),
                      (QJsonObject{{QStringLiteral("tools"), QJsonObject{}}}));
            const QString name = std::string_view(server) == "--pill-sessions-mcp" ? QStringLiteral("wenlow-sessions")
                                                                                   : QStringLiteral("wenlow-calendar");
            EXPECT_EQ(result.value(QStringLiteral("serverInfo")).toObject(),
                      (QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("version"), QStringLiteral("1.0")}}));
        }
    }
}

TEST_F(McpProtocol, ToolsListAndCallWorkWithoutInitialize) {
    const ToolRun run = runToolServer(
        kSessions, "{\"id\":1,\"method\":\"tools/list\"}\n{\"id\":2,\"method\":\"tools/call\"}\n"
                   "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"nope\"}}\n"
                   "{\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"list_sessions\",\"arguments\":[1]}}\n"
                   "{\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":\"list_sessions\"}}\n");
    const auto answers = run.answers();
    ASSERT_EQ(answers.size(), 5);
    QStringList names;
    for (const QJsonValue &t : answers[0].value(QStringLiteral("result")).toObject().value(QStringLiteral("tools")).toArray())
        names << t.toObject().value(QStringLiteral("name")).toString();
    EXPECT_EQ(names, (QStringList{"list_sessions", "session_status", "send_prompt"}));
    // An unknown tool, or a call naming none, is the protocol's invalid-params error, not a tool result.
    const auto error = [](const QJsonObject &answer) {
        const QJsonObject e = answer.value(QStringLiteral("error")).toObject();
        return std::make_pair(e.value(QStringLiteral("code")).toInt(), e.value(QStringLiteral("message")).toString());
    };
    EXPECT_EQ(error(answers[1]), std::make_pair(-32602, QStringLiteral("Unknown tool: ")));
    EXPECT_EQ(error(answers[2]), std::make_pair(-32602, QStringLiteral("Unknown tool: nope")));
    EXPECT_EQ(answers[2].value(QStringLiteral("id")).toInt(), 3);
    EXPECT_EQ(error(answers[3]).first, -32602);
    EXPECT_FALSE(answers[3].contains(QStringLiteral("result")));
    EXPECT_EQ(toolAnswer(answers[4]).first, QStringLiteral("No session data — the Wenlow app doesn't seem to be running."));
}

// A line within the byte cap that would make a great many values (tiny arrays) is not parsed.
TEST(McpLine, ALineOfManyTinyValuesIsRefusedUnparsed) {
    tools::ToolServer server{QStringLiteral("t"), {}, [](const QString &, const QJsonObject &) {
                                 return tools::ToolResult{};
                             }};
    QByteArray many = "{\"id\":1,\"method\":\"ping\",\"params\":[";
    for (qsizetype i = 0; i < tools::kMaxLineValues; ++i) many += "[],";
    many += "[]]}";
    ASSERT_LT(many.size(), tools::kMaxLineBytes);
    EXPECT_EQ(tools::handleMcpLine(server, many),
              QByteArray("{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32600,\"message\":\"Message too large: "
                         "more than 16384 values.\"}}"));
    // Commas and brackets inside texts are no values.
    const QByteArray text = "{\"id\":1,\"method\":\"ping\",\"params\":{\"t\":\"" +
                            QByteArray(tools::kMaxLineValues * 2, ',') + "[{\\\"\"}}";
    EXPECT_EQ(tools::handleMcpLine(server, text), QByteArray("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}"));
}

TEST(McpLine, OverlongLineIsRefusedWithItsIdAndTheNextOneAnswered) {
    // The engine itself: a line past the cap is read no further than its start, answered with its
    // id, and the next one is served.
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    tools::ToolServer server{QStringLiteral("t"), {}, [](const QString &, const QJsonObject &) {
                                 return tools::ToolResult{};
                             }};
    std::thread writer([&] {
        const QByteArray big = "{\"jsonrpc\":\"2.0\",\"id\":\"big-1\",\"method\":\"tools/call\",\"params\":{\"t\":\"" +
                               QByteArray(tools::kMaxLineBytes, 'x') + "\"}}";
        tools::writeAllToFd(in[1], big + "\n" + QByteArray(tools::kMaxLineBytes + 1, 'y') + "\n{\"id\":9,\"method\":\"ping\"}\n");
        ::close(in[1]);
    });
    EXPECT_EQ(tools::runMcpLoop(server, in[0], out[1]), 0);
    writer.join();
    ::close(out[1]);
    QByteArray answers;
    char buf[1024];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answers.append(buf, int(n));
    EXPECT_EQ(answers, QByteArray("{\"jsonrpc\":\"2.0\",\"id\":\"big-1\",\"error\":{\"code\":-32600,\"message\":"
                                  "\"Message too large: at most 1048576 bytes a line.\"}}\n"
                                  "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":"
                                  "\"Message too large: at most 1048576 bytes a line.\"}}\n"
                                  "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n"));
    ::close(in[0]);
    ::close(out[0]);
}

} // namespace
} // namespace wenlow::test
