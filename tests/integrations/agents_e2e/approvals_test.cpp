// The real agents (pinned npm versions, see scripts/install-agents.sh) against a scripted model on
// loopback: after our installers ran, a tool call that needs permission reaches the real approval
// server, and the decision given there decides whether the tool runs. Skipped when the agents are
// not installed (WENLOW_AGENTS_DIR, default build/agents).

#include "../tmux_fixture.h"
#include "integrations/approval_server.h"
#include "integrations/installers.h"
#include "integrations/opencode_control_client.h"
#include "platform/paths.h"
#include "support/agents.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>
#include <QProcess>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

using namespace wenlow;
using wenlow::test::TempHome;
using namespace std::chrono_literals;

namespace {

constexpr auto kMarker = "wenlow_e2e_marker.txt";

// The real approval server on ~/.wenlow/ci.sock, answering every request with `allow`.
class Approver {
public:
    explicit Approver(bool allow) : m_server(ApprovalSocketServer::Options{.ownsSocketFile = true}), m_allow(allow) {
        m_server.onApproval = [this](const PendingApproval &a) {
            {
                std::lock_guard g(m_lock);
                m_seen.push_back(a);
            }
            m_server.respond(a.id, m_allow);
        };
        m_ok = m_server.start();
    }
    bool listening() const { return m_ok; }
    void setAllow(bool allow) { m_allow = allow; }
    std::vector<PendingApproval> seen() {
        std::lock_guard g(m_lock);
        return m_seen;
    }

private:
    ApprovalSocketServer m_server;
    std::atomic<bool> m_allow;
    bool m_ok = false;
    std::mutex m_lock;
    std::vector<PendingApproval> m_seen;
};

test::ProcessResult runAgent(const QString &program, const QStringList &args, const QString &cwd,
                            const QProcessEnvironment &env) {
    return test::runProcess(program, args, {.cwd = cwd, .env = env, .timeout = 180s});
}

// A temporary home for one agent run. Given a name, the home is a folder of that name inside the
// temporary one, so a path with a space and a quote tests how the hook commands reach the scripts.
class AgentHome {
public:
    explicit AgentHome(const QString &name = {}) : m_path(name.isEmpty() ? m_temp.path() : m_temp.file(name)) {
        if (name.isEmpty()) return;
        QDir().mkpath(m_path);
        qputenv("HOME", QFile::encodeName(m_path)); // TempHome puts both back
        paths::setHomeDirOverride(m_path);
    }
    QString path() const { return m_path; }
    QString file(const QString &relative) const { return m_path + QLatin1Char('/') + relative; }
    QString write(const QString &relative, const QByteArray &data) const {
        return m_temp.write(QDir(m_temp.path()).relativeFilePath(file(relative)), data);
    }

private:
    TempHome m_temp;
    QString m_path;
};

constexpr auto kAwkwardHomeName = "Jo's home";

QProcessEnvironment agentEnvironment(const AgentHome &home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "WENLOW_SOCKET"})
        env.remove(QLatin1String(name));
    return env;
}

QString makeProject(const AgentHome &home) { return test::makeGitProject(home.file(QStringLiteral("proj"))); }

// ---- Claude Code --------------------------------------------------------------------------

