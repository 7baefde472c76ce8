/*
 * Tests the Unix-socket bridge server end to end, using raw client sockets against a real socket
 * file under a temporary home. Clients run on worker threads while the main thread turns the Qt
 * event loop, because the handler runs there. The fixture installs a recording handler before
 * start, so each test can check which session id and text reached it and which JSON reply came
 * back. The cases cover requests split across reads, malformed input, size and read-deadline
 * limits, the socket file's lifecycle, shutdown while requests are pending, descriptor exhaustion,
 * connection caps and refusal of peers that are other users.
 */
#include "assistant/bridge_server.h"
#include "platform/paths.h"
#include "support/descriptor_starvation.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace wenlow {
namespace {

// Returns a connected descriptor, or -1 when connect fails; tests use -1 to show that nothing
// listens. The copy includes the terminating NUL (size() + 1), so callers pass paths that fit in
// sun_path with it.
int connectTo(const QString &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path);
    std::memcpy(addr.sun_path, p.constData(), static_cast<size_t>(p.size()) + 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the server closes the connection, then closes our end.
std::string readToEndAndClose(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    // The loop ends on 0 (orderly close) or -1 (error, including an SO_RCVTIMEO timeout), so a
    // timed-out read returns whatever arrived before it.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// Describes one client's behaviour for exchange; brace initialisers fill pieces, pause and
// closeWriting in that order, e.g. {{"42"}, 0ms, true} sends "42" and then ends the writing side.
struct ClientScript {
    std::vector<std::string> pieces;    // written one after another
    std::chrono::milliseconds pause{0}; // between pieces
    bool closeWriting = false;          // shut down the writing side after the last piece
};

// Runs one client on its own thread, keeping the main thread's event loop turning (the handler runs
// there), and returns the whole reply.
std::string exchange(const QString &path, const ClientScript &script) {
    // The lambda captures path and script by reference, which holds because exchange does not
    // return until the future is ready.
    auto done = std::async(std::launch::async, [&]() -> std::string {
        const int fd = connectTo(path);
        if (fd < 0) return "<no connection>";
        for (size_t i = 0; i < script.pieces.size(); ++i) {
            // The pause comes only between pieces, so with two pieces and 150ms the server sees
            // the request arrive in two reads.
            if (i > 0) std::this_thread::sleep_for(script.pause);
            ::send(fd, script.pieces[i].data(), script.pieces[i].size(), MSG_NOSIGNAL);
        }
        // SHUT_WR gives the server end of file while the reading side stays open for the reply.
        if (script.closeWriting) ::shutdown(fd, SHUT_WR);
        return readToEndAndClose(fd);
    });
    // Polling every 5 ms and processing events lets work queued for the main thread run; blocking
    // in get() would keep the handler from running, so the reply would not come.
    while (done.wait_for(5ms) != std::future_status::ready)
        QCoreApplication::processEvents();
    return done.get();
}

// home is declared before server, so it is constructed first and paths::appFile resolves the
// socket path under the temporary home.
class BridgeServerTest : public ::testing::Test {
protected:
    // SetUp runs after the members are built, so the app folder exists before any test binds the
    // socket.
    void SetUp() override { paths::ensureAppFolder(); }

    // Installs a handler that records each (session id, text) pair, notes whether it ran on the
    // application thread, and returns answer: nullopt gives {"ok":true}, and a string becomes the
    // error message.
    void startWithRecorder() {
        // The handler is set before start, so no request can arrive without one.
        server.setOnSendPrompt([this](const std::string &id, const std::string &text) -> std::optional<std::string> {
            calls.emplace_back(id, text);
            onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            return answer;
        });
        server.start();
        ASSERT_GE(server.listenFD(), 0);
    }

    test::TempHome home;
    PillBridgeServer server{paths::appFile(QStringLiteral("pill-bridge.sock"))};
    std::vector<std::pair<std::string, std::string>> calls;
    // Empty means the recorded handler reports success.
    std::optional<std::string> answer;
    // Overwritten on each call, so it reflects the latest call.
    bool onMainThread = false;
};

// The object is cut mid-member and the second piece sent 150 ms later, so the server must gather
// reads until the object is complete; the unknown "extra" member is ignored, and the non-ASCII
// text arrives as the same UTF-8 bytes.
TEST_F(BridgeServerTest, RequestInPiecesWithExtraMembersIsRelayedOnTheMainThread) {
    startWithRecorder();
    const std::string reply = exchange(
        server.socketPath(),
        {{R"({"action":"send_prompt","extra":[1,2],"session_id":"abc-1",)", R"("text":"run the tests ü"})"}, 150ms});
    EXPECT_EQ(reply, R"({"ok":true})");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "abc-1");
    EXPECT_EQ(calls[0].second, "run the tests ü");
    EXPECT_TRUE(onMainThread);
}

// Empty strings are still strings, so they pass validation and reach the handler; the slash in the
// handler's message comes back escaped as \/.
TEST_F(BridgeServerTest, EmptyTextsArePassedToTheHandlerWhoseErrorComesBackEscaped) {
    answer = "no terminal/plugin";
    startWithRecorder();
    const std::string reply =
        exchange(server.socketPath(), {{R"({"action":"send_prompt","session_id":"","text":""})"}});
    EXPECT_EQ(reply, R"({"error":"no terminal\/plugin","ok":false})");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(std::string(), std::string()));
}

// A delivery whose outcome comes later (OpenCode's plugin answers from a worker thread): the reply
// carries that outcome, failure included, and the loop serves others meanwhile.
TEST_F(BridgeServerTest, AnAnswerThatComesLaterFromAnotherThreadIsTheReply) {
    std::vector<std::thread> workers;
    // The async handler returns at once; each call starts a worker that answers through the Reply
    // it copied, 300 ms later, while the loop keeps serving.
    server.setOnSendPromptAsync([&workers](const std::string &, const std::string &text, PillBridgeServer::Reply reply) {
        workers.emplace_back([text, reply] {
            std::this_thread::sleep_for(300ms);
            reply(text == "fails" ? DeliveryOutcome(DeliveryReason::pluginRefused) : DeliveryOutcome());
            // The client already has the first outcome, so this extra call must not change the
            // reply.
            reply(DeliveryOutcome()); // a second reply is ignored
        });
    });
    server.start();
    ASSERT_GE(server.listenFD(), 0);
    EXPECT_EQ(exchange(server.socketPath(), {{R"({"action":"send_prompt","session_id":"s","text":"fails"})"}}),
              R"({"error":"OpenCode's plugin could not hand the prompt to the session","ok":false})");
    EXPECT_EQ(exchange(server.socketPath(), {{R"({"action":"send_prompt","session_id":"s","text":"works"})"}}),
              R"({"ok":true})");
    // Workers are joined before the vector goes out of scope, since a joinable std::thread would
    // terminate the process on destruction.
    for (auto &w : workers) w.join();
}

TEST_F(BridgeServerTest, MalformedRequestsAreAnsweredBadRequest) {
    // With a 120 s deadline, an answer well under 60 s shows that the server judged each case
    // itself rather than timing out.
    server.setReadDeadline(120s);
    startWithRecorder();
    struct Case {
        const char *name;
        ClientScript script;
    };
    // The first four send one complete object whose action or member types are wrong; the rest
    // close writing so the server sees end of file after an array, a number, a second object, or
    // nothing.
    const std::vector<Case> cases = {
        {"other action", {{R"({"action":"compact","session_id":"a","text":"t"})"}}},
        {"missing id", {{R"({"action":"send_prompt","text":"t"})"}}},
        {"id not a text", {{R"({"action":"send_prompt","session_id":7,"text":"t"})"}}},
        {"text not a text", {{R"({"action":"send_prompt","session_id":"a","text":null})"}}},
        {"array body", {{R"([{"action":"send_prompt","session_id":"a","text":"t"}])"}, 0ms, true}},
        {"number body", {{"42"}, 0ms, true}},
        {"two objects", {{R"({"action":"send_prompt","session_id":"a","text":"t"}{"x":1})"}, 0ms, true}},
        {"closed at once", {{}, 0ms, true}},
    };
    for (const auto &c : cases) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(exchange(server.socketPath(), c.script), R"({"error":"bad request","ok":false})") << c.name;
        // None of these waits for the (two-minute) deadline: the server answers on the complete
        // object or at end of file.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << c.name;
    }
    // No malformed request may reach the handler.
    EXPECT_TRUE(calls.empty());
}

TEST_F(BridgeServerTest, OversizedRequestIsRefused) {
    startWithRecorder();
    // 100000 'x' bytes exceed the 65535-byte limit named in the reply, and the string is never
    // closed, so the refusal comes from size, not from parsing.
    std::string big = R"({"action":"send_prompt","session_id":"a","text":")" + std::string(100000, 'x');
    EXPECT_EQ(exchange(server.socketPath(), {{big}}),
              R"({"error":"the prompt is too long: a request may take at most 65535 bytes of UTF-8; nothing was sent","ok":false})");
    EXPECT_TRUE(calls.empty());
}

