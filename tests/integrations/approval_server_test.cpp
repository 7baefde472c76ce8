// The approval server over a real socket in a temporary home: framing, limits, slow and silent
// clients, other users, stale and abandoned requests, decisions and shutdown.
#include "approval_socket.h"
#include "integrations/approval_server.h"
#include "monitoring/process_discovery.h"
#include "platform/paths.h"
#include "support/descriptor_starvation.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace wenlow;
using namespace std::chrono_literals;
using test::SocketClient;

namespace {

const QByteArray kRequest =
    R"({"source": "codex", "event": "PermissionRequest", "status": "waiting_for_approval", "session_id": "t-1", )"
    R"("cwd": "/home/u/web", "tool": "Bash", "tool_input": {"command": "npm test"}})";

// What the server hands its owner, collected across its thread.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<PendingApproval> approvals;
    std::vector<std::string> dropped;
    std::chrono::steady_clock::time_point lastApprovalAt;

    void onApprovalFor(const PendingApproval &p) {
        std::lock_guard g(m);
        approvals.push_back(p);
        lastApprovalAt = std::chrono::steady_clock::now();
        cv.notify_all();
    }
    void attach(ApprovalSocketServer &server) {
        server.onApproval = [this](const PendingApproval &p) { onApprovalFor(p); };
        server.onApprovalDropped = [this](const std::string &id) {
            std::lock_guard g(m);
            dropped.push_back(id);
            cv.notify_all();
        };
    }
    bool waitApprovals(std::size_t n, std::chrono::milliseconds limit = 60000ms) {
        std::unique_lock l(m);
        return cv.wait_for(l, limit, [&] { return approvals.size() >= n; });
    }
    bool waitDropped(std::size_t n, std::chrono::milliseconds limit = 60000ms) {
        std::unique_lock l(m);
        return cv.wait_for(l, limit, [&] { return dropped.size() >= n; });
    }
    std::size_t approvalCount() {
        std::lock_guard g(m);
        return approvals.size();
    }
};

// A clock the test moves while the server thread reads it.
class SharedClock final : public Clock {
public:
    TimePoint now() const override { return TimePoint(std::chrono::milliseconds(m_ms.load())); }
    void advance(std::chrono::milliseconds d) { m_ms += d.count(); }

private:
    std::atomic<long long> m_ms{1'800'000'000'000};
};

// An open /proc stat file of the thread with this name, waiting a moment for a new thread to take
// its name (-1 when there is none).
int openThreadStat(const char *name) {
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (int attempt = 0; attempt < 200; ++attempt) {
        for (const QString &t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks.filePath(t + "/comm"));
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
                return ::open(QFile::encodeName(tasks.filePath(t + "/stat")).constData(), O_RDONLY | O_CLOEXEC);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// CPU time (clock ticks) the thread has used, read again through its open stat file.
long long threadTicks(int statFD) {
    char buf[1024];
    const ssize_t n = ::pread(statFD, buf, sizeof buf - 1, 0);
    if (n <= 0) return -1;
    const QByteArray text(buf, n);
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong(); // utime + stime
}

int threadsNamed(const char *name) {
    int n = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(t + "/comm"));
        if (f.open(QIODevice::ReadOnly) && f.readAll().trimmed() == name) ++n;
    }
    return n;
}

class ApprovalServerTest : public ::testing::Test {
protected:
    ApprovalSocketServer::Options options() {
        ApprovalSocketServer::Options o;
        o.socketPath = approvalsSocketPath();
        o.ownsSocketFile = true;
        return o;
    }
    test::TempHome home;
};

} // namespace

