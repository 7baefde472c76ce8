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

// Another program's rename may land at any moment of ours: between our check and our last look,
// between that look and our rename, right after our rename, and between our look before putting
// its copy back and the swap that does it. Every write of either side is accounted for: the file
// ends with the newest write, an older copy of the other program's never stays over a newer one, and
// the answer says which happened (made, nothing changed, or met another write). Without
// RENAME_EXCHANGE (FUSE, some network mounts) the file is taken aside and checked there instead.
TEST(AtomicFile, ARenameLandingRightBeforeOursIsNeverUndone) {
    enum Outcome { Made, NothingChanged, Overlapped };
    struct Case {
        const char *name;
        std::vector<ReplaceStage> writeAt; // the other program writes the first time each is reached
        Outcome outcome;
        QByteArray after;
        Outcome outcomeWithoutExchange;
        QByteArray afterWithoutExchange;
        // A rename landing between our last look and our swap cannot be seen before the swap: the
        // older copy is in place until the next swap, at once, hands the newer one back.
        int olderSeen = 0;
    };
    using S = ReplaceStage;
    const Case cases[] = {
        {"nobody else writes", {}, Made, "ours", Made, "ours"},
        {"a write between the check and the last look", {S::AfterCheck}, NothingChanged, "theirs 1", NothingChanged,
         "theirs 1"},
        {"a write between the last look and our rename", {S::BeforeRename}, NothingChanged, "theirs 1",
         NothingChanged, "theirs 1"},
        {"a write right after our rename only", {S::AfterRename}, Made, "theirs 1", Made, "theirs 1"},
        // The copy our rename displaced is older than the one written over ours: it is never put back.
        {"a write before our rename and another right after it", {S::BeforeRename, S::AfterRename}, Overlapped,
         "theirs 2", NothingChanged, "theirs 1"},
        {"a write before our rename and another before the put-back", {S::BeforeRename, S::BeforePutBack},
         Overlapped, "theirs 2", NothingChanged, "theirs 1", 1},
    };
    for (const bool withExchange : {true, false}) {
        pretendNoRenameExchangeForTests(!withExchange);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withExchange ? "" : ", without RENAME_EXCHANGE"));
            test::TempHome home;
            const QString path = home.write("cal/event.ics", "base");
            int written = 0;
            std::vector<ReplaceStage> reached;
            std::vector<QByteArray> seen; // the file after each of its changes, by either side
            setReplaceStageHookForTests([&](ReplaceStage s) {
                seen.push_back(test::TempHome::read(path));
                const bool first = std::find(reached.begin(), reached.end(), s) == reached.end();
                reached.push_back(s);
                if (!first || std::find(c.writeAt.begin(), c.writeAt.end(), s) == c.writeAt.end()) return;
                const QString tmp = home.write("cal/.sync-tmp", "theirs " + QByteArray::number(++written));
                ASSERT_EQ(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()), 0);
                seen.push_back(test::TempHome::read(path));
            });
            const AtomicWriteResult r =
                replaceFileIfCurrent(path, "ours", [](const QString &copy) { return test::TempHome::read(copy) == "base"; });
            setReplaceStageHookForTests({});
            seen.push_back(test::TempHome::read(path));
            const Outcome expected = withExchange ? c.outcome : c.outcomeWithoutExchange;
            EXPECT_EQ(r.ok, expected == Made);
            EXPECT_EQ(r.changedMeanwhile, expected == NothingChanged);
            EXPECT_EQ(r.overlapped, expected == Overlapped);
            EXPECT_EQ(r.ok, r.error.isEmpty());
            EXPECT_EQ(test::TempHome::read(path), withExchange ? c.after : c.afterWithoutExchange);
            // Once a copy of theirs was seen, no older one of theirs is seen after it.
            int newest = 0, older = 0;
            for (const QByteArray &text : seen) {
                if (!text.startsWith("theirs ")) continue;
                const int n = text.mid(7).toInt();
                older += n < newest;
                newest = std::max(newest, n);
            }
            EXPECT_EQ(older, withExchange ? c.olderSeen : 0) << "an older copy was put back over a newer one";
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
