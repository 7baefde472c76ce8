// The real Claude Code (pinned by scripts/install-agents.sh) in a pane of a private tmux server,
// asking for permission through the hook our installer writes, against the real approval server,
// session monitor and store wired as the application wires them. Skipped when Claude Code or tmux
// is missing.
#include "integrations/approval_server.h"
#include "integrations/installers.h"
#include "integrations/opencode_control_client.h"
#include "monitoring/exchange_rate.h"
#include "monitoring/prices.h"
#include "monitoring/session_monitor.h"
#include "platform/sound.h"
#include "store/app_store.h"
#include "support/agents.h"
#include "support/temp_home.h"

#include "../../integrations/tmux_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <thread>
#include <string>

namespace wenlow {
namespace {

using test::waitFor;
using namespace std::chrono_literals;

constexpr auto kMarker = "wenlow_e2e_marker.txt";
constexpr auto kDialog = "Do you want to proceed?";

class Silent final : public SoundPlayer {
public:
    void play(const QString &) override {}
};

// The store, the approval server and the monitor, wired as the application delegate wires them:
// the server's callbacks hop to this thread, a decision that reaches no hook is reported dropped,
// a request the agent settled itself is let go.
class App {
public:
    App() : store(&sound), server(ApprovalSocketServer::Options{.ownsSocketFile = true}), monitor(exchange, prices, false) {
        server.onApproval = [this](const PendingApproval &p) {
            QMetaObject::invokeMethod(
                &store,
                [this, p] {
                    requests.push_back(p);
                    store.receiveApproval(p);
                },
                Qt::QueuedConnection);
        };
        server.onApprovalAgentEnded = [this](const std::string &id) {
            QMetaObject::invokeMethod(&store, [this, id] { store.approvalAgentEnded(id); }, Qt::QueuedConnection);
        };
        server.onApprovalDropped = [this](const std::string &id) {
            QMetaObject::invokeMethod(&store, [this, id] { store.approvalDropped(id); }, Qt::QueuedConnection);
        };
        server.onApprovalAnswered = [this](const std::string &id) {
            QMetaObject::invokeMethod(&store, [this, id] { store.approvalAnsweredByAgent(id); }, Qt::QueuedConnection);
        };
        store.onApprovalDecision = [this](const std::string &id, bool allow) {
            if (!server.respond(id, allow)) store.approvalDropped(id);
        };
        store.onApprovalWithdrawn = [this](const std::string &id) { server.release(id); };
        store.setChats({}); // no demo conversations: every card here is a real request
        listening = server.start();
    }
    // One pass of the monitor, published to the store.
    void pass() {
        monitor.refresh();
        monitor.waitForQueuedPasses();
        QCoreApplication::processEvents();
        store.setLiveSessions(monitor.sessions());
    }
    // The card that takes a decision now, as (session key, message id).
    std::optional<std::pair<std::string, std::string>> waitingCard() const {
        for (const auto &[key, list] : store.chats())
            for (const ChatMessage &m : list)
                if (store.canDecide(key, m.id)) return std::make_pair(key, m.id);
        return std::nullopt;
    }
    bool listed(const std::string &id) const {
        for (const Session &s : store.sessions())
            if (s.id == id) return true;
        return false;
    }