// Without setOnSendPrompt the request is still read and parsed, then answered with the not-ready
// error.
TEST_F(BridgeServerTest, NoHandlerAnswersNotReady) {
    server.start();
    ASSERT_GE(server.listenFD(), 0);
    EXPECT_EQ(exchange(server.socketPath(), {{R"({"action":"send_prompt","session_id":"a","text":"t"})"}}),
              R"({"error":"bridge handler not ready","ok":false})");
}

// The silent client connects and never writes; the second client comes 100 ms later and must be
// answered while the first is still waiting.
TEST_F(BridgeServerTest, SilentClientGetsBadRequestAtTheDeadlineWithoutHoldingOthers) {
    startWithRecorder();
    auto silent = std::async(std::launch::async, [&] {
        const int fd = connectTo(server.socketPath());
        const auto started = std::chrono::steady_clock::now();
        const std::string reply = readToEndAndClose(fd);
        return std::make_pair(reply, std::chrono::steady_clock::now() - started);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(exchange(server.socketPath(), {{R"({"action":"send_prompt","session_id":"b","text":"t"})"}}),
              R"({"ok":true})");
    const auto [reply, waited] = silent.get();
    EXPECT_EQ(reply, R"({"error":"bad request","ok":false})");
    // These bounds place the default read deadline between 2.5 s and 60 s.
    EXPECT_GE(waited, 2500ms);
    EXPECT_LT(waited, 60s) << "the deadline never came";
}

// A socket bound and then closed leaves its file behind with nobody listening; start must see that
// it is a socket and replace it.
TEST_F(BridgeServerTest, StaleSocketIsReplacedAndStopRemovesTheSocket) {
    {
        // A socket file left by a run that ended without cleaning up.
        const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(server.socketPath());
        std::memcpy(addr.sun_path, p.constData(), static_cast<size_t>(p.size()) + 1);
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        ::close(stale);
    }
    startWithRecorder();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(server.socketPath()).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Mode 0600 limits connecting to the owning user.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // stop closes the listening descriptor, sets listenFD to -1 and unlinks the file, so a later
    // connect fails.
    server.stop();
    EXPECT_EQ(server.listenFD(), -1);
    EXPECT_FALSE(QFileInfo::exists(server.socketPath()));
    EXPECT_EQ(connectTo(server.socketPath()), -1);
}

// A regular file at the socket path is not replaced: start leaves listenFD at -1, and stop must
// not delete the file, as its content read back shows.
TEST_F(BridgeServerTest, FileThatIsNotASocketIsLeftAloneAndTheServerStaysOff) {
    {
        QFile file(server.socketPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the user's");
    }
    server.start();
    EXPECT_EQ(server.listenFD(), -1);
    server.stop();
    QFile file(server.socketPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "the user's");
}

TEST_F(BridgeServerTest, StopListeningLeavesTheFileForItsOwner) {
    startWithRecorder();
    // Unlike stop, stopListening closes only the descriptor and keeps the file.
    server.stopListening();
    EXPECT_EQ(server.listenFD(), -1);
    EXPECT_TRUE(QFileInfo::exists(server.socketPath()));
}

// The main thread sleeps instead of processing events, so the request stays queued for it;
// destroying the server must answer that client itself.
TEST(BridgeServerShutdownTest, RequestWaitingForTheMainThreadIsAnsweredWhenTheServerGoes) {
    test::TempHome home;
    paths::ensureAppFolder();
    auto server = std::make_unique<PillBridgeServer>(paths::appFile(QStringLiteral("pill-bridge.sock")));
    bool called = false;
    server->setOnSendPrompt([&](const std::string &, const std::string &) -> std::optional<std::string> {
        called = true;
        return std::nullopt;
    });
    server->start();
    ASSERT_GE(server->listenFD(), 0);
    // The main thread does not turn its event loop while the request waits, then drops the server.
    auto reply = std::async(std::launch::async, [path = server->socketPath()] {
        const int fd = connectTo(path);
        const std::string req = R"({"action":"send_prompt","session_id":"a","text":"t"})";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        return readToEndAndClose(fd);
    });
    std::this_thread::sleep_for(300ms);
    server.reset();
    EXPECT_EQ(reply.get(), R"({"error":"app shutting down","ok":false})");
    // Events processed after destruction would run any queued handler call; called staying false
    // shows none reaches the handler once the server is gone.
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

TEST(BridgeServerShutdownTest, ClientsStillBeingReadDoNotHoldTheServersEnd) {
    test::TempHome home;
    paths::ensureAppFolder();
    auto server = std::make_unique<PillBridgeServer>(paths::appFile(QStringLiteral("pill-bridge.sock")));
    server->setOnSendPrompt([](const std::string &, const std::string &) { return std::optional<std::string>(); });
    // Destruction finishing well under 60 s shows that it closes pending reads instead of waiting
    // out this deadline.
    server->setReadDeadline(120s); // the end must not wait for it
    server->start();
    ASSERT_GE(server->listenFD(), 0);
    // One client says nothing, one stops halfway through its request; neither closes its side.
    auto client = [path = server->socketPath()](std::string piece) {
        return std::async(std::launch::async, [path, piece] {
            const int fd = connectTo(path);
            if (!piece.empty()) ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            return readToEndAndClose(fd);
        });
    };
    auto silent = client("");
    auto halfway = client(R"({"action":"send_prompt","sess)");
    std::this_thread::sleep_for(200ms);
    const auto started = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "the end waited for the read deadline";
    EXPECT_EQ(silent.get(), R"({"error":"bad request","ok":false})");
    EXPECT_EQ(halfway.get(), R"({"error":"bad request","ok":false})");
}

TEST_F(BridgeServerTest, OutOfDescriptorsTheAcceptThreadWaitsInsteadOfSpinning) {
    WENLOW_SKIP_IF_DESCRIPTORS_ARE_STARVED_UNDER_SANITIZERS();
    startWithRecorder();
    // The client socket is made before the limit drops, so it exists for the connect below.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // Use up every descriptor this process may open, so accepting the client fails.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // A soft limit of 256 keeps the dup loop short; dup fails with EMFILE once every slot under
    // the limit is taken.
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::dup(client)) >= 0;)
        filler.push_back(fd);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(server.socketPath());
    std::memcpy(addr.sun_path, p.constData(), static_cast<size_t>(p.size()) + 1);
    // connect still succeeds because the kernel queues the connection in the listen backlog; only
    // the server's accept needs a new descriptor.
    const bool connected = ::connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;

    // Process CPU time over a 400 ms sleep: an accept thread that retried in a tight loop would
    // use most of that, and the bound is 100 ms.
    timespec before{}, after{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    std::this_thread::sleep_for(400ms);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    // Descriptors and the limit are restored before any assertion, so a failure cannot leave the
    // process starved for later tests.
    for (int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);
    const double cpuMs = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 100.0) << "the accept thread spun while no descriptor was free";

    // Once descriptors are free again, the waiting client is served.
    auto done = std::async(std::launch::async, [client] {
        const std::string req = R"({"action":"send_prompt","session_id":"s","text":"t"})";
        ::send(client, req.data(), req.size(), MSG_NOSIGNAL);
        return readToEndAndClose(client);
    });
    while (done.wait_for(5ms) != std::future_status::ready)
        QCoreApplication::processEvents();
    EXPECT_EQ(done.get(), R"({"ok":true})");
}

// Counts the entries of a folder other than . and ..; on /proc/self/task that is the thread count,
// on /proc/self/fd the open descriptors.
int entriesIn(const char *folder) {
    int n = 0;
    const QDir dir(QString::fromLatin1(folder));
    n = static_cast<int>(dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
    return n;
}

// Many silent clients at once cost descriptors up to a cap, never threads, and a real request still
// gets its answer once their deadlines pass.
TEST_F(BridgeServerTest, ASwarmOfSilentClientsGrowsNoThreadsAndDescriptorsStayCapped) {
    startWithRecorder();
    const int threadsBefore = entriesIn("/proc/self/task");
    const int fdsBefore = entriesIn("/proc/self/fd");
    constexpr int kClients = 600;
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        const int fd = connectTo(server.socketPath());
        ASSERT_GE(fd, 0) << "client " << i;
        clients.push_back(fd);
    }
    std::this_thread::sleep_for(500ms); // the loop accepts what it may
    const int threadsDuring = entriesIn("/proc/self/task");
    // Subtracting the test's own 600 client descriptors leaves those the server opened for
    // accepted connections.
    const int serverFDs = entriesIn("/proc/self/fd") - fdsBefore - kClients;
    EXPECT_LE(threadsDuring, threadsBefore) << "threads grew with the clients";
    // The server may hold at most kMaxConnections accepted connections plus a slack of 2.
    EXPECT_LE(serverFDs, static_cast<int>(PillBridgeServer::kMaxConnections) + 2);

    const std::string reply = exchange(server.socketPath(), {{R"({"action":"send_prompt","session_id":"s","text":"t"})"}});
    EXPECT_EQ(reply, R"({"ok":true})");
    for (int fd : clients) ::close(fd);
}

// A thousand silent local connections with a long read deadline: a real request that comes after them
// is still answered long before those deadlines, because new connections take the places of the
// oldest idle ones instead of waiting in the backlog.
TEST_F(BridgeServerTest, SilentConnectionsGiveWayToANewRequest) {
    server.setReadDeadline(120s);
    startWithRecorder();
    constexpr int kClients = 1000;
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        const int fd = connectTo(server.socketPath());
        ASSERT_GE(fd, 0) << "client " << i;
        clients.push_back(fd);
    }
    auto done = std::async(std::launch::async, [&]() -> std::string {
        const int fd = connectTo(server.socketPath());
        if (fd < 0) return "<no connection>";
        // If the reply waited for the silent clients' 120 s deadline, recv would time out after 30
        // s and return an empty string, failing the comparison.
        const timeval limit{30, 0}; // far below the silent clients' deadline
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string req = R"({"action":"send_prompt","session_id":"s","text":"t"})";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        return readToEndAndClose(fd);
    });
    while (done.wait_for(5ms) != std::future_status::ready)
        QCoreApplication::processEvents();
    EXPECT_EQ(done.get(), R"({"ok":true})");
    ASSERT_EQ(calls.size(), 1u);
    // The oldest silent ones were let go with an answer.
    char buf[64];
    // clients.front() connected first, so it is the oldest idle connection; the 5 s timeout keeps
    // recv from blocking, and a -1 result is clamped to an empty string.
    const timeval shortWait{5, 0};
    ::setsockopt(clients.front(), SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
    const ssize_t n = ::recv(clients.front(), buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), R"({"error":"bad request","ok":false})");
    for (int fd : clients) ::close(fd);
}

TEST(BridgeServerPathTest, PathBeyondTheAddressFieldLeavesTheServerOff) {
    test::TempHome home;
    // The temporary home plus 120 'p' characters is longer than sun_path, so start must stay off
    // rather than bind a shortened path.
    PillBridgeServer server(home.path() + QLatin1Char('/') + QString(120, QLatin1Char('p')) + QStringLiteral(".sock"));
    server.start();
    EXPECT_EQ(server.listenFD(), -1);
}

TEST(BridgeServerPeerTest, AnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    // A folder that others may pass through and a socket anyone may connect to: only the peer check
    // stands between another user and the handler.
    char dirTemplate[] = "/tmp/wenlow-bridge-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    ::chmod(dirTemplate, 0711);
    const QString path = QString::fromLocal8Bit(dirTemplate) + QStringLiteral("/b.sock");
    bool called = false;
    {
        PillBridgeServer server(path);
        server.setOnSendPrompt([&](const std::string &, const std::string &) -> std::optional<std::string> {
            called = true;
            return std::nullopt;
        });
        server.start();
        ASSERT_GE(server.listenFD(), 0);
        ::chmod(QFile::encodeName(path).constData(), 0666);

        const char *client = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.settimeout(5)
try:  # the server may close before, while or after the request is written
    s.sendall(b'{"action":"send_prompt","session_id":"a","text":"t"}')
    data = s.recv(100)
except (BrokenPipeError, ConnectionResetError):
    data = b""
print("reply=" + data.decode())
)";
        QProcess proc;
        // setpriv runs the Python client as nobody/nogroup with no supplementary groups.
        proc.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                               QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"),
                                               QStringLiteral("-c"), QString::fromUtf8(client), path});
        ASSERT_TRUE(proc.waitForFinished(60000));
        const QByteArray out = proc.readAllStandardOutput();
        const QByteArray err = proc.readAllStandardError();
        // The kernel accepts the connection; the server then closes it unanswered.
        EXPECT_EQ(out.trimmed(), QByteArray("reply=")) << err.constData();
        // Events are processed before stop so that any handler call queued for the refused peer
        // would run and set called.
        QCoreApplication::processEvents();
        server.stop();
    }
    EXPECT_FALSE(called);
    ::rmdir(dirTemplate);
}

} // namespace
} // namespace wenlow