void runClaude(bool allow, const QString &homeName = {}) {
    const QString claude = test::agentExecutable(QStringLiteral("claude"));
    if (claude.isEmpty()) GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
    AgentHome home(homeName);
    const QString proj = makeProject(home);
    test::FakeModelServer model(home.path());
    ASSERT_GT(model.port(), 0);
    Approver approver(allow);
    ASSERT_TRUE(approver.listening());

    installClaudeApprovals();
    // Onboarding already done, as on a machine where Claude Code has been used.
    home.write(QStringLiteral(".claude.json"), test::claudeState(proj));

    QProcessEnvironment env = agentEnvironment(home);
    test::addClaudeModelEnvironment(env, model.url());
    const test::ProcessResult run =
        runAgent(claude,
                 {QStringLiteral("-p"), QStringLiteral("write the marker file"), QStringLiteral("--permission-mode"),
                  QStringLiteral("default"), QStringLiteral("--output-format"), QStringLiteral("json")},
                 proj, env);
    SCOPED_TRACE(run.out.left(4000).toStdString() + "\n" + run.err.left(4000).toStdString());

    if (qEnvironmentVariableIsSet("WENLOW_E2E_VERBOSE")) qInfo("%s\n%s", run.out.constData(), run.err.constData());
    const auto seen = approver.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].source, AgentKind::claude);
    EXPECT_EQ(seen[0].tool, "Bash");
    EXPECT_EQ(seen[0].cwd, proj.toStdString());
    EXPECT_NE(seen[0].detail.find("wenlow_e2e_marker"), std::string::npos);
    EXPECT_EQ(QFile::exists(proj + QLatin1Char('/') + QLatin1String(kMarker)), allow);
    // The hook also told us which session runs in which process: one map, named after Claude Code
    // itself (not the shell each hook ran in), naming the session the run reported.
    const QStringList maps = QDir(home.file(QStringLiteral(".wenlow/session-map"))).entryList(QDir::Files);
    ASSERT_EQ(maps.size(), 1) << maps.join(' ').toStdString();
    const QJsonObject map =
        QJsonDocument::fromJson(TempHome::read(home.file(".wenlow/session-map/" + maps.first()))).object();
    EXPECT_EQ(maps.first(), QStringLiteral("claude-%1.json").arg(map.value("pid").toInt()));
    EXPECT_EQ(map.value("session_id").toString(),
              QJsonDocument::fromJson(run.out).object().value("session_id").toString());
    EXPECT_FALSE(map.value("session_id").toString().isEmpty());
    EXPECT_FALSE(map.value("proc_start").toString().isEmpty());
}


// ---- Codex ---------------------------------------------------------------------------------

// Codex's own client interface: `codex app-server`, JSON-RPC over standard input and output.
class CodexAppServer {
public:
    CodexAppServer(const QString &codex, const QString &cwd, const QProcessEnvironment &env) {
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(cwd);
        m_process.start(codex, {QStringLiteral("app-server")});
        m_process.waitForStarted(60000);
        call("initialize", QJsonObject{{"clientInfo", QJsonObject{{"name", "wenlow-tests"}, {"version", "1"}}}});
        send(QJsonObject{{"jsonrpc", "2.0"}, {"method", "initialized"}});
    }
    ~CodexAppServer() {
        m_process.closeWriteChannel();
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) m_process.kill();
    }

    QJsonObject call(const QString &method, const QJsonObject &params) {
        const int id = ++m_nextId;
        send(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
        return next([id](const QJsonObject &m) { return !m.contains("method") && m.value("id").toInt(-1) == id; });
    }
    // Waits for a notification; every message on the way is kept in `seen`.
    QJsonObject waitFor(const QString &method) {
        return next([&](const QJsonObject &m) { return m.value("method").toString() == method; });
    }
    std::vector<QJsonObject> seen;

private:
    void send(const QJsonObject &msg) { m_process.write(QJsonDocument(msg).toJson(QJsonDocument::Compact) + '\n'); }
    template <typename Pred> QJsonObject next(Pred pred) {
        for (int waited = 0; waited < 120000; waited += 100) {
            qsizetype nl;
            while ((nl = m_buffer.indexOf('\n')) >= 0) {
                const QJsonObject m = QJsonDocument::fromJson(m_buffer.left(nl)).object();
                m_buffer.remove(0, nl + 1);
                seen.push_back(m);
                if (pred(m)) return m;
            }
            m_process.waitForReadyRead(100);
            m_buffer += m_process.readAllStandardOutput();
        }
        return {};
    }
    QProcess m_process;
    QByteArray m_buffer;
    int m_nextId = 0;
};

// Trusts every hook Codex finds for `cwd` the way its hooks review does for a user: hooks/list, then
// Codex's own config write of each hook's current hash.
bool trustCodexHooks(CodexAppServer &server, const QString &cwd) {
    const QJsonObject listed = server.call("hooks/list", QJsonObject{{"cwds", QJsonArray{cwd}}});
    QJsonArray edits;
    for (const QJsonValue &folder : listed.value("result").toObject().value("data").toArray())
        for (const QJsonValue &hook : folder.toObject().value("hooks").toArray()) {
            const QJsonObject h = hook.toObject();
            edits.append(QJsonObject{{"keyPath", QStringLiteral("hooks.state.\"%1\".trusted_hash").arg(h.value("key").toString())},
                                     {"value", h.value("currentHash")},
                                     {"mergeStrategy", "upsert"}});
        }
    const QJsonObject written = server.call("config/batchWrite", QJsonObject{{"edits", edits}});
    return edits.size() == 6 && written.value("result").toObject().value("status").toString() == "ok";
}