    Silent sound;
    std::vector<PendingApproval> requests; // as the store received them
    AppStore store;
    ApprovalSocketServer server;
    ExchangeRateService exchange;
    PriceService prices;
    SessionMonitor monitor;
    bool listening = false;
};

class ApprovalsLive : public ::testing::Test {
public:
    void SetUp() override {
        if (test::agentExecutable(QStringLiteral("claude")).isEmpty())
            GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
        if (!test::TmuxServer::available()) GTEST_SKIP() << "tmux missing";
        proj = test::makeGitProject(home.file(QStringLiteral("proj")));
        installClaudeApprovals();
        home.write(QStringLiteral(".claude.json"), test::claudeState(proj));
        model = std::make_unique<test::FakeModelServer>(home.path(), test::FakeModelServer::Options{.cwd = proj});
        ASSERT_GT(model->port(), 0);
        app = std::make_unique<App>();
        ASSERT_TRUE(app->listening);
        // Asking for permission, as Claude Code does when the user has not chosen auto mode.
        auto env = test::claudeModelEnvironment(model->url());
        env.emplace_back("HOME", home.path().toStdString());
        env.emplace_back("PATH", test::pathWithSystemPython().toStdString());
        const QString claude = test::agentExecutable(QStringLiteral("claude"));
        ASSERT_GT(tmux.startSession("claude", {claude.toStdString(), "--permission-mode", "default"}, env,
                                    proj.toStdString()),
                  0);
        ASSERT_TRUE(waitFor([&] { return pane().find("\xe2\x9d\xaf") != std::string::npos; }, 60s)) << pane();
    }
    void TearDown() override {
        tmux.tmux({"kill-server"});
        app.reset();
    }
    std::string pane() const { return tmux.paneText("claude"); }
    void type(const std::string &text) {
        tmux.tmux({"send-keys", "-t", "claude", "-l", text});
        std::this_thread::sleep_for(300ms); // Claude Code takes a quick burst of keys as a paste
        tmux.tmux({"send-keys", "-t", "claude", "Enter"});
    }
    QString marker() const { return proj + QLatin1Char('/') + QLatin1String(kMarker); }
    int transcripts() const {
        int n = 0;
        QDirIterator it(home.file(QStringLiteral(".claude/projects")), {QStringLiteral("*.jsonl")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++n;
        }
        return n;
    }
    // Waits, with the monitor running, for a card that takes a decision and whose session is listed.
    std::optional<std::pair<std::string, std::string>> cardInView() {
        std::optional<std::pair<std::string, std::string>> card;
        waitFor(
            [&] {
                app->pass();
                card = app->waitingCard();
                return card && app->listed(card->first);
            },
            90s, 200ms);
        return card && app->listed(card->first) ? card : std::nullopt;
    }

    test::TempHome home;
    QString proj;
    std::unique_ptr<test::FakeModelServer> model;
    std::unique_ptr<App> app;
    test::TmuxServer tmux;
};

} // namespace

// The user answers "Yes" in Claude Code's own prompt while our hook still waits: the tool runs, the
// card stops taking decisions and says it was answered there, and the hook is let go.
TEST_F(ApprovalsLive, AnAnswerTypedInClaudeCodesOwnPromptSettlesTheCard) {
    type("run the marker command");
    const auto card = cardInView();
    ASSERT_TRUE(card) << pane();
    ASSERT_TRUE(waitFor([&] { return pane().find(kDialog) != std::string::npos; }, 60s)) << pane();
    EXPECT_EQ(app->server.waitingCount(), 1u);

    // "1. Yes" is the chosen answer. A busy Claude Code may draw its dialog before it takes keys:
    // Enter again while the dialog is still there.
    tmux.tmux({"send-keys", "-t", "claude", "Enter"});
    int turns = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            app->pass();
            if (++turns % 25 == 0 && !QFile::exists(marker()) && pane().find(kDialog) != std::string::npos)
                tmux.tmux({"send-keys", "-t", "claude", "Enter"});
            return QFile::exists(marker()) && app->store.wasAnsweredByAgent(card->second);
        },
        90s, 200ms))
        << pane();
    EXPECT_FALSE(app->store.canDecide(card->first, card->second));
    EXPECT_FALSE(app->store.pendingApprovals().count(card->first));
    EXPECT_TRUE(waitFor([&] { return app->server.waitingCount() == 0; }, 60s)) << "the hook is let go";

    // A late click reaches nobody and shows no decision.
    app->store.select(QString::fromStdString(card->first));
    app->store.decide(card->second, ActionStatus::rejected);
    for (const ChatMessage &m : app->store.chats().at(card->first))
        if (m.id == card->second) {
            EXPECT_EQ(m.action()->status, ActionStatus::pending);
        }
}

