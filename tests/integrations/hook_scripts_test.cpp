// The shipped hook scripts run by python3 exactly as the agents run them (event JSON on standard
// input), against the real approval server in a temporary home, and against a scripted raw socket
// for replies the server itself never sends.
#include "integrations/approval_server.h"
#include "integrations/hook_scripts.h"
#include "platform/paths.h"
#include "support/temp_home.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace wenlow;
using namespace std::chrono_literals;

namespace {

// The exact line the hook must print for an allow, newline included; the tests compare it byte for
// byte with the hook's standard output.
const QByteArray kAllow =
    R"({"hookSpecificOutput": {"hookEventName": "PermissionRequest", "decision": {"behavior": "allow"}}})" "\n";
// Builds the deny line around the message, inserting it as given, so it is used only with messages
// that need no JSON escaping.
QByteArray denyLine(const char *message) {
    return QByteArray(R"({"hookSpecificOutput": {"hookEventName": "PermissionRequest", "decision": {"behavior": "deny", "message": ")") +
           message + "\"}}}\n";
}
// A permission event as an agent sends it on standard input; its session id, folder, tool and
// command are what the tests expect back in PendingApproval and in the bytes sent.
const QByteArray kPermission =
    R"({"hook_event_name":"PermissionRequest","session_id":"s-42","cwd":"/home/u/web","tool_name":"Bash",)"
    R"("tool_input":{"command":"rm -rf build","description":"clean"}})";

// Prefers /usr/bin/python3 and otherwise searches PATH; an empty result means no interpreter,
// which SetUp asserts against.
QString python() {
    if (QFileInfo::exists("/usr/bin/python3")) return "/usr/bin/python3";
    return QStandardPaths::findExecutable("python3");
}

// An exitCode of -1 means the hook timed out or did not exit normally; out and err are then empty.
struct HookRun {
    int exitCode = -1;
    QByteArray out, err;
};

// A listener that answers the first connection with fixed bytes (or nothing) and keeps what it read.
class ScriptedSocket {
public:
    // Binds and listens at the path, then serves a single connection on its own thread; nullopt
    // sends nothing and an empty array sends zero bytes, both followed by a close.
    ScriptedSocket(const QString &path, std::optional<QByteArray> reply) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(m_fd, 4);
        // The reply is captured by value, so the thread does not depend on the caller's optional.
        m_thread = std::thread([this, reply] {
            pollfd pl{m_fd, POLLIN, 0};
            // Waits at most 10 s for a client; if none comes the thread ends without accepting, so
            // the destructor's join does not hang.
            if (::poll(&pl, 1, 10000) <= 0) return;
            const int c = ::accept(m_fd, nullptr, nullptr);
            QByteArray got;
            char buf[4096];
            // The hook never closes its sending side: read until the bytes form a JSON object.
            while (QJsonDocument::fromJson(got).isNull()) {
                pollfd pc{c, POLLIN, 0};
                // Each read waits at most 5 s, so a hook that goes quiet before its JSON is
                // complete ends the loop instead of blocking it.
                if (::poll(&pc, 1, 5000) <= 0) break;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, n);
            }
            {
                std::lock_guard g(m_mutex);
                m_received = got;
            }
            if (reply) ::send(c, reply->constData(), size_t(reply->size()), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    // Joins first so the thread is done with the listening descriptor before it is closed; this
    // can block up to 10 s when nobody connects.
    ~ScriptedSocket() {
        m_thread.join();
        ::close(m_fd);
    }
    QByteArray received() {
        std::lock_guard g(m_mutex);
        return m_received;
    }

private:
    int m_fd = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    QByteArray m_received;
};

// Parameterized by the agent word, "claude" or "codex", which picks the script, the folder it is
// installed in, the map file's name and the expected source.
class HookScriptTest : public ::testing::TestWithParam<const char *> {
protected:
    // The app folder is made first, because the session maps and the default socket live under it;
    // the script text then goes where that agent keeps its hooks.
    void SetUp() override {
        ASSERT_FALSE(python().isEmpty());
        ASSERT_TRUE(paths::ensureAppFolder());
        word = GetParam();
        const std::string &text = word == "claude" ? claudeHookScript() : codexHookScript();
        script = home.write(word == "claude" ? ".claude/hooks/wenlow-hook.py" : ".codex/hooks/wenlow-codex-hook.py",
                            QByteArray::fromStdString(text));
    }

    // Runs the hook as the agent does: the agent (here a shell under the agent's name) runs the hook
    // command through /bin/sh -c, so the hook's parent is that short-lived shell. `asAgent` false: the
    // hook is run by a program that is no agent.
    HookRun run(const QByteArray &stdinData, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
                bool asAgent = true) {
        // The process is given env as is; tests redirect the socket by adding WENLOW_SOCKET to it.
        QProcess p;
        p.setProcessEnvironment(env);
        if (asAgent) {
            const QString agent = home.file("bin/" + QString::fromStdString(word));
            QDir().mkpath(home.file("bin"));
            // A symlink to /bin/sh under the agent's name; on later runs the link already exists,
            // the call fails and the existing link is used.
            QFile::link("/bin/sh", agent);
            // With -c, $0 is the interpreter and $1 the script; the trailing "exit $?" in both
            // shells keeps each from replacing itself with its last command, so the chain stays
            // agent shell, inner shell, python, and agentPid is the outer one.
            p.start(agent, {"-c", R"(/bin/sh -c '"$0" "$1"; exit $?' "$0" "$1"; exit $?)", python(), script});
            p.waitForStarted();
            agentPid = int(p.processId());
        } else {
            p.start(python(), {script});
        }
        // The whole event goes in and standard input is closed, so the hook reads to end of input
        // as it does under a real agent.
        p.write(stdinData);
        p.closeWriteChannel();
        HookRun r;
        // A hook still running after 60 s is killed and reported with the default result, so one
        // stuck case fails its checks instead of hanging the suite.
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        // A crash counts as -1, so every EXPECT_EQ(exitCode, 0) also catches a hook that died on a
        // signal.
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        return r;
    }

    // Runs the hook for a permission request against the real server, deciding with `decide`.
    HookRun runWithServer(const std::function<void(ApprovalSocketServer &, const PendingApproval &)> &decide,
                          PendingApproval *seen = nullptr) {
        // The callback runs while run() blocks, so the request it sees is kept under the mutex and
        // copied out only after the hook has exited.
        std::mutex m;
        std::optional<PendingApproval> got;
        ApprovalSocketServer::Options o;
        o.ownsSocketFile = true;
        ApprovalSocketServer server(o);
        // decide is called after the lock is released, so a respond() that leads the server to
        // call back into this code does not wait on the mutex.
        server.onApproval = [&](const PendingApproval &p) {
            {
                std::lock_guard g(m);
                got = p;
            }
            decide(server, p);
        };
        EXPECT_TRUE(server.start());
        // No WENLOW_SOCKET is set here, so the hook must find the server at its default path in
        // the temporary home.
        HookRun r = run(kPermission);
        std::lock_guard g(m);
        if (seen && got) *seen = *got;
        return r;
    }

    // The map the last run wrote, named after its agent.
    QString sessionMapFile() const {
        // Names the map after the agent word and the pid of the last agent process started by
        // run(), for example session-map/codex-4711.json.
        return paths::appFile(QStringLiteral("session-map/%1-%2.json").arg(QString::fromStdString(word)).arg(agentPid));
    }

    test::TempHome home;
    int agentPid = 0;
    std::string word;
    QString script;
};

} // namespace

// rfind with position 0 only matches at the start, so each comparison to 0 is a prefix check on
// the shebang line and the fixed header.
TEST(HookScriptText, StartsWithTheInterpreterLineAndItsHeader) {
    EXPECT_EQ(claudeHookScript().rfind(
                  "#!/usr/bin/env python3\n"
                  "# Wenlow \u2014 encaminha pedidos de permissao do Claude Code para o app (aprovar pela pill)\n"
                  "# e mantem o mapa pid\u2192sessao (varias sessoes na mesma pasta).\n"
                  "# Gerado automaticamente. Remover via Wenlow (Preferencias).\n",
                  0),
              0u);
    EXPECT_EQ(codexHookScript().rfind(
                  "#!/usr/bin/env python3\n"
                  "# Wenlow \u2014 encaminha pedidos de permissao do Codex CLI para o app (aprovar pela pill)\n"
                  "# e mantem o mapa pid->thread (varias sessoes na mesma pasta).\n"
                  "# Gerado automaticamente. Remover via Wenlow (Preferencias).\n",
                  0),
              0u);
    for (const std::string *s : {&claudeHookScript(), &codexHookScript()}) {
        EXPECT_NE(s->find("TIMEOUT = 300\n"), std::string::npos);
        EXPECT_NE(s->find("def write_session_map(data):"), std::string::npos);
        // "main()\n" is 7 bytes, so the last 7 bytes of each script must be that call.
        EXPECT_EQ(s->substr(s->size() - 7), "main()\n");
    }
}

// One allow and then three denies, each against a fresh server, checking both the printed line and
// what the server was told.
TEST_P(HookScriptTest, AllowAndDenyPrintTheAgentsDecisionLine) {
    PendingApproval seen;
    HookRun allow = runWithServer([](ApprovalSocketServer &s, const PendingApproval &p) { s.respond(p.id, true); }, &seen);
    EXPECT_EQ(allow.exitCode, 0);
    EXPECT_EQ(allow.out.toStdString(), kAllow.toStdString());
    EXPECT_TRUE(allow.err.isEmpty()) << allow.err.toStdString();
    // The server keys the session by the agent word and the session id, for example "claude:s-42".
    EXPECT_EQ(seen.sessionKey, word + ":s-42");
    EXPECT_EQ(seen.source, word == "claude" ? AgentKind::claude : AgentKind::codex);
    EXPECT_EQ(seen.tool, "Bash");
    // The detail is the command from tool_input, not its description.
    EXPECT_EQ(seen.detail, "rm -rf build");
    EXPECT_EQ(seen.cwd, "/home/u/web");

    // No reason and an empty reason both fall back to the default message; only a non-empty reason
    // is passed through.
    struct Case {
        std::optional<std::string> reason;
        QByteArray expected;
    } cases[] = {
        {std::nullopt, denyLine("Denied via Wenlow")},
        {std::string(), denyLine("Denied via Wenlow")},
        {std::string("Not on main"), denyLine("Not on main")},
    };
    for (const Case &c : cases) {
        HookRun deny = runWithServer(
            [&](ApprovalSocketServer &s, const PendingApproval &p) { s.respond(p.id, false, c.reason); });
        EXPECT_EQ(deny.exitCode, 0);
        EXPECT_EQ(deny.out.toStdString(), c.expected.toStdString());
        EXPECT_TRUE(deny.err.isEmpty()) << deny.err.toStdString();
    }
}

TEST_P(HookScriptTest, SendsTheRequestInTheProtocolsKeyOrder) {
    // The fake listens at the path the hook uses with no WENLOW_SOCKET set, and its bare decision
    // reply must still become the full allow line.
    ScriptedSocket fake(paths::appFile("ci.sock"), QByteArray(R"({"decision": "allow"})"));
    const HookRun r = run(kPermission);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.toStdString(), kAllow.toStdString());
    // The agent that asked comes last, named by its pid and start time.
    const QByteArray sent = fake.received();
    // Keys must come in this order; only the agent's start time varies, so the check stops at its
    // opening quote.
    const QByteArray expected = QByteArray(R"({"source": ")") + word.c_str() +
        R"(", "event": "PermissionRequest", "status": "waiting_for_approval", "session_id": "s-42", )"
        R"("cwd": "/home/u/web", "tool": "Bash", "tool_input": {"command": "rm -rf build", "description": "clean"}, )"
        R"("agent_pid": )" + QByteArray::number(agentPid) + R"(, "agent_start": ")";
    EXPECT_TRUE(sent.startsWith(expected)) << sent.toStdString();
    // What follows must be digits, a closing quote and the end of the object: the start time is
    // sent as a digit string and is the last field.
    EXPECT_TRUE(QRegularExpression(R"(^\d+"\}$)").match(QString::fromUtf8(sent.mid(expected.size()))).hasMatch())
        << sent.toStdString();

    // Missing fields go out as empty texts and an empty tool input.
    ScriptedSocket bare(paths::appFile("ci2.sock"), std::nullopt);
    // Run with asAgent false, so the expected request carries no agent_pid or agent_start, and the
    // silent fake also shows a close without a reply ends the hook with exit 0.
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("WENLOW_SOCKET", paths::appFile("ci2.sock"));
    EXPECT_EQ(run(R"({"hook_event_name":"PermissionRequest"})", env, false).exitCode, 0);
    EXPECT_EQ(bare.received().toStdString(),
              (QByteArray(R"({"source": ")") + word.c_str() +
                  R"(", "event": "PermissionRequest", "status": "waiting_for_approval", "session_id": "", )"
                  R"("cwd": "", "tool": "", "tool_input": {}})").toStdString());
}

