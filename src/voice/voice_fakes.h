#pragma once
// Fakes of the voice interfaces for tests (ours and the views'). Header only; each fake reports
// through a shared state object the test keeps after handing the fake over.

#include "voice/audio_input.h"
#include "voice/dictation_engine.h"
#include "voice/speech_backend.h"
#include "voice/speech_recorder.h"
#include "voice/ticker.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <deque>
#include <thread>
#include <utility>

namespace wenlow::fakes {

// One ordered record of what the fakes saw, shared by a test's microphone and recognizer (which
// report from different threads).
struct EventLog {
    QMutex mutex;
    QStringList events;
    void add(const QString &event) {
        QMutexLocker lock(&mutex);
        events << event;
    }
    QStringList snapshot() {
        QMutexLocker lock(&mutex);
        return events;
    }
};

// ---- microphone ----

struct AudioInputState {
    bool hasDevice = true;
    bool hasSoundServer = true;
    bool pipewireWithoutPulse = false;  // with no server: PipeWire runs, without its PulseAudio layer
    bool serverDenied = false;          // with no server: one is there, its socket closed to this user
    bool serverNotAnswering = false;    // a server took the connection and has not answered it
    QString failStart;              // when set, start fails with this text
    // When set, an open waits (as for a sound server that answers late) until answerOpen().
    bool holdOpen = false;
    std::function<void()> heldOpen; // the open waiting for its answer
    bool answerOpen() {
        auto answer = std::exchange(heldOpen, nullptr);
        if (answer) answer();
        return bool(answer);
    }
    int startCalls = 0;
    int stopCalls = 0;
    bool active = false;
    AudioFormatSpec lastWanted;
    AudioInput::Sink sink;
    std::function<void(const QString &)> onEnded;  // the input's, while active
    std::shared_ptr<EventLog> log;  // when set: "microphone open", "microphone closed", "chunk N"
    int pushed = 0;
    // What the device still holds when a stop is asked for: drainAndStop hands it over from the event
    // loop, then closes.
    std::vector<AudioChunk> tail;
    bool draining = false;
    // The input ends by itself (its server went away): closed, and its owner told why.
    void endByItself(const QString &why) {
        if (!active || draining)
            return;
        auto ended = onEnded;
        active = false;
        sink = nullptr;
        onEnded = nullptr;
        if (ended)
            ended(why);
    }
    // Delivers a chunk as the device would (only while active).
    void push(const AudioChunk &chunk) {
        if (active && !draining && sink) {
            if (log)
                log->add(QStringLiteral("chunk %1").arg(++pushed));
            sink(chunk);
        }
    }
};

class FakeAudioInput final : public AudioInput {
public:
    explicit FakeAudioInput(std::shared_ptr<AudioInputState> state) : m_s(std::move(state)) {}
    ~FakeAudioInput() override { stop(); }
    bool hasDevice() const override { return m_s->hasDevice; }
    bool hasSoundServer() const override { return m_s->hasSoundServer; }
    SoundServerState soundServer() const override {
        if (m_s->serverNotAnswering)
            return SoundServerState::notAnswering;
        if (m_s->hasSoundServer)
            return SoundServerState::running;
        if (m_s->serverDenied) return SoundServerState::denied;
        return m_s->pipewireWithoutPulse ? SoundServerState::pipewireWithoutPulse : SoundServerState::none;
    }
    QString start(const AudioFormatSpec &wanted, Sink sink) override {
        ++m_s->startCalls;
        m_s->lastWanted = wanted;
        if (!m_s->hasDevice)
            return QStringLiteral("no input device");
        if (!m_s->failStart.isEmpty())
            return m_s->failStart;
        m_s->active = true;
        m_s->sink = std::move(sink);
        m_s->onEnded = m_onEnded;
        if (m_s->log)
            m_s->log->add(QStringLiteral("microphone open"));
        return {};
    }
    void open(const AudioFormatSpec &wanted, Sink sink, std::function<void(const QString &)> done) override {
        m_s->heldOpen = nullptr;
        if (!m_s->holdOpen) {
            AudioInput::open(wanted, std::move(sink), std::move(done));
            return;
        }
        m_s->heldOpen = [this, wanted, sink = std::move(sink), done = std::move(done)]() mutable {
            AudioInput::open(wanted, std::move(sink), std::move(done));
        };
    }
    void stop() override {
        m_s->heldOpen = nullptr; // an open waiting for its answer is abandoned
        close(*m_s);
    }
    void drainAndStop(std::function<void()> done) override {
        if (!m_s->active || m_s->draining || m_s->heldOpen) {
            stop();
            if (done)
                done();
            return;
        }
        m_s->draining = true;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [s = m_s, done] {
            if (!s->draining)
                return;  // stopped meanwhile
            for (const AudioChunk &c : std::exchange(s->tail, {})) {
                if (s->log)
                    s->log->add(QStringLiteral("chunk %1").arg(++s->pushed));
                s->sink(c);
            }
            close(*s);
            if (done)
                done();
        }, Qt::QueuedConnection);
    }
    bool isActive() const override { return m_s->active && !m_s->draining; }

private:
    static void close(AudioInputState &s) {
        if (s.active && s.log)
            s.log->add(QStringLiteral("microphone closed"));
        if (s.active)
            ++s.stopCalls;
        s.active = false;
        s.draining = false;
        s.tail.clear();  // what the device held goes with it
        s.sink = nullptr;
        s.onEnded = nullptr;
    }
    std::shared_ptr<AudioInputState> m_s;
};

