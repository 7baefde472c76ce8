// A sound server that takes connections but does not answer them (held with SIGSTOP, as a busy or
// wedged server is), and a microphone that delivers nothing: the recorder names the server rather
// than the microphone, answers a stop at once, and leaves no reader behind when it goes. Its own
// program: the server is held, killed and restarted, and the threads and descriptors of the
// process are counted.
#include "voice/dictation_engine.h"
#include "voice/mic_level_meter.h"
#include "voice/speech_recorder.h"
#include "voice/voice_fakes.h"
#include "pulse_test_server.h"
#include "voice_test_util.h"

#include <QDir>
#include <QScopeGuard>
#include <gtest/gtest.h>

#include <csignal>

namespace wenlow {
namespace {

using test::spinUntil;
using Kind = SpeechRecorder::Kind;

constexpr int kDeadline = 60'000;
const QString kNotAnswering = QStringLiteral("The sound server is not answering. Try again in a moment.");

struct HeldServer : testing::Test {
    test::PulseTestServer server;
    std::unique_ptr<test::LiveMicrophone> mic;
    std::shared_ptr<fakes::SpeechState> speech = std::make_shared<fakes::SpeechState>();
    std::unique_ptr<SpeechRecorder> recorder;
    bool held = false;

    void SetUp() override {
        if (test::PulseTestServer::executable().isEmpty())
            GTEST_SKIP() << "pulseaudio is not installed";
        server.useFromThisProcess();
        ASSERT_TRUE(server.start());
        mic = std::make_unique<test::LiveMicrophone>(server.microphone());
        recorder = makeRecorder();
    }
    void TearDown() override {
        if (held)
            ::kill(pid_t(server.pid()), SIGCONT);
        setSoundServerPatienceForTesting(std::chrono::seconds(3));
        recorder.reset();
        mic.reset();
    }
    // A recorder over the system's input and the real engine (with a fake recognizer).
    std::unique_ptr<SpeechRecorder> makeRecorder() {
        DictationEngine::Parts engine;
        engine.backend = std::make_shared<fakes::FakeSpeechBackend>(speech);
        SpeechRecorder::Parts parts;
        parts.engine = std::make_unique<DictationEngine>(std::move(engine));
        parts.ticker = std::make_unique<fakes::FakeTicker>(std::make_shared<fakes::TickerState>());
        parts.localePreference = [] { return QStringLiteral("en_US"); };
        parts.currentLocale = [] { return QStringLiteral("en_US"); };
        return std::make_unique<SpeechRecorder>(false, std::move(parts));
    }
    void hold(bool on) {
        ASSERT_EQ(::kill(pid_t(server.pid()), on ? SIGSTOP : SIGCONT), 0);
        held = on;
    }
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
    void stopRecording(const QString &expected) {
        std::optional<std::optional<QString>> text;
        recorder->stopAndTranscribe([&](std::optional<QString> t) { text = t; });
        ASSERT_TRUE(spinUntil([&] { return text.has_value(); }, kDeadline));
        EXPECT_EQ(*text, expected);
    }
};

// The server holds the microphone's open: the recorder (and the wizard's meter) say the server is not
// answering, never that the microphone is at fault, and the message goes once the server answers.
TEST_F(HeldServer, AServerThatDoesNotAnswerIsNamedAndForgivenOnceItAnswers) {
    recordWords(QStringLiteral("warm"));  // the model is loaded: only the microphone is awaited below
    stopRecording(QStringLiteral("warm"));
    setSoundServerPatienceForTesting(std::chrono::milliseconds(200));  // the server is held: never in time
    hold(true);
    recorder->start();
    ASSERT_TRUE(spinUntil([&] { return recorder->stateKind() == Kind::Error; }, kDeadline));
    EXPECT_EQ(recorder->errorMessage(), kNotAnswering);

    MicLevelMeter meter;  // asks nothing more of the server while the first question is unanswered
    meter.start();
    ASSERT_TRUE(spinUntil([&] { return !meter.isStarting(); }, kDeadline));
    EXPECT_FALSE(meter.isRunning());
    EXPECT_EQ(meter.problem(), QStringLiteral("soundServerNotAnswering"));
    EXPECT_EQ(DictationEngine::unavailableReason(*makeSystemAudioInput()), kNotAnswering);

    hold(false);
    ASSERT_TRUE(spinUntil([&] { return recorder->stateKind() == Kind::Idle; }, kDeadline))
        << "cleared once the server answers: " << recorder->errorMessage().toStdString();

    // The preferences' check, asking a held server afresh, says the same.
    hold(true);
    std::optional<QString> problem;
    findSystemMicrophoneProblem([&](const QString &p) { problem = p; });
    ASSERT_TRUE(spinUntil([&] { return problem.has_value(); }, kDeadline));
    EXPECT_EQ(*problem, kNotAnswering);
    hold(false);
    ASSERT_TRUE(spinUntil([&] { return soundServerState() == SoundServerState::running; }, kDeadline));
    setSoundServerPatienceForTesting(std::chrono::seconds(3));
    recordWords(QStringLiteral("answered"));
    stopRecording(QStringLiteral("answered"));
}

// A stop (or a cancel) while the held server has not answered the microphone's open is answered at
// once, with nothing heard; once the server answers, nothing records late, and the next start does.
TEST_F(HeldServer, AStopWhileTheMicrophoneOpensIsAnsweredAtOnce) {
    recordWords(QStringLiteral("warm"));
    stopRecording(QStringLiteral("warm"));
    setSoundServerPatienceForTesting(std::chrono::minutes(10));  // the open waits as long as the test does
    for (const bool byCancel : {false, true}) {
        SCOPED_TRACE(byCancel ? "cancel" : "stop");
        hold(true);
        recorder->start();
        ASSERT_EQ(recorder->stateKind(), Kind::PreparingModel) << "starting";
        bool queuedCallRan = false;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { queuedCallRan = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(spinUntil([&] { return queuedCallRan; }));
        ASSERT_EQ(recorder->stateKind(), Kind::PreparingModel) << "the server has not answered";

        std::optional<std::optional<QString>> stopped;
        if (byCancel)
            recorder->cancel();
        else
            recorder->stopAndTranscribe([&](std::optional<QString> t) { stopped = t; });
        EXPECT_EQ(recorder->stateKind(), Kind::Idle);
        EXPECT_FALSE(recorder->isBusy());
        if (!byCancel) {
            ASSERT_TRUE(stopped.has_value()) << "answered while the server is still held";
            EXPECT_EQ(*stopped, std::nullopt);
        }

        hold(false);
        bool settled = false;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { settled = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(spinUntil([&] { return settled; }));
        EXPECT_EQ(recorder->stateKind(), Kind::Idle);
        recordWords(QStringLiteral("next"));
        stopRecording(QStringLiteral("next"));
        EXPECT_EQ(recorder->stateKind(), Kind::Idle);
    }
}

int countEntries(const char *folder) {
    return int(QDir(QString::fromLatin1(folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

// After a restart the server's microphone delivers nothing (nobody feeds it): a recording waits on it
// for audio that never comes. Once the recorder is gone, none of its threads or descriptors are left.
TEST_F(HeldServer, ASourceThatDeliversNothingLeavesNoThreadsOrDescriptorsBehind) {
    // A first recording and its end, so what the process sets up once (and keeps) is there already.
    recordWords(QStringLiteral("warm"));
    stopRecording(QStringLiteral("warm"));
    recorder.reset();
    mic.reset();
    server.kill();
    ASSERT_TRUE(server.start());  // its microphone stays silent
    const int threads = countEntries("/proc/self/task"), descriptors = countEntries("/proc/self/fd");

    for (int round = 0; round < 3; ++round) {
        recorder = makeRecorder();
        recorder->start();
        ASSERT_TRUE(spinUntil([&] { return recorder->stateKind() == Kind::Recording; }, kDeadline))
            << recorder->errorMessage().toStdString();
        if (round == 1) {
            // A stop waits for the last words, and gives up on a source that has none.
            std::optional<std::optional<QString>> text;
            recorder->stopAndTranscribe([&](std::optional<QString> t) { text = t; });
            ASSERT_TRUE(spinUntil([&] { return text.has_value(); }, kDeadline));
        }
        recorder.reset();
    }
    EXPECT_TRUE(spinUntil([&] {
        return countEntries("/proc/self/task") <= threads && countEntries("/proc/self/fd") <= descriptors;
    }, kDeadline)) << "threads " << countEntries("/proc/self/task") << " (were " << threads << "), descriptors "
                   << countEntries("/proc/self/fd") << " (were " << descriptors << ")";
}

} // namespace
} // namespace wenlow