TEST_F(ApprovalServerTest, ListensOwnerOnlyAndAnswersARequestSplitOverSeveralWrites) {
    Recorder rec;
    ApprovalSocketServer server(options());
    rec.attach(server);
    ASSERT_TRUE(server.start());

    const QString path = paths::appFile("ci.sock");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(paths::appFolder()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    SocketClient client(path);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(kRequest.left(20)));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(client.send(kRequest.mid(20, 40)));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rec.approvalCount(), 0u);
    ASSERT_TRUE(client.send(kRequest.mid(60)));
    ASSERT_TRUE(rec.waitApprovals(1));

    const PendingApproval p = rec.approvals.at(0);
    EXPECT_EQ(p.source, AgentKind::codex);
    EXPECT_EQ(p.sessionKey, "codex:t-1");
    EXPECT_EQ(p.tool, "Bash");
    EXPECT_EQ(p.detail, "npm test");
    EXPECT_EQ(p.cwd, "/home/u/web");
    EXPECT_EQ(p.id.size(), 36u);
    EXPECT_EQ(QString::fromStdString(p.id), QString::fromStdString(p.id).toUpper());
    EXPECT_EQ(server.waitingCount(), 1u);

    // The connection stays open while the user decides.
    EXPECT_FALSE(client.read(200ms).closed);
    EXPECT_TRUE(server.respond(p.id, true));
    const auto reply = client.read(60000ms);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.data, R"({"decision":"allow"})");

    // A second decision for the same id writes nothing, and says so.
    EXPECT_FALSE(server.respond(p.id, false));
    EXPECT_EQ(server.waitingCount(), 0u);
}

// The OpenCode plugin says on the waiting connection that OpenCode's own prompt was answered: the
// owner hears it as answered, not as given up. Anything else a waiting connection sends past a short
// note is no hook of ours.
// A request names the agent that asked by pid and start time (both, or it names none). A hook that
// says its agent ended ends the wait as such; an answer for an agent that has ended is not written.
TEST_F(ApprovalServerTest, TheAskingAgentIsKnownAndAnAnswerNeverGoesToOneThatEnded) {
    struct Case {
        const char *extra;
        bool named;
    } cases[] = {
        {R"(, "agent_pid": 4242, "agent_start": "991"})", true},
        {R"(, "agent_pid": 4242})", false},
        {R"(, "agent_pid": "4242", "agent_start": "991"})", false},
        {R"(, "agent_pid": 1, "agent_start": "991"})", false},
        {R"(, "agent_pid": 4242.5, "agent_start": "991"})", false},
        {R"(, "agent_pid": 4242, "agent_start": ""})", false},
    };
    for (const Case &c : cases) {
        const ParsedRequest parsed = parseApprovalRequest(kRequest.chopped(1) + c.extra);
        ASSERT_EQ(parsed.outcome, RequestParse::accepted) << c.extra;
        const PendingApproval p = makePendingApproval(parsed.request, "X");
        EXPECT_EQ(p.agentPid, c.named ? 4242 : 0) << c.extra;
        EXPECT_EQ(p.agentStart, c.named ? "991" : "") << c.extra;
    }

    Recorder rec;
    std::vector<std::string> ended;
    ApprovalSocketServer server(options());
    rec.attach(server);
    server.onApprovalAgentEnded = [&](const std::string &id) {
        std::lock_guard g(rec.m);
        ended.push_back(id);
        rec.cv.notify_all();
    };
    ASSERT_TRUE(server.start());

    // Its hook says the agent ended.
    SocketClient hook(server.socketPath());
    ASSERT_TRUE(hook.send(kRequest));
    ASSERT_TRUE(rec.waitApprovals(1));
    ASSERT_TRUE(hook.send(R"({"ended": true})"));
    EXPECT_TRUE(hook.read(60000ms).closed);
    {
        std::unique_lock l(rec.m);
        ASSERT_TRUE(rec.cv.wait_for(l, 60000ms, [&] { return !ended.empty(); }));
        EXPECT_EQ(ended, std::vector<std::string>{rec.approvals.at(0).id});
        EXPECT_TRUE(rec.dropped.empty());
    }

    // The agent ended before its hook noticed: the answer is not written, nor counted as given.
    QProcess agent;
    agent.start("sleep", {"600"});
    ASSERT_TRUE(agent.waitForStarted());
    const int32_t pid = int32_t(agent.processId());
    const QByteArray named = kRequest.chopped(1) + ", \"agent_pid\": " + QByteArray::number(pid) +
                             ", \"agent_start\": \"" + QByteArray::number(processStartTime(pid).value_or(0)) + "\"}";
    SocketClient orphan(server.socketPath());
    ASSERT_TRUE(orphan.send(named));
    ASSERT_TRUE(rec.waitApprovals(2));
    SocketClient alive(server.socketPath());
    ASSERT_TRUE(alive.send(named));
    ASSERT_TRUE(rec.waitApprovals(3));
    EXPECT_TRUE(server.respond(rec.approvals.at(2).id, true)) << "the agent still runs";
    EXPECT_EQ(alive.read(60000ms).data.toStdString(), R"({"decision":"allow"})");
    agent.kill();
    agent.waitForFinished();
    EXPECT_FALSE(server.respond(rec.approvals.at(1).id, true));
    const auto reply = orphan.read(60000ms);
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(reply.data.isEmpty());

    // A plugin that went with its process hangs up without a word: the agent's end says what it was.
    SocketClient plugin(server.socketPath());
    ASSERT_TRUE(plugin.send(named));
    ASSERT_TRUE(rec.waitApprovals(4));
    plugin.close();
    std::unique_lock l(rec.m);
    ASSERT_TRUE(rec.cv.wait_for(l, 60000ms, [&] { return ended.size() == 2; }));
    EXPECT_EQ(ended.back(), rec.approvals.at(3).id);
    EXPECT_TRUE(rec.dropped.empty());
}

