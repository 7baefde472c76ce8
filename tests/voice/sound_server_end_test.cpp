// A sound server that ends under a running recording (killed, or restarted by the user's session):
// the recording stops by itself, keeps what was recognised, says why; a stop afterwards is harmless,
// and once the server is back the next start records again. Its own program: the server is killed.
#include "voice/dictation_engine.h"
#include "voice/mic_level_meter.h"
#include "voice/speech_recorder.h"
#include "voice/voice_fakes.h"
#include "pulse_test_server.h"
#include "voice_test_util.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <gtest/gtest.h>

namespace wenlow {
namespace {

using test::spinUntil;
using Kind = SpeechRecorder::Kind;

constexpr int kDeadline = 60'000;

struct SoundServerEnd : testing::Test {
    test::PulseTestServer server;
    std::unique_ptr<test::LiveMicrophone> mic;
    std::shared_ptr<fakes::SpeechState> speech = std::make_shared<fakes::SpeechState>();
    std::shared_ptr<fakes::TickerState> ticker = std::make_shared<fakes::TickerState>();
    std::unique_ptr<SpeechRecorder> recorder;

    void SetUp() override {
        if (test::PulseTestServer::executable().isEmpty())
            GTEST_SKIP() << "pulseaudio is not installed";
        server.useFromThisProcess();
        ASSERT_TRUE(server.start());
        mic = std::make_unique<test::LiveMicrophone>(server.microphone());
        DictationEngine::Parts engine;
        engine.backend = std::make_shared<fakes::FakeSpeechBackend>(speech);  // the real system input
        SpeechRecorder::Parts parts;
        parts.engine = std::make_unique<DictationEngine>(std::move(engine));
        parts.ticker = std::make_unique<fakes::FakeTicker>(ticker);
        parts.localePreference = [] { return QStringLiteral("en_US"); };
        parts.currentLocale = [] { return QStringLiteral("en_US"); };
        recorder = std::make_unique<SpeechRecorder>(false, std::move(parts));
    }
    void TearDown() override {
        recorder.reset();
        mic.reset();
    }
    // Starts a recording and waits until the microphone's audio has been recognised as `words`.
    void recordWords(const QString &words) {
        {
            QMutexLocker lock(&speech->mutex);
            speech->perFeed = {{RecognitionResult{words, true}}};
        }
        recorder->start();
        ASSERT_TRUE(spinUntil([&] { return recorder->stateKind() == Kind::Recording; }, kDeadline))
            << recorder->errorMessage().toStdString();
        ASSERT_TRUE(spinUntil([&] { return recorder->liveText() == words; }, kDeadline));
    }
};

TEST_F(SoundServerEnd, ARecordingStopsByItselfKeepsItsWordsAndTheNextStartRecords) {
    QStringList kept;
    recorder->onAutoStop = [&](const QString &text) { kept << text; };
    recordWords(QStringLiteral("hello there"));

    server.kill();
    ASSERT_TRUE(spinUntil([&] { return recorder->stateKind() == Kind::Error; }, kDeadline))
        << "the recording stops by itself, not when the user next presses the microphone";
    EXPECT_EQ(recorder->errorMessage(), QStringLiteral("No sound server is running."));
    EXPECT_EQ(kept, QStringList{QStringLiteral("hello there")}) << "the words heard before are kept";
    EXPECT_FALSE(ticker->active);

    // The user presses the microphone to stop: nothing to stop, nothing touched.
    std::optional<std::optional<QString>> stopped;
    recorder->stopAndTranscribe([&](std::optional<QString> text) { stopped = text; });
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(*stopped, std::nullopt);
    // A start while the server is down says so again.
    recorder->start();
    ASSERT_TRUE(spinUntil([&] { return recorder->stateKind() == Kind::Error; }, kDeadline));
    EXPECT_EQ(recorder->errorMessage(), QStringLiteral("No sound server is running."));

    // The server is back (at the same place): the next start finds it and records.
    mic.reset();
    ASSERT_TRUE(server.start());
    mic = std::make_unique<test::LiveMicrophone>(server.microphone());
    recordWords(QStringLiteral("and again"));
    std::optional<std::optional<QString>> text;
    recorder->stopAndTranscribe([&](std::optional<QString> t) { text = t; });
    ASSERT_TRUE(spinUntil([&] { return text.has_value(); }, kDeadline));
    EXPECT_EQ(*text, QStringLiteral("and again"));
    EXPECT_EQ(recorder->stateKind(), Kind::Idle);
    EXPECT_EQ(kept.size(), 1);
}

// A server restarted under a recording (as a session's sound settings do, within half a second):
// the recording stops with its words, and what is shown follows the server: not "no server" once
// the new one runs (not even for an instant), but that it restarted and to start again; the next
// start records.
TEST_F(SoundServerEnd, ARestartIsSaidAsARestartOnceTheNewServerRuns) {
    QStringList kept;
    recorder->onAutoStop = [&](const QString &text) { kept << text; };
    recordWords(QStringLiteral("before the restart"));
    QStringList untrue;
    QObject::connect(recorder.get(), &SpeechRecorder::stateChanged, [&] {
        if (recorder->errorMessage() == QStringLiteral("No sound server is running.") && server.listening())
            untrue << recorder->errorMessage();
    });
    mic.reset();
    server.kill();
    ASSERT_TRUE(server.start());
    mic = std::make_unique<test::LiveMicrophone>(server.microphone());
    ASSERT_TRUE(spinUntil(
        [&] {
            return recorder->state() ==
                   SpeechRecorder::State::error(QStringLiteral("The sound server restarted. Start recording again."));
        },
        kDeadline))
        << recorder->errorMessage().toStdString();
    EXPECT_EQ(untrue, QStringList()) << "shown while the new server ran";
    EXPECT_EQ(kept, QStringList{QStringLiteral("before the restart")});
    recordWords(QStringLiteral("after it"));
}

// The recording's source goes away (its module unloaded), or the user makes another source the
// default, mid-recording: the server would carry the stream on to another (here silent) source and
// the words after it would be lost unsaid. The recording stops with the words so far and says the
// microphone changed.
TEST_F(SoundServerEnd, ASourceThatGoesOrIsNoLongerTheDefaultStopsTheRecording) {
    const QString pactl = QStandardPaths::findExecutable(QStringLiteral("pactl"));
    if (pactl.isEmpty()) GTEST_SKIP() << "pactl is not installed";
    auto run = [&](const QStringList &args) {
        QProcess p;
        p.start(pactl, args);
        return p.waitForFinished(kDeadline) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    ASSERT_TRUE(run({"load-module", "module-null-source", "source_name=other"}));
    ASSERT_TRUE(run({"set-default-source", "pipemic"}));
    const QStringList changes[] = {{"set-default-source", "other"}, {"unload-module", "module-pipe-source"}};
    for (const QStringList &change : changes) {
        SCOPED_TRACE(change.join(' ').toStdString());
        QStringList kept;
        recorder->onAutoStop = [&](const QString &text) { kept << text; };
        recordWords(QStringLiteral("words so far"));
        ASSERT_TRUE(run(change));
        ASSERT_TRUE(spinUntil([&] { return recorder->stateKind() == Kind::Error; }, kDeadline))
            << "the recording stops by itself";
        EXPECT_EQ(recorder->errorMessage(), QStringLiteral("The microphone changed. Start recording again."));
        EXPECT_EQ(kept, QStringList{QStringLiteral("words so far")});
        recorder->dismissError();
        run({"set-default-source", "pipemic"}); // back for the next change (gone after the last)
    }
}

// The server ends while the user presses stop: the stop (whose last words are still on their way
// from the server) ends with what was heard, and the recorder is idle, or says why.
TEST_F(SoundServerEnd, AStopUnderWayWhenTheServerEndsFinishes) {
    recordWords(QStringLiteral("last words"));
    std::optional<std::optional<QString>> text;
    recorder->stopAndTranscribe([&](std::optional<QString> t) { text = t; });
    server.kill();
    ASSERT_TRUE(spinUntil([&] { return text.has_value(); }, kDeadline));
    EXPECT_EQ(*text, QStringLiteral("last words"));
    EXPECT_NE(recorder->stateKind(), Kind::Transcribing);
}

TEST_F(SoundServerEnd, TheLevelMeterStopsAndSaysWhy) {
    MicLevelMeter meter;
    meter.start();
    ASSERT_TRUE(spinUntil([&] { return meter.isRunning(); }, kDeadline)) << meter.problem().toStdString();
    mic->sayLoud(500);
    ASSERT_TRUE(spinUntil([&] { return meter.level() > 0.5f; }, kDeadline));
    server.kill();
    ASSERT_TRUE(spinUntil([&] { return !meter.isRunning(); }, kDeadline));
    EXPECT_EQ(meter.problem(), QStringLiteral("noSoundServer"));
    EXPECT_EQ(meter.level(), 0.0f);
    meter.stop();  // harmless

    // The server comes back: the meter no longer says it is missing, but that it restarted.
    QStringList untrue;
    QObject::connect(&meter, &MicLevelMeter::runningChanged, [&] {
        if (meter.problem() == QStringLiteral("noSoundServer") && server.listening())
            untrue << meter.problem();
    });
    mic.reset();
    ASSERT_TRUE(server.start());
    mic = std::make_unique<test::LiveMicrophone>(server.microphone());
    ASSERT_TRUE(spinUntil([&] { return meter.problem() == QStringLiteral("soundServerRestarted"); }, kDeadline))
        << meter.problem().toStdString();
    EXPECT_EQ(untrue, QStringList());
    EXPECT_FALSE(meter.isRunning());
    meter.start();
    ASSERT_TRUE(spinUntil([&] { return meter.isRunning(); }, kDeadline)) << meter.problem().toStdString();
    EXPECT_EQ(meter.problem(), QString());
    meter.stop();
}

} // namespace
} // namespace wenlow