// Claude Code killed outright while its request waits: its hook does not outlive it, the card says
// the agent ended at once, and a click on it never reads as a decision given.
TEST_F(ApprovalsLive, AKilledClaudeCodeEndsItsCardAndAClickSendsNothing) {
    type("run the marker command");
    std::optional<std::pair<std::string, std::string>> card;
    ASSERT_TRUE(waitFor(
        [&] {
            card = app->waitingCard();
            return card.has_value();
        },
        90s))
        << pane();
    ASSERT_EQ(app->requests.size(), 1u);
    const int32_t agent = app->requests[0].agentPid;
    ASSERT_GT(agent, 0) << "the hook names the agent that asked";
    ASSERT_EQ(::kill(agent, SIGKILL), 0);

    EXPECT_TRUE(waitFor([&] { return app->store.agentEndedBeforeAnswer(card->second); }, 60s));
    EXPECT_TRUE(waitFor([&] { return app->server.waitingCount() == 0; }, 60s)) << "the hook outlived its agent";
    EXPECT_FALSE(app->store.canDecide(card->first, card->second));
    EXPECT_FALSE(app->store.pendingApprovals().count(card->first));
    app->store.select(QString::fromStdString(card->first));
    app->store.decide(card->second, ActionStatus::approved);
    for (const ChatMessage &m : app->store.chats().at(card->first))
        if (m.id == card->second) {
            EXPECT_EQ(m.action()->status, ActionStatus::pending);
        }
    EXPECT_FALSE(QFile::exists(marker()));
}

// An answer typed in Claude Code's own prompt as soon as its card is there, before the monitor ever
// saw the call ("Yes" is Enter, "No" is Escape): the hook notices that the agent went on, the card says it was answered
// there (never "Expired"), the hook is let go, and a click on the card sends nothing.
void answerAtOnceInTheTerminal(ApprovalsLive &t, App &app, const char *key, bool runs) {
    t.type("run the marker command");
    ASSERT_TRUE(waitFor([&] { return t.pane().find(kDialog) != std::string::npos; }, 90s)) << t.pane();
    ASSERT_TRUE(waitFor([&] { return !app.requests.empty(); }, 90s)) << t.pane();
    t.tmux.tmux({"send-keys", "-t", "claude", key});
    const std::string requestId = app.requests.at(0).id;
    std::string session, messageId;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto &[k, list] : app.store.chats())
                for (const ChatMessage &m : list)
                    if (m.requestId == requestId || app.store.wasAnsweredByAgent(m.id) || app.store.isExpired(m.id))
                        session = k, messageId = m.id;
            return !messageId.empty();
        },
        60s));
    // A busy Claude Code may draw its dialog before it takes keys: the key again while it is there.
    int turns = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            if (++turns % 25 == 0 && t.pane().find(kDialog) != std::string::npos)
                t.tmux.tmux({"send-keys", "-t", "claude", key});
            return app.store.wasAnsweredByAgent(messageId);
        },
        90s, 200ms))
        << t.pane() << "expired " << app.store.isExpired(messageId) << " ended "
        << app.store.agentEndedBeforeAnswer(messageId) << " waiting " << app.server.waitingCount();
    EXPECT_FALSE(app.store.isExpired(messageId));
    if (runs) {
        EXPECT_TRUE(waitFor([&] { return QFile::exists(t.marker()); }, 60s)) << t.pane();
    }
    EXPECT_TRUE(waitFor([&] { return app.server.waitingCount() == 0; }, 60s));
    EXPECT_FALSE(app.store.canDecide(session, messageId));
    app.store.select(QString::fromStdString(session));
    app.store.decide(messageId, runs ? ActionStatus::rejected : ActionStatus::approved);
    for (const ChatMessage &m : app.store.chats().at(session))
        if (m.id == messageId) {
            EXPECT_EQ(m.action()->status, ActionStatus::pending);
        }
    if (!runs) {
        EXPECT_FALSE(QFile::exists(t.marker()));
    }
}