class FakeMicrophonePermission final : public MicrophonePermission {
public:
    MicAuthorization current = MicAuthorization::Authorized;
    std::optional<bool> answer;  // the user's answer to a request; none: held until answerRequest()
    int requests = 0;
    std::function<void(bool)> pending;

    MicAuthorization status() const override { return current; }
    void request(std::function<void(bool)> done) override {
        ++requests;
        if (answer) {
            current = *answer ? MicAuthorization::Authorized : MicAuthorization::Denied;
            done(*answer);
        } else {
            pending = std::move(done);
        }
    }
    void answerRequest(bool granted) {
        current = granted ? MicAuthorization::Authorized : MicAuthorization::Denied;
        if (auto f = std::exchange(pending, nullptr))
            f(granted);
    }
};

// ---- ticker ----

struct TickerState {
    bool active = false;
    std::chrono::milliseconds interval{0};
    std::function<void()> onTick;
    int starts = 0;
    void fire(int times = 1) {
        for (int i = 0; i < times && active; ++i) {
            auto f = onTick;  // the tick may stop or restart the ticker
            f();
        }
    }
};

class FakeTicker final : public Ticker {
public:
    explicit FakeTicker(std::shared_ptr<TickerState> state) : m_s(std::move(state)) {}
    ~FakeTicker() override { stop(); }
    void start(std::chrono::milliseconds interval, std::function<void()> onTick) override {
        m_s->active = true;
        m_s->interval = interval;
        m_s->onTick = std::move(onTick);
        ++m_s->starts;
    }
    void stop() override { m_s->active = false; }
    bool isActive() const override { return m_s->active; }

private:
    std::shared_ptr<TickerState> m_s;
};

// ---- speech backend ----

struct SpeechState {
    QMutex mutex;
    QStringList supported{QStringLiteral("en_US")};
    QStringList installed{QStringLiteral("en_US")};
    QString installRequestError;           // installationRequest fails with this
    bool installNothing = false;           // installationRequest answers none
    QString makeError;                     // makeRecognizer fails with this
    QString feedError, finishError;
    std::deque<std::vector<RecognitionResult>> perFeed;  // results given by successive feeds
    std::vector<RecognitionResult> onFinish;             // results given at the end of input
    int64_t samplesFed = 0;
    std::vector<int16_t> samples;          // everything fed, when keepSamples
    bool keepSamples = false;
    std::atomic<bool> holdFeeds{false};    // while true, feed waits (a recognizer that falls behind)
    std::atomic<bool> holdFinish{false};     // finish waits while set (ending an utterance takes long)
    std::atomic<int> finishesBegun{0};
    std::atomic<bool> holdLoad{false};     // while true, makeRecognizer waits (a model loading)
    std::shared_ptr<EventLog> log;         // when set: "model loading", "model ready", "fed N samples", "finished"
    int finishes = 0;
    int recognizersMade = 0;
    std::atomic<int> recognizersAlive{0};
    QStringList madeFor;                   // the locale of each recognizer made
    // The installation handed out last (the test completes it).
    struct Installation;
    std::shared_ptr<Installation> installation;
};

