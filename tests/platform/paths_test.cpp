/*
 * Tests that the path helpers build the home, application and config folders from the override a
 * test::TempHome sets or from HOME and XDG_CONFIG_HOME, that paths are shown home-relative, and
 * that ensureAppFolder makes or keeps the application folder private and owned by the caller. Each
 * test builds a TempHome first, and the first test shows that homeDir() then returns its path. The
 * environment test clears that override and sets it back at its end, so the tests after it still
 * see the temporary home.
 */
#include "platform/paths.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace wenlow;

namespace {
// lstat reports a symlink's own mode rather than its target's; the mask keeps the permission and
// special bits. A failed lstat gives 0, which matches none of the expected modes, so a missing
// folder fails the checks.
mode_t modeOf(const QString &path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}
} // namespace

TEST(Paths, HomeAndFoldersFollowTheOverride) {
    test::TempHome home;
    EXPECT_EQ(paths::homeDir(), home.path());
    EXPECT_EQ(paths::appFolder(), home.path() + "/.wenlow");
    EXPECT_EQ(paths::appFile("ci.sock"), home.path() + "/.wenlow/ci.sock");
    EXPECT_EQ(paths::configFolder(), home.path() + "/.config/wenlow");
    qputenv("XDG_CONFIG_HOME", "relative/config"); // not absolute: ignored
    EXPECT_EQ(paths::configFolder(), home.path() + "/.config/wenlow");
    qputenv("XDG_CONFIG_HOME", "/somewhere/else");
    EXPECT_EQ(paths::configFolder(), "/somewhere/else/wenlow");
    // Paths are shown to the user from their home; a folder whose name only begins like it is not.
    EXPECT_EQ(paths::homeRelative(home.path() + "/.claude/settings.json"), "~/.claude/settings.json");
    // Case that must stay unchanged: the home path followed by "x" is a sibling folder, not a
    // child of home.
    EXPECT_EQ(paths::homeRelative(home.path() + "x/settings.json"), home.path() + "x/settings.json");
    EXPECT_EQ(paths::homeRelative("/etc/passwd"), "/etc/passwd");
}

TEST(Paths, HomeFromTheEnvironmentIsCleanAndAbsolute) {
    test::TempHome home;
    paths::setHomeDirOverride({});
    // Doubled and trailing slashes are dropped, so home.path() + "//sub/" comes back as
    // home.path() + "/sub".
    qputenv("HOME", QFile::encodeName(home.path() + "//sub/"));
    EXPECT_EQ(paths::homeDir(), home.path() + "/sub");
    EXPECT_EQ(paths::appFile("ci.sock"), home.path() + "/sub/.wenlow/ci.sock");
    // Relative, empty and "." values of HOME must still give an absolute home; only absoluteness
    // is checked, not which folder it is.
    for (const char *relative : {"relative/home", "", "."}) {
        qputenv("HOME", relative);
        EXPECT_TRUE(QDir::isAbsolutePath(paths::homeDir())) << relative;
    }
    paths::setHomeDirOverride(home.path());
}

TEST(Paths, AppFolderIsPrivate) {
    test::TempHome home;
    // With a zero mask nothing is taken away from the mode the folder is created with, so the 0700
    // seen below comes from ensureAppFolder itself.
    const mode_t oldMask = ::umask(0);
    EXPECT_TRUE(paths::ensureAppFolder());
    EXPECT_EQ(modeOf(paths::appFolder()), 0700u);
    // An existing folder that others can read is tightened.
    ::chmod(QFile::encodeName(paths::appFolder()).constData(), 0755);
    EXPECT_TRUE(paths::ensureAppFolder());
    EXPECT_EQ(modeOf(paths::appFolder()), 0700u);
    ::umask(oldMask);
}

TEST(Paths, AppFolderThatIsAFileIsRefused) {
    test::TempHome home;
    // A plain file takes the application folder's name, so ensureAppFolder has no folder to make
    // or tighten.
    home.write(".wenlow", "not a folder");
    EXPECT_FALSE(paths::ensureAppFolder());
}

TEST(Paths, AppFolderOfAnotherUserIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    test::TempHome home;
    ASSERT_TRUE(paths::ensureAppFolder());
    // Hands the folder to a different user and group id, so it is no longer owned by the caller.
    ASSERT_EQ(::chown(QFile::encodeName(paths::appFolder()).constData(), 65534, 65534), 0);
    EXPECT_FALSE(paths::ensureAppFolder());
}
