// The speech recorder over a fake engine, a fake permission and a ticker the test fires by hand.
#include "voice/speech_recorder.h"
#include "voice/voice_fakes.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace wenlow {

inline void PrintTo(const SpeechRecorder::State &s, std::ostream *os) {
    *os << "kind " << int(s.kind);
    if (s.progress) *os << " progress " << *s.progress;
    if (!s.message.isEmpty()) *os << " '" << s.message.toStdString() << "'";
}

namespace {

using State = SpeechRecorder::State;
using Kind = SpeechRecorder::Kind;

struct RecorderTest : testing::Test {
    std::shared_ptr<fakes::DictationState> engine = std::make_shared<fakes::DictationState>();
    std::shared_ptr<fakes::TickerState> ticker = std::make_shared<fakes::TickerState>();
    std::shared_ptr<fakes::TickerState> serverWatch = std::make_shared<fakes::TickerState>();
    std::shared_ptr<fakes::FakeMicrophonePermission> permission = std::make_shared<fakes::FakeMicrophonePermission>();
    QString preference;
    int settingsOpened = 0;
    std::unique_ptr<SpeechRecorder> recorder = make(false);

    std::unique_ptr<SpeechRecorder> make(bool mock) {
        SpeechRecorder::Parts parts;
        parts.engine = std::make_unique<fakes::FakeDictation>(engine);
        parts.permission = permission;
        parts.ticker = std::make_unique<fakes::FakeTicker>(ticker);
        parts.serverWatch = std::make_unique<fakes::FakeTicker>(serverWatch);
        parts.localePreference = [this] { return preference; };
        parts.currentLocale = [] { return QStringLiteral("fr_FR"); };
        parts.openSettings = [this] { ++settingsOpened; };
        return std::make_unique<SpeechRecorder>(mock, std::move(parts));
    }
    static void drain() { QCoreApplication::processEvents(); }
    std::optional<std::optional<QString>> stop() {
        std::optional<std::optional<QString>> result;
        recorder->stopAndTranscribe([&](std::optional<QString> t) { result = t; });
        return result;
    }
    // Start through a first preparation to recording.
    void startRecording(const QString &locale = QStringLiteral("en_US")) {
        recorder->start();
        if (recorder->state().kind == Kind::PreparingModel)
            engine->completePrepare(DictationOutcome::success(locale));
        engine->completeStart();
        ASSERT_EQ(recorder->state(), State::recording());
    }
};

TEST(SpeechRecorderText, ElapsedText) {
    const std::pair<int, const char *> cases[] = {{0, "0:00"}, {59, "0:59"}, {60, "1:00"}, {65, "1:05"},
                                                  {120, "2:00"}, {125, "2:05"}, {3600, "60:00"}};
    for (auto [seconds, text] : cases)
        EXPECT_EQ(SpeechRecorder::formatElapsed(seconds), QString::fromUtf8(text)) << seconds;
}

TEST_F(RecorderTest, DemoModeRecordsNothingAndAnswersTheFixedSentence) {
    recorder = make(true);
    QStringList autoStopped;
    recorder->onAutoStop = [&](const QString &t) { autoStopped << t; };
    recorder->start();
    EXPECT_EQ(recorder->state(), State::recording());
    EXPECT_EQ(recorder->elapsedText(), QStringLiteral("0:00"));
    EXPECT_EQ(*stop(), QStringLiteral("Adicione um botão de cancelar no modal de exportação."));
    EXPECT_EQ(recorder->state(), State::idle());

    recorder->start();
    recorder->cancel();
    EXPECT_EQ(recorder->state(), State::idle());

    recorder->start();
    ticker->fire(119);
    EXPECT_EQ(recorder->elapsedText(), QStringLiteral("1:59"));
    EXPECT_TRUE(autoStopped.isEmpty());
    ticker->fire();
    EXPECT_EQ(autoStopped, QStringList{SpeechRecorder::demoText()});
    EXPECT_EQ(recorder->state(), State::idle());
    EXPECT_FALSE(ticker->active);
    // No permission, no model, no engine in demo mode.
    EXPECT_EQ(permission->requests, 0);
    EXPECT_TRUE(engine->prepared.isEmpty());
    EXPECT_TRUE(engine->started.isEmpty());
    EXPECT_EQ(engine->stops + engine->cancels, 0);
}

TEST_F(RecorderTest, FirstRecordingPreparesTheModelThenRecordsAndTranscribes) {
    QSignalSpy states(recorder.get(), &SpeechRecorder::stateChanged);
    recorder->start();
    EXPECT_EQ(recorder->state(), State::preparingModel());
    EXPECT_EQ(recorder->progressValue(), -1.0);
    EXPECT_EQ(engine->prepared, QStringList{"fr_FR"}) << "an empty preference means the system's language";
    engine->reportProgress(0.25);
    drain();
    EXPECT_EQ(recorder->state(), State::preparingModel(0.25));
    engine->completePrepare(DictationOutcome::success("en_US"));
    EXPECT_EQ(engine->started, QStringList{"en_US"});
    EXPECT_EQ(recorder->state().kind, Kind::PreparingModel) << "until the engine has started";
    engine->completeStart();
    EXPECT_EQ(recorder->state(), State::recording());
    EXPECT_EQ(recorder->elapsed(), 0);
    EXPECT_TRUE(ticker->active);
    EXPECT_EQ(ticker->interval, std::chrono::seconds(1));

    engine->onText("go forward");
    engine->onLevel(0.5f);
    EXPECT_EQ(recorder->liveText(), QStringLiteral("go forward"));
    EXPECT_EQ(recorder->level(), 0.5f);

    QSignalSpy transcribed(recorder.get(), &SpeechRecorder::transcribed);
    auto result = stop();
    EXPECT_FALSE(result) << "answers once the engine has finished";
    EXPECT_EQ(recorder->state(), State::transcribing());
    EXPECT_FALSE(ticker->active);
    recorder->stopAndTranscribe([](std::optional<QString> t) { EXPECT_FALSE(t) << "stop while transcribing"; });
    EXPECT_EQ(engine->stops, 1);
    engine->completeStop(DictationOutcome::success("go forward ten meters"));
    EXPECT_EQ(recorder->state(), State::idle());
    EXPECT_EQ(transcribed.count(), 1);
    EXPECT_EQ(states.count(), 5);  // preparing, preparing 0.25, recording, transcribing, idle
}

TEST_F(RecorderTest, ModelIsPreparedAgainOnlyWhenThePreferenceChanges) {
    startRecording();
    recorder->stopAndTranscribe(nullptr);
    engine->completeStop(DictationOutcome::success(""));

    recorder->start(); // same preference: straight to the engine, starting while it opens the microphone
    EXPECT_EQ(recorder->state(), State::preparingModel());
    EXPECT_EQ(engine->prepared.size(), 1);
    engine->completeStart();
    EXPECT_EQ(recorder->state(), State::recording());
    EXPECT_EQ(engine->started, (QStringList{"en_US", "en_US"}));
    std::optional<std::optional<QString>> empty;
    recorder->stopAndTranscribe([&](std::optional<QString> t) { empty = t; });
    engine->completeStop(DictationOutcome::success("  "));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty) << "an empty transcription is none";

