// The dictation engine over a fake recognizer and a fake microphone: texts, the start/stop/cancel
// rules, every failure releasing the microphone and the recognizer, and model preparation.
#include "voice/dictation_engine.h"
#include "voice/voice_fakes.h"
#include "voice_test_util.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace wenlow {
namespace {

using R = RecognitionResult;

using test::spinUntil;

struct EngineTest : testing::Test {
    std::shared_ptr<fakes::AudioInputState> audio = std::make_shared<fakes::AudioInputState>();
    std::shared_ptr<fakes::SpeechState> speech = std::make_shared<fakes::SpeechState>();
    std::shared_ptr<fakes::TickerState> poller = std::make_shared<fakes::TickerState>();
    std::shared_ptr<SpeechBackend> backend;  // one per speech state, as the process has one
    std::shared_ptr<fakes::SpeechState> backendState;
    std::unique_ptr<DictationEngine> engine = makeEngine();
    QStringList texts;  // what the observer saw

    int finishes() {
        QMutexLocker lock(&speech->mutex);
        return speech->finishes;
    }
    std::unique_ptr<DictationEngine> makeEngine() {
        DictationEngine::Parts parts;
        if (backendState != speech) {
            backend = std::make_shared<fakes::FakeSpeechBackend>(speech);
            backendState = speech;
        }
        parts.backend = backend;
        parts.audio = std::make_unique<fakes::FakeAudioInput>(audio);
        parts.makeTicker = [this] { return std::make_unique<fakes::FakeTicker>(poller); };
        auto e = std::make_unique<DictationEngine>(std::move(parts));
        e->setObserver([this](const QString &t) { texts << t; }, nullptr);
        return e;
    }
    QString start(const QString &locale = QStringLiteral("en_US")) {
        std::optional<QString> result;
        engine->start(locale, [&](const QString &e) { result = e; });
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
        return result.value_or(QStringLiteral("no answer"));
    }
    DictationOutcome stop() {
        std::optional<DictationOutcome> result;
        engine->stop([&](DictationOutcome o) { result = std::move(o); });
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
        return result.value_or(DictationOutcome::failure(QStringLiteral("no answer")));
    }
    void speak(int chunks = 1) {
        for (int i = 0; i < chunks; ++i)
            audio->push(test::int16Chunk(std::vector<int16_t>(1600, 100), 1));
    }
    // Nothing of the recording is held any more: microphone closed; the recognizer is kept for the
    // next recording, unless it failed.
    void expectReleased(bool recognizerKept = true) {
        EXPECT_FALSE(audio->active);
        EXPECT_TRUE(spinUntil([&] { return speech->recognizersAlive == (recognizerKept ? 1 : 0); }))
            << speech->recognizersAlive;
        EXPECT_FALSE(engine->isRunning());
    }
};

TEST_F(EngineTest, ProvisionalThenFinalSegmentsJoinedBySpaces) {
    speech->perFeed = {{R{"hello", false}}, {R{"hello world", true}}, {R{"how", false}},
                       {R{"how are", false}, R{"how are you", true}}, {R{"fine", false}}};
    ASSERT_EQ(start(), QString());
    EXPECT_TRUE(engine->isRunning());
    EXPECT_TRUE(audio->active);
    EXPECT_EQ(audio->lastWanted, (AudioFormatSpec{16000, 1, SampleKind::Int16}));
    speak(5);
    ASSERT_TRUE(spinUntil([&] { return texts.size() == 5; })) << texts.join('|').toStdString();
    // A final result clears the provisional one, so nothing appears twice.
    EXPECT_EQ(texts, (QStringList{"hello", "hello world", "hello world how", "hello world how are you",
                                  "hello world how are you fine"}));
    const DictationOutcome out = stop();
    ASSERT_TRUE(out.ok()) << out.error.toStdString();
    EXPECT_EQ(*out.value, QStringLiteral("hello world how are you fine"));
    expectReleased();
    EXPECT_EQ(engine->currentText(), QString());
}

TEST_F(EngineTest, WhitespaceOnlyTranscriptionGivesEmptyText) {
    speech->perFeed = {{R{" \n ", true}}, {R{"\t", false}}};
    speech->onFinish = {R{"  ", true}};
    ASSERT_EQ(start(), QString());
    speak(2);
    const DictationOutcome out = stop();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out.value, QString());
}

