// A sound server that starts after Wenlow (a login race), and ends while it runs: the system input
// looks afresh at every start.
#include "voice/dictation_engine.h"
#include "voice/mic_level_meter.h"
#include "pulse_test_server.h"
#include "voice_test_util.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace wenlow {
namespace {

using test::spinUntil;

TEST(SoundServerRace, AServerStartedLaterIsFoundAtTheNextStart) {
    if (test::PulseTestServer::executable().isEmpty())
        GTEST_SKIP() << "pulseaudio is not installed";
    test::PulseTestServer server;
    server.useFromThisProcess();

    // Before the server: the user is told what is missing.
    auto input = makeSystemAudioInput();
    EXPECT_FALSE(input->hasDevice());
    EXPECT_EQ(DictationEngine::unavailableReason(*input), QStringLiteral("No sound server is running."));
    EXPECT_FALSE(input->start({16000, 1, SampleKind::Int16}, [](const AudioChunk &) {}).isEmpty());

    // The server comes up with a microphone (a pipe we write into).
    ASSERT_TRUE(server.start());
    const int fifo = server.microphone();

    EXPECT_TRUE(input->hasDevice()) << "found at the next start";
    EXPECT_EQ(DictationEngine::unavailableReason(*input), QString());
    std::vector<AudioChunk> heard;
    ASSERT_EQ(input->start({16000, 1, SampleKind::Int16}, [&](const AudioChunk &c) { heard.push_back(c); }), QString());
    EXPECT_TRUE(input->isActive());
    const std::vector<int16_t> loud(48000 * 2, 12000);  // half a second, stereo
    ASSERT_EQ(::write(fifo, loud.data(), loud.size() * 2), ssize_t(loud.size() * 2));
    ASSERT_TRUE(spinUntil([&] {
        for (const AudioChunk &c : heard)
            for (qsizetype i = 0; i < c.frames(); ++i)
                if (c.sample(i, 0) > 0.3f)
                    return true;
        return false;
    }, 30'000)) << "what the microphone hears arrives";
    EXPECT_EQ(heard.front().format, (AudioFormatSpec{16000, 1, SampleKind::Int16}));
    input->stop();
    const size_t afterStop = heard.size();
    // The server may stop reading the pipe once nobody records: write only what the pipe holds, without
    // waiting for it.
    ::fcntl(fifo, F_SETFL, ::fcntl(fifo, F_GETFL) | O_NONBLOCK);
    [[maybe_unused]] const ssize_t written = ::write(fifo, loud.data(), 16 * 1024);
    QCoreApplication::processEvents();
    QThread::msleep(200);
    QCoreApplication::processEvents();
    EXPECT_EQ(heard.size(), afterStop) << "nothing reaches the sink after a stop";

    // The wizard's meter finds it too.
    MicLevelMeter meter;
    meter.start();
    EXPECT_TRUE(spinUntil([&] { return meter.isRunning(); }, 60'000));
    EXPECT_EQ(meter.problem(), QString());
    meter.stop();

    // The server ends while Wenlow runs (its socket file left behind): the server is named as what is
    // missing, not the microphone.
    server.kill();
    ASSERT_TRUE(QFileInfo::exists(server.socket()));
    EXPECT_FALSE(input->hasDevice());
    EXPECT_EQ(DictationEngine::unavailableReason(*input), QStringLiteral("No sound server is running."));
    EXPECT_EQ(input->start({16000, 1, SampleKind::Int16}, [](const AudioChunk &) {}),
              QStringLiteral("No sound server is running."));
    meter.start();
    EXPECT_EQ(meter.problem(), QStringLiteral("noSoundServer"));
}

} // namespace
} // namespace wenlow
