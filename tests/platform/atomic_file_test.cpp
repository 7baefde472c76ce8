#include "platform/atomic_file.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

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
    const AtomicWriteResult refused = replaceFileIfCurrent(path, "ours", [](const QString &) { return false; });
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.changedMeanwhile);
    EXPECT_EQ(test::TempHome::read(path), "theirs");
    EXPECT_EQ(QDir(home.file("cal")).entryList(QDir::Files), QStringList{"event.ics"});
    const AtomicWriteResult done = replaceFileIfCurrent(path, "ours", [](const QString &) { return true; });
    EXPECT_TRUE(done.ok);
    EXPECT_FALSE(done.changedMeanwhile);
    EXPECT_EQ(test::TempHome::read(path), "ours");
}

// Another program's rename may land between our last look at the file and our own rename, however
// short that is: its copy is never undone by a change reported as made. Its writes are made from
// inside the check, the latest moment before our rename a caller can reach.
TEST(AtomicFile, ARenameLandingRightBeforeOursIsNeverUndone) {
    struct Case {
        const char *name;
        std::vector<int> writeAfterCheck; // after which checks (1st, 2nd, …) the other program writes
        bool ok;
        QByteArray after;
    };
    const Case cases[] = {
        {"nobody else writes", {}, true, "ours"},
        {"a write right after the check", {1}, false, "theirs 1"},
        {"a write after the check and another right after our rename", {1, 2}, false, "theirs 2"},
        {"a write right after our rename only", {2}, true, "theirs 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        const QString path = home.write("cal/event.ics", "base");
        int checks = 0, written = 0;
        const auto otherProgramWrites = [&] {
            const QString tmp = home.write("cal/.sync-tmp", "theirs " + QByteArray::number(++written));
            ASSERT_EQ(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()), 0);
        };
        const AtomicWriteResult r = replaceFileIfCurrent(path, "ours", [&](const QString &copy) {
            const bool base = test::TempHome::read(copy) == "base";
            ++checks;
            if (std::find(c.writeAfterCheck.begin(), c.writeAfterCheck.end(), checks) != c.writeAfterCheck.end())
                otherProgramWrites();
            return base;
        });
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.changedMeanwhile, !c.ok);
        EXPECT_EQ(test::TempHome::read(path), c.after);
        EXPECT_EQ(QDir(home.file("cal")).entryList(QDir::Files | QDir::Hidden), QStringList{"event.ics"});
    }
}