TEST_F(EngineTest, StartWhileRunningChangesNothing) {
    speech->perFeed = {{R{"one", true}}};
    ASSERT_EQ(start(), QString());
    speak();
    ASSERT_TRUE(spinUntil([&] { return engine->currentText() == "one"; }));
    EXPECT_EQ(start(QStringLiteral("pt_BR")), QString());
    EXPECT_EQ(speech->recognizersMade, 1);
    EXPECT_EQ(audio->startCalls, 1);
    EXPECT_EQ(engine->currentText(), QStringLiteral("one"));
    EXPECT_EQ(*stop().value, QStringLiteral("one"));
}

TEST_F(EngineTest, StopAndCancelWhileIdleDoNothing) {
    const DictationOutcome out = stop();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out.value, QString());
    bool cancelled = false;
    engine->cancel([&] { cancelled = true; });
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(audio->startCalls, 0);
    EXPECT_EQ(speech->recognizersMade, 0);
}

TEST_F(EngineTest, CancelDropsEverythingAndALaterStartWorks) {
    speech->perFeed = {{R{"dropped", true}}};
    ASSERT_EQ(start(), QString());
    speak();
    engine->cancel();
    expectReleased();
    // The dropped recording's utterance is ended on the worker before the next one begins.
    ASSERT_TRUE(spinUntil([&] { return finishes() == 1; }));
    speak();  // the microphone is closed: nothing more is recognized
    speech->perFeed = {{R{"kept", true}}};
    ASSERT_EQ(start(), QString());
    speak();
    EXPECT_EQ(*stop().value, QStringLiteral("kept"));
}

// The microphone answers late (a slow sound server): the start waits for it without holding the main
// thread, then records; one that fails late says why and holds nothing. A cancel meanwhile ends the
// start at once (nothing has been heard), not when the microphone answers.
TEST_F(EngineTest, AStartWaitsForALateMicrophoneAndItsAnswerDecides) {
    audio->holdOpen = true;
    std::optional<QString> result;
    engine->start(QStringLiteral("en_US"), [&](const QString &e) { result = e; });
    bool queuedCallRan = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { queuedCallRan = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(spinUntil([&] { return queuedCallRan; }));
    EXPECT_FALSE(result);
    EXPECT_FALSE(engine->isRunning());
    EXPECT_TRUE(engine->isOpeningMicrophone());
    engine->cancel();
    ASSERT_TRUE(result.has_value()) << "answered by the cancel";
    EXPECT_NE(*result, QString());
    EXPECT_FALSE(engine->isOpeningMicrophone());
    EXPECT_FALSE(audio->answerOpen()) << "the open is abandoned";
    EXPECT_FALSE(engine->isRunning());

    result.reset();
    engine->start(QStringLiteral("en_US"), [&](const QString &e) { result = e; });
    EXPECT_FALSE(result);
    ASSERT_TRUE(audio->answerOpen());
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, QString());
    EXPECT_FALSE(engine->isOpeningMicrophone());
    speech->perFeed = {{R{"late but heard", true}}};
    speak(1);
    EXPECT_EQ(stop().value, QStringLiteral("late but heard"));

    result.reset();
    audio->failStart = QStringLiteral("The microphone could not be opened.");
    engine->start(QStringLiteral("en_US"), [&](const QString &e) { result = e; });
    EXPECT_FALSE(result);
    ASSERT_TRUE(audio->answerOpen());
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, QStringLiteral("The microphone could not be opened."));
    EXPECT_FALSE(engine->isRunning());
    EXPECT_FALSE(audio->active);
    audio->failStart.clear();
    audio->holdOpen = false;
    EXPECT_EQ(start(), QString()) << "the next start records";
}