TEST_F(ApprovalsLive, YesTypedAtOnceInClaudeCodeSettlesTheCardWithoutTheMonitor) {
    answerAtOnceInTheTerminal(*this, *app, "Enter", true);
}

TEST_F(ApprovalsLive, NoTypedAtOnceInClaudeCodeIsAnsweredNotExpired) {
    answerAtOnceInTheTerminal(*this, *app, "Escape", false);
}

// After /clear, a request made at once names the new conversation before the monitor lists it: the
// card is in view under that conversation at once, stays there while the monitor moves on, and the
// answer given in the app reaches Claude Code.
TEST_F(ApprovalsLive, ARequestRightAfterClearIsInViewAndAnswerable) {
    type("run the marker command");
    const auto first = cardInView();
    ASSERT_TRUE(first) << pane();
    app->store.select(QString::fromStdString(first->first));
    app->store.decide(first->second, ActionStatus::approved);
    ASSERT_TRUE(waitFor([&] { return QFile::exists(marker()) && pane().find("All done.") != std::string::npos; }, 90s))
        << pane();
    ASSERT_TRUE(waitFor(
        [&] {
            app->pass();
            return app->listed(first->first) && !app->store.pendingApprovals().count(first->first);
        },
        60s, 200ms));
    QFile::remove(marker());

    // /clear starts a new conversation; the prompt goes in before the monitor's next pass.
    const int before = transcripts();
    type("/clear");
    ASSERT_TRUE(waitFor([&] { return transcripts() > before; }, 60s)) << pane();
    type("run the marker command again");
    std::optional<std::pair<std::string, std::string>> card;
    ASSERT_TRUE(waitFor(
        [&] {
            QCoreApplication::processEvents();
            card = app->waitingCard();
            return card.has_value();
        },
        90s))
        << pane();
    EXPECT_NE(card->first, first->first) << "filed under the conversation before /clear";
    EXPECT_TRUE(app->listed(card->first));

    // The monitor moves on (the old conversation may leave the list): the card stays in view.
    for (int i = 0; i < 3; ++i) app->pass();
    EXPECT_TRUE(app->listed(card->first));
    ASSERT_TRUE(app->store.canDecide(card->first, card->second));
    app->store.select(QString::fromStdString(card->first));
    app->store.decide(card->second, ActionStatus::approved);
    EXPECT_TRUE(waitFor([&] { return QFile::exists(marker()); }, 90s)) << pane();
}

// ---- OpenCode ----------------------------------------------------------------------------

namespace {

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

} // namespace

