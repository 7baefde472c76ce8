// Runs the real Codex and OpenCode, headless and interactive (in a private tmux server), against the
// scripted model server on loopback in a temporary home, and checks what the session monitor shows
// for them against the rollout and the database that the agents wrote. Skipped when the pinned agents
// are not installed (scripts/install-agents.sh).
#include "integrations/installers.h"
#include "monitoring/codex_session_source.h"
#include "monitoring/exchange_rate.h"
#include "monitoring/opencode_session_source.h"
#include "monitoring/prices.h"
#include "monitoring/process_discovery.h"
#include "monitoring/session_monitor.h"
#include "monitoring/sqlite_database.h"

#include "support/agents.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <map>
#include <iostream>

#include <unistd.h>

namespace wenlow {
namespace {

using test::waitFor;
using namespace std::chrono_literals;

std::vector<std::string> texts(const Session &s) {
    std::vector<std::string> out;
    for (const ChatMessage &m : s.thread)
        out.push_back(m.text());
    return out;
}

bool hasText(const Session &s, const std::string &text) {
    const std::vector<std::string> all = texts(s);
    return std::find(all.begin(), all.end(), text) != all.end();
}

// Refreshes the monitor until one of its sessions passes `match`; answers the last such session.
std::optional<Session> watch(SessionMonitor &monitor, const std::function<bool(const Session &)> &match,
                             std::chrono::milliseconds limit) {
    std::optional<Session> found;
    waitFor(
        [&] {
            monitor.refresh();
            monitor.waitForQueuedPasses();
            QCoreApplication::processEvents();
            for (const Session &s : monitor.sessions()) {
                if (match(s)) found = s;
            }
            return found.has_value();
        },
        limit, 250ms);
    if (!found) {
        // What the monitor did show, for the failure message.
        for (const Session &s : monitor.sessions()) {
            std::string all;
            for (const std::string &t : texts(s))
                all += " | " + t;
            std::cerr << "shown: " << s.id << " pid " << s.pid << " in " << s.cwd << ":" << all << "\n";
        }
    }
    return found;
}

// A private tmux server; its panes run the interactive agents.
class Tmux {
public:
    static bool available() { return !QStandardPaths::findExecutable("tmux").isEmpty(); }
    ~Tmux() { run({"kill-server"}); }
    bool start(const QString &cwd, const QStringList &argv, const std::vector<std::pair<QString, QString>> &env) {
        QStringList args{"new-session", "-d", "-s", "agent", "-x", "200", "-y", "50", "-c", cwd};
        for (const auto &[name, value] : env)
            args << "-e" << name + "=" + value;
        args << "--" << argv;
        return run(args).exitCode == 0;
    }
    QString pane() const { return QString::fromUtf8(run({"capture-pane", "-p", "-t", "agent"}).out); }
    // Types the prompt into the agent's input box and sends it; answers once `asked` holds. Keys
    // typed before the interface takes them are lost, so the text is typed again until the box shows
    // it; after that only Enter is repeated (a key run with Enter right behind it reads as a paste),
    // so the prompt is never doubled.
    bool prompt(const QString &text, const std::function<bool()> &asked, std::chrono::milliseconds limit) const {
        bool shown = false;
        return waitFor(
            [&] {
                if (!shown) {
                    run({"send-keys", "-t", "agent", "-l", text});
                    shown = waitFor([&] { return pane().contains(text); }, 5s);
                    if (!shown) return false;
                    QThread::msleep(300);
                }
                run({"send-keys", "-t", "agent", "Enter"});
                return waitFor(asked, 20s);
            },
            limit);
    }

private:
    test::ProcessResult run(const QStringList &args) const {
        return test::runProcess("tmux", QStringList{"-f", "/dev/null", "-S", m_dir.path() + "/sock"} + args,
                                {.timeout = 60s});
    }
    QTemporaryDir m_dir{QStringLiteral("/tmp/wenlow-live-XXXXXX")};
};

// ---- Codex

struct RolloutFacts {
    std::string thread, model, version;
    int64_t input = 0, output = 0, cached = 0, window = 0;
    std::vector<std::string> agentTexts;
};

// What the rollout itself says, read independently of the source.
RolloutFacts readRollout(const QString &path) {
    RolloutFacts f;
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        const QJsonObject p = o.value("payload").toObject();
        const QString type = o.value("type").toString();
        if (type == "session_meta") {
            f.thread = p.value("id").toString().toStdString();
            f.version = p.value("cli_version").toString().toStdString();
        } else if (type == "turn_context") {
            f.model = p.value("model").toString().toStdString();
        } else if (type == "event_msg" && p.value("type") == "token_count" && p.value("info").isObject()) {
            const QJsonObject info = p.value("info").toObject();
            const QJsonObject total = info.value("total_token_usage").toObject();
            f.input = total.value("input_tokens").toInteger();
            f.output = total.value("output_tokens").toInteger();
            f.cached = total.value("cached_input_tokens").toInteger();
            f.window = info.value("model_context_window").toInteger(f.window);
        } else if (type == "event_msg" && p.value("type") == "task_started") {
            f.window = p.value("model_context_window").toInteger(f.window);
        } else if (type == "response_item" && p.value("type") == "message" && p.value("role") == "assistant") {
            for (const QJsonValue &c : p.value("content").toArray())
                f.agentTexts.push_back(c.toObject().value("text").toString().toStdString());
        }
    }
    return f;
}

QStringList rollouts(const test::TempHome &home) {
    QStringList out;
    QDirIterator it(home.file(".codex/sessions"), {"*.jsonl"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

class CodexLive : public ::testing::Test {
protected:
    void SetUp() override {
        codex = test::agentExecutable("codex");
        if (codex.isEmpty()) GTEST_SKIP() << "Codex is not installed (run scripts/install-agents.sh)";
        proj = test::makeGitProject(home.file("work/codex proj"));
        server = std::make_unique<test::FakeModelServer>(
            home.path(), test::FakeModelServer::Options{
                             .script = "write", .cwd = proj, .writePath = proj + "/hello.txt", .holdFile = release});
        ASSERT_GT(server->port(), 0);
        home.write(".codex/config.toml", test::codexConfig(server->url(), proj, "never"));
    }
    void releaseModel() const { QFile(release).open(QIODevice::WriteOnly); }
    bool isOurs(const Session &s) const { return s.id.starts_with("codex:") && s.cwd == proj.toStdString(); }

    test::TempHome home;
    QString codex, proj, release = home.file("release");
    std::unique_ptr<test::FakeModelServer> server;
    ExchangeRateService exchange;
    PriceService prices;
};

TEST_F(CodexLive, ExecRunShowsItsThreadWhileBusyAndWhenDone) {
    QProcess agent;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("FAKE_API_KEY", "dummy");
    agent.setProcessEnvironment(env);
    agent.setWorkingDirectory(proj);
    agent.setStandardInputFile(QProcess::nullDevice());
    agent.start(codex, {"exec", "please write the file"});
    ASSERT_TRUE(agent.waitForStarted(60000));
    auto cleanup = qScopeGuard([&] {
        releaseModel();
        if (!agent.waitForFinished(20000)) agent.kill();
    });
    // The model holds its final answer: the first response and the command's result are written.
    ASSERT_TRUE(waitFor([&] { return QFile::exists(release + ".held"); }, 90s))
        << agent.readAllStandardError().toStdString();

    SessionMonitor monitor(exchange, prices, false);
    const std::optional<Session> live = watch(
        monitor, [&](const Session &s) { return isOurs(s) && hasText(s, "Let me take care of that."); }, 60s);
    ASSERT_TRUE(live) << "no session for the Codex process";
    ASSERT_EQ(rollouts(home).size(), 1);
    const RolloutFacts facts = readRollout(rollouts(home).first());
    EXPECT_EQ(live->id, "codex:" + facts.thread);
    EXPECT_EQ(live->name, "Codex");
    EXPECT_EQ(live->project, "codex proj");
    EXPECT_EQ(live->model, "gpt-fake");
    EXPECT_EQ(live->model, facts.model);
    EXPECT_EQ(live->status, SessionStatus::running) << "a task is open";
    EXPECT_EQ(live->inTok, facts.input - facts.cached) << "the rollout's input count includes the cached tokens";
    EXPECT_EQ(live->inTok, 1200);
    EXPECT_EQ(live->outTok, facts.output);
    EXPECT_EQ(live->cacheReadTok, facts.cached);
    EXPECT_EQ(live->ctxWindow, facts.window);
    EXPECT_EQ(live->ctxUsed, 5200) << "the last call: 1200 new and 4000 cached input tokens";
    EXPECT_EQ(texts(*live), (std::vector<std::string>{"please write the file", "Let me take care of that."}));
    ASSERT_FALSE(live->account.rows.empty());
    EXPECT_EQ(live->account.rows[0].value, "v" + facts.version);

    // The same source reads the rest once the agent is done; the process is tied to its rollout
    // while it lives (an ended process holds none).
    CodexSessionSource source;
    const LiveProcess process{live->pid, AgentKind::codex, proj.toStdString()};
    ASSERT_EQ(source.snapshot(process, 5.0, prices.table())->id, live->id);
    releaseModel();
    ASSERT_TRUE(agent.waitForFinished(60000));
    CodexSessionSource::Accum *record = source.accum(facts.thread);
    ASSERT_TRUE(record);
    source.ingestNewLines(*record);
    const Session done = source.buildSession(*record, process);
    const RolloutFacts finalFacts = readRollout(rollouts(home).first());
    EXPECT_EQ(done.inTok, finalFacts.input - finalFacts.cached);
    EXPECT_EQ(done.outTok, finalFacts.output);
    ASSERT_FALSE(done.thread.empty());
    EXPECT_EQ(texts(done).back(), "Done: the file is written.");
    EXPECT_EQ(finalFacts.agentTexts.back(), "Done: the file is written.");
}

TEST_F(CodexLive, TheInteractiveAppIsLiveWhileItWorks) {
    if (!Tmux::available()) GTEST_SKIP() << "tmux missing";
    Tmux tmux;
    ASSERT_TRUE(tmux.start(proj, {codex}, {{"HOME", home.path()}, {"FAKE_API_KEY", "dummy"}}));
    auto cleanup = qScopeGuard([&] { releaseModel(); });
    ASSERT_TRUE(waitFor([&] { return tmux.pane().contains(QString::fromUtf8("\xe2\x80\xba")); }, 60s))
        << tmux.pane().toStdString();

    // The app writes its rollout at the first prompt.
    ASSERT_TRUE(tmux.prompt(
        "write it please", [&] { return QFile::exists(release + ".held"); }, 60s))
        << tmux.pane().toStdString();

    SessionMonitor monitor(exchange, prices, false);
    const std::optional<Session> live = watch(
        monitor, [&](const Session &s) { return isOurs(s) && hasText(s, "write it please"); }, 60s);
    ASSERT_TRUE(live) << tmux.pane().toStdString();
    EXPECT_EQ(live->status, SessionStatus::running);
    EXPECT_EQ(live->live, LiveState::thinking);
    EXPECT_EQ(live->model, "gpt-fake");
    EXPECT_EQ(live->inTok, 1200);
    EXPECT_EQ(live->id, "codex:" + readRollout(rollouts(home).first()).thread);

    releaseModel();
    // The answer's text comes before the call's token count: wait for both.
    const std::optional<Session> answered = watch(
        monitor,
        [&](const Session &s) { return isOurs(s) && hasText(s, "Done: the file is written.") && s.inTok == 2400; },
        60s);
    ASSERT_TRUE(answered) << tmux.pane().toStdString();
    EXPECT_EQ(texts(*answered).front(), "write it please");
}

// The native program under Codex's node launcher, as a native install runs it.
QString nativeCodex(const QString &launcher) {
    QDirIterator it(QFileInfo(launcher).canonicalPath() + "/../..", {"codex"}, QDir::Files | QDir::Executable,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (path.contains("/vendor/") && f.open(QIODevice::ReadOnly) && f.read(4) == "\x7f" "ELF")
            return QFileInfo(path).canonicalFilePath();
    }
    return {};
}

// Codex runs a command through its shell, which execs it: a "codex exec" the model asked for has the
// running Codex as its parent, and both are sessions, each with its own thread. No hooks are
// installed: each process's thread is the rollout it holds open.
TEST_F(CodexLive, ACodexThatCodexStartedIsASessionOfItsOwn) {
    const QString native = nativeCodex(codex);
    ASSERT_FALSE(native.isEmpty()) << "no native Codex below " << codex.toStdString();
    // The nested Codex talks to a model of its own, which holds its answer: both stay busy.
    QTemporaryDir innerDir;
    test::FakeModelServer inner(innerDir.path(), {.script = "tool", .cwd = proj, .holdFile = release, .tool = "none"});
    ASSERT_GT(inner.port(), 0);
    // Codex keeps variables named like keys out of its commands' environment.
    const QString nested = QString("FAKE_API_KEY=dummy '%1' exec -c 'model_providers.fake.base_url=\"%2/v1\"' "
                                   "'the nested task'")
                               .arg(native, inner.url());
    QTemporaryDir outerDir;
    test::FakeModelServer outer(outerDir.path(), {.script = "shell", .cwd = proj, .command = nested});
    ASSERT_GT(outer.port(), 0);
    // Loopback calls from its commands need the sandbox off.
    home.write(".codex/config.toml",
               test::codexConfig(outer.url(), proj, "never").replace("workspace-write", "danger-full-access"));

    QProcess agent;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("FAKE_API_KEY", "dummy");
    agent.setProcessEnvironment(env);
    agent.setWorkingDirectory(proj);
    agent.setStandardInputFile(QProcess::nullDevice());
    agent.start(native, {"exec", "start the nested task"});
    ASSERT_TRUE(agent.waitForStarted());
    auto cleanup = qScopeGuard([&] {
        releaseModel();
        if (!agent.waitForFinished(30000)) agent.kill();
    });
    ASSERT_TRUE(waitFor([&] { return QFile::exists(release + ".held"); }, 120s))
        << agent.readAllStandardError().toStdString();

    std::vector<LiveProcess> ours;
    for (const LiveProcess &p : scanLiveAgentProcesses())
        if (p.cli == AgentKind::codex && p.cwd == proj.toStdString()) ours.push_back(p);
    ASSERT_EQ(ours.size(), 2u) << "the outer and the nested Codex";
    const auto outerPid = int32_t(agent.processId());
    const bool outerListed = ours[0].pid == outerPid || ours[1].pid == outerPid;
    EXPECT_TRUE(outerListed);

    // Each shows its own thread: the outer one its prompt, the nested one the prompt it was given.
    SessionMonitor monitor(exchange, prices, false);
    std::map<int32_t, Session> shown;
    const bool both = waitFor(
        [&] {
            monitor.refresh();
            monitor.waitForQueuedPasses();
            QCoreApplication::processEvents();
            shown.clear();
            for (const Session &s : monitor.sessions())
                if (isOurs(s)) shown[s.pid] = s;
            if (shown.size() != 2 || !shown.count(outerPid)) return false;
            const Session &nestedSession = shown.begin()->first == outerPid ? shown.rbegin()->second
                                                                            : shown.begin()->second;
            return hasText(shown[outerPid], "start the nested task") && hasText(nestedSession, "the nested task") &&
                   nestedSession.id != shown[outerPid].id;
        },
        60s, 250ms);
    std::string seen;
    for (const auto &[pid, s] : shown) {
        seen += std::to_string(pid) + " " + s.id + ":";
        for (const std::string &t : texts(s)) seen += " | " + t;
        seen += "\n";
    }
    EXPECT_TRUE(both) << "outer " << outerPid << ", shown:\n" << seen;
}

// Codex offers its free-form patch tool only for models its catalog says take it: the scripted
// model is declared so.
class CodexPatchLive : public CodexLive {
protected:
    void SetUp() override {
        codex = test::agentExecutable("codex");
        if (codex.isEmpty()) GTEST_SKIP() << "Codex is not installed (run scripts/install-agents.sh)";
        proj = test::makeGitProject(home.file("work/patch proj"));
        home.write("work/patch proj/notes.txt", "alpha\nbeta\ngamma\n");
        home.write("patch.txt",
                   "*** Begin Patch\n*** Add File: added.txt\n+one\n+two\n+three\n"
                   "*** Update File: notes.txt\n@@\n alpha\n-beta\n+BETA\n+delta\n gamma\n*** End Patch\n");
        const QJsonObject model{{"slug", "gpt-fake"},
                                {"display_name", "gpt-fake"},
                                {"description", "Scripted model"},
                                {"base_instructions", "You are Codex. Edit files with apply_patch."},
                                {"apply_patch_tool_type", "freeform"},
                                {"shell_type", "shell_command"},
                                {"visibility", "list"},
                                {"supported_in_api", true},
                                {"priority", 1},
                                {"context_window", 272000},
                                {"truncation_policy", QJsonObject{{"mode", "tokens"}, {"limit", 10000}}},
                                {"supported_reasoning_levels", QJsonArray{}},
                                {"input_modalities", QJsonArray{"text"}},
                                {"support_verbosity", false},
                                {"experimental_supported_tools", QJsonArray{}}};
        home.write("catalog.json", QJsonDocument(QJsonObject{{"models", QJsonArray{model}}}).toJson());
        server = std::make_unique<test::FakeModelServer>(
            home.path(), test::FakeModelServer::Options{
                             .script = "patch", .cwd = proj, .holdFile = release, .patchFile = home.file("patch.txt")});
        ASSERT_GT(server->port(), 0);
        // The patch must land whatever the host's kernel grants Codex's sandbox (user namespaces,
        // Landlock): the scratch project needs no protection from a scripted model.
        home.write(".codex/config.toml",
                   "model_catalog_json = \"" + home.file("catalog.json").toUtf8() + "\"\n" +
                       test::codexConfig(server->url(), proj, "never").replace("workspace-write", "danger-full-access"));
    }
};

TEST_F(CodexPatchLive, APatchCountsItsLinesAndFiles) {
    QProcess agent;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("FAKE_API_KEY", "dummy");
    agent.setProcessEnvironment(env);
    agent.setWorkingDirectory(proj);
    agent.setStandardInputFile(QProcess::nullDevice());
    agent.start(codex, {"exec", "patch the notes"});
    ASSERT_TRUE(agent.waitForStarted(60000));
    auto cleanup = qScopeGuard([&] {
        releaseModel();
        if (!agent.waitForFinished(20000)) agent.kill();
    });
    // The model holds its final answer: the patch has been applied.
    ASSERT_TRUE(waitFor([&] { return QFile::exists(release + ".held"); }, 90s))
        << agent.readAllStandardError().toStdString();
    QFile notes(proj + "/notes.txt");
    ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
    ASSERT_EQ(notes.readAll(), "alpha\nBETA\ndelta\ngamma\n") << "Codex applied the patch";

    SessionMonitor monitor(exchange, prices, false);
    const std::optional<Session> live = watch(
        monitor, [&](const Session &s) { return isOurs(s) && s.filesChanged; }, 60s);
    ASSERT_TRUE(live) << "no counts for the Codex process";
    EXPECT_EQ(live->filesChanged, 2);
    EXPECT_EQ(live->linesAdded, 5) << "three lines of the added file, two of the changed one";
    EXPECT_EQ(live->linesRemoved, 1);
    EXPECT_EQ(live->status, SessionStatus::running);

    // While the call ran, its rollout named the patch's first file: replay the rollout up to the call.
    ASSERT_EQ(rollouts(home).size(), 1);
    QFile rollout(rollouts(home).first());
    ASSERT_TRUE(rollout.open(QIODevice::ReadOnly));
    QByteArray upToCall;
    bool sawCall = false;
    for (const QByteArray &line : rollout.readAll().split('\n')) {
        upToCall += line + '\n';
        const QJsonObject payload = QJsonDocument::fromJson(line).object().value("payload").toObject();
        if (payload.value("type") == "custom_tool_call" && payload.value("name") == "apply_patch") {
            sawCall = true;
            break;
        }
    }
    ASSERT_TRUE(sawCall) << "Codex recorded the patch as a free-form tool call";
    test::TempHome replay;
    replay.write(".codex/sessions/2026/01/01/rollout.jsonl", upToCall);
    // The replayed thread is tied to the live process the way the hook script ties it.
    replay.write(QString(".wenlow/session-map/codex-%1.json").arg(live->pid),
                 QJsonDocument(QJsonObject{{"session_id", QString::fromStdString(live->id.substr(6))},
                                           {"pid", live->pid},
                                           {"proc_start", QString::number(processStartTime(live->pid).value_or(0))}})
                     .toJson());
    CodexSessionSource source(Clock::system(), replay.path().toStdString(), replay.file(".wenlow").toStdString());
    const std::optional<Session> running =
        source.snapshot(LiveProcess{live->pid, AgentKind::codex, proj.toStdString()}, 5.0, prices.table());
    ASSERT_TRUE(running);
    EXPECT_EQ(running->sub, "apply_patch: added.txt");
}

// ---- OpenCode

class OpenCodeLive : public ::testing::Test {
protected:
    void SetUp() override {
        opencode = test::agentExecutable("opencode");
        if (opencode.isEmpty()) GTEST_SKIP() << "OpenCode is not installed (run scripts/install-agents.sh)";
        proj = test::makeGitProject(home.file("work/oc proj"));
        server = std::make_unique<test::FakeModelServer>(
            home.path(), test::FakeModelServer::Options{
                             .script = "write", .cwd = proj, .writePath = proj + "/hello.txt", .holdFile = release});
        ASSERT_GT(server->port(), 0);
        home.write(".config/opencode/opencode.json", QJsonDocument(test::openCodeConfig(server->url())).toJson());
        // The plugin inside OpenCode says which session is the process's own.
        ensureOpenCodeApprovals();
        ASSERT_TRUE(QFileInfo::exists(home.file(".config/opencode/plugin/wenlow.js")));
    }
    void TearDown() override {
        // OpenCode leaves read-only files in its cache; make them removable with the home.
        QProcess::execute("chmod", {"-R", "u+w", home.path()});
    }
    std::vector<std::pair<QString, QString>> environment() const {
        const QString h = home.path();
        return {{"HOME", h},
                {"XDG_CONFIG_HOME", h + "/.config"},
                {"XDG_DATA_HOME", h + "/.local/share"},
                {"XDG_CACHE_HOME", h + "/.cache"},
                {"XDG_STATE_HOME", h + "/.local/state"},
                {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
                {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
                {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"}};
    }
    void releaseModel() const { QFile(release).open(QIODevice::WriteOnly); }
    bool isOurs(const Session &s) const { return s.id.starts_with("opencode:") && s.cwd == proj.toStdString(); }

    // The session row and the conversation texts as the database holds them, read on their own.
    struct DbFacts {
        std::string id, model;
        int64_t input = 0, output = 0;
        std::vector<std::string> texts;
    };
    DbFacts readDb() const {
        DbFacts f;
        const auto db = SqliteDatabase::openReadOnly(home.file(".local/share/opencode/opencode.db").toStdString());
        if (!db) return f;
        if (const auto row = db->fetchOne("SELECT * FROM session WHERE directory = ?", {proj.toStdString()});
            row && *row) {
            f.id = (*row)->text("id").value_or("");
            f.model = QJsonDocument::fromJson(QByteArray::fromStdString((*row)->text("model").value_or("")))
                          .object()
                          .value("id")
                          .toString()
                          .toStdString();
            f.input = (*row)->integer("tokens_input").value_or(-1);
            f.output = (*row)->integer("tokens_output").value_or(-1);
        }
        if (const auto parts = db->fetchTexts("SELECT p.data FROM part p JOIN message m ON m.id = p.message_id "
                                              "WHERE p.session_id = ? ORDER BY m.time_created, p.id",
                                              {f.id})) {
            for (const auto &data : *parts) {
                const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(data.value_or(""))).object();
                if (o.value("type") == "text") f.texts.push_back(o.value("text").toString().trimmed().toStdString());
            }
        }
        return f;
    }

    test::TempHome home;
    QString opencode, proj, release = home.file("release");
    std::unique_ptr<test::FakeModelServer> server;
    ExchangeRateService exchange;
    PriceService prices;
};

TEST_F(OpenCodeLive, RunShowsItsSessionWhileBusyAndWhenDone) {
    QProcess agent;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : environment())
        env.insert(name, value);
    // OpenCode takes its folder from PWD, as a shell would have set it.
    env.insert("PWD", proj);
    agent.setProcessEnvironment(env);
    agent.setWorkingDirectory(proj);
    agent.setStandardInputFile(QProcess::nullDevice());
    agent.start(opencode, {"run", "please write the file"});
    ASSERT_TRUE(agent.waitForStarted(60000));
    auto cleanup = qScopeGuard([&] {
        releaseModel();
        if (!agent.waitForFinished(20000)) agent.kill();
    });
    ASSERT_TRUE(waitFor([&] { return QFile::exists(release + ".held"); }, 120s))
        << agent.readAllStandardError().toStdString();

    SessionMonitor monitor(exchange, prices, false);
    const std::optional<Session> live = watch(
        monitor, [&](const Session &s) { return isOurs(s) && hasText(s, "Let me take care of that."); }, 60s);
    if (!live) {
        for (const LiveProcess &p : scanLiveAgentProcesses())
            std::cerr << "process " << p.pid << " " << int(p.cli) << " " << p.cwd << "\n";
        const DbFacts f = readDb();
        std::cerr << "db session " << f.id << " texts " << f.texts.size() << "\n";
    }
    ASSERT_TRUE(live) << "no session for the OpenCode process";
    const DbFacts facts = readDb();
    EXPECT_EQ(live->id, "opencode:" + facts.id);
    EXPECT_EQ(live->name, "OpenCode");
    EXPECT_TRUE(live->project.starts_with("oc proj")) << live->project;
    EXPECT_EQ(live->model, "fake-model");
    EXPECT_EQ(live->model, facts.model);
    EXPECT_EQ(live->inTok, facts.input);
    EXPECT_EQ(live->outTok, facts.output);
    EXPECT_EQ(texts(*live), facts.texts);
    EXPECT_EQ(live->costUsd, "$0.00");

    releaseModel();
    ASSERT_TRUE(agent.waitForFinished(60000));
    // Its plugin's word went with the process: the finished session is read for a stand-in process
    // (this test's) whose word names it.
    const int32_t self = int32_t(::getpid());
    home.write(QString(".wenlow/oc-%1.json").arg(self),
               QJsonDocument(QJsonObject{{"pid", self},
                                         {"proc_start", QString::number(*processStartTime(self))},
                                         {"session_id", QString::fromStdString(live->id.substr(9))}})
                   .toJson());
    OpenCodeSessionSource source;
    const std::optional<Session> done =
        source.snapshot(LiveProcess{self, AgentKind::opencode, proj.toStdString()}, 5.0, prices.table());
    ASSERT_TRUE(done);
    const DbFacts finalFacts = readDb();
    EXPECT_EQ(texts(*done), finalFacts.texts);
    EXPECT_EQ(texts(*done).back(), "Done: the file is written.");
    EXPECT_EQ(done->inTok, finalFacts.input);
    EXPECT_EQ(done->outTok, finalFacts.output);
}

TEST_F(OpenCodeLive, TheInteractiveAppIsLiveWhileItWorks) {
    if (!Tmux::available()) GTEST_SKIP() << "tmux missing";
    Tmux tmux;
    ASSERT_TRUE(tmux.start(proj, {opencode}, environment()));
    auto cleanup = qScopeGuard([&] { releaseModel(); });
    // The interface takes a prompt once it is drawn.
    ASSERT_TRUE(waitFor([&] { return !tmux.pane().trimmed().isEmpty(); }, 60s));
    ASSERT_TRUE(tmux.prompt(
        "write it please", [&] { return QFile::exists(release + ".held"); }, 90s))
        << tmux.pane().toStdString();

    SessionMonitor monitor(exchange, prices, false);
    // While the model answers, the session was updated moments ago: it shows as working.
    const std::optional<Session> live = watch(
        monitor, [&](const Session &s) { return isOurs(s) && hasText(s, "Let me take care of that."); }, 60s);
    ASSERT_TRUE(live) << tmux.pane().toStdString();
    EXPECT_EQ(live->model, "fake-model");
    EXPECT_EQ(live->id, "opencode:" + readDb().id);
    EXPECT_EQ(texts(*live).front(), "write it please");

    releaseModel();
    // The answer's text is written before the session's token sums: wait for both, the session still
    // updated moments ago.
    const std::optional<Session> answered = watch(
        monitor,
        [&](const Session &s) {
            return isOurs(s) && hasText(s, "Done: the file is written.") && s.inTok == 2400 &&
                   s.status == SessionStatus::running;
        },
        60s);
    ASSERT_TRUE(answered) << "the answer shows while the session is live\n" << tmux.pane().toStdString();
    EXPECT_EQ(answered->live, LiveState::thinking);
    EXPECT_EQ(readDb().input, 2400);
}

} // namespace
} // namespace wenlow