TEST_F(EngineTest, EveryFailingStepReleasesMicrophoneAndRecognizer) {
    struct Case {
        const char *name;
        std::function<void(EngineTest &)> fault;
        bool failsAtStart;
        QString error;
    } cases[] = {
        {"no input device", [](EngineTest &t) { t.audio->hasDevice = false; }, true, "No microphone found."},
        {"no sound server",
         [](EngineTest &t) {
             t.audio->hasDevice = false;
             t.audio->hasSoundServer = false;
         },
         true, "No sound server is running."},
        {"model cannot load", [](EngineTest &t) { t.speech->makeError = "model broken"; }, true, "model broken"},
        {"microphone refuses to open", [](EngineTest &t) { t.audio->failStart = "device busy"; }, true, "device busy"},
        {"recognition fails while feeding", [](EngineTest &t) { t.speech->feedError = "decoder failed"; }, false,
         "decoder failed"},
        {"recognition fails at the end", [](EngineTest &t) { t.speech->finishError = "finish failed"; }, false,
         "finish failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        audio = std::make_shared<fakes::AudioInputState>();
        speech = std::make_shared<fakes::SpeechState>();
        engine = makeEngine();
        c.fault(*this);
        if (c.failsAtStart) {
            EXPECT_EQ(start(), c.error);
        } else {
            ASSERT_EQ(start(), QString());
            speak(2);
            const DictationOutcome out = stop();
            EXPECT_FALSE(out.ok());
            EXPECT_EQ(out.error, c.error);
        }
        expectReleased(false);
        // With the fault gone, the same engine records again.
        *audio = fakes::AudioInputState();
        speech->makeError = speech->feedError = speech->finishError = QString();
        speech->perFeed = {{R{"again", true}}};
        ASSERT_EQ(start(), QString());
        speak();
        EXPECT_EQ(stop().value.value_or("failed"), QStringLiteral("again"));
        expectReleased();
    }
}

TEST_F(EngineTest, DeviceAudioIsDownmixedAndResampledForTheRecognizer) {
    speech->keepSamples = true;
    ASSERT_EQ(start(), QString());
    // The device answered with 48 kHz stereo float: one second in 50 ms pieces.
    const auto second = test::sine(440, 48000, 48000, 2, 0.5);
    for (size_t at = 0; at < second.size(); at += 4800)
        audio->push(test::floatChunk({second.begin() + long(at), second.begin() + long(at + 4800)}, 2));
    ASSERT_TRUE(stop().ok());
    EXPECT_NEAR(double(speech->samplesFed), 16000, 2);
    EXPECT_NEAR(*std::max_element(speech->samples.begin(), speech->samples.end()) / 32768.0, 0.5, 0.02);
}

TEST_F(EngineTest, AudioWaitingForASlowRecognizerIsCapped) {
    speech->holdFeeds = true;  // the recognizer stalls on the first chunk
    ASSERT_EQ(start(), QString());
    speak(400);  // 40 s of audio arrive meanwhile
    speech->holdFeeds = false;
    ASSERT_TRUE(stop().ok());
    const double seconds = double(speech->samplesFed) / 16000;
    EXPECT_GE(seconds, DictationEngine::kMaxBacklogSeconds - 0.2);
    EXPECT_LE(seconds, DictationEngine::kMaxBacklogSeconds + 0.2);
}

// The microphone opens the moment recording is asked for; what is said while the model loads waits
// for it and is recognized, in order, once it is ready.
TEST_F(EngineTest, MicrophoneOpensBeforeTheModelIsReadyAndNoChunkIsLost) {
    auto log = std::make_shared<fakes::EventLog>();
    audio->log = log;
    speech->log = log;
    speech->keepSamples = true;
    speech->holdLoad = true;
    ASSERT_TRUE(engine->needsLoad("en_US"));
    std::optional<QString> started;
    engine->start("en_US", [&](const QString &e) { started = e; });
    EXPECT_TRUE(audio->active) << "the microphone is open at once";
    ASSERT_TRUE(spinUntil([&] { return log->snapshot().contains("model loading"); }));
    std::vector<int16_t> said;
    auto say = [&](int chunks) {
        for (int i = 0; i < chunks; ++i) {
            std::vector<int16_t> piece(1600);
            for (auto &v : piece)
                v = int16_t(said.size() % 30000), said.push_back(v);
            audio->push(test::int16Chunk(piece, 1));
        }
    };
    say(5);  // half a second of speech while the model loads
    QCoreApplication::processEvents();
    EXPECT_FALSE(started) << "recording is not announced before the model is ready";
    speech->holdLoad = false;
    ASSERT_TRUE(spinUntil([&] { return started.has_value(); }));
    EXPECT_EQ(*started, QString());
    say(2);
    ASSERT_TRUE(stop().ok());
    const QStringList events = log->snapshot();
    const auto at = [&](const QString &e) { return events.indexOf(e); };
    EXPECT_LT(at("microphone open"), at("model loading"));
    EXPECT_LT(at("chunk 5"), at("model ready")) << events.join(" | ").toStdString();
    EXPECT_LT(at("model ready"), at("fed 1600 samples"));
    EXPECT_LT(at("microphone closed"), at("finished"));
    EXPECT_EQ(speech->samples, said) << "every chunk reaches the recognizer, in order";
}

// The microphone ends under a recording (its sound server went away): the owner hears why, once and
// after the call that ended it has returned; the stop that follows asks nothing more of the gone
// microphone and gives the words heard until then. Ending while the model still loads is told once
// the start has been answered.
TEST_F(EngineTest, AMicrophoneThatEndsUnderARecordingIsAnnouncedAndTheStopKeepsTheWords) {
    for (bool whileLoading : {false, true}) {
        SCOPED_TRACE(whileLoading ? "while the model loads" : "while recording");
        engine = makeEngine();
        QStringList interrupted;
        engine->setOnInterrupted([&](const QString &why) { interrupted << why; });
        speech->perFeed = {{R{"kept words", true}}};
        speech->holdLoad = whileLoading;
        std::optional<QString> started;
        engine->start("en_US", [&](const QString &e) { started = e; });
        if (!whileLoading) {
            ASSERT_TRUE(spinUntil([&] { return started.has_value(); }));
        }
        speak();
        ASSERT_TRUE(spinUntil([&] { return whileLoading || texts.contains("kept words"); }));
        audio->tail = {test::int16Chunk(std::vector<int16_t>(1600, 100), 1)};  // never handed over: the input is gone
        audio->endByItself(QStringLiteral("No sound server is running."));
        audio->endByItself(QStringLiteral("again"));  // an input tells once; the engine listens once anyway
        EXPECT_TRUE(interrupted.isEmpty()) << "never from inside the input's own call";
        speech->holdLoad = false;
        ASSERT_TRUE(spinUntil([&] { return !interrupted.isEmpty(); }));
        EXPECT_EQ(started, QString()) << "the start is answered first";
        EXPECT_EQ(interrupted, QStringList{QStringLiteral("No sound server is running.")});
        EXPECT_TRUE(engine->isRunning()) << "the owner ends it";
        const DictationOutcome outcome = stop();
        ASSERT_TRUE(outcome.ok()) << outcome.error.toStdString();
        EXPECT_EQ(*outcome.value, "kept words");
        expectReleased();
        QCoreApplication::processEvents();
        EXPECT_EQ(interrupted.size(), 1);
        texts.clear();
    }
}

// The last words are still on their way from the device when the user stops: the recording ends
// only after they are recognized.
TEST_F(EngineTest, WordsStillOnTheirWayAtTheStopAreRecognized) {
    auto log = std::make_shared<fakes::EventLog>();
    audio->log = log;
    speech->log = log;
    speech->keepSamples = true;
    ASSERT_EQ(start(), QString());
    std::vector<int16_t> said;
    auto piece = [&] {
        std::vector<int16_t> p(1600);
        for (auto &v : p)
            v = int16_t(1 + said.size() % 30000), said.push_back(v);
        return test::int16Chunk(p, 1);
    };
    audio->push(piece());
    audio->tail = {piece(), piece()};
    const DictationOutcome outcome = stop();
    ASSERT_TRUE(outcome.ok()) << outcome.error.toStdString();
    EXPECT_EQ(speech->samples, said) << "the held chunks reach the recognizer, in order";
    const QStringList events = log->snapshot();
    EXPECT_LT(events.indexOf("chunk 3"), events.indexOf("microphone closed"));
    // The microphone's close is logged from another thread than the feeds, so only the order of the
    // last feed and the finish is fixed.
    EXPECT_LT(events.lastIndexOf(QRegularExpression("fed .*")), events.indexOf("finished"))
        << events.join(" | ").toStdString();

    // A cancel while the device still hands over drops the rest, and the next recording hears none of it.
    ASSERT_EQ(start(), QString());
    speech->samples.clear();
    audio->tail = {piece()};
    bool stopped = false;
    engine->stop([&](DictationOutcome) { stopped = true; });
    engine->cancel();
    EXPECT_FALSE(audio->active);
    ASSERT_EQ(start(), QString());
    QCoreApplication::processEvents();
    ASSERT_TRUE(stop().ok());
    EXPECT_TRUE(speech->samples.empty());
    EXPECT_FALSE(stopped) << "a cancelled stop gives no text";
}

// One model for the engine's life: later recordings start at once on it, another language replaces
// it (never two in memory), and after some idle minutes it is let go.
TEST_F(EngineTest, RecognizerIsKeptAcrossRecordingsAndLetGoWhenIdle) {
    speech->supported = speech->installed = {"en_US", "pt_BR"};
    speech->perFeed = {{R{"one", false}}, {R{"two", false}}};
    ASSERT_EQ(start(), QString());
    speak();
    EXPECT_EQ(*stop().value, QStringLiteral("one"));
    EXPECT_FALSE(engine->needsLoad("en_US"));
    EXPECT_TRUE(poller->active) << "the idle release is armed";
    EXPECT_EQ(poller->interval, std::chrono::milliseconds(DictationEngine::kIdleRelease));

    std::optional<QString> started;
    engine->start("en_US", [&](const QString &e) { started = e; });
    EXPECT_EQ(started, QString()) << "a warm start records at once";
    EXPECT_FALSE(poller->active) << "no release while recording";
    speak();
    EXPECT_EQ(*stop().value, QStringLiteral("two"));
    EXPECT_EQ(speech->recognizersMade, 1);
    EXPECT_EQ(finishes(), 2) << "one utterance per recording";

    ASSERT_TRUE(engine->needsLoad("pt_BR"));
    ASSERT_EQ(start("pt_BR"), QString());
    EXPECT_EQ(speech->recognizersAlive, 1);
    engine->cancel();
    EXPECT_EQ(speech->madeFor, (QStringList{"en_US", "pt_BR"}));

    poller->fire();  // the idle minutes pass
    EXPECT_TRUE(spinUntil([&] { return speech->recognizersAlive == 0; }));
    EXPECT_TRUE(engine->needsLoad("pt_BR"));
    ASSERT_EQ(start("pt_BR"), QString());
    EXPECT_EQ(speech->recognizersMade, 3);
}

// The overlay's views (and their engines) come and go: a destroyed engine closes the microphone and
// hands its loaded model to the next engine, which records at once on it. A broken model is not
// handed on.
TEST_F(EngineTest, DestroyedEngineClosesTheMicrophoneAndTheNextOneTakesItsModel) {
    ASSERT_EQ(start(), QString());
    speak(3);
    // Ending the dropped recording's utterance takes long with a long recording: it does not hold
    // the thread that lets the engine go, and the next engine waits for it rather than load another.
    speech->holdFinish = true;
    engine.reset();
    EXPECT_FALSE(audio->active);

    *audio = fakes::AudioInputState();
    engine = makeEngine();
    EXPECT_FALSE(engine->needsLoad("en_US"));
    EXPECT_TRUE(engine->needsLoad("pt_BR"));
    speech->perFeed = {{R{"warm", false}}};
    std::optional<QString> started;
    engine->start("en_US", [&](const QString &e) { started = e; });
    EXPECT_EQ(started, QString()) << "records at once";
    speak();
    speech->holdFinish = false;
    EXPECT_EQ(*stop().value, QStringLiteral("warm"));
    EXPECT_EQ(speech->recognizersMade, 1) << "the first engine's model was kept and taken over";
    EXPECT_EQ(finishes(), 2) << "the dropped recording's utterance was ended, then this one";

    speech->feedError = "decoder failed";
    ASSERT_EQ(start(), QString());
    speak();
    EXPECT_FALSE(stop().ok());
    engine.reset();
    EXPECT_EQ(speech->recognizersAlive, 0);
    engine = makeEngine();
    EXPECT_TRUE(engine->needsLoad("en_US"));
}

// A view that goes (and its engine with it) while its recording is being transcribed: a new view's
// engine records at once on the same model, waiting for it rather than loading a second one, and
// its text comes after the first one's.
TEST_F(EngineTest, ASecondEngineWaitsForTheModelOfOneStillTranscribingAndAnswersAfterIt) {
    QStringList answered;
    speech->perFeed = {{R{"first", false}}};
    ASSERT_EQ(start(), QString());
    speak();
    ASSERT_TRUE(spinUntil([&] { return engine->currentText() == "first"; }));
    speech->holdFinish = true;  // its second pass takes a while
    engine->stop([&](DictationOutcome o) { answered << o.value.value_or("failed"); });
    ASSERT_TRUE(spinUntil([&] { return speech->finishesBegun == 1; }));

    audio = std::make_shared<fakes::AudioInputState>();  // the new view's microphone
    std::unique_ptr<DictationEngine> second = makeEngine();
    EXPECT_FALSE(second->needsLoad("en_US")) << "no \"Preparing\" for a model that is loaded";
    std::optional<QString> started;
    speech->perFeed = {{R{"second", false}}};
    second->start("en_US", [&](const QString &e) { started = e; });
    EXPECT_EQ(started, QString()) << "records at once";
    speak();
    second->stop([&](DictationOutcome o) { answered << o.value.value_or("failed"); });
    QCoreApplication::processEvents();
    EXPECT_TRUE(answered.isEmpty());

    speech->holdFinish = false;
    ASSERT_TRUE(spinUntil([&] { return answered.size() == 2; }));
    EXPECT_EQ(answered, (QStringList{"first", "second"})) << "in the order spoken";
    EXPECT_EQ(speech->recognizersMade, 1);
    EXPECT_TRUE(spinUntil([&] { return speech->recognizersAlive == 1; }));
}

// Quitting while a long recording is being transcribed: the engine goes without waiting for the
// recognizer's second pass, which ends on its own.
TEST_F(EngineTest, AnEngineGoneWhileTranscribingDoesNotWaitForTheRecognizer) {
    ASSERT_EQ(start(), QString());
    speak(3);
    speech->holdFinish = true;
    bool answered = false;
    engine->stop([&](DictationOutcome) { answered = true; });
    ASSERT_TRUE(spinUntil([&] { return speech->finishesBegun == 1; }));
    // Should the engine wait after all, the pass ends after a minute and the test fails then.
    std::atomic<bool> gaveUp{false};
    std::thread deadline([&] {
        QDeadlineTimer limit(60'000);
        while (speech->holdFinish && !limit.hasExpired())
            QThread::msleep(5);
        gaveUp = speech->holdFinish.exchange(false);
    });
    engine.reset();
    EXPECT_FALSE(audio->active);
    const bool waited = gaveUp || !speech->holdFinish;
    speech->holdFinish = false;
    deadline.join();
    EXPECT_FALSE(waited) << "the engine waited for the recognizer";
    EXPECT_TRUE(spinUntil([&] { return finishes() == 1 && speech->recognizersAlive == 1; }))
        << "the pass ends and the model is kept for the next recording";
    QCoreApplication::processEvents();
    EXPECT_FALSE(answered) << "nobody is left to answer";
}

struct Prepared {
    std::optional<DictationOutcome> outcome;
    std::vector<double> progress;
};

TEST_F(EngineTest, ModelPreparationResolvesAndFallsBack) {
    struct Case {
        const char *name, *wanted;
        QStringList supported, installed;
        bool installNothing;
        std::optional<QString> locale;  // none: fails
        QString error;
    } cases[] = {
        {"installed", "en-US", {"en_US"}, {"en_US"}, false, "en_US", {}},
        {"falls back to en_US", "fr_FR", {"en_US", "pt_BR"}, {"en_US"}, false, "en_US", {}},
        {"system C locale falls back", "C", {"en_US"}, {"en_US"}, false, "en_US", {}},
        {"nothing to install", "pt_BR", {"en_US", "pt_BR"}, {"en_US"}, true, "pt_BR", {}},
        {"no supported locale at all", "fr_FR", {"de_DE"}, {"de_DE"}, false, std::nullopt,
         "Dictation is not available for your language."},
        // Not the user's language's fault: the speech package is not there.
        {"no speech package", "pt_BR", {}, {}, false, std::nullopt,
         "No speech model is installed. Install the pocketsphinx-en-us package."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        speech->supported = c.supported;
        speech->installed = c.installed;
        speech->installNothing = c.installNothing;
        Prepared p;
        engine->prepareModel(QString::fromUtf8(c.wanted), [&](double f) { p.progress.push_back(f); },
                             [&](DictationOutcome o) { p.outcome = o; });
        ASSERT_TRUE(p.outcome) << "answers at once";
        EXPECT_EQ(p.outcome->value, c.locale);
        EXPECT_EQ(p.outcome->error, c.error);
        EXPECT_TRUE(p.progress.empty());
        EXPECT_FALSE(poller->active);
    }
}

TEST_F(EngineTest, ModelDownloadReportsProgressUntilItEnds) {
    for (const QString &failure : {QString(), QStringLiteral("network down")}) {
        SCOPED_TRACE(failure.toStdString());
        speech->supported = {"en_US", "pt_BR"};
        speech->installed = {"en_US"};
        Prepared p;
        engine->prepareModel("pt_BR", [&](double f) { p.progress.push_back(f); },
                             [&](DictationOutcome o) { p.outcome = o; });
        ASSERT_TRUE(speech->installation);
        EXPECT_EQ(speech->installation->locale, QStringLiteral("pt_BR"));
        EXPECT_EQ(p.progress, std::vector<double>{0.0}) << "the first report comes at once";
        EXPECT_TRUE(poller->active);
        EXPECT_EQ(poller->interval, std::chrono::milliseconds(200));
        speech->installation->fraction = 0.4;
        poller->fire();
        speech->installation->fraction = 0.999;
        poller->fire();
        EXPECT_FALSE(p.outcome);
        std::weak_ptr<fakes::SpeechState::Installation> request = speech->installation;
        speech->installation->complete(failure);
        speech->installation.reset();
        ASSERT_TRUE(p.outcome);
        EXPECT_EQ(p.outcome->ok(), failure.isEmpty());
        EXPECT_EQ(p.outcome->value.value_or(""), failure.isEmpty() ? "pt_BR" : "");
        EXPECT_EQ(p.outcome->error, failure);
        EXPECT_FALSE(poller->active);
        poller->fire();
        EXPECT_EQ(p.progress, (std::vector<double>{0.0, 0.4, 0.999})) << "no report after the end";
        EXPECT_TRUE(request.expired()) << "the finished request is let go";
    }
}

TEST_F(EngineTest, ModelDownloadOutlivesTheEngineThatStartedIt) {
    speech->supported = {"en_US", "pt_BR"};
    speech->installed = {"en_US"};
    Prepared p;
    engine->prepareModel("pt_BR", [&](double f) { p.progress.push_back(f); }, [&](DictationOutcome o) { p.outcome = o; });
    engine.reset();  // the wizard drops its engine on every redraw
    speech->installation->fraction = 0.5;
    poller->fire();
    speech->installation->complete();
    ASSERT_TRUE(p.outcome);
    EXPECT_EQ(p.outcome->value, QStringLiteral("pt_BR"));
    EXPECT_EQ(p.progress, (std::vector<double>{0.0, 0.5}));
}

TEST_F(EngineTest, InstallationRequestFailureIsReported) {
    speech->supported = {"en_US", "pt_BR"};
    speech->installed = {};
    speech->installRequestError = "inventory unavailable";
    Prepared p;
    engine->prepareModel("pt_BR", {}, [&](DictationOutcome o) { p.outcome = o; });
    ASSERT_TRUE(p.outcome);
    EXPECT_EQ(p.outcome->error, QStringLiteral("inventory unavailable"));
}

} // namespace
} // namespace wenlow