TEST_F(ApprovalServerTest, ANoteThatTheAgentAnsweredItselfEndsTheWait) {
    Recorder rec;
    std::vector<std::string> answered;
    std::mutex answeredLock;
    ApprovalSocketServer server(options());
    rec.attach(server);
    server.onApprovalAnswered = [&](const std::string &id) {
        std::lock_guard g(answeredLock);
        answered.push_back(id);
    };
    ASSERT_TRUE(server.start());
    SocketClient plugin(server.socketPath());
    ASSERT_TRUE(plugin.send(kRequest));
    ASSERT_TRUE(rec.waitApprovals(1));
    ASSERT_TRUE(plugin.send(R"({"answered":)"));
    ASSERT_TRUE(plugin.send("true}"));
    EXPECT_TRUE(plugin.read(60000ms).closed);
    auto answeredCount = [&] {
        std::lock_guard g(answeredLock);
        return answered.size();
    };
    for (int i = 0; i < 6000 && answeredCount() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(answeredCount(), 1u);
    EXPECT_EQ(answered.at(0), rec.approvals.at(0).id);
    EXPECT_FALSE(server.respond(rec.approvals.at(0).id, true));

    SocketClient chatty(server.socketPath());
    ASSERT_TRUE(chatty.send(kRequest));
    ASSERT_TRUE(rec.waitApprovals(2));
    ASSERT_TRUE(chatty.send(QByteArray(ApprovalSocketServer::kMaxNoteBytes + 1, 'x')));
    ASSERT_TRUE(rec.waitDropped(1));
    EXPECT_EQ(rec.dropped.at(0), rec.approvals.at(1).id);
    std::lock_guard g(answeredLock);
    EXPECT_EQ(answered.size(), 1u);
}

// A request the agent settled itself is let go: its hook gets no decision and ends at once, the
// owner hears of no drop, and a late decision reaches nobody.
TEST_F(ApprovalServerTest, AReleasedRequestEndsItsHookWithoutADecision) {
    Recorder rec;
    ApprovalSocketServer server(options());
    rec.attach(server);
    ASSERT_TRUE(server.start());
    SocketClient hook(server.socketPath());
    ASSERT_TRUE(hook.send(kRequest));
    ASSERT_TRUE(rec.waitApprovals(1));
    const std::string id = rec.approvals.at(0).id;

    server.release(id);
    const auto reply = hook.read(60000ms);
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(reply.data.isEmpty());
    EXPECT_EQ(server.waitingCount(), 0u);
    EXPECT_FALSE(server.respond(id, true));
    server.release(id); // twice: nothing more
    // Another request still goes through: the loop dropped the released descriptor cleanly.
    SocketClient next(server.socketPath());
    ASSERT_TRUE(next.send(kRequest));
    ASSERT_TRUE(rec.waitApprovals(2));
    std::lock_guard g(rec.m);
    EXPECT_TRUE(rec.dropped.empty());
}

TEST_F(ApprovalServerTest, DecisionCarriesAReasonOnlyWhenNonEmpty) {
    Recorder rec;
    ApprovalSocketServer server(options());
    rec.attach(server);
    ASSERT_TRUE(server.start());
    struct Case {
        bool allow;
        std::optional<std::string> reason;
        QByteArray expected;
    } cases[] = {
        {false, std::nullopt, R"({"decision":"deny"})"},
        {false, std::string(), R"({"decision":"deny"})"},
        {false, std::string("not now"), R"({"decision":"deny","reason":"not now"})"},
    };
    std::size_t n = 0;
    for (const Case &c : cases) {
        SocketClient client(server.socketPath());
        ASSERT_TRUE(client.send(kRequest));
        ASSERT_TRUE(rec.waitApprovals(++n));
        server.respond(rec.approvals.back().id, c.allow, c.reason);
        const auto reply = client.read(60000ms);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.data, c.expected);
    }
}