struct SpeechState::Installation final : ModelInstallation {
    double fraction = 0;
    QString locale;
    std::function<void(const QString &)> done;
    int downloads = 0;
    double fractionCompleted() const override { return fraction; }
    void downloadAndInstall(std::function<void(const QString &)> d) override {
        ++downloads;
        done = std::move(d);
    }
    void complete(const QString &error = {}) {
        if (auto f = std::exchange(done, nullptr))
            f(error);
    }
};

class FakeRecognizer final : public SpeechRecognizer {
public:
    explicit FakeRecognizer(std::shared_ptr<SpeechState> s) : m_s(std::move(s)) { ++m_s->recognizersAlive; }
    ~FakeRecognizer() override { --m_s->recognizersAlive; }
    QString feed(std::span<const int16_t> samples, std::vector<RecognitionResult> &out) override {
        while (m_s->holdFeeds)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        QMutexLocker lock(&m_s->mutex);
        if (m_s->log)
            m_s->log->add(QStringLiteral("fed %1 samples").arg(samples.size()));
        m_s->samplesFed += int64_t(samples.size());
        if (m_s->keepSamples)
            m_s->samples.insert(m_s->samples.end(), samples.begin(), samples.end());
        if (!m_s->feedError.isEmpty())
            return m_s->feedError;
        if (!m_s->perFeed.empty()) {
            auto next = std::move(m_s->perFeed.front());
            m_s->perFeed.pop_front();
            out.insert(out.end(), next.begin(), next.end());
        }
        return {};
    }
    QString finish(std::vector<RecognitionResult> &out) override {
        ++m_s->finishesBegun;
        while (m_s->holdFinish)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        QMutexLocker lock(&m_s->mutex);
        ++m_s->finishes;
        if (m_s->log)
            m_s->log->add(QStringLiteral("finished"));
        if (!m_s->finishError.isEmpty())
            return m_s->finishError;
        out.insert(out.end(), m_s->onFinish.begin(), m_s->onFinish.end());
        return {};
    }

private:
    std::shared_ptr<SpeechState> m_s;
};

class FakeSpeechBackend final : public SpeechBackend {
public:
    explicit FakeSpeechBackend(std::shared_ptr<SpeechState> s) : m_s(std::move(s)) {}
    QStringList supportedLocales() const override { return m_s->supported; }
    QStringList installedLocales() const override { return m_s->installed; }
    std::shared_ptr<ModelInstallation> installationRequest(const QString &locale, QString *error) override {
        if (!m_s->installRequestError.isEmpty()) {
            *error = m_s->installRequestError;
            return nullptr;
        }
        if (m_s->installNothing)
            return nullptr;
        m_s->installation = std::make_shared<SpeechState::Installation>();
        m_s->installation->locale = locale;
        return m_s->installation;
    }
    std::unique_ptr<SpeechRecognizer> makeRecognizer(const QString &locale, QString *error) override {
        if (m_s->log)
            m_s->log->add(QStringLiteral("model loading"));
        while (m_s->holdLoad)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        QMutexLocker lock(&m_s->mutex);
        if (m_s->log)
            m_s->log->add(QStringLiteral("model ready"));
        m_s->madeFor << locale;
        if (!m_s->makeError.isEmpty()) {
            *error = m_s->makeError;
            return nullptr;
        }
        ++m_s->recognizersMade;
        return std::make_unique<FakeRecognizer>(m_s);
    }

private:
    std::shared_ptr<SpeechState> m_s;
};

// ---- engine, as the recorder sees it ----

// Holds each call until the test completes it.
struct DictationState {
    QStringList prepared;                 // the wanted locale of each prepareModel
    QStringList started;                  // the locale of each start
    int stops = 0;
    int cancels = 0;
    bool running = false;
    bool openingMicrophone = false;       // what isOpeningMicrophone answers while a start is held
    bool loadNeeded = false;              // what needsLoad answers
    int concurrentStarts = 0, maxConcurrentStarts = 0;
    DictationService::Progress progress;
    std::function<void(DictationOutcome)> prepareDone;
    std::function<void(const QString &)> startDone;
    std::function<void(DictationOutcome)> stopDone;
    std::function<void(const QString &)> onText;
    std::function<void(float)> onLevel;
    std::function<void(const QString &)> onInterrupted;
    QString soundServerProblem; // what soundServerProblem answers