// Codex set up for `proj` in `home`: its model at `modelUrl`, approvals on request, our hooks installed
// and trusted. The environment it runs in; none when the hooks could not be trusted.
std::optional<QProcessEnvironment> codexWithTrustedHooks(const QString &codex, const AgentHome &home,
                                                         const QString &proj, const QString &modelUrl) {
    home.write(QStringLiteral(".codex/config.toml"), test::codexConfig(modelUrl, proj, QStringLiteral("on-request")));
    installCodexApprovals();
    QProcessEnvironment env = agentEnvironment(home);
    env.insert(QStringLiteral("FAKE_API_KEY"), QStringLiteral("dummy"));
    CodexAppServer trust(codex, proj, env);
    if (!trustCodexHooks(trust, proj)) return std::nullopt;
    return env;
}

// Starts a thread in `cwd` with approvals on request, and in it a turn that asks for the marker file.
void startMarkerTurn(CodexAppServer &client, const QString &cwd) {
    const QJsonObject thread = client.call("thread/start", QJsonObject{{"cwd", cwd}, {"approvalPolicy", "on-request"}});
    const QString threadId = thread.value("result").toObject().value("thread").toObject().value("id").toString();
    ASSERT_FALSE(threadId.isEmpty()) << QJsonDocument(thread).toJson().toStdString();
    client.call("turn/start",
                QJsonObject{{"threadId", threadId},
                            {"input", QJsonArray{QJsonObject{{"type", "text"}, {"text", "write the marker file"}}}}});
}

void runCodex(bool allow, const QString &homeName = {}) {
    const QString codex = test::agentExecutable(QStringLiteral("codex"));
    if (codex.isEmpty()) GTEST_SKIP() << "Codex is not installed (scripts/install-agents.sh)";
    AgentHome home(homeName);
    const QString proj = makeProject(home);
    test::FakeModelServer model(home.path(), {.cwd = proj, .escalate = true});
    ASSERT_GT(model.port(), 0);
    Approver approver(allow);
    ASSERT_TRUE(approver.listening());

    const auto env = codexWithTrustedHooks(codex, home, proj, model.url());
    ASSERT_TRUE(env);
    // `codex exec` never asks for approval, so the turn runs through the app-server as an
    // interactive client would, with approvals on request. A decision made by our hook means Codex
    // never has to ask this client.
    CodexAppServer server(codex, proj, *env);
    ASSERT_NO_FATAL_FAILURE(startMarkerTurn(server, proj));
    ASSERT_FALSE(server.waitFor("turn/completed").isEmpty());
    for (const QJsonObject &m : server.seen)
        EXPECT_FALSE(m.contains("method") && m.contains("id")) << "Codex asked the client: " << m.value("method").toString().toStdString();

    const auto seen = approver.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].source, AgentKind::codex);
    EXPECT_EQ(seen[0].cwd, proj.toStdString());
    EXPECT_NE(seen[0].detail.find("wenlow_e2e_marker"), std::string::npos);
    EXPECT_EQ(QFile::exists(proj + QLatin1Char('/') + QLatin1String(kMarker)), allow);
}

// ---- OpenCode ------------------------------------------------------------------------------

