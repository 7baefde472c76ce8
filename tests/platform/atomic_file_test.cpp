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
// inside the check, the latest moment before our rename a caller can reach. Without RENAME_EXCHANGE
// (FUSE, some network mounts) the file is taken aside and checked there instead.
TEST(AtomicFile, ARenameLandingRightBeforeOursIsNeverUndone) {
    struct Case {
        const char *name;
        std::vector<int> writeAfterCheck; // after which checks (1st, 2nd, …) the other program writes
        bool ok;
        QByteArray after;
        bool okWithoutExchange; // a write right after ours was placed beats it there
    };
    const Case cases[] = {
        {"nobody else writes", {}, true, "ours", true},
        {"a write right after the check", {1}, false, "theirs 1", false},
        {"a write after the check and another right after our rename", {1, 2}, false, "theirs 2", false},
        {"a write right after our rename only", {2}, true, "theirs 1", false},
    };
    for (const bool withExchange : {true, false}) {
        pretendNoRenameExchangeForTests(!withExchange);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withExchange ? "" : ", without RENAME_EXCHANGE"));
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
            const bool ok = withExchange ? c.ok : c.okWithoutExchange;
            EXPECT_EQ(r.ok, ok);
            EXPECT_EQ(r.changedMeanwhile, !ok);
            EXPECT_EQ(test::TempHome::read(path), c.after);
            EXPECT_EQ(QDir(home.file("cal")).entryList(QDir::Files | QDir::Hidden), QStringList{"event.ics"});
        }
    }
    pretendNoRenameExchangeForTests(false);
}

// Removing takes the file aside and checks it there: a newer copy renamed in right before is never
// deleted, and goes back unless a still newer one took its place.
TEST(AtomicFile, RemovesOnlyTheCopyTheChangeWasMadeFrom) {
    struct Case {
        const char *name;
        std::vector<int> writeAfterCheck;
        bool ok;
        QByteArray after; // empty: no file
    };
    const Case cases[] = {
        {"nobody else writes", {}, true, ""},
        {"a write right before our look", {0}, false, "theirs 1"},
        {"a write while we look", {1}, true, "theirs 1"},
        {"a write before our look and another while we look", {0, 1}, false, "theirs 2"},
    };
    for (const bool withExchange : {true, false}) {
        pretendNoRenameExchangeForTests(!withExchange);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withExchange ? "" : ", without RENAME_NOREPLACE"));
            test::TempHome home;
            const QString path = home.write("cal/event.ics", "base");
            int checks = 0, written = 0;
            const auto otherProgramWrites = [&] {
                const QString tmp = home.write("cal/.sync-tmp", "theirs " + QByteArray::number(++written));
                ASSERT_EQ(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()), 0);
            };
            const auto writesAt = [&](int n) {
                return std::find(c.writeAfterCheck.begin(), c.writeAfterCheck.end(), n) != c.writeAfterCheck.end();
            };
            if (writesAt(0)) otherProgramWrites();
            const AtomicWriteResult r = removeFileIfCurrent(path, [&](const QString &copy) {
                const bool base = test::TempHome::read(copy) == "base";
                if (writesAt(++checks)) otherProgramWrites();
                return base;
            });
            EXPECT_EQ(r.ok, c.ok);
            EXPECT_EQ(r.changedMeanwhile, !c.ok);
            EXPECT_EQ(QFile::exists(path), !c.after.isEmpty());
            if (!c.after.isEmpty()) {
                EXPECT_EQ(test::TempHome::read(path), c.after);
            }
            EXPECT_EQ(QDir(home.file("cal")).entryList(QDir::Files | QDir::Hidden),
                      c.after.isEmpty() ? QStringList{} : QStringList{"event.ics"});
        }
    }
    pretendNoRenameExchangeForTests(false);
}

// The temporary's name does not grow with the file's: a name at the file system's limit stays writable.
TEST(AtomicFile, AFileNameAtTheLimitCanBeReplaced) {
    test::TempHome home;
    const QString path = home.write(QStringLiteral("cal/") + QString(251, u'n') + QStringLiteral(".ics"), "base");
    for (const bool withExchange : {true, false}) {
        pretendNoRenameExchangeForTests(!withExchange);
        const AtomicWriteResult r = replaceFileIfCurrent(path, withExchange ? "one" : "two", [](const QString &) { return true; });
        EXPECT_TRUE(r.ok) << r.error.toStdString();
    }
    pretendNoRenameExchangeForTests(false);
    EXPECT_EQ(test::TempHome::read(path), "two");
    EXPECT_TRUE(writeFileAtomically(path, "three"));
    EXPECT_TRUE(removeFileIfCurrent(path, [](const QString &) { return true; }).ok);
    EXPECT_TRUE(QDir(home.file("cal")).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST(AtomicFile, KnowsItsOwnTemporaryNames) {
    for (const char *ours : {".wenlow-3k2j9x0a1b.tmp", "event.ics.tmp-4242-1x2y3z"})
        EXPECT_TRUE(isTemporaryName(QString::fromLatin1(ours))) << ours;
    for (const char *theirs : {"event.ics", ".wenlow-notes", "event.tmp", "report.ics.tmp-draft"})
        EXPECT_FALSE(isTemporaryName(QString::fromLatin1(theirs))) << theirs;
}