    // The microphone ended under the recording: the owner is told why.
    void interrupt(const QString &why) {
        if (onInterrupted)
            onInterrupted(why);
    }
    void reportProgress(double f) {
        if (progress)
            progress(f);
    }
    void completePrepare(DictationOutcome outcome) {
        if (auto f = std::exchange(prepareDone, nullptr))
            f(std::move(outcome));
    }
    void completeStart(const QString &error = {}) {
        --concurrentStarts;
        running = error.isEmpty();
        if (auto f = std::exchange(startDone, nullptr))
            f(error);
    }
    void completeStop(DictationOutcome outcome) {
        running = false;
        if (auto f = std::exchange(stopDone, nullptr))
            f(std::move(outcome));
    }
};

class FakeDictation final : public DictationService {
public:
    explicit FakeDictation(std::shared_ptr<DictationState> s) : m_s(std::move(s)) {}
    void prepareModel(const QString &wanted, Progress progress, std::function<void(DictationOutcome)> done) override {
        m_s->prepared << wanted;
        m_s->progress = std::move(progress);
        m_s->prepareDone = std::move(done);
    }
    void start(const QString &locale, std::function<void(const QString &)> done) override {
        m_s->started << locale;
        m_s->maxConcurrentStarts = std::max(m_s->maxConcurrentStarts, ++m_s->concurrentStarts);
        m_s->startDone = std::move(done);
    }
    void stop(std::function<void(DictationOutcome)> done) override {
        ++m_s->stops;
        if (!m_s->running) {
            done(DictationOutcome::success({}));
            return;
        }
        m_s->stopDone = std::move(done);
    }
    void cancel(std::function<void()> done) override {
        ++m_s->cancels;
        m_s->running = false;
        if (std::exchange(m_s->openingMicrophone, false) && m_s->startDone)
            m_s->completeStart(QStringLiteral("cancelled"));  // abandoned at once, as the engine does
        if (done)
            done();
    }
    bool isRunning() const override { return m_s->running; }
    bool needsLoad(const QString &) const override { return m_s->loadNeeded; }
    bool isOpeningMicrophone() const override { return m_s->openingMicrophone && bool(m_s->startDone); }
    QString soundServerProblem() const override { return m_s->soundServerProblem; }
    void setObserver(std::function<void(const QString &)> onText, std::function<void(float)> onLevel) override {
        m_s->onText = std::move(onText);
        m_s->onLevel = std::move(onLevel);
    }
    void setOnInterrupted(std::function<void(const QString &)> onInterrupted) override {
        m_s->onInterrupted = std::move(onInterrupted);
    }

private:
    std::shared_ptr<DictationState> m_s;
};

// ---- a recorder wired to the fakes ----

// A recorder over FakeDictation, FakeTicker and FakeMicrophonePermission (authorized), for views'
// tests: drive it through `engine`, `ticker` and `permission`, or put it straight into a state with
// SpeechRecorder::setStateForTesting.
struct FakeRecorderRig {
    std::shared_ptr<DictationState> engine = std::make_shared<DictationState>();
    std::shared_ptr<TickerState> ticker = std::make_shared<TickerState>();
    std::shared_ptr<TickerState> serverWatch = std::make_shared<TickerState>();
    std::shared_ptr<FakeMicrophonePermission> permission = std::make_shared<FakeMicrophonePermission>();
    std::shared_ptr<QString> preference = std::make_shared<QString>();  // the "dictationLocale" setting
    std::shared_ptr<int> settingsOpened = std::make_shared<int>(0);

    std::unique_ptr<SpeechRecorder> make(bool mock = false, QObject *parent = nullptr) const {
        SpeechRecorder::Parts parts;
        parts.engine = std::make_unique<FakeDictation>(engine);
        parts.permission = permission;
        parts.ticker = std::make_unique<FakeTicker>(ticker);
        parts.serverWatch = std::make_unique<FakeTicker>(serverWatch);
        parts.localePreference = [p = preference] { return *p; };
        parts.currentLocale = [] { return QStringLiteral("en_US"); };
        parts.openSettings = [n = settingsOpened] { ++*n; };
        return std::make_unique<SpeechRecorder>(mock, std::move(parts), parent);
    }
};

} // namespace wenlow::fakes
