// A real Claude Code started from an interactive shell in a private tmux pane, then suspended with
// Ctrl+Z (its shell takes the terminal back): a prompt sent from the composer through the
// application's own wiring is not typed into the shell, stays in the field, and the composer says
// why. Skipped when Claude Code or tmux is missing.
#include "../tmux_services.h"
#include "app/app_delegate.h"
#include "voice/speech_recorder.h"
#include "detail/composer_model.h"
#include "integrations/process_terminal.h"
#include "integrations/tmux_fixture.h"
#include "onboarding/onboarding_store.h"
#include "support/agents.h"
#include "support/temp_home.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace std::chrono_literals;

namespace wenlow {
namespace {

// Every Claude Code transcript below the home, read whole.
QByteArray transcripts(const test::TempHome &home) {
    QByteArray all;
    QDirIterator it(home.file(QStringLiteral(".claude/projects")), {QStringLiteral("*.jsonl")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) all += test::TempHome::read(it.next());
    return all;
}

TEST(SuspendedAgentE2E, ComposerKeepsThePromptAndSaysWhy) {
    const QString claude = test::agentExecutable(QStringLiteral("claude"));
    if (claude.isEmpty()) GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
    if (!test::TmuxServer::available()) GTEST_SKIP() << "tmux or /usr/bin/python3 missing";

    test::TempHome home;
    home.settings().setValue(QString::fromLatin1(kOnboardingCompletedKey), true);
    const QString proj = test::makeGitProject(home.file(QStringLiteral("proj")));
    home.write(QStringLiteral(".claude.json"), test::claudeState(proj));
    test::TmuxServer server;
    auto env = test::claudeModelEnvironment(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()));
    env.emplace_back("HOME", home.path().toStdString());
    env.emplace_back("PS1", "$ ");
    // Nothing outside the home: no history written as the shell ends, the agent's own sockets and
    // scratch files in the home's tmp.
    env.emplace_back("HISTFILE", "");
    QDir().mkpath(home.file(QStringLiteral("tmp")));
    env.emplace_back("TMPDIR", home.file(QStringLiteral("tmp")).toStdString());
    const int32_t shellPid =
        server.startSession("shell", {"/bin/bash", "--norc", "--noprofile", "-i"}, env, proj.toStdString());
    ASSERT_GT(shellPid, 0);
    server.tmux({"send-keys", "-t", "shell", "-l", "'" + claude.toStdString() + "'"});
    server.tmux({"send-keys", "-t", "shell", "Enter"});
    // The agent is the shell's child; ready once its input line is drawn.
    int32_t pid = 0;
    ASSERT_TRUE(test::waitFor(
        [&] {
            QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(shellPid));
            if (!children.open(QIODevice::ReadOnly)) return false;
            for (const QByteArray &child : children.readAll().split(' '))
                if (processRunsAgent(child.toInt(), AgentKind::claude)) pid = child.toInt();
            return pid > 0;
        },
        60s))
        << server.paneText("shell");
    struct Reap {
        int32_t pid;
        ~Reap() { ::kill(pid, SIGKILL); }
    } reap{pid};
    ASSERT_TRUE(test::waitFor([&] { return server.paneText("shell").find("\xe2\x9d\xaf") != std::string::npos; }, 120s))
        << server.paneText("shell");

    auto owned = std::make_unique<test::TmuxServices>(server.serverArgs());
    test::TmuxServices *services = owned.get();
    AppDelegate::Options options;
    options.services = std::move(owned);
    options.quit = [] {};
    options.bridgeSocketPath = home.file(QStringLiteral(".wenlow/pill-bridge.sock"));
    AppDelegate delegate(std::move(options));
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(services->publish);
    Session session;
    session.id = "claude:e2e";
    session.agent = AgentKind::claude;
    session.pid = pid;
    session.cwd = proj.toStdString();
    services->publish({session});
    AppStore &store = delegate.store();
    store.select(QString::fromStdString(session.id));
    store.setTab(DetailTab::chat);
    ComposerModel composer(std::make_unique<SpeechRecorder>(/*mock=*/true));
    composer.setStore(&store);
    composer.setSessionId(QString::fromStdString(session.id));
    ASSERT_TRUE(test::waitFor([&] { return composer.canSend(); }, 60s, 5ms));

    // Ctrl+Z in the agent's pane: the shell holds the terminal now. The composer still offers to
    // send (the monitor has not refreshed yet), and the user presses Return.
    server.tmux({"send-keys", "-t", "shell", "C-z"});
    ASSERT_TRUE(test::waitFor([&] { return terminalForegroundIsElsewhere(pid); }, 60s)) << server.paneText("shell");
    const QString ran = proj + QStringLiteral("/ran-in-the-shell");
    const QString text = QStringLiteral("touch ") + ran;
    store.setChatInputText(text);
    composer.send();
    ASSERT_TRUE(test::waitFor([&] { return !composer.sending(); }, 60s, 5ms));
    EXPECT_EQ(store.chatInputText(), text);
    EXPECT_EQ(composer.deliveryNotice(),
              QStringLiteral("The agent is not in the foreground of its terminal; nothing was sent."));
    std::this_thread::sleep_for(2s); // a shell command would have run by now
    EXPECT_FALSE(QFileInfo::exists(ran)) << server.paneText("shell");
    EXPECT_FALSE(transcripts(home).contains(ran.toUtf8()));

    // The next list the monitor publishes is the same, yet the composer now says it cannot send.
    services->publish({session});
    EXPECT_TRUE(test::waitFor([&] { return !composer.canSend(); }, 60s, 5ms));
    EXPECT_EQ(composer.placeholder(), QStringLiteral("Sending unavailable for this session"));
    EXPECT_EQ(composer.unavailableReason(), QStringLiteral("The agent is not in the foreground of its terminal."));

    // fg: the agent has its terminal again. The reason goes with the next pass; the kept prompt is
    // delivered, and the notice that nothing was sent goes with it.
    server.tmux({"send-keys", "-t", "shell", "-l", "fg"});
    server.tmux({"send-keys", "-t", "shell", "Enter"});
    ASSERT_TRUE(test::waitFor([&] { return !terminalForegroundIsElsewhere(pid); }, 60s)) << server.paneText("shell");
    // Claude Code draws its input line again only a moment after it is continued; until then the
    // screen shows no line of the agent's and nothing would be typed.
    ASSERT_TRUE(test::waitFor([&] {
        const std::string screen = server.paneText("shell");
        const size_t fg = screen.rfind("fg"), line = screen.rfind("\u276F"); // ❯, the agent's input line
        return line != std::string::npos && (fg == std::string::npos || line > fg);
    }, 60s)) << server.paneText("shell");
    services->publish({session});
    ASSERT_TRUE(test::waitFor([&] { return composer.canSend(); }, 60s, 5ms));
    EXPECT_EQ(composer.unavailableReason(), QString());
    EXPECT_EQ(store.chatInputText(), text);
    composer.send();
    ASSERT_TRUE(test::waitFor([&] { return !composer.sending(); }, 60s, 5ms));
    EXPECT_EQ(composer.deliveryNotice(), QString());
    EXPECT_EQ(store.chatInputText(), QString());
    delegate.applicationWillTerminate();
}

} // namespace
} // namespace wenlow