// OpenCode with our plugin, served over HTTP as its terminal interface uses it. Its own prompt
// answered (what "Allow once" in its terminal does) settles the app's card; a request of a session
// made with /new right after is in view at once under that session, and the app's answer reaches it.
TEST(ApprovalsLiveOpenCode, AnAnswerInOpenCodeSettlesTheCardAndANewSessionsRequestIsInView) {
    const QString opencode = test::agentExecutable(QStringLiteral("opencode"));
    if (opencode.isEmpty()) GTEST_SKIP() << "OpenCode is not installed (scripts/install-agents.sh)";
    test::TempHome home;
    const QString proj = test::makeGitProject(home.file(QStringLiteral("proj")));
    test::FakeModelServer model(home.path(), {.cwd = proj});
    ASSERT_GT(model.port(), 0);
    App app;
    ASSERT_TRUE(app.listening);
    QJsonObject config = test::openCodeConfig(model.url());
    config.insert(QStringLiteral("permission"), QJsonObject{{"bash", "ask"}});
    home.write(QStringLiteral(".config/opencode/opencode.json"), QJsonDocument(config).toJson());
    ASSERT_TRUE(ensureOpenCodeApprovals());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "WENLOW_SOCKET"})
        env.remove(QLatin1String(name));
    for (const char *name : {"OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_LSP_DOWNLOAD"})
        env.insert(QLatin1String(name), QStringLiteral("1"));
    QProcess server;
    server.setProcessEnvironment(env);
    server.setWorkingDirectory(proj);
    server.setStandardInputFile(QProcess::nullDevice());
    server.start(opencode, {QStringLiteral("serve"), QStringLiteral("--port"), QStringLiteral("0")});
    struct Stop {
        QProcess &p;
        ~Stop() {
            p.terminate();
            if (!p.waitForFinished(10000)) p.kill();
        }
    } stop{server};
    QString base;
    QByteArray out;
    ASSERT_TRUE(waitFor(
        [&] {
            server.waitForReadyRead(50);
            out += server.readAllStandardOutput();
            const auto m = QRegularExpression(QStringLiteral("listening on (http://[0-9.:]+)")).match(QString::fromUtf8(out));
            if (m.hasMatch()) base = m.captured(1);
            return !base.isEmpty();
        },
        120s))
        << out.toStdString();
    // OpenCode loads the plugin, which serves its control socket, once a project is open.
    const QString first = httpJson("POST", QUrl(base + "/session"), "{}").object().value("id").toString();
    ASSERT_FALSE(first.isEmpty());
    QString controlSocket;
    ASSERT_TRUE(waitFor(
        [&] {
            const QStringList found = QDir(home.file(".wenlow")).entryList({QStringLiteral("oc-*.sock")}, QDir::System);
            if (!found.isEmpty()) controlSocket = home.file(".wenlow/" + found.first());
            return !controlSocket.isEmpty();
        },
        120s));
    const QString marker = proj + QLatin1Char('/') + QLatin1String(kMarker);
    auto prompt = [&](const QString &sessionId, const char *text) {
        sendControlMessage(controlPromptMessage("opencode:" + sessionId.toStdString(), text), controlSocket);
    };

    // A session asks; the user answers in OpenCode itself.
    prompt(first, "write the marker file");
    std::optional<std::pair<std::string, std::string>> card;
    ASSERT_TRUE(waitFor(
        [&] {
            app.pass();
            card = app.waitingCard();
            return card && app.listed(card->first);
        },
        120s, 200ms));
    EXPECT_EQ(card->first, "opencode:" + first.toStdString());
    QString permission;
    ASSERT_TRUE(waitFor(
        [&] {
            const QJsonArray asked = httpJson("GET", QUrl(base + "/permission")).array();
            if (!asked.isEmpty()) permission = asked.first().toObject().value("id").toString();
            return !permission.isEmpty();
        },
        60s));
    httpJson("POST", QUrl(base + "/permission/" + permission + "/reply"), R"({"reply":"once"})");
    ASSERT_TRUE(waitFor(
        [&] {
            QCoreApplication::processEvents();
            return app.store.wasAnsweredByAgent(card->second);
        },
        60s));
    EXPECT_FALSE(app.store.canDecide(card->first, card->second));
    EXPECT_EQ(app.server.waitingCount(), 0u);
    EXPECT_TRUE(waitFor([&] { return QFile::exists(marker); }, 60s));
    ASSERT_TRUE(waitFor([&] { return !httpJson("GET", QUrl(base + "/session/status")).object().contains(first); }, 120s));
    for (int i = 0; i < 2; ++i) app.pass();
    QFile::remove(marker);

    // /new, and a request at once, before the monitor's next pass.
    const QString second = httpJson("POST", QUrl(base + "/session"), "{}").object().value("id").toString();
    ASSERT_FALSE(second.isEmpty());
    prompt(second, "write the marker file again");
    ASSERT_TRUE(waitFor(
        [&] {
            QCoreApplication::processEvents();
            card = app.waitingCard();
            return card.has_value();
        },
        120s));
    EXPECT_EQ(card->first, "opencode:" + second.toStdString());
    EXPECT_TRUE(app.listed(card->first));
    for (int i = 0; i < 3; ++i) app.pass();
    EXPECT_TRUE(app.listed(card->first));
    ASSERT_TRUE(app.store.canDecide(card->first, card->second));
    app.store.select(QString::fromStdString(card->first));
    app.store.decide(card->second, ActionStatus::approved);
    EXPECT_TRUE(waitFor([&] { return QFile::exists(marker); }, 120s));
}

} // namespace wenlow
