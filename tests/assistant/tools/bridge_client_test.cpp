// The bridge client against a scripted stand-in for the application's socket.
#include "assistant/tools/bridge_client.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace wenlow::tools {
namespace {

int bindSocket(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    return fd;
}

// Accepts one connection, reads the request to its end, then writes `pieces` with a pause between
// them and closes; with `silent` it answers nothing and holds the connection until the test ends.
class TestBridge {
public:
    TestBridge(std::string path, std::vector<std::string> pieces, bool silent = false)
        : m_fd(bindSocket(path)), m_pieces(std::move(pieces)), m_silent(silent) {
        ::listen(m_fd, 4);
        EXPECT_EQ(::pipe(m_stop), 0);
        m_thread = std::thread([this] { serve(); });
    }
    ~TestBridge() {
        ::write(m_stop[1], "x", 1);
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }
    std::string request() {
        m_thread.join();
        m_thread = std::thread([] {});
        return m_request;
    }

private:
    void serve() {
        const int c = ::accept(m_fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) m_request.append(buf, size_t(n));
        if (m_silent) {
            // Hold the connection open without a word until the test ends.
            pollfd p{m_stop[0], POLLIN, 0};
            ::poll(&p, 1, -1);
        }
        for (size_t i = 0; i < m_pieces.size(); ++i) {
            if (i) std::this_thread::sleep_for(150ms);
            ::send(c, m_pieces[i].data(), m_pieces[i].size(), MSG_NOSIGNAL);
        }
        ::close(c);
    }

    int m_fd;
    int m_stop[2] = {-1, -1};
    std::vector<std::string> m_pieces;
    bool m_silent;
    std::string m_request;
    std::thread m_thread;
};

class BridgeClient : public ::testing::Test {
protected:
    QTemporaryDir dir{QStringLiteral("/tmp/wenlow-bridge-XXXXXX")};
    std::string path = QFile::encodeName(dir.filePath(QStringLiteral("pill-bridge.sock"))).toStdString();
};

TEST_F(BridgeClient, RepliesAsTheModelReadsThem) {
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        std::optional<std::string> expected;
        // Beside the words: how the prompt stands (not sent unless the reply names another state).
        DeliveryState state = DeliveryState::notSent;
    } cases[] = {
        {"ok in one piece", {"{\"ok\":true}"}, std::nullopt, DeliveryState::delivered},
        {"ok split in two writes", {"{\"o", "k\":true}"}, std::nullopt, DeliveryState::delivered},
        {"typed and entered, not seen to arrive",
         {R"({"error":"typed and entered, but not confirmed yet: x","ok":false,"state":"unconfirmed"})"},
         "typed and entered, but not confirmed yet: x", DeliveryState::unconfirmed},
        {"the app still delivering",
         {R"({"error":"the app is still delivering the prompt","ok":false,"state":"still_delivering"})"},
         "the app is still delivering the prompt", DeliveryState::stillDelivering},
        {"a state that is no failure, or unknown, on a refusal",
         {R"({"error":"refused","ok":false,"state":"delivered"})"}, "refused"},
        {"an unknown state", {R"({"error":"refused","ok":false,"state":"maybe"})"}, "refused"},
        {"refusal with the application's text",
         {"{\"error\":\"this session can't receive prompts (no supported terminal\\/plugin found for it)\",\"ok\":false}"},
         "this session can't receive prompts (no supported terminal/plugin found for it)"},
        {"refusal without a text", {"{\"ok\":false}"}, "the app refused the prompt"},
        {"ok that is not true", {"{\"ok\":\"yes\"}"}, "the app refused the prompt"},
        {"closed without a word", {}, "no reply from the app"},
        {"a reply that is not an object", {"[true]"}, "no reply from the app"},
        {"half a reply", {"{\"ok\":tr"}, "no reply from the app"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        TestBridge bridge(path, c.pieces);
        const BridgeAnswer answer = bridgeRelayPrompt(path, "s-1", "hello \"there\"\nline two");
        EXPECT_EQ(answer.state, c.state);
        EXPECT_EQ(answer.state == DeliveryState::delivered ? std::nullopt : std::optional(answer.why), c.expected);
        const QJsonObject request = QJsonDocument::fromJson(QByteArray::fromStdString(bridge.request())).object();
        EXPECT_EQ(request, (QJsonObject{{"action", "send_prompt"}, {"session_id", "s-1"}, {"text", "hello \"there\"\nline two"}}));
    }
}

TEST_F(BridgeClient, NobodyListening) {
    // No socket file at all, then a file left behind by an application that is gone.
    EXPECT_EQ(bridgeSendPrompt(path, "s", "x"), "the Wenlow app is not running");
    const int fd = bindSocket(path);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(QString::fromStdString(path)));
    EXPECT_EQ(bridgeSendPrompt(path, "s", "x"), "the Wenlow app is not running");
    EXPECT_EQ(bridgeSendPrompt("/tmp/" + std::string(120, 'p') + "/pill-bridge.sock", "s", "x"), "bridge path too long");
    // Paths the address field holds but the server refuses are refused here too, before connecting.
    const std::string longest = "/tmp/" + std::string(94, 'p') + "/b.sk";
    ASSERT_EQ(longest.size(), 104u);
    EXPECT_EQ(bridgeSendPrompt(longest, "s", "x"), "bridge path too long");
}

TEST_F(BridgeClient, SilenceEndsAtTheLimit) {
    TestBridge bridge(path, {}, /*silent=*/true);
    EXPECT_EQ(bridgeSendPrompt(path, "s", "x", 300ms), "no reply from the app");
}

// The application reads at most kMaxBridgeRequest bytes of request: the longest prompt that fits
// arrives whole; a longer one is refused here, with the limit, and nothing is sent.
TEST_F(BridgeClient, APromptUpToTheRequestLimitArrivesWholeALongerOneIsTooLong) {
    const std::string envelope = R"({"action":"send_prompt","session_id":"s","text":""})";
    const size_t most = size_t(kMaxBridgeRequest) - envelope.size();
    const std::string fits(most, 'a');
    {
        TestBridge bridge(path, {"{\"ok\":true}"});
        EXPECT_EQ(bridgeSendPrompt(path, "s", fits), std::nullopt);
        EXPECT_EQ(bridge.request().size(), size_t(kMaxBridgeRequest));
    }
    ::unlink(path.c_str());
    const std::string tooLong = "the prompt is too long: it takes " + std::to_string(most + 1) +
                                " bytes of UTF-8 and may take at most " + std::to_string(most) +
                                " (a line break, tab, quote or backslash counts as two); nothing was sent";
    // Nobody listens: a request that went out would be answered "not running".
    EXPECT_EQ(bridgeSendPrompt(path, "s", fits + "b"), tooLong);
    // Characters JSON escapes count as what they take on the wire.
    EXPECT_EQ(bridgeSendPrompt(path, "s", std::string(most - 1, 'a') + "\n"), tooLong);
}

} // namespace
} // namespace wenlow::tools