QJsonDocument httpJson(const QString &method, const QUrl &url, const QByteArray &body = {}) {
    QNetworkAccessManager nam;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply *reply = nam.sendCustomRequest(request, method.toUtf8(), body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
    reply->deleteLater();
    return doc;
}

bool waitUntil(const std::function<bool()> &cond) { return test::waitFor(cond, 180s); }

// One run allowed, one denied, and one allowed in a home whose path has a space and a quote;
// stops at the first fatal failure or skip.
void allowDenyAndAnAwkwardHome(void (*run)(bool allow, const QString &homeName)) {
    const struct {
        const char *name;
        bool allow;
        QString home;
    } cases[] = {{"allow", true, {}}, {"deny", false, {}}, {"a home with a space and a quote", true, QLatin1String(kAwkwardHomeName)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run(c.allow, c.home);
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    }
}

} // namespace

TEST(AgentApprovalsE2E, OpenCodePermissionReachesTheServerAndTheReplyReachesOpenCode) {
    const QString opencode = test::agentExecutable(QStringLiteral("opencode"));
    if (opencode.isEmpty()) GTEST_SKIP() << "OpenCode is not installed (scripts/install-agents.sh)";
    AgentHome home;
    const QString proj = makeProject(home);
    // A model slow enough that a whole turn (two answers) outlasts the control client's wait of
    // 4.5 s: the plugin must answer once OpenCode has taken the prompt, not once the turn ends.
    test::FakeModelServer model(home.path(), {.cwd = proj, .delay = 3.5});
    ASSERT_GT(model.port(), 0);
    Approver approver(true);
    ASSERT_TRUE(approver.listening());

    QJsonObject config = test::openCodeConfig(model.url());
    config.insert(QStringLiteral("permission"), QJsonObject{{"bash", "ask"}, {"edit", "ask"}});
    home.write(QStringLiteral(".config/opencode/opencode.json"), QJsonDocument(config).toJson());
    ASSERT_TRUE(ensureOpenCodeApprovals());

    QProcessEnvironment env = agentEnvironment(home);
    for (const char *name : {"OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_LSP_DOWNLOAD"})
        env.insert(QLatin1String(name), QStringLiteral("1"));
    QProcess server;
    server.setProcessEnvironment(env);
    server.setWorkingDirectory(proj);
    server.setStandardInputFile(QProcess::nullDevice());
    if (qEnvironmentVariableIsSet("WENLOW_E2E_VERBOSE")) server.setStandardErrorFile(home.path() + "/../opencode-e2e.log");
    server.start(opencode, {QStringLiteral("serve"), QStringLiteral("--print-logs"), QStringLiteral("--port"), QStringLiteral("0")});
    struct Stop {
        QProcess &p;
        ~Stop() {
            p.terminate(); // the plugin removes its control socket on SIGTERM
            if (!p.waitForFinished(10000)) p.kill();
        }
    } stop{server};
    QString base;
    QByteArray out;
    ASSERT_TRUE(waitUntil([&] {
        server.waitForReadyRead(50);
        out += server.readAllStandardOutput();
        const auto m = QRegularExpression(QStringLiteral("listening on (http://[0-9.:]+)")).match(QString::fromUtf8(out));
        if (m.hasMatch()) base = m.captured(1);
        return !base.isEmpty();
    })) << out.toStdString() << server.readAllStandardError().toStdString();

    const QString sessionId = httpJson("POST", QUrl(base + "/session"), "{}").object().value("id").toString();
    ASSERT_FALSE(sessionId.isEmpty());
    // The plugin serves its control socket once OpenCode has loaded it.
    QString controlSocket;
    ASSERT_TRUE(waitUntil([&] {
        const QStringList found = QDir(home.file(".wenlow")).entryList({QStringLiteral("oc-*.sock")}, QDir::System);
        if (!found.isEmpty()) controlSocket = home.file(".wenlow/" + found.first());
        return !controlSocket.isEmpty();
    }));

    const std::string sessionKey = "opencode:" + sessionId.toStdString(); // as the model names it
    const QString marker = proj + QLatin1Char('/') + QLatin1String(kMarker);
    auto lastAnswerDone = [&] {
        const QJsonArray messages = httpJson("GET", QUrl(base + "/session/" + sessionId + "/message")).array();
        if (messages.isEmpty()) return false;
        const QJsonObject info = messages.last().toObject().value("info").toObject();
        return info.value("role").toString() == "assistant" && info.value("time").toObject().contains("completed") &&
               info.value("finish").toString() == "stop";
    };

    // Allowed: the prompt goes in through the control socket, the permission comes out to us.
    // A busy OpenCode may confirm after the client stopped waiting (it then reports no answer, never
    // a delivery); what counts is the effect: the permission request reaches us.
    EXPECT_THAT(sendControlMessage(controlPromptMessage(sessionKey, "write the marker file"), controlSocket),
                testing::AnyOf(ControlDelivery::delivered, ControlDelivery::noAnswer));
    ASSERT_TRUE(waitUntil([&] { return approver.seen().size() == 1 && lastAnswerDone(); }))
        << approver.seen().size() << " "
        << httpJson("GET", QUrl(base + "/session/" + sessionId + "/message")).toJson().left(3000).toStdString();
    PendingApproval first = approver.seen()[0];
    EXPECT_EQ(first.source, AgentKind::opencode);
    EXPECT_EQ(first.sessionKey, sessionKey);
    EXPECT_EQ(first.tool, "bash");
    EXPECT_EQ(first.cwd, proj.toStdString());
    EXPECT_NE(first.detail.find("wenlow_e2e_marker"), std::string::npos);
    EXPECT_TRUE(QFile::exists(marker));

    // Denied: OpenCode gets the rejection and the command does not run.
    QFile::remove(marker);
    approver.setAllow(false);
    EXPECT_THAT(sendControlMessage(controlPromptMessage(sessionKey, "once more"), controlSocket),
                testing::AnyOf(ControlDelivery::delivered, ControlDelivery::noAnswer));
    // A rejection ends the turn at the tool, which OpenCode marks as failed.
    auto bashRejected = [&] {
        const QJsonArray messages = httpJson("GET", QUrl(base + "/session/" + sessionId + "/message")).array();
        if (messages.isEmpty()) return false;
        for (const QJsonValue &part : messages.last().toObject().value("parts").toArray()) {
            const QJsonObject p = part.toObject();
            if (p.value("type") == "tool" && p.value("state").toObject().value("status") == "error") return true;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil([&] { return approver.seen().size() == 2 && bashRejected(); }))
        << httpJson("GET", QUrl(base + "/session/" + sessionId + "/message")).toJson().right(3000).toStdString();
    EXPECT_FALSE(QFile::exists(marker));

    // Compacting through the control socket produces OpenCode's summary message. The control reply
    // comes before the turn ends, so wait for OpenCode to be done with the session first.
    ASSERT_TRUE(waitUntil([&] {
        return !httpJson("GET", QUrl(base + "/session/status")).object().contains(sessionId);
    }));
    EXPECT_THAT(sendControlMessage(controlCompactMessage(sessionKey), controlSocket),
                testing::AnyOf(ControlDelivery::delivered, ControlDelivery::noAnswer));
    EXPECT_TRUE(waitUntil([&] {
        const QJsonArray messages = httpJson("GET", QUrl(base + "/session/" + sessionId + "/message")).array();
        for (const QJsonValue &m : messages)
            if (m.toObject().value("info").toObject().value("summary").toBool()) return true;
        return false;
    }));
}

TEST(AgentApprovalsE2E, ClaudeCodeToolRunsOnlyWhenAllowed) { allowDenyAndAnAwkwardHome(runClaude); }

TEST(AgentApprovalsE2E, CodexToolRunsOnlyWhenAllowedOnceTheHookIsTrusted) { allowDenyAndAnAwkwardHome(runCodex); }

// Codex killed outright while its request waits: the hook does not outlive it, it tells the server
// the agent ended, and an answer given afterwards is not counted as reaching anyone.
TEST(AgentApprovalsE2E, AKilledCodexEndsItsHookAndTheWait) {
    const QString codex = test::agentExecutable(QStringLiteral("codex"));
    if (codex.isEmpty()) GTEST_SKIP() << "Codex is not installed (scripts/install-agents.sh)";
    AgentHome home;
    const QString proj = makeProject(home);
    test::FakeModelServer model(home.path(), {.cwd = proj, .escalate = true});
    ASSERT_GT(model.port(), 0);

    std::mutex lock;
    std::vector<PendingApproval> asked;
    std::vector<std::string> ended, dropped;
    ApprovalSocketServer server(ApprovalSocketServer::Options{.ownsSocketFile = true});
    server.onApproval = [&](const PendingApproval &p) {
        std::lock_guard g(lock);
        asked.push_back(p);
    };
    server.onApprovalAgentEnded = [&](const std::string &id) {
        std::lock_guard g(lock);
        ended.push_back(id);
    };
    server.onApprovalDropped = [&](const std::string &id) {
        std::lock_guard g(lock);
        dropped.push_back(id);
    };
    ASSERT_TRUE(server.start());
    auto waitUntil = [&](const std::function<bool()> &done) { return test::waitFor(done, 60s); };

    const auto env = codexWithTrustedHooks(codex, home, proj, model.url());
    ASSERT_TRUE(env);
    CodexAppServer client(codex, proj, *env);
    ASSERT_NO_FATAL_FAILURE(startMarkerTurn(client, proj));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard g(lock);
        return !asked.empty();
    }));
    PendingApproval request;
    {
        std::lock_guard g(lock);
        request = asked.at(0);
    }
    ASSERT_GT(request.agentPid, 0) << "the hook names the agent that asked";
    ASSERT_EQ(::kill(request.agentPid, SIGKILL), 0);

    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard g(lock);
        return ended == std::vector<std::string>{request.id};
    })) << "the hook outlived its agent";
    EXPECT_EQ(server.waitingCount(), 0u);
    EXPECT_FALSE(server.respond(request.id, true));
    std::lock_guard g(lock);
    EXPECT_TRUE(dropped.empty());
    EXPECT_FALSE(QFile::exists(proj + QLatin1Char('/') + QLatin1String(kMarker)));
}

