// The desktop player under a burst: one chime at a time, none again within the quiet gap, and the
// caller never waits for a player.
#include "platform/sound.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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
    // The "player" notes its start and plays for 300 ms.
    DesktopSoundPlayer player([record](const QString &name) {
        return DesktopSoundPlayer::Command{"/bin/sh", "-c", "echo \"$1\" >> \"$0\"; sleep 0.3",
                                           QFile::encodeName(record).toStdString(), name.toStdString()};
    });
    const int threadsBefore = threadCount();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) player.play(QStringLiteral("Glass"));
    const auto spent = std::chrono::steady_clock::now() - started;
    EXPECT_LT(spent, 500ms) << "the caller waited for players";
    EXPECT_LE(threadCount(), threadsBefore + 1) << "one worker thread at most";

    // The one chime plays; nothing else starts meanwhile or later from that burst.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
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
