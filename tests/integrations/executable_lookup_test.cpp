/*
 * Checks how agent executables are found: fixed per-user folders searched in order, hits cached
 * and misses not, a login shell asked for the PATH its profile sets (with a time limit and a
 * refusal of names that would change the command), an asynchronous lookup that answers on the
 * caller's thread, and the process's own PATH, where only absolute entries count. Tests that call
 * the cached finders reset the caches at both ends, so a hit cached by one test cannot answer the
 * next.
 */
#include "integrations/executable_lookup.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

using namespace wenlow;
using wenlow::test::TempHome;

namespace {

// Gives the file owner read, write and execute, because the lookups pass over files that cannot be
// run; the tests' "not executable" decoys are written with TempHome::write alone and rely on that.
QString makeExecutable(TempHome &home, const QString &relative, const QByteArray &body = "#!/bin/sh\n") {
    const QString path = home.write(relative, body);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

} // namespace

// The v18 codex is a plain file and must be skipped for the runnable v20 one; once found, the path
// is cached.
TEST(ExecutableLookup, NvmCodexIsFoundAndCachedEvenAfterRemoval) {
    TempHome home;
    resetExecutableCachesForTesting();
    home.write(".nvm/versions/node/v18.0.0/bin/codex", "not executable");
    const QString codex = makeExecutable(home, ".nvm/versions/node/v20.1.0/bin/codex");
    ASSERT_EQ(findCodexExecutable(), codex);
    // The second call must still return the deleted path, which shows the first hit is cached and
    // not checked again.
    QFile::remove(codex);
    EXPECT_EQ(findCodexExecutable(), codex);
    resetExecutableCachesForTesting();
}

// ~/.local/bin must win over the nvm folder; after a reset and with the local copy gone, the nvm
// copy must be found.
TEST(ExecutableLookup, LocalBinComesFirstAndMissesAreNotCached) {
    TempHome home;
    resetExecutableCachesForTesting();
    const QString nvm = makeExecutable(home, ".nvm/versions/node/v20.1.0/bin/opencode");
    const QString local = makeExecutable(home, ".local/bin/opencode");
    EXPECT_EQ(findOpenCodeExecutable(), local);
    resetExecutableCachesForTesting();
    QFile::remove(local);
    EXPECT_EQ(findOpenCodeExecutable(), nvm);
    resetExecutableCachesForTesting();
}

// Every profile prepends $HOME/tools and prints a line first, so the path must come through
// despite the profile's own output.
TEST(ExecutableLookup, LoginShellSeesTheProfilePath) {
    TempHome home;
    const QString tool = makeExecutable(home, "tools/wenlow-test-tool");
    // Login shells read one of these; a chatty profile prints before the answer.
    const QByteArray profile = "echo welcome\nexport PATH=\"$HOME/tools:$PATH\"\n";
    for (const char *name : {".profile", ".bash_profile", ".zprofile"}) home.write(name, profile);
    EXPECT_EQ(lookUpInLoginShell("wenlow-test-tool"), tool);
    EXPECT_EQ(lookUpInLoginShell("wenlow-no-such-tool"), std::nullopt);
    // Names that would change the command line are refused outright.
    EXPECT_EQ(lookUpInLoginShell("x; touch $HOME/pwned"), std::nullopt);
    // Had the name reached a shell, touch would have made this file; its absence shows it never
    // ran.
    EXPECT_FALSE(QFile::exists(home.file("pwned")));
}

// Every profile sleeps 30 s; with a 500 ms limit the lookup must give up with no answer, and the
// 20 s bound catches a wait for the full sleep.
TEST(ExecutableLookup, HangingProfileIsCutOffAndAsyncAnswersOnTheCallerThread) {
    TempHome home;
    resetExecutableCachesForTesting();
    for (const char *name : {".profile", ".bash_profile", ".zprofile"}) home.write(name, "sleep 30\n");
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(lookUpInLoginShell("sh", std::chrono::milliseconds(500)), std::nullopt);
    EXPECT_LT(t.elapsed(), 20000) << "the profile's 30 s sleep was waited for";

    const QString codex = makeExecutable(home, ".local/bin/codex");
    // The callback checks it runs on the application's thread, and the loop processes events for
    // up to 10 s because the answer only arrives while they are processed.
    QObject context;
    std::optional<QString> answer;
    bool called = false;
    findCodexExecutableAsync(&context, [&](std::optional<QString> path) {
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        answer = path;
        called = true;
    });
    QElapsedTimer wait;
    wait.start();
    while (!called && wait.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(called);
    EXPECT_EQ(answer, codex);
    resetExecutableCachesForTesting();
}

// A user whose PATH is set in ~/.bashrc (npm's global folder, nvm) and who starts the application
// from that terminal: the login shell does not see the folder, the application's own PATH does.
TEST(ExecutableLookup, TheApplicationsPathIsSearchedToo) {
    TempHome home;
    resetExecutableCachesForTesting();
    const QString codex = makeExecutable(home, "npm-global/bin/codex");
    const QString opencode = makeExecutable(home, "npm-global/bin/opencode");
    // Profiles reset PATH to system folders, so only the process's own PATH can lead to
    // npm-global/bin.
    for (const char *name : {".profile", ".bash_profile", ".zprofile"})
        home.write(name, "export PATH=/usr/bin:/bin\n");
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(home.file("npm-global/bin")) + ":" + oldPath);
    EXPECT_EQ(findCodexExecutable(), codex);
    EXPECT_EQ(findOpenCodeExecutable(), opencode);
    qputenv("PATH", oldPath);
    resetExecutableCachesForTesting();

    // Only absolute folders count: an empty or relative entry would mean the current folder.
    const QString here = QDir::currentPath();
    // Standing in the folder that holds codex, a lookup through an empty, "." or relative entry
    // would find it, so each of them must still miss.
    QDir::setCurrent(home.file("npm-global/bin"));
    EXPECT_EQ(lookUpOnPath("codex", QStringLiteral(":.:bin::")), std::nullopt);
    EXPECT_EQ(lookUpOnPath("codex", "/nonexistent:" + home.file("npm-global/bin")), codex);
    // A name with a path part is refused rather than joined to a PATH entry.
    EXPECT_EQ(lookUpOnPath("../bin/codex", home.file("npm-global/bin")), std::nullopt);
    home.write("plain/codex", "not executable");
    // The non-executable codex in the earlier folder is skipped and the search goes on to the
    // runnable one.
    EXPECT_EQ(lookUpOnPath("codex", home.file("plain") + ":" + home.file("npm-global/bin")), codex);
    QDir::setCurrent(here);
}