TEST_F(ApprovalServerTest, ClosesBadRequestsWithoutReply) {
    Recorder rec;
    // A read deadline far beyond the test's waits: a close can only come from the checks or the cap.
    ApprovalSocketServer::Options o = options();
    o.readDeadline = std::chrono::seconds(120);
    ApprovalSocketServer server(o);
    rec.attach(server);
    ASSERT_TRUE(server.start());

    // Checks that fail close at once.
    for (const char *bad :
         {R"({"event":"PermissionRequest"})", R"({"status":"waiting_for_approval","event":"Stop"})"}) {
        SocketClient client(server.socketPath());
        ASSERT_TRUE(client.send(bad));
        const auto reply = client.read(60000ms);
        EXPECT_TRUE(reply.closed) << bad;
        EXPECT_TRUE(reply.data.isEmpty()) << bad;
    }

    // Over the size cap: closed long before the deadline.
    {
        SocketClient client(server.socketPath());
        std::thread writer([&] { client.send("{\"a\":\"" + QByteArray(300000, 'x')); });
        const auto reply = client.read(60000ms);
        writer.join();
        EXPECT_TRUE(reply.closed);
    }
    EXPECT_EQ(rec.approvalCount(), 0u);
}

// A list body and a silent client are both held until the 3-second read deadline, then closed.
TEST_F(ApprovalServerTest, ListBodiesAndSilentClientsAreHeldUntilTheReadDeadline) {
    Recorder rec;
    ApprovalSocketServer server(options());
    rec.attach(server);
    ASSERT_TRUE(server.start());
    // A list body and a silent client are both held until the 3-second deadline, then closed.
    {
        SocketClient list(server.socketPath());
        SocketClient silent(server.socketPath());
        ASSERT_TRUE(list.send(R"([{"status":"waiting_for_approval","event":"PermissionRequest"}])"));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(silent.read(2500ms).closed);
        EXPECT_TRUE(silent.read(60000ms).closed);
        EXPECT_TRUE(list.read(60000ms).closed);
        EXPECT_GT(std::chrono::steady_clock::now() - start, 2500ms);
    }
    EXPECT_EQ(rec.approvalCount(), 0u);
    EXPECT_EQ(server.waitingCount(), 0u);
}

TEST_F(ApprovalServerTest, SilentClientsDoNotDelayARealRequest) {
    Recorder rec;
    // Silent clients would hold a server that serves one at a time for this long each.
    ApprovalSocketServer::Options o = options();
    o.readDeadline = std::chrono::seconds(120);
    ApprovalSocketServer server(o);
    rec.attach(server);
    ASSERT_TRUE(server.start());

    std::vector<std::unique_ptr<SocketClient>> silent;
    for (int i = 0; i < 100; ++i) {
        silent.push_back(std::make_unique<SocketClient>(server.socketPath()));
        ASSERT_TRUE(silent.back()->connected());
    }
    SocketClient real(server.socketPath());
    ASSERT_TRUE(real.send(kRequest));
    // Well before any silent client's read deadline.
    ASSERT_TRUE(rec.waitApprovals(1, 60000ms));
}

