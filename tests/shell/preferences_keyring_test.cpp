// The preferences' read of the GitHub token from a keyring whose "Unlock Login Keyring" prompt nobody
// answers (a Secret Service on a private bus that keeps the prompt open): closing the preferences
// does not wait for it, and closing them again and again leaves no more threads behind than once.
// Its own program: the session bus is chosen once per process.

#include "shell/preferences_model.h"
#include "platform/keychain/keychain.h"
#include "store/app_store.h"
#include "support/agents.h"
#include "support/fake_secret_service.h"
#include "support/temp_home.h"

#include <QDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;
using namespace wenlow;

namespace {

int threadsOfThisProcess() { return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

// Ends the program with a failure when `body` has not returned within a minute.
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

std::unique_ptr<PreferencesModel> open(AppStore &store) {
    PreferencesModel::Options options;
    options.microphoneProblem = [] { return QString(); };
    IntegrationActions &a = options.actions;
    a.ensureStatusLine = [] { return StatusLineFailure{}; };
    a.uninstallStatusLine = [] { return StatusLineFailure{}; };
    a.statusLineInstalled = [] { return false; };
    a.installApprovals = [] {};
    a.uninstallApprovals = [] { return QString(); };
    a.anyApprovalsInstalled = [] { return false; };
    a.anyAgent = [] { return false; };
    return std::make_unique<PreferencesModel>(&store, std::move(options));
}

} // namespace

TEST(PreferencesKeyring, ClosingWhileTheKeyringWaitsForItsPromptLeavesAtMostOneThreadBehind) {
    if (!test::FakeSecretService::available())
        GTEST_SKIP() << "dbus-daemon is not installed";
    for (const char *var : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "KDE_SESSION_VERSION"})
        qunsetenv(var);
    test::FakeSecretService *fake = test::FakeSecretService::instance();
    ASSERT_NE(fake, nullptr);
    test::FakeSecretService &keyring = *fake;
    Keychain::setBackend(nullptr);
    test::TempHome home;
    AppStore store;

    std::vector<int> threadsAfterClose;
    for (int close = 1; close <= 3; ++close) {
        auto model = open(store);
        if (close == 1) {  // the read is under way, held by the prompt
            ASSERT_TRUE(test::waitFor([&] { return keyring.promptsShown() == 1; }, 60s));
        }
        withinAMinute("closing the preferences", [&] { model.reset(); });
        threadsAfterClose.push_back(threadsOfThisProcess());
    }
    EXPECT_LE(threadsAfterClose[2], threadsAfterClose[0]) << "no thread left behind per close";
    EXPECT_EQ(keyring.promptsShown(), 1) << "the later windows did not ask again meanwhile";
}
