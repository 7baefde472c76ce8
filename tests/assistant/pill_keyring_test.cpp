// The assistant's read of the GitHub token from a keyring whose "Unlock Login Keyring" prompt nobody
// answers (a Secret Service on a private bus that keeps the prompt open): the turn goes on without
// GitHub after a bounded wait and says why, and ending the runner (quitting) never waits for the
// keyring. Its own program: the session bus is chosen once per process.

#include "assistant/pill_runner.h"
#include "assistant/pill_workspace.h"
#include "platform/keychain/keychain.h"
#include "support/agents.h"
#include "support/fake_secret_service.h"
#include "support/temp_home.h"

#include <QDir>
#include <QScopeGuard>
#include <QFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;

namespace wenlow {
namespace {

const char *kFakeClaude = R"(#!/bin/sh
env > "$FAKE_CLAUDE_DIR/env"
echo '{"type":"result","result":"Here you go.","session_id":"s-1","is_error":false}'
)";

// Ends the program with a failure when `body` has not returned within a minute (a hang would
// otherwise hold the whole run).
template <class F> void withinAMinute(const char *what, F body) {
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !done; ++i)
            std::this_thread::sleep_for(100ms);
        if (!done) {
            std::fprintf(stderr, "%s did not return within a minute\n", what);
            std::_Exit(1);
        }
    });
    body();
    done = true;
    watchdog.join();
}

class PillKeyringTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The Secret Service through libsecret, as on a GNOME desktop.
        for (const char *var : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "KDE_SESSION_VERSION"})
            qunsetenv(var);
        s_keyring = test::FakeSecretService::instance();
    }
    void SetUp() override {
        if (!test::FakeSecretService::available())
            GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_NE(s_keyring, nullptr);
        Keychain::setBackend(nullptr);
        dir = home.path() + "/fake";
        QDir().mkpath(dir);
        const QString script = home.write("fake/claude", kFakeClaude);
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        home.settings().setValue("pillClaudePath", script);
        home.settings().setValue("pillGithubEnabled", true);
        qputenv("FAKE_CLAUDE_DIR", QFile::encodeName(dir));
        workspace = home.path() + "/.wenlow/pill/ws";
        QDir().mkpath(workspace);
        PillIntegrations::setToolServerExecutableForTesting("/opt/wenlow/bin/wenlow");
    }
    void TearDown() override {
        PillIntegrations::setToolServerExecutableForTesting({});
        qunsetenv("FAKE_CLAUDE_DIR");
    }
    PillRunRequest request() const { return {"what now?", std::nullopt, workspace, "claude:abc", 60s}; }
    QString childEnvironment() const { return QString::fromUtf8(test::TempHome::read(dir + "/env")); }

    static inline test::FakeSecretService *s_keyring = nullptr;
    test::TempHome home;
    QString dir, workspace;
};

TEST_F(PillKeyringTest, ATurnGoesOnWithoutGithubAfterABoundedWaitAndSaysWhy) {
    auto owned = std::make_unique<PillRunner>();
    PillRunner &runner = *owned;
    const auto end = qScopeGuard([&] { withinAMinute("~PillRunner", [&] { owned.reset(); }); });
    std::optional<PillRunOutcome> outcome;
    runner.run(request(), [&](const PillRunOutcome &o) { outcome = o; });
    ASSERT_TRUE(test::waitFor([&] { return outcome.has_value(); }, 60s)) << "the turn ends while the prompt is open";
    EXPECT_EQ(s_keyring->promptsShown(), 1);
    const auto *result = std::get_if<PillRunResult>(&*outcome);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->text, "Here you go.");
    EXPECT_TRUE(result->githubKeyringUnavailable);
    EXPECT_FALSE(childEnvironment().contains("PILL_GITHUB_PAT")) << "the run went without GitHub";

    // The next turn, with that prompt still open, does not ask again (it would only queue behind it).
    const int searches = s_keyring->searches();
    outcome.reset();
    runner.run(request(), [&](const PillRunOutcome &o) { outcome = o; });
    ASSERT_TRUE(test::waitFor([&] { return outcome.has_value(); }, 60s));
    EXPECT_EQ(s_keyring->searches(), searches);
    EXPECT_TRUE(std::get<PillRunResult>(*outcome).githubKeyringUnavailable);

    // The user answers the prompt: the keyring has answered, and is asked afresh next time.
    s_keyring->answerPrompts();
    ASSERT_TRUE(test::waitFor([] { return Keychain::unansweredCalls() == 0; }, 60s));
}

TEST_F(PillKeyringTest, EndingTheRunnerNeverWaitsForTheKeyring) {
    ASSERT_TRUE(test::waitFor([] { return Keychain::unansweredCalls() == 0; }, 60s));
    const int prompts = s_keyring->promptsShown();
    auto runner = std::make_unique<PillRunner>();
    bool answered = false;
    runner->run(request(), [&](const PillRunOutcome &) { answered = true; });
    ASSERT_TRUE(test::waitFor([&] { return s_keyring->promptsShown() == prompts + 1; }, 60s));
    withinAMinute("~PillRunner", [&] { runner.reset(); });  // as at quit
    QCoreApplication::processEvents();
    EXPECT_FALSE(answered) << "a run cut short by the runner's end reports nothing";
    s_keyring->answerPrompts();
}

} // namespace
} // namespace wenlow