TEST_F(ApprovalServerTest, RefusesAnotherUsersConnectionUnread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
    // A folder that nobody may enter, holding a socket nobody may open: only SO_PEERCRED stands in the way.
    QTemporaryDir dir(QStringLiteral("/tmp/wenlow-peer-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    ApprovalSocketServer::Options o;
    o.socketPath = dir.path() + "/ci.sock";
    o.ownsSocketFile = true;
    Recorder rec;
    ApprovalSocketServer server(o);
    rec.attach(server);
    ASSERT_TRUE(server.start());
    ::chmod(QFile::encodeName(o.socketPath).constData(), 0666);

    const char *client = R"PY(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
s.connect(sys.argv[1])
try:
    s.sendall(sys.argv[2].encode())
except OSError:
    pass
try:
    data = s.recv(100)
except OSError as e:
    data = b""
print("EOF" if not data else "DATA")
)PY";
    QProcess p;
    p.start(QStringLiteral("setpriv"), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
                                        client, o.socketPath, QString::fromUtf8(kRequest)});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.readAllStandardOutput().trimmed(), "EOF") << p.readAllStandardError().toStdString();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.approvalCount(), 0u);
    EXPECT_EQ(server.waitingCount(), 0u);

    // Our own user still gets through.
    SocketClient self(o.socketPath);
    ASSERT_TRUE(self.send(kRequest));
    EXPECT_TRUE(rec.waitApprovals(1));
}

TEST_F(ApprovalServerTest, DropsStaleAndAbandonedRequestsAndTellsItsOwner) {
    SharedClock clock;
    auto o = options();
    o.clock = &clock;
    Recorder rec;
    ApprovalSocketServer server(o);
    rec.attach(server);
    ASSERT_TRUE(server.start());

    SocketClient old(server.socketPath());
    ASSERT_TRUE(old.send(kRequest));
    ASSERT_TRUE(rec.waitApprovals(1));
    const std::string oldId = rec.approvals.at(0).id;

    // 289 s later a new connection purges nothing.
    clock.advance(289s);
    {
        SocketClient probe(server.socketPath());
        EXPECT_TRUE(probe.read(200ms).data.isEmpty());
    }
    EXPECT_FALSE(old.read(100ms).closed);
    EXPECT_EQ(server.waitingCount(), 1u);

    // Past 290 s the next connection closes it and the owner hears of it.
    clock.advance(2s);
    SocketClient next(server.socketPath());
    ASSERT_TRUE(rec.waitDropped(1));
    EXPECT_EQ(rec.dropped.at(0), oldId);
    EXPECT_TRUE(old.read(60000ms).closed);
    server.respond(oldId, true); // ignored: nothing waits under that id any more

    // A hook that hangs up while waiting is dropped too.
    SocketClient gone(server.socketPath());
    ASSERT_TRUE(gone.send(kRequest));
    ASSERT_TRUE(rec.waitApprovals(2));
    gone.close();
    ASSERT_TRUE(rec.waitDropped(2));
    EXPECT_EQ(rec.dropped.at(1), rec.approvals.at(1).id);
    EXPECT_EQ(server.waitingCount(), 0u);
}

