#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "support/temp_home.h"

#include <QFile>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

using namespace wenlow;

namespace {
// Whether another process can take the lock right now (flock(1) uses the same kind of lock).
bool otherProcessCanLock(const QString &path) {
    QProcess p;
    p.start("flock", {"--nonblock", "--conflict-exit-code", "7", path, "true"});
    if (!p.waitForFinished(60000)) return false;
    return p.exitCode() == 0;
}
} // namespace

TEST(InstanceLock, OneHolderAcrossProcesses) {
    test::TempHome home;
    ASSERT_TRUE(paths::ensureAppFolder());
    const QString path = paths::appFile("wenlow.lock");

    InstanceLock first;
    ASSERT_TRUE(first.tryAcquire(path));
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(first.tryAcquire(path)); // taking it again is harmless
    EXPECT_FALSE(otherProcessCanLock(path));

    InstanceLock second; // another open of the same file, as a second instance would make
    EXPECT_FALSE(second.tryAcquire(path));
    EXPECT_FALSE(second.held());

    first.release();
    EXPECT_TRUE(otherProcessCanLock(path));
    EXPECT_TRUE(second.tryAcquire(path));
}

TEST(InstanceLock, HeldByAnotherProcessUntilItEnds) {
    test::TempHome home;
    ASSERT_TRUE(paths::ensureAppFolder());
    const QString path = paths::appFile("wenlow.lock");
    QProcess holder; // takes the lock, says so, and keeps it for as long as it lives
    holder.start("/bin/sh", {"-c", "exec 9>>\"$0\" && flock 9 && echo locked && exec sleep 30", path});
    ASSERT_TRUE(holder.waitForReadyRead(60000));
    ASSERT_EQ(holder.readAll().trimmed(), "locked");
    InstanceLock lock;
    EXPECT_FALSE(lock.tryAcquire(path));
    holder.kill();
    holder.waitForFinished();
    EXPECT_TRUE(lock.tryAcquire(path)); // a crashed holder leaves no stale lock
}

TEST(InstanceLock, SymlinkIsNotFollowed) {
    test::TempHome home;
    ASSERT_TRUE(paths::ensureAppFolder());
    const QString target = home.write("elsewhere", "");
    QFile::link(target, paths::appFile("wenlow.lock"));
    InstanceLock lock;
    EXPECT_FALSE(lock.tryAcquire(paths::appFile("wenlow.lock")));
}