    preference = "pt_BR";
    recorder->start();
    EXPECT_EQ(recorder->state(), State::preparingModel());
    EXPECT_EQ(engine->prepared, (QStringList{"fr_FR", "pt_BR"}));
}

TEST_F(RecorderTest, RecordingStopsItselfAtTheTimeLimit) {
    struct Case {
        const char *name;
        QString text;
        bool handlerSet;
        int calls;
    } cases[] = {{"text", "dictated", true, 1}, {"empty text", "", true, 0}, {"no handler", "dictated", false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList received;
        recorder->onAutoStop = c.handlerSet ? std::function<void(const QString &)>([&](const QString &t) { received << t; })
                                            : nullptr;
        QSignalSpy autoStopped(recorder.get(), &SpeechRecorder::autoStopped);
        startRecording();
        ticker->fire(59);
        EXPECT_EQ(recorder->elapsedText(), QStringLiteral("0:59"));
        ticker->fire();
        EXPECT_EQ(recorder->elapsedText(), QStringLiteral("1:00"));
        ticker->fire(59);
        EXPECT_EQ(engine->stops, 0);
        ticker->fire();
        EXPECT_EQ(recorder->elapsed(), 120);
        EXPECT_EQ(recorder->state(), State::transcribing());
        EXPECT_FALSE(ticker->active);
        engine->completeStop(DictationOutcome::success(c.text));
        EXPECT_EQ(recorder->state(), State::idle());
        EXPECT_EQ(received.size(), c.calls);
        EXPECT_EQ(autoStopped.count(), c.text.isEmpty() ? 0 : 1);
        engine->stops = 0;
    }
}

// The microphone ends under a recording (its sound server went away): the recording stops by itself,
// its words go where a recording that stopped itself puts them, and the state says why. A stop
// pressed meanwhile is harmless; outside a recording the news changes nothing.
TEST_F(RecorderTest, ARecordingWhoseMicrophoneEndsStopsByItselfKeepsItsWordsAndSaysWhy) {
    QStringList kept;
    recorder->onAutoStop = [&](const QString &t) { kept << t; };
    QSignalSpy autoStopped(recorder.get(), &SpeechRecorder::autoStopped);
    engine->interrupt("ignored while idle");
    EXPECT_EQ(recorder->state(), State::idle());
    startRecording();
    engine->soundServerProblem = "No sound server is running.";
    engine->interrupt("No sound server is running.");
    EXPECT_EQ(recorder->state(), State::transcribing());
    EXPECT_FALSE(ticker->active);
    EXPECT_EQ(engine->stops, 1);
    const auto pressed = stop();  // the user's stop meanwhile
    ASSERT_TRUE(pressed.has_value());
    EXPECT_FALSE(pressed->has_value());
    EXPECT_EQ(engine->stops, 1);
    engine->completeStop(DictationOutcome::success(" half a sentence "));
    EXPECT_EQ(recorder->state(), State::error("No sound server is running."));
    EXPECT_EQ(kept, QStringList{"half a sentence"});
    EXPECT_EQ(autoStopped.count(), 1);

    // Nothing heard: nothing handed on, the reason still shown; the next start works again.
    recorder->dismissError();
    startRecording();
    engine->interrupt("The microphone was disconnected.");
    engine->completeStop(DictationOutcome::success(""));
    EXPECT_EQ(recorder->state(), State::error("The microphone was disconnected."));
    EXPECT_EQ(kept.size(), 1);
    startRecording();
}

// An error that names the sound server stays true while it is shown: it follows the server once a
// second, and once the server takes connections again a recording it ended says to start again,
// while a start it refused is simply cleared.
TEST_F(RecorderTest, AnErrorNamingTheSoundServerFollowsTheServer) {
    const QString none = "No sound server is running.";
    const QString denied = "The sound server does not let Wenlow in (permission denied on its socket).";
    const QString restarted = "The sound server restarted. Start recording again.";

    // Ended under a recording; back (at a socket this user may not open, then open) a moment later.
    startRecording();
    engine->soundServerProblem = none;
    engine->interrupt(none);
    engine->completeStop(DictationOutcome::success("kept"));
    EXPECT_EQ(recorder->state(), State::error(none));
    EXPECT_TRUE(serverWatch->active);
    EXPECT_EQ(serverWatch->interval, SpeechRecorder::kServerWatchInterval);
    serverWatch->fire();
    EXPECT_EQ(recorder->state(), State::error(none)) << "still down: unchanged";
    engine->soundServerProblem = denied;
    serverWatch->fire();
    EXPECT_EQ(recorder->state(), State::error(denied));
    engine->soundServerProblem.clear();
    serverWatch->fire();
    EXPECT_EQ(recorder->state(), State::error(restarted));
    EXPECT_FALSE(serverWatch->active);

    // Already back when the stop has ended (a restart takes a moment): said at once, and "no server"
    // is never shown meanwhile, not even for an instant.
    recorder->dismissError();
    startRecording();
    QList<State> shown;
    const auto connection = QObject::connect(recorder.get(), &SpeechRecorder::stateChanged,
                                             [&] { shown << recorder->state(); });
    engine->interrupt(none);
    engine->completeStop(DictationOutcome::success(""));
    QObject::disconnect(connection);
    EXPECT_EQ(shown, (QList<State>{State::transcribing(), State::error(restarted)}));
    EXPECT_FALSE(serverWatch->active);

    // A server that took the microphone's connection and has not answered it is followed the same way.
    const QString notAnswering = "The sound server is not answering. Try again in a moment.";
    recorder->dismissError();
    engine->soundServerProblem = notAnswering;
    recorder->start();
    engine->completeStart(notAnswering);
    EXPECT_EQ(recorder->state(), State::error(notAnswering));
    EXPECT_TRUE(serverWatch->active);
    engine->soundServerProblem.clear();
    serverWatch->fire();
    EXPECT_EQ(recorder->state(), State::idle());

    // A start refused for want of a server: cleared once one runs.
    recorder->dismissError();
    engine->soundServerProblem = none;
    recorder->start();
    engine->completeStart(none);
    EXPECT_EQ(recorder->state(), State::error(none));
    EXPECT_TRUE(serverWatch->active);
    engine->soundServerProblem.clear();
    serverWatch->fire();
    EXPECT_EQ(recorder->state(), State::idle());
    EXPECT_FALSE(serverWatch->active);

    // Left by the user (dismissed, or started again): no longer followed. Other errors never are.
    engine->soundServerProblem = none;
    recorder->start();
    engine->completeStart(none);
    ASSERT_TRUE(serverWatch->active);
    recorder->dismissError();
    EXPECT_FALSE(serverWatch->active);
    recorder->start();
    engine->completeStart("No microphone found.");
    EXPECT_EQ(recorder->state(), State::error("No microphone found."));
    EXPECT_FALSE(serverWatch->active);
}

TEST_F(RecorderTest, PermissionAnswers) {
    // Refused at the prompt, dismissed, then asked no more once the answer is known.
    permission->current = MicAuthorization::NotDetermined;
    permission->answer = false;
    recorder->start();
    EXPECT_EQ(recorder->state(), State::denied());
    recorder->dismissError();
    EXPECT_EQ(recorder->state(), State::idle());
    recorder->start();
    EXPECT_EQ(recorder->state(), State::denied());
    EXPECT_EQ(permission->requests, 1);
    recorder->openMicrophoneSettings();
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_EQ(recorder->state(), State::denied()) << "the settings link leaves the state alone";

    for (MicAuthorization a : {MicAuthorization::Restricted, MicAuthorization::Denied}) {
        recorder->dismissError();
        permission->current = a;
        recorder->start();
        EXPECT_EQ(recorder->state(), State::denied());
    }
    EXPECT_TRUE(engine->prepared.isEmpty());

    // Granted at the prompt: goes on to the model.
    recorder->dismissError();
    permission->current = MicAuthorization::NotDetermined;
    permission->answer = true;
    recorder->start();
    EXPECT_EQ(recorder->state(), State::preparingModel());
}

TEST_F(RecorderTest, SecondStartIsIgnoredAtEveryStage) {
    permission->current = MicAuthorization::NotDetermined;
    recorder->start();  // waiting for the user's answer, still idle
    recorder->start();
    EXPECT_EQ(permission->requests, 1);
    permission->answerRequest(true);
    recorder->start();  // preparing
    EXPECT_EQ(engine->prepared.size(), 1);
    engine->completePrepare(DictationOutcome::success("en_US"));
    recorder->start();  // engine starting
    engine->completeStart();
    recorder->start();  // recording
    EXPECT_EQ(engine->started.size(), 1);
    EXPECT_EQ(engine->maxConcurrentStarts, 1);
    EXPECT_EQ(recorder->state(), State::recording());
}

TEST_F(RecorderTest, StopAndDismissOutsideTheirStatesChangeNothing) {
    recorder->start();
    recorder->dismissError();
    EXPECT_EQ(recorder->state(), State::preparingModel());
    const auto whilePreparing = stop();
    ASSERT_TRUE(whilePreparing) << "answers at once";
    EXPECT_FALSE(*whilePreparing) << "stop while preparing gives none";
    EXPECT_EQ(recorder->state(), State::idle()) << "and the start ends: nothing was heard yet";
    engine->completePrepare(DictationOutcome::success("en_US"));
    EXPECT_TRUE(engine->started.empty()) << "a stopped start never opens the microphone";
    recorder->start();
    engine->completeStart();
    recorder->dismissError();
    EXPECT_EQ(recorder->state(), State::recording());
    recorder->cancel();
    recorder->dismissError();
    EXPECT_EQ(recorder->state(), State::idle());
    EXPECT_EQ(engine->stops, 0);
}

TEST_F(RecorderTest, FailuresEndInTheErrorState) {
    recorder->start();
    engine->completePrepare(DictationOutcome::failure("Dictation is not available for your language."));
    EXPECT_EQ(recorder->state(), State::error("Dictation is not available for your language."));

    recorder->start();  // from error
    engine->completePrepare(DictationOutcome::success("en_US"));
    engine->completeStart("No compatible audio format for dictation.");
    EXPECT_EQ(recorder->state(), State::error("No compatible audio format for dictation."));
    EXPECT_FALSE(ticker->active);

    recorder->dismissError();
    recorder->start();
    engine->completeStart();
    auto result = stop();
    engine->completeStop(DictationOutcome::failure("recognition failed"));
    EXPECT_EQ(recorder->state(), State::error("recognition failed"));
}

TEST_F(RecorderTest, CancelAbandonsEveryStageAndNeverRecordsLate) {
    // While preparing: the preparation ends, but no recording follows.
    recorder->start();
    engine->reportProgress(0.5);
    recorder->cancel();
    drain();
    EXPECT_EQ(recorder->state(), State::idle()) << "a late progress report does not bring preparing back";
    engine->completePrepare(DictationOutcome::success("en_US"));
    EXPECT_TRUE(engine->started.isEmpty());
    EXPECT_EQ(recorder->state(), State::idle());

    // While the engine starts: the engine is stopped again once it has started.
    recorder->start();  // the model is remembered: straight to the engine
    ASSERT_EQ(engine->started.size(), 1);
    recorder->cancel();
    engine->completeStart();
    EXPECT_EQ(engine->cancels, 1);
    EXPECT_FALSE(engine->running);
    EXPECT_EQ(recorder->state(), State::idle());

    // A new start while an abandoned engine start is still under way waits for it.
    recorder->start();
    recorder->cancel();
    recorder->start();
    EXPECT_EQ(engine->started.size(), 2) << "not started twice at once";
    engine->completeStart();  // the abandoned one: cancelled, then the waiting start runs
    EXPECT_EQ(engine->started.size(), 3);
    engine->completeStart();
    EXPECT_EQ(engine->maxConcurrentStarts, 1);
    EXPECT_EQ(recorder->state(), State::recording());

    // While recording: the engine is cancelled.
    const int cancels = engine->cancels;
    recorder->cancel();
    EXPECT_EQ(engine->cancels, cancels + 1);
    EXPECT_EQ(recorder->state(), State::idle());

    // While transcribing: the late text does not overwrite a later state.
    startRecording();
    std::optional<std::optional<QString>> late;
    recorder->stopAndTranscribe([&](std::optional<QString> t) { late = t; });
    recorder->cancel();
    recorder->start();  // waits for the transcription to end before starting the engine
    const int starts = int(engine->started.size());
    engine->completeStop(DictationOutcome::success("too late"));
    ASSERT_TRUE(late);
    EXPECT_FALSE(*late);
    EXPECT_EQ(int(engine->started.size()), starts + 1);
    engine->completeStart();
    EXPECT_EQ(recorder->state(), State::recording());
}

TEST_F(RecorderTest, CancelWhileAskingForPermissionIgnoresTheAnswer) {
    permission->current = MicAuthorization::NotDetermined;
    recorder->start();
    recorder->cancel();
    permission->answerRequest(true);
    EXPECT_EQ(recorder->state(), State::idle());
    EXPECT_TRUE(engine->prepared.isEmpty());
}

TEST_F(RecorderTest, StaleProgressAfterReadyIsIgnored) {
    recorder->start();
    engine->reportProgress(0.9);
    engine->completePrepare(DictationOutcome::success("en_US"));
    engine->completeStart();
    drain();
    EXPECT_EQ(recorder->state(), State::recording());
}

TEST_F(RecorderTest, DestructionMidwayReportsToNobodyAndClosesTheMicrophone) {
    recorder->start();
    recorder.reset();
    engine->reportProgress(0.3);
    drain();
    engine->completePrepare(DictationOutcome::success("en_US"));
    EXPECT_TRUE(engine->started.isEmpty());

    recorder = make(false);
    startRecording();
    recorder.reset();
    EXPECT_EQ(engine->cancels, 1);
    EXPECT_FALSE(ticker->active);
}

// A later recording whose model was let go meanwhile loads it again: the recorder says so rather than
// sitting idle without a sign of life.
TEST_F(RecorderTest, PreparingIsShownWheneverTheEngineLoadsAModel) {
    startRecording();
    recorder->stopAndTranscribe(nullptr);
    engine->completeStop(DictationOutcome::success("one"));
    engine->loadNeeded = true;
    recorder->start();
    EXPECT_EQ(recorder->state(), State::preparingModel());
    EXPECT_EQ(engine->prepared.size(), 1) << "nothing to prepare: the load is the engine's";
    engine->completeStart();
    EXPECT_EQ(recorder->state(), State::recording());
}

// The microphone opens slowly (its sound server answers late): the recorder says it is starting. A
// stop pressed meanwhile stops the recording as soon as it begins, keeping what was heard; a start
// that fails shows why, and the stop gets nothing.
TEST_F(RecorderTest, AStopWhileTheMicrophoneOpensStopsItWhenItRecords) {
    startRecording();
    recorder->stopAndTranscribe(nullptr);
    engine->completeStop(DictationOutcome::success("one"));
    ASSERT_EQ(recorder->state(), State::idle());

    recorder->start(); // the model is there: only the microphone is awaited
    EXPECT_EQ(recorder->state(), State::preparingModel()) << "starting, not idle";
    EXPECT_TRUE(recorder->isBusy());
    std::vector<std::optional<QString>> got;
    recorder->stopAndTranscribe([&](std::optional<QString> t) { got.push_back(t); });
    EXPECT_TRUE(got.empty()) << "answered once the recording has begun and ended";
    engine->completeStart();
    EXPECT_EQ(recorder->state(), State::transcribing()) << "stopped as soon as it recorded";
    EXPECT_EQ(engine->stops, 2);
    engine->completeStop(DictationOutcome::success("said while it opened"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], QStringLiteral("said while it opened"));
    EXPECT_EQ(recorder->state(), State::idle());

    recorder->start();
    recorder->stopAndTranscribe([&](std::optional<QString> t) { got.push_back(t); });
    engine->completeStart(QStringLiteral("The microphone could not be opened."));
    EXPECT_EQ(recorder->state(), State::error(QStringLiteral("The microphone could not be opened.")));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[1]);
    EXPECT_EQ(engine->stops, 2);

    // The sound server has not answered the microphone yet: nothing is heard, so the stop is
    // answered now, not when the server answers, and the open is let go.
    engine->openingMicrophone = true;
    recorder->start();
    ASSERT_TRUE(recorder->isBusy());
    recorder->stopAndTranscribe([&](std::optional<QString> t) { got.push_back(t); });
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[2]);
    EXPECT_EQ(recorder->state(), State::idle());
    EXPECT_FALSE(engine->startDone) << "the open is abandoned";
    EXPECT_EQ(engine->stops, 2);
    recorder->start();  // and the next start goes ahead
    EXPECT_EQ(engine->started.size(), 5);
    engine->completeStart();
    EXPECT_EQ(recorder->state(), State::recording());
}