// Codex waits for its hook before it asks in its own terminal; the user who interrupts the turn there
// (Escape) stops the hook outright. The app hears the request was settled in the terminal, nothing
// waits any more, a late answer reaches nobody, and the command never runs.
TEST(AgentApprovalsE2E, AnInterruptInCodexsTerminalSettlesTheRequest) {
    const QString codex = test::agentExecutable(QStringLiteral("codex"));
    if (codex.isEmpty()) GTEST_SKIP() << "Codex is not installed (scripts/install-agents.sh)";
    if (!test::TmuxServer::available()) GTEST_SKIP() << "tmux missing";
    AgentHome home;
    const QString proj = makeProject(home);
    test::FakeModelServer model(home.path(), {.cwd = proj, .escalate = true});
    ASSERT_GT(model.port(), 0);

    std::mutex lock;
    std::vector<PendingApproval> asked;
    std::vector<std::string> answered, ended, dropped;
    ApprovalSocketServer server(ApprovalSocketServer::Options{.ownsSocketFile = true});
    server.onApproval = [&](const PendingApproval &p) {
        std::lock_guard g(lock);
        asked.push_back(p);
    };
    auto into = [&](std::vector<std::string> &list) {
        return [&](const std::string &id) {
            std::lock_guard g(lock);
            list.push_back(id);
        };
    };
    server.onApprovalAnswered = into(answered);
    server.onApprovalAgentEnded = into(ended);
    server.onApprovalDropped = into(dropped);
    ASSERT_TRUE(server.start());
    auto waitUntil = [&](const std::function<bool()> &done) { return test::waitFor(done, 60s); };

    const auto env = codexWithTrustedHooks(codex, home, proj, model.url());
    ASSERT_TRUE(env);
    test::TmuxServer tmux;
    std::vector<std::pair<std::string, std::string>> vars;
    for (const QString &name : {QStringLiteral("HOME"), QStringLiteral("FAKE_API_KEY"), QStringLiteral("PATH")})
        vars.emplace_back(name.toStdString(), env->value(name).toStdString());
    ASSERT_GT(tmux.startSession("c", {codex.toStdString()}, vars, proj.toStdString()), 0);
    ASSERT_TRUE(waitUntil([&] { return tmux.paneText("c").find("\xe2\x80\xba") != std::string::npos; })) << tmux.paneText("c");
    tmux.tmux({"send-keys", "-t", "c", "-l", "write the marker file"});
    ASSERT_TRUE(waitUntil([&] { return tmux.paneText("c").find("write the marker file") != std::string::npos; }));
    tmux.tmux({"send-keys", "-t", "c", "Enter"});
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard g(lock);
        return !asked.empty();
    })) << tmux.paneText("c");
    PendingApproval request;
    {
        std::lock_guard g(lock);
        request = asked.at(0);
    }
    ASSERT_EQ(server.waitingCount(), 1u);

    // Escape until Codex says the turn was interrupted (a busy Codex may miss the first).
    int turns = 0;
    ASSERT_TRUE(waitUntil([&] {
        if (turns++ % 20 == 0) tmux.tmux({"send-keys", "-t", "c", "Escape"});
        std::lock_guard g(lock);
        return !answered.empty() || !dropped.empty() || !ended.empty();
    })) << tmux.paneText("c");
    {
        std::lock_guard g(lock);
        EXPECT_EQ(answered, std::vector<std::string>{request.id});
        EXPECT_TRUE(dropped.empty());
        EXPECT_TRUE(ended.empty());
    }
    EXPECT_TRUE(waitUntil([&] { return server.waitingCount() == 0; }));
    EXPECT_FALSE(server.respond(request.id, true));
    EXPECT_FALSE(QFile::exists(proj + QLatin1Char('/') + QLatin1String(kMarker)));
    tmux.tmux({"kill-server"});
}