TEST_F(ApprovalServerTest, StopReturnsPromptlyClosesEverythingAndLeavesNoThread) {
    const int before = threadsNamed("wenlow.approval");
    Recorder rec;
    // The silent client's read deadline is far away: stopping must not wait for it.
    ApprovalSocketServer::Options o = options();
    o.readDeadline = std::chrono::seconds(120);
    auto server = std::make_unique<ApprovalSocketServer>(o);
    rec.attach(*server);
    ASSERT_TRUE(server->start());
    for (int i = 0; i < 2000 && threadsNamed("wenlow.approval") == before; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(threadsNamed("wenlow.approval"), before + 1);

    SocketClient silent(server->socketPath());
    SocketClient waiting(server->socketPath());
    ASSERT_TRUE(waiting.send(kRequest));
    ASSERT_TRUE(rec.waitApprovals(1));

    const auto start = std::chrono::steady_clock::now();
    server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "stop waited for the silent client";
    EXPECT_EQ(threadsNamed("wenlow.approval"), before);
    EXPECT_FALSE(server->isListening());
    EXPECT_FALSE(QFile::exists(server->socketPath()));
    EXPECT_TRUE(waiting.read(60000ms).closed);
    EXPECT_TRUE(silent.read(60000ms).closed);
    ASSERT_TRUE(rec.waitDropped(1));
    EXPECT_EQ(rec.dropped.at(0), rec.approvals.at(0).id);

    server->respond(rec.approvals.at(0).id, true); // after stop: nothing to write, no crash
    EXPECT_FALSE(SocketClient(server->socketPath()).connected());

    // It can listen again, and destruction stops it as well.
    ASSERT_TRUE(server->start());
    EXPECT_TRUE(SocketClient(server->socketPath()).connected());
    server.reset();
    EXPECT_EQ(threadsNamed("wenlow.approval"), before);
}

TEST_F(ApprovalServerTest, OutOfDescriptorsItRestsInsteadOfSpinningAndRecovers) {
    WENLOW_SKIP_IF_DESCRIPTORS_ARE_STARVED_UNDER_SANITIZERS();
    Recorder rec;
    ApprovalSocketServer server(options());
    rec.attach(server);
    ASSERT_TRUE(server.start());

    // Another process holds five connections, made once our descriptor limit is nearly reached.
    QProcess holder;
    holder.start("/usr/bin/python3", {"-c", R"PY(
import socket, sys, time
time.sleep(0.3)
socks = []
for i in range(5):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    socks.append(s)
time.sleep(1.5)
)PY",
                                      server.socketPath()});
    ASSERT_TRUE(holder.waitForStarted(60000));
    const int statFD = openThreadStat("wenlow.approval");
    ASSERT_GE(statFD, 0);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const auto open = QDir("/proc/self/fd").entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size();
    rlimit tight = old;
    tight.rlim_cur = rlim_t(open + 1); // room for one accepted connection
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

    std::this_thread::sleep_for(400ms); // the holder connects; accept runs out of descriptors
    const long long before = threadTicks(statFD);
    std::this_thread::sleep_for(500ms);
    const long long spent = threadTicks(statFD) - before;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ::close(statFD);
    EXPECT_GE(before, 0);
    EXPECT_LT(spent, 10) << "ticks of CPU in half a second";

    holder.waitForFinished(5000);
    SocketClient real(server.socketPath());
    ASSERT_TRUE(real.send(kRequest));
    EXPECT_TRUE(rec.waitApprovals(1));
}