// Every reply that is not a known decision must leave the agent to ask on its own: exit 0, nothing
// printed, nothing on standard error.
TEST_P(HookScriptTest, AnythingButADecisionLeavesTheAgentToAsk) {
    // Replies the server never sends, from a scripted socket.
    const std::optional<QByteArray> replies[] = {
        QByteArray("not json"), QByteArray(R"({"decision": "maybe"})"), QByteArray(R"(["allow"])"),
        QByteArray(), std::nullopt /* closed without reply */};
    // i makes each fake's socket file unique and labels the failing reply.
    int i = 0;
    for (const auto &reply : replies) {
        const QString path = paths::appFile(QStringLiteral("fake%1.sock").arg(i++));
        ScriptedSocket fake(path, reply);
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("WENLOW_SOCKET", path);
        const HookRun r = run(kPermission, env);
        EXPECT_EQ(r.exitCode, 0) << i;
        EXPECT_TRUE(r.out.isEmpty()) << i << r.out.toStdString();
        EXPECT_TRUE(r.err.isEmpty()) << i << r.err.toStdString();
    }

    // The real server closing without a decision (stopped while the hook waits).
    {
        // The stopper waits until the request has reached the server and only then stops it, so
        // the hook is surely waiting when the connection goes.
        ApprovalSocketServer::Options o;
        o.ownsSocketFile = true;
        std::promise<void> arrived;
        ApprovalSocketServer server(o);
        server.onApproval = [&](const PendingApproval &) { arrived.set_value(); };
        ASSERT_TRUE(server.start());
        std::thread stopper([&] {
            arrived.get_future().wait_for(60s);
            server.stop();
        });
        const HookRun closed = run(kPermission);
        stopper.join();
        EXPECT_EQ(closed.exitCode, 0);
        EXPECT_TRUE(closed.out.isEmpty());
        EXPECT_TRUE(closed.err.isEmpty());
    }

    // No application listening at all.
    const auto start = std::chrono::steady_clock::now();
    // With nothing listening at the default path, the hook must give up quickly and print nothing.
    const HookRun none = run(kPermission);
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_TRUE(none.out.isEmpty());
    EXPECT_TRUE(none.err.isEmpty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the hook waited with nobody listening";

    // Input that is not an event object.
    for (const char *input : {"", "not json", "[1,2]", "\"PermissionRequest\""}) {
        // An empty input, text that is not JSON, an array and a bare string must each be ignored
        // without output.
        const HookRun bad = run(input);
        EXPECT_EQ(bad.exitCode, 0) << input;
        EXPECT_TRUE(bad.out.isEmpty()) << input;
        EXPECT_TRUE(bad.err.isEmpty()) << input << bad.err.toStdString();
    }
}

// The request follows WENLOW_SOCKET to another folder while the session map is still written under
// the app folder.
TEST_P(HookScriptTest, WenlowSocketRedirectsTheRequestButNotTheSessionMap) {
    ApprovalSocketServer::Options o;
    o.socketPath = home.file("elsewhere/approvals.sock");
    o.ownsSocketFile = true;
    ApprovalSocketServer server(o);
    server.onApproval = [&](const PendingApproval &p) { server.respond(p.id, true); };
    ASSERT_TRUE(server.start());
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("WENLOW_SOCKET", o.socketPath);
    const HookRun r = run(kPermission, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.toStdString(), kAllow.toStdString());
    EXPECT_TRUE(QFile::exists(sessionMapFile()));
    // Nothing may be written next to the redirected socket.
    EXPECT_FALSE(QFile::exists(home.file("elsewhere/session-map")));
}

// A SessionStart event with a non-ASCII folder writes the map named after the agent.
TEST_P(HookScriptTest, KeepsThePidSessionMap) {
    const HookRun start = run(R"({"hook_event_name":"SessionStart","session_id":"abc","cwd":"/w/p \u00e9"})");
    EXPECT_EQ(start.exitCode, 0);
    EXPECT_TRUE(start.out.isEmpty());
    EXPECT_TRUE(start.err.isEmpty()) << start.err.toStdString();
    QFile f(sessionMapFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    f.close();
    EXPECT_TRUE(QRegularExpression(R"(^\{"session_id": "abc", "cwd": "/w/p \\u00e9", "ts": \d+\.\d+, "pid": \d+, "proc_start": "\d+"\}$)")
                    .match(QString::fromUtf8(text))
                    .hasMatch())
        << text.toStdString();
    // Neither group nor others may read the map.
    EXPECT_EQ(QFileInfo(sessionMapFile()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

    const QJsonObject first = QJsonDocument::fromJson(text).object();
    // agentPid is the outer process under the agent's name, so a match shows the hook skipped the
    // shell between them.
    EXPECT_EQ(first.value("pid").toInt(), agentPid) << "named after the agent, not the shell that ran the hook";
    EXPECT_FALSE(first.value("proc_start").toString().isEmpty()) << "the agent's start time, against a reused id";

    // Another agent's event: the map of the agent that ended goes; no temporary file is left.
    const int firstAgent = agentPid;
    run(R"({"hook_event_name":"UserPromptSubmit","session_id":"def"})");
    ASSERT_NE(agentPid, firstAgent);
    QFile second(sessionMapFile());
    ASSERT_TRUE(second.open(QIODevice::ReadOnly));
    const QJsonObject map = QJsonDocument::fromJson(second.readAll()).object();
    EXPECT_EQ(map.value("session_id").toString(), "def");
    // An event with no cwd records an empty folder.
    EXPECT_EQ(map.value("cwd").toString(), "");
    EXPECT_EQ(QDir(QFileInfo(sessionMapFile()).absolutePath()).entryList(QDir::Files),
              QStringList{QFileInfo(sessionMapFile()).fileName()});

    // Run by a program that is no agent (nor a shell of one): no map names it.
    QFile::remove(sessionMapFile());
    // With asAgent false the hook's parent is the test itself, no shell under an agent's name, so
    // the folder must stay empty.
    run(R"({"hook_event_name":"SessionStart","session_id":"ghi"})", QProcessEnvironment::systemEnvironment(), false);
    EXPECT_TRUE(QDir(QFileInfo(sessionMapFile()).absolutePath()).entryList(QDir::Files).isEmpty());

    // No session id: nothing written.
    QFile::remove(sessionMapFile());
    // Neither a missing nor an empty session id may produce a map.
    run(R"({"hook_event_name":"SessionStart","cwd":"/w/p"})");
    run(R"({"hook_event_name":"SessionStart","session_id":""})");
    EXPECT_FALSE(QFile::exists(sessionMapFile()));
}

// The app folder is removed so the hook itself must create it and session-map.
TEST_P(HookScriptTest, FirstEventBeforeTheAppRanMakesOwnerOnlyFolders) {
    ASSERT_TRUE(QDir(paths::appFolder()).removeRecursively());
    // A umask of 022 would give new folders 0755; both must still come out 0700.
    const mode_t old = ::umask(022);
    const HookRun r = run(R"({"hook_event_name":"SessionStart","session_id":"abc"})");
    ::umask(old);
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_TRUE(QFile::exists(sessionMapFile()));
    for (const QString &folder : {paths::appFolder(), paths::appFile("session-map")}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder.toStdString();
    }
}

// Latin-1 would decode the two UTF-8 bytes of é as two characters; the map must record the single
// é, so the hook must decode its input as UTF-8.
TEST_P(HookScriptTest, ReadsTheEventAsUtf8WhateverTheLocaleSays) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("PYTHONIOENCODING", "latin-1"); // what a Latin-1 locale gives python3's standard input
    const HookRun r = run(R"({"hook_event_name":"SessionStart","session_id":"abc","cwd":"/w/caf)" "\xc3\xa9" R"("})", env);
    EXPECT_EQ(r.exitCode, 0);
    QFile f(sessionMapFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(f.readAll()).object().value("cwd").toString(), QString::fromUtf8("/w/caf\xc3\xa9"));
}

// A waiting hook watches the agent that asked: killed outright, the agent leaves its hook behind,
// which then tells the app the agent ended; a result for the very call in the agent's transcript
// means the user answered there. Results of other calls, or of the same command answered earlier,
// settle nothing: the app's answer still reaches the agent.
TEST_P(HookScriptTest, AWaitingHookEndsWhenItsAgentEndsOrAnswersInItsTerminal) {
    // Each case appends lines to this transcript, whose path the hook receives in the event.
    const QString transcript = home.file("transcript.jsonl");
    auto line = [](const char *json) { return QByteArray(json) + "\n"; };
    auto append = [&](const QByteArray &bytes) {
        QFile f(transcript);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(bytes);
    };
    // Claude Code's transcript, or Codex's rollout.
    const bool codex = word == "codex";
    // Each agent's own line formats, with %1 standing for the call id.
    const QByteArray toolUse =
        codex ? R"({"type":"response_item","payload":{"type":"function_call","name":"exec_command","call_id":"%1",)"
                R"("arguments":"{\"cmd\":\"rm -rf build\",\"workdir\":\"/home/u/web\"}"}})"
              : R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"%1","name":"Bash",)"
                R"("input":{"command":"rm -rf build","description":"clean"}}]}})";
    const QByteArray resultOf =
        codex ? R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"%1","output":"ok"}})"
              : R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"%1"}]}})";
    const QByteArray noteOnly = codex ? R"({"type":"event_msg","payload":{"type":"token_count"}})"
                                      : R"({"type":"user","isMeta":true,"message":{"content":"note"}})";
    // Fills %1 in a line pattern with a call id.
    auto arg = [](const QByteArray &pattern, const char *id) { return QString::fromUtf8(pattern).arg(id).toUtf8(); };

    // An answer typed at once may be written before the hook even got going: stamped as the agent
    // starts the hook.
    auto answeredNow = [] {
        // A result for t1 stamped with the current UTC time to the millisecond, written before the
        // hook starts; it must still count as the answer.
        return R"({"type":"user","timestamp":")" + QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() +
               R"(","message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]}})";
    };

    // Codex waits for its hook before it asks in its own terminal, and stops the hook with SIGKILL
    // when the user interrupts the turn there: the hook never hears of it itself.
    enum class Then {
        // Each value is one way the wait can end, run as its own case against a fresh transcript
        // and server.
        killAgent,
        answerInTranscript,
        answeredBeforeTheHookAsked,
        otherResultsThenApp,
        hookKilledThenInterrupted,
        hookKilledAndNothingWritten
    };
    // Every agent word runs the first three cases; "codex" adds the two where the hook is killed,
    // "claude" the answer written before the hook asked.
    std::vector<Then> cases{Then::killAgent, Then::answerInTranscript, Then::otherResultsThenApp};
    if (codex)
        cases.insert(cases.end(), {Then::hookKilledThenInterrupted, Then::hookKilledAndNothingWritten});
    else
        cases.push_back(Then::answeredBeforeTheHookAsked);
    for (Then then : cases) {
        SCOPED_TRACE(int(then));
        QFile::remove(transcript);
        // t0 is the same command answered before; t1 is the call that waits.
        append(line(arg(toolUse, "t0")) +
               line(codex ? arg(resultOf, "t0")
                          : QByteArray(R"({"type":"user","timestamp":"2020-01-01T00:00:00.000Z",)"
                                       R"("message":{"content":[{"type":"tool_result","tool_use_id":"t0"}]}})")) +
               line(arg(toolUse, "t1")));

        // Each case gets its own server; its callbacks record approval ids in these lists under m.
        std::mutex m;
        std::vector<std::string> approvals, ended, answered, dropped;
        ApprovalSocketServer::Options o;
        o.ownsSocketFile = true;
        ApprovalSocketServer server(o);
        // Returns a callback that appends each id to the given list.
        auto into = [&](std::vector<std::string> &list) {
            return [&](const std::string &id) {
                std::lock_guard g(m);
                list.push_back(id);
            };
        };
        server.onApproval = [&](const PendingApproval &p) { into(approvals)(p.id); };
        server.onApprovalAgentEnded = into(ended);
        server.onApprovalAnswered = into(answered);
        server.onApprovalDropped = into(dropped);
        ASSERT_TRUE(server.start());
        auto count = [&](const std::vector<std::string> &list) {
            std::lock_guard g(m);
            return list.size();
        };
        // Polls every 100 ms, at most 600 times (60 s), then returns the condition's last value.
        auto waitUntil = [&](const std::function<bool()> &done) {
            for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(100ms);
            return done();
        };

        // The agent (a shell under its name) runs the hook through another shell, as in run().
        const QString agent = home.file("bin/" + QString::fromStdString(word));
        QDir().mkpath(home.file("bin"));
        QFile::link("/bin/sh", agent);
        // Written before the agent starts, so the answer is already in the transcript when the
        // hook begins to watch it.
        if (then == Then::answeredBeforeTheHookAsked) append(line(answeredNow()));
        QProcess p;
        // In the hook-killed cases the outer shell runs sleep 600 after its hook, so the agent is
        // still alive when the hook dies and must not be reported as ended.
        const bool hookKilled = then == Then::hookKilledThenInterrupted || then == Then::hookKilledAndNothingWritten;
        // An agent that stops its hook goes on running.
        p.start(agent, {"-c",
                        hookKilled ? R"(/bin/sh -c '"$0" "$1"; exit $?' "$0" "$1"; exec sleep 600)"
                                   : R"(/bin/sh -c '"$0" "$1"; exit $?' "$0" "$1"; exit $?)",
                        python(), script});
        ASSERT_TRUE(p.waitForStarted());
        // The event names the transcript the hook is to watch.
        QJsonObject event = QJsonDocument::fromJson(kPermission).object();
        event.insert("transcript_path", transcript);
        p.write(QJsonDocument(event).toJson(QJsonDocument::Compact));
        // Without a running event loop the write would stay buffered, so it is pushed out before
        // standard input is closed.
        p.waitForBytesWritten(60000); // no event loop runs here to write it later
        p.closeWriteChannel();
        // On failure the hook's standard error is shown.
        ASSERT_TRUE(waitUntil([&] { return count(approvals) == 1; })) << p.readAllStandardError().toStdString();

        // Killing the outer agent process leaves the hook running; it must notice and report its
        // agent ended.
        if (then == Then::killAgent) {
            ::kill(pid_t(p.processId()), SIGKILL);
            EXPECT_TRUE(waitUntil([&] { return count(ended) == 1; })) << "the hook outlived its agent";
        } else if (hookKilled) {
            // The hook is the python process below the agent's shells.
            pid_t hook = 0;
            // Scans /proc for a python process whose command line names the script, which can also
            // match the helper the hook started.
            ASSERT_TRUE(waitUntil([&] {
                QDirIterator it("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
                while (it.hasNext()) {
                    const QString dir = it.next();
                    QFile cmdline(dir + "/cmdline");
                    if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(QFile::encodeName(script)) &&
                        QFileInfo(dir + "/exe").symLinkTarget().contains("python")) {
                        QFile stat(dir + "/stat");
                        if (stat.open(QIODevice::ReadOnly)) {
                            const QByteArray st = stat.readAll();
                            // Fields after the last ')' skip the command name, which may contain
                            // spaces or parentheses; the first field is the state and the second
                            // the parent pid, so for "812 (python3) S 800 ..." fields[1] is 800.
                            const QList<QByteArray> fields = st.mid(st.lastIndexOf(')') + 2).split(' ');
                            const int pid = QFileInfo(dir).fileName().toInt();
                            // The hook itself (run by a shell), not the helper it started.
                            if (fields.size() > 3 &&
                                !QFileInfo(QString("/proc/%1/exe").arg(fields[1].toInt())).symLinkTarget().contains("python"))
                                hook = pid;
                        }
                    }
                }
                return hook > 0;
            }));
            ::kill(hook, SIGKILL);
            // With the hook gone, an aborted turn written to the transcript must still be reported
            // as answered, and the agent must not count as ended.
            if (then == Then::hookKilledThenInterrupted) {
                append(line(R"({"type":"event_msg","payload":{"type":"turn_aborted","reason":"interrupted"}})"));
                EXPECT_TRUE(waitUntil([&] { return count(answered) == 1; }));
            } else {
                // With nothing written the approval must stop waiting without an answer; it is
                // counted as dropped below.
                EXPECT_TRUE(waitUntil([&] { return server.waitingCount() == 0; }));
                EXPECT_EQ(count(answered), 0u);
            }
            EXPECT_EQ(count(ended), 0u);
            EXPECT_TRUE(p.readAllStandardOutput().isEmpty()) << "no decision goes to the agent";
        } else if (then == Then::answerInTranscript || then == Then::answeredBeforeTheHookAsked) {
            // For a live transcript the t1 result is appended now; either way the hook must report
            // the answer and exit without a decision.
            if (then == Then::answerInTranscript) append(line(arg(resultOf, "t1")));
            EXPECT_TRUE(waitUntil([&] { return count(answered) == 1; }));
            EXPECT_TRUE(p.waitForFinished(60000));
            EXPECT_TRUE(p.readAllStandardOutput().isEmpty()) << "no decision goes to the agent";
        } else {
            // Wait until the hook has read past the news twice: its second look opens the file after it.
            const int watch = ::inotify_init1(IN_CLOEXEC);
            ::inotify_add_watch(watch, QFile::encodeName(transcript).constData(), IN_CLOSE_NOWRITE);
            // A second result for t0, a result for an unknown call and a note: none of them
            // answers t1.
            append(line(arg(resultOf, "t0")) + line(arg(resultOf, "t9")) + line(noteOnly));
            char events[4096];
            for (int looks = 0; looks < 2;) {
                pollfd pw{watch, POLLIN, 0};
                ASSERT_GT(::poll(&pw, 1, 60000), 0);
                const ssize_t n = ::read(watch, events, sizeof events);
                // Each event record is the struct plus its name's length, which is zero for a
                // watch on the file itself, so each step passes one event.
                for (ssize_t at = 0; at < n; at += ssize_t(sizeof(inotify_event) + reinterpret_cast<inotify_event *>(events + at)->len))
                    ++looks;
            }
            ::close(watch);
            EXPECT_EQ(count(answered), 0u);
            // After the unrelated lines the app's answer must still reach the agent as the full
            // allow line.
            EXPECT_TRUE(server.respond(approvals.at(0), true));
            EXPECT_TRUE(p.waitForFinished(60000));
            EXPECT_EQ(p.readAllStandardOutput().toStdString(), kAllow.toStdString());
        }
        // Every case must end with no approval left waiting.
        EXPECT_TRUE(waitUntil([&] { return server.waitingCount() == 0; }));
        // A hook stopped with nothing to show for it hangs up, as before.
        EXPECT_EQ(count(dropped), then == Then::hookKilledAndNothingWritten ? 1u : 0u);
        // Ends the agent, including the sleeping one of the hook-killed cases, and stops the
        // server before the next case.
        p.kill();
        p.waitForFinished();
        server.stop();
    }
}

// Runs each parameterized test once with "claude" and once with "codex".
INSTANTIATE_TEST_SUITE_P(Agents, HookScriptTest, ::testing::Values("claude", "codex"));
