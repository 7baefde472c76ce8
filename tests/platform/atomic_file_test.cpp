#include "platform/atomic_file.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace wenlow;

namespace {
mode_t modeOf(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}
QStringList entries(const QString &dir) { return QDir(dir).entryList(QDir::Files | QDir::System | QDir::Hidden); }
} // namespace

TEST(AtomicFile, OwnFilesArePrivateWhateverTheUmask) {
    test::TempHome home;
    const QString path = home.file("state.json");
    const mode_t oldMask = ::umask(0);
    ASSERT_TRUE(writeFileAtomically(path, "first"));
    EXPECT_EQ(modeOf(path), 0600u);
    // Replacing a looser file tightens it too; a caller-given mode is honoured.
    ::chmod(QFile::encodeName(path).constData(), 0666);
    ASSERT_TRUE(writeFileAtomically(path, "second"));
    EXPECT_EQ(modeOf(path), 0600u);
    ASSERT_TRUE(writeFileAtomically(home.file("hook.py"), "#!", 0755));
    EXPECT_EQ(modeOf(home.file("hook.py")), 0755u);
    ::umask(oldMask);
    EXPECT_EQ(test::TempHome::read(path), "second");
    EXPECT_EQ(entries(home.path()), QStringList({"hook.py", "state.json"})); // no temporary left behind
}

TEST(AtomicFile, FailureIsReportedAndLeavesNothing) {
    test::TempHome home;
    const auto r = writeFileAtomically(home.file("missing/dir/file"), "x");
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.error.isEmpty());

    // A folder in the way of the target: the rename fails, the temporary is removed.
    QDir().mkpath(home.file("target"));
    EXPECT_FALSE(writeFileAtomically(home.file("target"), "x"));
    EXPECT_TRUE(entries(home.path()).isEmpty()) << entries(home.path()).join(",").toStdString();
}

TEST(AtomicFile, OtherToolsFilesKeepModeAndSymlinks) {
    test::TempHome home;
    const QString real = home.write("dotfiles/settings.json", "{}");
    ::chmod(QFile::encodeName(real).constData(), 0640);
    const QString link = home.file("settings.json");
    ASSERT_EQ(::symlink("dotfiles/settings.json", QFile::encodeName(link).constData()), 0);

    ASSERT_TRUE(replaceFileKeepingMode(link, "{\"a\":1}"));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(test::TempHome::read(real), "{\"a\":1}");
    EXPECT_EQ(modeOf(real), 0640u);

    // A new file gets the given mode; an executable keeps its bits.
    const mode_t oldMask = ::umask(0);
    ASSERT_TRUE(replaceFileKeepingMode(home.file("new.json"), "{}"));
    EXPECT_EQ(modeOf(home.file("new.json")), 0644u);
    ::chmod(QFile::encodeName(home.file("new.json")).constData(), 0755);
    ASSERT_TRUE(replaceFileKeepingMode(home.file("new.json"), "{ }"));
    EXPECT_EQ(modeOf(home.file("new.json")), 0755u);
    ::umask(oldMask);

    // A dangling link is written through, where it points.
    const QString dangling = home.file("dangling.json");
    ASSERT_EQ(::symlink(QFile::encodeName(home.file("dotfiles/later.json")).constData(),
                        QFile::encodeName(dangling).constData()),
              0);
    ASSERT_TRUE(replaceFileKeepingMode(dangling, "x"));
    EXPECT_TRUE(QFileInfo(dangling).isSymLink());
    EXPECT_EQ(test::TempHome::read(home.file("dotfiles/later.json")), "x");
}

// Another program rewrote the file after we read it: our copy is dropped, theirs stays, nothing is left behind.
TEST(AtomicFile, ReplacesOnlyTheCopyTheChangeWasMadeFrom) {
    test::TempHome home;
    const QString path = home.write("cal/event.ics", "theirs");
    const AtomicWriteResult refused = replaceFileIfCurrent(path, "ours", [] { return false; });
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.changedMeanwhile);
    EXPECT_EQ(test::TempHome::read(path), "theirs");
    EXPECT_EQ(QDir(home.file("cal")).entryList(QDir::Files), QStringList{"event.ics"});
    const AtomicWriteResult done = replaceFileIfCurrent(path, "ours", [] { return true; });
    EXPECT_TRUE(done.ok);
    EXPECT_FALSE(done.changedMeanwhile);
    EXPECT_EQ(test::TempHome::read(path), "ours");
}