TEST_F(ApprovalServerTest, APollFailureDoesNotLeaveTheSocketUnanswered) {
    WENLOW_SKIP_IF_DESCRIPTORS_ARE_STARVED_UNDER_SANITIZERS();
    Recorder rec;
    ApprovalSocketServer server(options());
    rec.attach(server);
    ASSERT_TRUE(server.start());

    // Twenty waiting requests: the loop then watches more descriptors than the limit set below, so
    // poll() itself fails (EINVAL) until the limit is back.
    std::vector<std::unique_ptr<SocketClient>> waiting;
    for (int i = 0; i < 20; ++i) {
        waiting.push_back(std::make_unique<SocketClient>(server.socketPath()));
        ASSERT_TRUE(waiting.back()->send(kRequest));
    }
    ASSERT_TRUE(rec.waitApprovals(20));

    const int knock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(knock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(server.socketPath());
    std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Wakes the loop: its accept runs out of descriptors and its next poll() fails.
    const int connected = ::connect(knock, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ::close(knock);
    ASSERT_EQ(connected, 0);

    // Back within the limit, the loop answers again: a new request arrives and a decision goes out.
    SocketClient late(server.socketPath());
    ASSERT_TRUE(late.send(kRequest));
    ASSERT_TRUE(rec.waitApprovals(21));
    server.respond(rec.approvals.back().id, true);
    EXPECT_EQ(late.read(60000ms).data, R"({"decision":"allow"})");
}

TEST_F(ApprovalServerTest, OnlyTheLockHolderReplacesOrRemovesTheSocketFile) {
    // The first instance holds the lock and listens.
    ApprovalSocketServer first(options());
    ASSERT_TRUE(first.start());

    // A second instance must neither steal nor remove the first one's socket.
    auto o = options();
    o.ownsSocketFile = false;
    ApprovalSocketServer second(o);
    EXPECT_FALSE(second.start());
    second.stop();
    EXPECT_TRUE(QFile::exists(first.socketPath()));
    EXPECT_TRUE(SocketClient(first.socketPath()).connected());
    first.stop();

    // A socket file left by an earlier run (a crash) is replaced by the holder.
    {
        // Leave a dead socket file: bind a socket and close it without unlinking.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(options().socketPath);
        std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    ASSERT_TRUE(QFile::exists(options().socketPath));
    EXPECT_FALSE(SocketClient(options().socketPath).connected());
    ApprovalSocketServer again(options());
    EXPECT_TRUE(again.start());
    EXPECT_TRUE(SocketClient(again.socketPath()).connected());

    // A path longer than a socket address holds is refused.
    auto longPath = options();
    longPath.socketPath = home.path() + "/" + QString(120, 'p') + ".sock";
    ApprovalSocketServer tooLong(longPath);
    EXPECT_FALSE(tooLong.start());
}

// Parallel subagents ask at the same moment; none may be refused at connect while the server is busy
// with another connection (a refusal sends that agent back to its own prompt).
TEST_F(ApprovalServerTest, ABurstOfSimultaneousHooksIsNeverRefusedAtConnect) {
    Recorder rec;
    ApprovalSocketServer server(options());
    std::mutex gate;
    std::unique_lock hold(gate);
    std::atomic<bool> first{true};
    server.onApproval = [&](const PendingApproval &p) {
        if (first.exchange(false)) std::lock_guard wait(gate); // the loop stalls on the first request
        rec.onApprovalFor(p);
    };
    ASSERT_TRUE(server.start());
    SocketClient opener(server.socketPath());
    ASSERT_TRUE(opener.send(kRequest));
    std::this_thread::sleep_for(300ms); // the loop is now inside the first callback

    constexpr int kHooks = 40;
    int refused = 0;
    std::vector<int> hooks;
    const QByteArray native = QFile::encodeName(server.socketPath());
    for (int i = 0; i < kHooks; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ++refused;
            ::close(fd);
            continue;
        }
        [[maybe_unused]] auto n = ::send(fd, kRequest.constData(), size_t(kRequest.size()), MSG_NOSIGNAL);
        hooks.push_back(fd);
    }
    hold.unlock();
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(rec.waitApprovals(std::size_t(1 + hooks.size())));
    for (int fd : hooks) ::close(fd);
}

// The sockets rely on nobody else reaching into ~/.wenlow: in a folder of another user the servers
// do not start (and say why); an own folder left open to others is made private first.
TEST_F(ApprovalServerTest, NoSocketInAFolderThatIsNotPrivateToTheUser) {
    const QByteArray folder = QFile::encodeName(paths::appFolder());
    ASSERT_EQ(::mkdir(folder.constData(), 0777), 0);
    ASSERT_EQ(::chmod(folder.constData(), 0777), 0);
    {
        ApprovalSocketServer server(options());
        ASSERT_TRUE(server.start());
        struct stat st {};
        ASSERT_EQ(::stat(folder.constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        server.stop();
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
    ASSERT_EQ(::chown(folder.constData(), 4242, 4242), 0);
    ApprovalSocketServer server(options());
    EXPECT_FALSE(server.start());
    EXPECT_FALSE(QFile::exists(server.socketPath()));
}

// A swarm of silent clients costs descriptors only up to a cap, never threads; a real request behind
// them is still taken once their read deadlines pass.
TEST_F(ApprovalServerTest, ASwarmOfSilentClientsIsCappedAndARealRequestStillArrives) {
    Recorder rec;
    ApprovalSocketServer server(options());
    rec.attach(server);
    ASSERT_TRUE(server.start());
    auto entries = [](const char *folder) {
        return static_cast<int>(QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
    };
    const int threadsBefore = entries("/proc/self/task");
    const int fdsBefore = entries("/proc/self/fd");
    constexpr int kClients = 600;
    std::vector<std::unique_ptr<SocketClient>> silent;
    for (int i = 0; i < kClients; ++i) {
        silent.push_back(std::make_unique<SocketClient>(server.socketPath()));
        ASSERT_TRUE(silent.back()->connected()) << i;
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(entries("/proc/self/task"), threadsBefore);
    EXPECT_LE(entries("/proc/self/fd") - fdsBefore - kClients, static_cast<int>(ApprovalSocketServer::kMaxReading) + 2);
    SocketClient real(server.socketPath());
    ASSERT_TRUE(real.send(kRequest));
    EXPECT_TRUE(rec.waitApprovals(1));
}