// A view going away finishes the dictation instead of dropping it, at every stage.
TEST_F(RecorderTest, FinishStopsAndTranscribesWhateverIsUnderWay) {
    std::vector<std::optional<QString>> got;
    auto collect = [&](std::optional<QString> t) { got.push_back(t); };

    recorder->finish(collect);  // idle: nothing to finish
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0]);

    startRecording();  // recording: stopped and transcribed
    recorder->finish(collect);
    EXPECT_EQ(recorder->state(), State::transcribing());
    engine->completeStop(DictationOutcome::success("while recording"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], QStringLiteral("while recording"));

    engine->loadNeeded = true;  // still loading the model: stopped as soon as it records
    recorder->start();
    ASSERT_EQ(recorder->state().kind, Kind::PreparingModel);
    recorder->finish(collect);
    EXPECT_EQ(got.size(), 2u);
    engine->completeStart();
    EXPECT_EQ(recorder->state(), State::transcribing());
    engine->completeStop(DictationOutcome::success("said while loading"));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], QStringLiteral("said while loading"));

    engine->loadNeeded = false;  // transcribing: its text goes to whoever stopped it
    std::optional<QString> stopped;
    startRecording();
    recorder->stopAndTranscribe([&](std::optional<QString> t) { stopped = t; });
    recorder->finish(collect);
    engine->completeStop(DictationOutcome::success("stopped by the user"));
    EXPECT_EQ(stopped, QStringLiteral("stopped by the user"));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_FALSE(got[3]);

    recorder->start();  // a start that fails ends the finish with nothing
    recorder->finish(collect);
    engine->completeStart("No microphone found.");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_FALSE(got[4]);
    EXPECT_EQ(recorder->state(), State::error("No microphone found."));
}

TEST(FakeRecorderRig, DrivesARecorderForViewTests) {
    fakes::FakeRecorderRig rig;
    auto recorder = rig.make();
    recorder->start();
    EXPECT_EQ(recorder->state(), State::preparingModel());
    rig.engine->completePrepare(DictationOutcome::success("en_US"));
    rig.engine->completeStart();
    EXPECT_EQ(recorder->stateKind(), Kind::Recording);
    recorder->setStateForTesting(State::preparingModel(0.999));
    EXPECT_EQ(recorder->progressValue(), 0.999);
    recorder->setStateForTesting(State::error("No compatible audio format for dictation."));
    EXPECT_EQ(recorder->errorMessage(), QStringLiteral("No compatible audio format for dictation."));
    recorder->openMicrophoneSettings();
    EXPECT_EQ(*rig.settingsOpened, 1);
}

} // namespace
} // namespace wenlow
