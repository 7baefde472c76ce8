// The desktop player under a burst: one chime at a time, none again within the quiet gap, and the
// caller never waits for a player.
#include "platform/sound.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace wenlow {
namespace {

int threadCount() {
    return static_cast<int>(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Lines in the record file, one per player started.
int playersStarted(const QString &record) {
    QFile f(record);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return static_cast<int>(f.readAll().count('\n'));
}

TEST(DesktopSoundPlayerTest, ABurstPlaysOneChimeAtATimeAndNoneWithinTheGap) {
    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("played"));
    // The "player" notes its start and plays until the test opens a gate (or a watchdog does, should
    // the caller wait for the player).
    const QString gate = dir.filePath(QStringLiteral("gate"));
    DesktopSoundPlayer player([record, gate](const QString &name) {
        return DesktopSoundPlayer::Command{"/bin/sh", "-c",
                                           "echo \"$1\" >> \"$0\"; until [ -e \"$2\" ]; do sleep 0.02; done",
                                           QFile::encodeName(record).toStdString(), name.toStdString(),
                                           QFile::encodeName(gate).toStdString()};
    });
    std::atomic<bool> returned{false}, watchdogOpened{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1200 && !returned; ++i) std::this_thread::sleep_for(50ms);
        if (!returned) {
            watchdogOpened = true;
            QFile(gate).open(QIODevice::WriteOnly);
        }
    });
    const int threadsBefore = threadCount();
    for (int i = 0; i < 1000; ++i) player.play(QStringLiteral("Glass"));
    returned = true;
    watchdog.join();
    EXPECT_FALSE(watchdogOpened) << "the caller waited for players";
    EXPECT_LE(threadCount(), threadsBefore + 1) << "one worker thread at most";
    QFile(gate).open(QIODevice::WriteOnly);

    // The one chime plays; nothing else starts meanwhile or later from that burst.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (playersStarted(record) < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(playersStarted(record), 1);

    // After the gap, the next request plays again.
    std::this_thread::sleep_for(DesktopSoundPlayer::kQuietGap);
    player.play(QStringLiteral("Glass"));
    while (playersStarted(record) < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(playersStarted(record), 2);
}

} // namespace
} // namespace wenlow
