// The real `wenlow` on an Xvfb display in a temporary home with the real agents: a user with settings
// of their own clicks through all eleven wizard steps with xdotool, leaves approvals and the status
// line on, and after Finish the three agents' hooks and the status line are on disk next to
// everything the user had, what the last step reported matches the files, and the overlay runs.
// Closing the wizard early quits and shows it again next launch. Skipped without Xvfb, xdotool or
// the agents.
#include "support/agents.h"
#include "support/temp_home.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

namespace wenlow {
namespace {

using namespace std::chrono_literals;
using test::waitFor;

// The wizard is 880 x 560, centred on the 1920 x 1080 screen (no window manager: no title bar).
constexpr int kLeft = (1920 - 880) / 2, kTop = (1080 - 560) / 2;
// Continue and the finish button sit at the bottom right.
constexpr int kButtonX = kLeft + 880 - 48 - 50, kButtonY = kTop + 560 - 38;

class WizardFirstRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::Xvfb::available() || QStandardPaths::findExecutable("xdotool").isEmpty())
            GTEST_SKIP() << "needs Xvfb and xdotool";
        app = QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow");
        ASSERT_TRUE(QFileInfo(app).isExecutable());
    }
    // The environment of the temporary home (made after it).
    void prepareEnvironment() {
        env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("WENLOW_RATE_URL", "http://127.0.0.1:9/rate");
        env.insert("WENLOW_PRICES_URL", "http://127.0.0.1:9/prices");
        for (const char *name : {"WENLOW_MOCK", "WENLOW_FORCE_ONBOARDING", "WENLOW_ONBOARDING_STEP", "LC_ALL",
                                 "LC_MESSAGES", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            env.remove(QLatin1String(name));
        env.insert("LANG", "en_US.UTF-8");
    }
    bool click(const QString &display, int x, int y) {
        QProcessEnvironment e = env;
        e.insert("DISPLAY", display);
        return test::runProcess("xdotool", {"mousemove", QString::number(x), QString::number(y), "click", "1"},
                                {.env = e, .timeout = 60s})
                   .exitCode == 0;
    }
    bool windowShown(const QString &display) {
        QProcessEnvironment e = env;
        e.insert("DISPLAY", display);
        return test::runProcess("xdotool", {"search", "--onlyvisible", "--name", "Welcome to Wenlow"},
                                {.env = e, .timeout = 60s})
                   .exitCode == 0;
    }

    QString app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
};

TEST_F(WizardFirstRun, ANewUserSetsEverythingUpFromTheWizard) {
    const QString claude = test::agentExecutable("claude"), codex = test::agentExecutable("codex"),
                  opencode = test::agentExecutable("opencode");
    if (claude.isEmpty() || codex.isEmpty() || opencode.isEmpty())
        GTEST_SKIP() << "the agents are not installed (scripts/install-agents.sh)";
    test::TempHome home;
    prepareEnvironment();
    // The agents where a user's installation puts them, and their folders as their first run leaves them.
    QDir().mkpath(home.file(".local/bin"));
    QFile::link(claude, home.file(".local/bin/claude"));
    QFile::link(codex, home.file(".local/bin/codex"));
    QFile::link(opencode, home.file(".local/bin/opencode"));
    QDir().mkpath(home.file(".codex"));
    QDir().mkpath(home.file(".config/opencode"));
    QDir().mkpath(home.file(".claude"));
    // What the user has set up themselves: a status line of their own, a hook of their own and
    // other keys, in both agents' files.
    const QJsonObject userStatusLine{{"command", "~/bin/my-status.sh"}, {"padding", 2}, {"refreshInterval", 5}};
    const QJsonObject userGuard{{"matcher", "Bash"},
                                {"hooks", QJsonArray{QJsonObject{{"type", "command"}, {"command", "~/bin/guard.sh"}}}}};
    home.write(".claude/settings.json",
               QJsonDocument(QJsonObject{{"model", "opus"},
                                         {"statusLine", userStatusLine},
                                         {"permissions", QJsonObject{{"allow", QJsonArray{"Bash(ls:*)"}}}},
                                         {"hooks", QJsonObject{{"PreToolUse", QJsonArray{userGuard}}}}})
                   .toJson());
    const QJsonObject codexStop{{"hooks", QJsonArray{QJsonObject{{"type", "command"}, {"command", "~/bin/notify.sh"}}}}};
    home.write(".codex/hooks.json",
               QJsonDocument(QJsonObject{{"hooks", QJsonObject{{"Stop", QJsonArray{codexStop}}}}}).toJson());
    home.write(".codex/config.toml", "model = \"gpt-5\"\n\n[tui]\nnotifications = true\n");

    test::Xvfb x;
    ASSERT_TRUE(x.running());
    QProcessEnvironment appEnv = env;
    appEnv.insert("DISPLAY", x.display());
    test::ChildProcess wenlow(app, {}, appEnv);
    ASSERT_TRUE(waitFor([&] { return windowShown(x.display()); }, 120s)) << wenlow.output().toStdString();
    QThread::msleep(800);
    for (int step = 0; step < 10; ++step) {
        ASSERT_TRUE(click(x.display(), kButtonX, kButtonY));
        QThread::msleep(step == 6 ? 1500 : 500);
    }
    // The last step: the switches are applied while it shows; Finish waits for them. On a busy machine
    // a click can reach a step that is still coming in and do nothing, so the button is clicked again
    // until the overlay starts (a second Finish is ignored).
    const QString socket = home.file(".wenlow/ci.sock");
    ASSERT_TRUE(waitFor(
        [&] {
            if (QFileInfo::exists(socket))
                return true;
            click(x.display(), kButtonX, kButtonY);
            return false;
        },
        120s, 3s))
        << "the overlay did not start\n" << wenlow.output().toStdString();
    EXPECT_TRUE(QFileInfo::exists(home.file(".claude/hooks/wenlow-hook.py")));
    EXPECT_TRUE(QFileInfo::exists(home.file(".codex/hooks/wenlow-codex-hook.py")));
    EXPECT_TRUE(QFileInfo::exists(home.file(".config/opencode/plugin/wenlow.js")));
    EXPECT_TRUE(QFileInfo::exists(home.file(".claude/wenlow/statusline.sh")));
    const QByteArray settings = test::TempHome::read(home.file(".claude/settings.json"));
    EXPECT_TRUE(settings.contains("statusline.sh")) << settings.toStdString();
    EXPECT_TRUE(settings.contains("wenlow-hook.py")) << settings.toStdString();

    // Everything the user had is still there beside ours.
    const QJsonObject claudeSettings = QJsonDocument::fromJson(settings).object();
    EXPECT_EQ(claudeSettings.value("model").toString(), "opus");
    EXPECT_EQ(claudeSettings.value("permissions").toObject().value("allow").toArray(), QJsonArray{"Bash(ls:*)"});
    EXPECT_EQ(claudeSettings.value("hooks").toObject().value("PreToolUse").toArray(), QJsonArray{userGuard});
    for (const char *event : {"PermissionRequest", "SessionStart", "UserPromptSubmit"})
        EXPECT_TRUE(QJsonDocument(claudeSettings.value("hooks").toObject().value(event).toArray())
                        .toJson().contains("wenlow-hook.py")) << event;
    const QJsonObject codexHooks =
        QJsonDocument::fromJson(test::TempHome::read(home.file(".codex/hooks.json"))).object().value("hooks").toObject();
    EXPECT_EQ(codexHooks.value("Stop").toArray().first().toObject(), codexStop);
    EXPECT_TRUE(QJsonDocument(codexHooks.value("Stop").toArray()).toJson().contains("wenlow-codex-hook.py"));
    const QByteArray toml = test::TempHome::read(home.file(".codex/config.toml"));
    EXPECT_TRUE(toml.startsWith("model = \"gpt-5\"\n\n[tui]\nnotifications = true\n")) << toml.toStdString();
    EXPECT_TRUE(toml.contains("codex_hooks = true")) << toml.toStdString();
    // The user's own status line is chained by ours and saved whole for when ours is removed.
    EXPECT_TRUE(test::TempHome::read(home.file(".claude/wenlow/statusline.sh")).contains("~/bin/my-status.sh"));

    // What the last step reported is what is on disk.
    const bool tmux = !QStandardPaths::findExecutable("tmux").isEmpty();
    const char *automation = tmux ? "Wenlow: wizard automation: Prompts go through tmux"
                                  : "Wenlow: wizard automation: tmux not installed";
    // The lines may still be on their way through the pipe.
    waitFor([&] { return wenlow.output().contains("Wenlow: wizard summary:") && wenlow.output().contains(automation); },
            30s);
    const QByteArray log = wenlow.output();
    EXPECT_TRUE(log.contains("Wenlow: wizard summary: Approvals hook installed · Status line enabled"))
        << log.toStdString();
    EXPECT_TRUE(log.contains(automation)) << log.toStdString();
    home.settings().reload();
    EXPECT_EQ(home.settings().boolValue("approvalsInstalledClaude"), true);
    EXPECT_EQ(home.settings().boolValue("approvalsInstalledCodex"), true);
    EXPECT_EQ(home.settings().boolValue("approvalsInstalledOpenCode"), true);
    EXPECT_EQ(home.settings().boolValue("statusLineInstalled"), true);
    EXPECT_EQ(QJsonDocument::fromJson(home.settings().stringValue("statusLinePriorEntry").value_or("").toUtf8()).object(),
              userStatusLine);
    EXPECT_EQ(home.settings().boolValue("wenlow.onboardingCompleted"), true);
    EXPECT_EQ(wenlow.process().state(), QProcess::Running);
    EXPECT_FALSE(windowShown(x.display()));
}

TEST_F(WizardFirstRun, ClosingTheWizardQuitsAndItShowsAgainNextLaunch) {
    if (QStandardPaths::findExecutable("openbox").isEmpty()) GTEST_SKIP() << "needs openbox to close the window";
    test::TempHome home;
    prepareEnvironment();
    test::Xvfb x;
    ASSERT_TRUE(x.running());
    QProcessEnvironment appEnv = env;
    appEnv.insert("DISPLAY", x.display());
    // A window manager puts the close button (and Alt+F4) on the wizard's title bar.
    test::ChildProcess wm("openbox", {}, appEnv);
    for (int launch = 0; launch < 2; ++launch) {
        test::ChildProcess wenlow(app, {}, appEnv);
        ASSERT_TRUE(waitFor([&] { return windowShown(x.display()); }, 120s)) << wenlow.output().toStdString();
        // On a busy machine the window manager may not manage the window yet, and Alt+F4 sent before
        // it does goes nowhere. While it takes the window in, the window is briefly unmapped, so a search
        // then finds nothing: look the window up, activate it and press again until the wizard is gone.
        QString tries;
        const bool quit = waitFor(
            [&] {
                const QString id = QString::fromUtf8(test::runProcess("xdotool",
                                                                      {"search", "--onlyvisible", "--name",
                                                                       "Welcome to Wenlow"},
                                                                      {.env = appEnv, .timeout = 60s})
                                                         .out.trimmed())
                                       .section('\n', 0, 0);
                tries += QStringLiteral("[%1]").arg(id);
                if (!id.isEmpty()) {
                    test::runProcess("xdotool", {"windowactivate", "--sync", id}, {.env = appEnv, .timeout = 60s});
                    test::runProcess("xdotool", {"key", "--window", id, "alt+F4"}, {.env = appEnv, .timeout = 60s});
                }
                return wenlow.process().waitForFinished(3000);
            },
            90s);
        ASSERT_TRUE(quit) << "closing the wizard did not quit; windows tried: " << tries.toStdString()
                          << "\nwindow manager " << (wm.process().state() == QProcess::Running ? "running" : "gone")
                          << ": " << wm.output().toStdString() << "\n"
                          << wenlow.output().toStdString();
        EXPECT_EQ(wenlow.process().exitCode(), 0);
        EXPECT_FALSE(QFileInfo::exists(home.file(".wenlow/ci.sock")));
        home.settings().reload();
        EXPECT_FALSE(home.settings().contains("wenlow.onboardingCompleted"));
    }
}

} // namespace
} // namespace wenlow
