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
        {"empty lines", "\n\r\n\n"},
        {"not JSON", "hello\n{\"id\":1,\"method\":\"ping\"\n"},
        {"array (batch)", "[{\"id\":1,\"method\":\"ping\"}]\n"},
        {"bare values", "42\n\"ping\"\nnull\n"},
        {"empty object", "{}\n"},
        {"no method", "{\"id\":1,\"jsonrpc\":\"2.0\"}\n"},
        {"method not a string", "{\"id\":1,\"method\":7}\n"},
        {"unknown method without id", "{\"method\":\"resources/list\"}\n"},
        {"notifications", "{\"method\":\"notifications/initialized\"}\n{\"id\":3,\"method\":\"notifications/cancelled\"}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runToolServer(kSessions, c.input);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, QByteArray());
        EXPECT_EQ(run.err, QByteArray());
    }
}

TEST_F(McpProtocol, AnswersKeepTheRequestIdExactly) {
    struct Case {
        const char *name;
        QByteArray input;
        QByteArray expected; // the whole output
    } cases[] = {
        {"unknown method with id", "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"resources/list\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32601,\"message\":\"Method not found: resources/list\"}}\n"},
        {"unknown method with null id", "{\"id\":null,\"method\":\"Ping\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32601,\"message\":\"Method not found: Ping\"}}\n"},
        {"ping with a text id", "{\"jsonrpc\":\"2.0\",\"id\":\"abc-1\",\"method\":\"ping\"}\n",
         "{\"jsonrpc\":\"2.0\",\"id\":\"abc-1\",\"result\":{}}\n"},
        {"known request without id", "{\"method\":\"ping\"}\n", "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n"},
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
        {"object", "{\"k\":[1,2]}", "{\"k\":[1,2]}"},
        {"true", "true", "true"},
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

TEST_F(McpProtocol, InitializeEchoesAStringProtocolVersionElseTheDefault) {
    struct Case {
        const char *params;
        const char *version;
    } cases[] = {
        {"", "2025-06-18"},
        {",\"params\":{}", "2025-06-18"},
        {",\"params\":{\"protocolVersion\":20241105}", "2025-06-18"},
        {",\"params\":[\"2024-11-05\"]", "2025-06-18"},
        {",\"params\":{\"protocolVersion\":\"2024-11-05\"}", "2024-11-05"},
        {",\"params\":{\"protocolVersion\":\"not-a-revision\"}", "not-a-revision"},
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
                   "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"nope\",\"arguments\":[1]}}\n");
    const auto answers = run.answers();
    ASSERT_EQ(answers.size(), 3);
    QStringList names;
    for (const QJsonValue &t : answers[0].value(QStringLiteral("result")).toObject().value(QStringLiteral("tools")).toArray())
        names << t.toObject().value(QStringLiteral("name")).toString();
    EXPECT_EQ(names, (QStringList{"list_sessions", "session_status", "send_prompt"}));
    // A call without params reaches the handler with an empty name: a result, not a JSON-RPC error.
    EXPECT_EQ(toolAnswer(answers[1]), std::make_pair(QStringLiteral("Unknown tool: "), true));
    EXPECT_EQ(toolAnswer(answers[2]), std::make_pair(QStringLiteral("Unknown tool: nope"), true));
    EXPECT_EQ(answers[2].value(QStringLiteral("id")).toInt(), 3);
}

// A line within the byte cap that would make a great many values (tiny arrays) is not parsed.
TEST(McpLine, ALineOfManyTinyValuesGetsNoAnswer) {
    tools::ToolServer server{QStringLiteral("t"), {}, [](const QString &, const QJsonObject &) {
                                 return tools::ToolResult{};
                             }};
    QByteArray many = "{\"id\":1,\"method\":\"ping\",\"params\":[";
    for (qsizetype i = 0; i < tools::kMaxLineValues; ++i) many += "[],";
    many += "[]]}";
    ASSERT_LT(many.size(), tools::kMaxLineBytes);
    EXPECT_FALSE(tools::handleMcpLine(server, many));
    // Commas and brackets inside texts are no values.
    const QByteArray text = "{\"id\":1,\"method\":\"ping\",\"params\":{\"t\":\"" +
                            QByteArray(tools::kMaxLineValues * 2, ',') + "[{\\\"\"}}";
    EXPECT_EQ(tools::handleMcpLine(server, text), QByteArray("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}"));
}

TEST(McpLine, OverlongLineIsDroppedAndTheNextOneAnswered) {
    // The engine itself: a line past the cap is skipped up to its end, the next one is served.
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    tools::ToolServer server{QStringLiteral("t"), {}, [](const QString &, const QJsonObject &) {
                                 return tools::ToolResult{};
                             }};
    std::thread writer([&] {
        QByteArray big(tools::kMaxLineBytes + 10, 'x');
        tools::writeAllToFd(in[1], big + "\n{\"id\":9,\"method\":\"ping\"}\n");
        ::close(in[1]);
    });
    EXPECT_EQ(tools::runMcpLoop(server, in[0], out[1]), 0);
    writer.join();
    ::close(out[1]);
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    EXPECT_EQ(QByteArray(buf, int(std::max<ssize_t>(n, 0))), QByteArray("{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n"));
    ::close(in[0]);
    ::close(out[0]);
}

} // namespace
} // namespace wenlow::test
