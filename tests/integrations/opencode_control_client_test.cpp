#include "integrations/opencode_control_client.h"

#include "integrations/opencode_plugin.h"

#include "control_socket_server.h"
#include "support/temp_home.h"

#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

using namespace wenlow;
using namespace std::chrono;
using wenlow::test::ControlSocketServer;

namespace {

class ControlClientTest : public ::testing::Test {
protected:
    std::string socketPath(const char *name = "oc-1.sock") const { return m_dir.path().toStdString() + "/" + name; }
    QTemporaryDir m_dir{QStringLiteral("/tmp/wenlow-oc-XXXXXX")};
};

} // namespace

TEST(ControlMessages, SessionIdLosesItsAgentPrefix) {
    EXPECT_EQ(QJsonDocument(controlPromptMessage("opencode:ses_1", "fix \"it\"\nnow")).toJson(QJsonDocument::Compact),
              R"({"session_id":"ses_1","text":"fix \"it\"\nnow","type":"prompt"})");
    EXPECT_EQ(QJsonDocument(controlCompactMessage("opencode:ses_1")).toJson(QJsonDocument::Compact),
              R"({"session_id":"ses_1","type":"compact"})");
    EXPECT_EQ(openCodeSessionID("short"), "");
    EXPECT_EQ(openCodeSessionID("opencode:"), "");
    // The second process on one conversation is listed under "@<pid>"; OpenCode knows the session.
    EXPECT_EQ(openCodeSessionID("opencode:ses_1@4242"), "ses_1");
    EXPECT_EQ(openCodeSessionID("opencode:ses_1@x"), "ses_1@x");
    EXPECT_EQ(openCodeSessionID("opencode:ses_1@"), "ses_1@");
}

TEST(ControlMessages, SocketPathIsInTheAppFolder) {
    wenlow::test::TempHome home;
    EXPECT_EQ(openCodeControlSocketPath(4242), home.path() + "/.wenlow/oc-4242.sock");
}

TEST_F(ControlClientTest, AnswerDecidesTheOutcomeAndTheWholeRequestArrives) {
    // Larger than a socket buffer would take in one write on some systems.
    const std::string longText(300'000, 'x');
    for (auto [mode, expected] : {std::pair{ControlSocketServer::Mode::answerOk, ControlDelivery::delivered},
                                  std::pair{ControlSocketServer::Mode::answerFalse, ControlDelivery::refused},
                                  std::pair{ControlSocketServer::Mode::answerShownElsewhere, ControlDelivery::elsewhere}}) {
        ControlSocketServer server(socketPath(), mode);
        ASSERT_TRUE(server.ok());
        const QJsonObject message = controlPromptMessage("opencode:ses_9", longText);
        EXPECT_EQ(sendControlMessage(message, QString::fromStdString(socketPath())), expected);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The server read to the end of the stream, so the client ended its sending side.
        EXPECT_EQ(QJsonDocument::fromJson(requests[0]).object(), message);
    }
}

TEST_F(ControlClientTest, UnreachableSockets) {
    const QString missing = QString::fromStdString(socketPath("absent.sock"));
    EXPECT_EQ(sendControlMessage(controlCompactMessage("opencode:a"), missing), ControlDelivery::unreachable);

    ControlSocketServer::makeStale(socketPath("stale.sock"));
    EXPECT_EQ(sendControlMessage(controlCompactMessage("opencode:a"), QString::fromStdString(socketPath("stale.sock"))),
              ControlDelivery::unreachable);

    const QString tooLong = QString::fromStdString("/tmp/" + std::string(100, 'a') + ".sock");
    EXPECT_EQ(sendControlMessage(controlCompactMessage("opencode:a"), tooLong), ControlDelivery::unreachable);
}

TEST_F(ControlClientTest, SilentPluginTimesOut) {
    ControlSocketServer server(socketPath(), ControlSocketServer::Mode::silent);
    ASSERT_TRUE(server.ok());
    const auto start = steady_clock::now();
    EXPECT_EQ(sendControlMessage(controlCompactMessage("opencode:a"), QString::fromStdString(socketPath()), 300ms),
              ControlDelivery::noAnswer);
    // The plugin's own acceptance wait comes on top of the limit.
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, 250ms + kControlAcceptanceWait);
    EXPECT_LT(took, kControlSocketTimeLimit + kControlAcceptanceWait) << "the default limit was used";
    EXPECT_EQ(server.requests().size(), 1u);
}

// The answer's wait covers the plugin's: a prompt the plugin confirms is not logged as unconfirmed.
TEST(ControlClientTiming, TheAnswerWaitMatchesThePluginsAcceptanceWait) {
    EXPECT_NE(
        openCodePluginText().find("const ACCEPTED_AFTER = " + std::to_string(kControlAcceptanceWait.count()) + ";"),
        std::string::npos);
}

TEST_F(ControlClientTest, APeerThatReadsSlowlyCannotStretchTheSend) {
    ControlSocketServer server(socketPath(), ControlSocketServer::Mode::slowReader);
    ASSERT_TRUE(server.ok());
    // Far more than the socket buffers hold: at 1 KB per 20 ms the peer would need over a minute.
    const std::string longText(4'000'000, 'x');
    const auto start = steady_clock::now();
    EXPECT_EQ(
        sendControlMessage(controlPromptMessage("opencode:a", longText), QString::fromStdString(socketPath()), 300ms),
        ControlDelivery::noAnswer);
    EXPECT_LT(steady_clock::now() - start, 30s) << "the slow reader stretched the send";
}
