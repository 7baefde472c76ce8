#include "voice/dictation_engine.h"

#include "voice/audio_convert.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QMutexLocker>
#include <QMutex>
#include <QWaitCondition>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace wenlow {

QString DictationEngine::errorDescription(EngineError error) {
    switch (error) {
    case EngineError::localeUnsupported:
        return QCoreApplication::translate("Wenlow", "Dictation is not available for your language.");
    case EngineError::noAudioFormat:
        return QCoreApplication::translate("Wenlow", "No compatible audio format for dictation.");
    case EngineError::noMicrophone:
        return QCoreApplication::translate("Wenlow", "No microphone found.");
    case EngineError::noSoundServer:
        return QCoreApplication::translate("Wenlow", "No sound server is running.");
    case EngineError::noSpeechPackage:
        return QCoreApplication::translate(
            "Wenlow", "No speech model is installed. Install the pocketsphinx-en-us package.");
    case EngineError::noPulseLayer:
        return QCoreApplication::translate(
            "Wenlow", "PipeWire is running without its PulseAudio layer. Install or start pipewire-pulse.");
    case EngineError::noSoundServerAccess:
        return QCoreApplication::translate(
            "Wenlow", "The sound server does not let Wenlow in (permission denied on its socket).");
    case EngineError::soundServerRestarted:
        return QCoreApplication::translate("Wenlow", "The sound server restarted. Start recording again.");
    case EngineError::soundServerNotAnswering:
        return QCoreApplication::translate("Wenlow", "The sound server is not answering. Try again in a moment.");
    }
    return {};
}

QString DictationEngine::soundServerProblem(SoundServerState state) {
    switch (state) {
    case SoundServerState::running: return {};
    case SoundServerState::none: return errorDescription(EngineError::noSoundServer);
    case SoundServerState::pipewireWithoutPulse: return errorDescription(EngineError::noPulseLayer);
    case SoundServerState::denied: return errorDescription(EngineError::noSoundServerAccess);
    case SoundServerState::notAnswering: return errorDescription(EngineError::soundServerNotAnswering);
    }
    return {};
}

bool DictationEngine::isSoundServerProblem(const QString &message) {
    for (SoundServerState state :
         {SoundServerState::none, SoundServerState::pipewireWithoutPulse, SoundServerState::denied,
          SoundServerState::notAnswering})
        if (message == soundServerProblem(state)) return true;
    return false;
}

QString DictationEngine::unavailableReason(const AudioInput &audio) {
    if (audio.hasDevice()) return {};
    const SoundServerState state = audio.soundServer();
    return state == SoundServerState::running ? errorDescription(EngineError::noMicrophone) : soundServerProblem(state);
}

struct DictationEnding {
    std::weak_ptr<SpeechBackend> backend;
    QString locale;
    bool keep = true;                 // false: let go when ended (an idle release came meanwhile)
    std::atomic<bool> handed{false};  // a step ending the utterance has taken it over
};

namespace {

// A loaded model outlives the recording and the engine that loaded it: the views (and their
// engines) come and go with the overlay, and every recording takes the model from here and puts it
// back when its utterance has ended, so the next recording (of any engine) records at once on it.
// One is kept, for the idle minutes.
struct ParkedRecognizer {
    QMutex mutex;
    QWaitCondition ended;  // an ending below finished
    std::unique_ptr<SpeechRecognizer> recognizer;
    std::weak_ptr<SpeechBackend> backend;
    QString locale;
    quint64 generation = 0;
    // Recordings whose utterance is still being ended (on threads of their own), parked after.
    using Ending = DictationEnding;
    std::vector<std::shared_ptr<Ending>> ending;
    bool quitting = false;  // the application is going: nothing more is posted to it
};

// Never destroyed: a thread still ending an utterance when the program exits may touch it after
// the statics are gone.
ParkedRecognizer &parked() {
    static auto *slot = new ParkedRecognizer;
    return *slot;
}

// The application's teardown: from now on the ending threads neither post to it nor are waited for.
void markQuitting() {
    ParkedRecognizer &p = parked();
    QMutexLocker lock(&p.mutex);
    p.quitting = true;
}

// Runs `f` on the main thread later, unless the application is going (checked under the lock the
// teardown takes, so the application cannot go while the call is being posted).
template <typename F> void postToApp(F &&f) {
    ParkedRecognizer &p = parked();
    QMutexLocker lock(&p.mutex);
    if (p.quitting || !QCoreApplication::instance())
        return;
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<F>(f), Qt::QueuedConnection);
}

bool sameLocale(const QString &a, const QString &b) { return normalizeLocaleId(a) == normalizeLocaleId(b); }

bool isParked(const std::shared_ptr<SpeechBackend> &backend, const QString &locale) {
    ParkedRecognizer &p = parked();
    QMutexLocker lock(&p.mutex);
    for (const auto &e : p.ending)
        if (e->keep && e->backend.lock() == backend && sameLocale(e->locale, locale))
            return true;  // parked as soon as it has ended
    return p.recognizer && p.backend.lock() == backend && sameLocale(p.locale, locale);
}

// Main thread: a recording's utterance is about to be ended; the next recording waits for it.
std::shared_ptr<ParkedRecognizer::Ending> beginEnding(const std::shared_ptr<SpeechBackend> &backend,
                                                      const QString &locale) {
    auto e = std::make_shared<ParkedRecognizer::Ending>();
    e->backend = backend;
    e->locale = locale;
    ParkedRecognizer &p = parked();
    QMutexLocker lock(&p.mutex);
    p.ending.push_back(e);
    return e;
}

void endEnding(const std::shared_ptr<ParkedRecognizer::Ending> &e) {
    ParkedRecognizer &p = parked();
    QMutexLocker lock(&p.mutex);
    std::erase(p.ending, e);
    p.ended.wakeAll();
}

using Endings = std::vector<std::shared_ptr<ParkedRecognizer::Ending>>;

// Main thread: the utterances of `backend` still ending, which a start now has to wait for.
Endings endingsOf(const std::shared_ptr<SpeechBackend> &backend) {
    ParkedRecognizer &p = parked();
    QMutexLocker lock(&p.mutex);
    Endings out;
    for (const auto &e : p.ending)
        if (e->backend.lock() == backend)
            out.push_back(e);
    return out;
}

// Worker thread: waits for `before` (the utterances that were ending when the start was asked for:
// never two models in memory), then takes the parked recognizer when it is for `locale`; another
// language's is let go.
std::unique_ptr<SpeechRecognizer> takeParked(const std::shared_ptr<SpeechBackend> &backend, const QString &locale,
                                             const Endings &before, const std::atomic<bool> &abandoned) {
    ParkedRecognizer &p = parked();
    std::unique_ptr<SpeechRecognizer> other;  // freed outside the lock
    QMutexLocker lock(&p.mutex);
    QDeadlineTimer deadline(std::chrono::seconds(30));
    auto stillEnding = [&] {
        return std::any_of(before.begin(), before.end(),
                           [&](const auto &e) { return std::ranges::find(p.ending, e) != p.ending.end(); });
    };
    while (!abandoned && stillEnding() && p.ended.wait(&p.mutex, deadline)) {
    }
    if (abandoned || !p.recognizer || p.backend.lock() != backend)
        return nullptr;
    ++p.generation;
    if (!sameLocale(p.locale, locale)) {
        other = std::move(p.recognizer);
        lock.unlock();
        return nullptr;
    }
    return std::move(p.recognizer);
}

void releaseParkedAfter(quint64 generation, std::chrono::milliseconds idle) {
    QTimer::singleShot(idle, QCoreApplication::instance(), [generation] {
        ParkedRecognizer &p = parked();
        std::unique_ptr<SpeechRecognizer> expired;
        QMutexLocker lock(&p.mutex);
        if (p.generation == generation)
            expired = std::move(p.recognizer);
        lock.unlock();
    });
}

// Main thread: the idle minutes of `backend` have passed: its parked model goes, and so do the
// ones still ending.
void releaseParked(const std::shared_ptr<SpeechBackend> &backend) {
    ParkedRecognizer &p = parked();
    std::unique_ptr<SpeechRecognizer> expired;
    QMutexLocker lock(&p.mutex);
    for (const auto &e : p.ending)
        if (e->backend.lock() == backend)
            e->keep = false;
    if (p.backend.lock() == backend) {
        expired = std::move(p.recognizer);
        ++p.generation;
    }
    lock.unlock();
}

// Any thread; the idle release is armed on the main thread.
void park(std::unique_ptr<SpeechRecognizer> recognizer, const std::shared_ptr<SpeechBackend> &backend,
          const QString &locale, std::chrono::milliseconds idle) {
    ParkedRecognizer &p = parked();
    std::unique_ptr<SpeechRecognizer> previous;  // freed outside the lock
    quint64 generation = 0;
    {
        QMutexLocker lock(&p.mutex);
        previous = std::exchange(p.recognizer, std::move(recognizer));
        p.backend = backend;
        p.locale = locale;
        generation = ++p.generation;
    }
    QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread())
        releaseParkedAfter(generation, idle);
    else
        postToApp([generation, idle] { releaseParkedAfter(generation, idle); });
}

using Deliver = std::function<void(const std::vector<RecognitionResult> &results, const QString &error)>;

// Ends a recording's utterance on a thread of its own: it runs a second pass over all of it
// (seconds for a minute of speech), too long for the main thread, and nobody waits for it (a quit
// meanwhile leaves it be). What was heard goes to `deliver` on the main thread first; then the
// recognizer is parked for the next recording (a failed one, or unless `keep`, is let go).
void endOnThread(std::unique_ptr<SpeechRecognizer> recognizer, const std::shared_ptr<SpeechBackend> &backend,
                 const QString &locale, const QString &earlierError, std::shared_ptr<ParkedRecognizer::Ending> ending,
                 Deliver deliver) {
    ending->handed = true;
    const Deliver fallback = deliver;
    try {
        std::thread([recognizer = std::move(recognizer), backend, locale, earlierError, ending,
                     deliver = std::move(deliver)]() mutable {
            std::vector<RecognitionResult> results;
            QString error = recognizer->finish(results);
            if (!earlierError.isEmpty())
                error = earlierError;
            bool keep = false;
            {
                ParkedRecognizer &p = parked();
                QMutexLocker lock(&p.mutex);
                keep = error.isEmpty() && ending->keep && !p.quitting;
            }
            if (!keep) {
                // Let go before anyone hears of it: the next recording loads afresh.
                recognizer.reset();
                endEnding(ending);
            }
            if (deliver)
                postToApp([deliver = std::move(deliver), results, error] { deliver(results, error); });
            if (keep) {
                // After the words went out, so a recording that waits for this model comes after them.
                park(std::move(recognizer), backend, locale, DictationEngine::kIdleRelease);
                endEnding(ending);
            }
        }).detach();
    } catch (const std::system_error &) {
        endEnding(ending);  // no thread to be had: the recognizer is let go
        if (fallback)
            postToApp([fallback] { fallback({}, QStringLiteral("Speech recognition failed.")); });
    }
}

} // namespace

// The recognition side: owns the recognizer and the resampler, and runs only on its own thread.
struct DictationEngine::Worker {
    QThread thread;
    QObject *context = nullptr;  // lives on `thread`; queued calls to it run there
    std::unique_ptr<SpeechRecognizer> recognizer;
    QString recognizerLocale;                     // what `recognizer` was loaded for
    quint64 recording = 0;                        // the generation whose audio is being fed
    SpeechResampler resampler;
    QString failure;                              // the first feed failure of the recording
    std::atomic<qint64> backlogMicros{0};         // audio queued for the thread, not yet fed
    std::atomic<bool> abandoned{false};           // the engine is going: stop waiting for a model

    Worker() {
        thread.setObjectName(QStringLiteral("wenlow-dictation"));
        context = new QObject;
        context->moveToThread(&thread);
        thread.start();
    }
    ~Worker() {
        thread.quit();
        thread.wait();
        delete context;  // the thread has ended: what was still queued for it is dropped
        recognizer.reset();
    }
    template <typename F> void post(F &&f) { QMetaObject::invokeMethod(context, std::forward<F>(f), Qt::QueuedConnection); }
};

DictationEngine::DictationEngine(QObject *parent) : DictationEngine(Parts{}, parent) {}

DictationEngine::DictationEngine(Parts parts, QObject *parent)
    : QObject(parent),
      m_backend(parts.backend ? std::move(parts.backend) : defaultSpeechBackend()),
      m_audio(parts.audio ? std::move(parts.audio) : makeSystemAudioInput()),
      m_makeTicker(parts.makeTicker ? std::move(parts.makeTicker) : TickerFactory(makeQtTicker)) {
    m_audio->setOnEnded([this](const QString &why) { onAudioEnded(why); });
    static std::once_flag atQuit;
    std::call_once(atQuit, [] { qAddPostRoutine(markQuitting); });
}

DictationEngine::~DictationEngine() {
    m_audio->stop();
    if (!m_worker)
        return;
    Worker *w = m_worker.get();
    {
        // A start waiting for another recording's model gives up.
        ParkedRecognizer &p = parked();
        QMutexLocker lock(&p.mutex);
        w->abandoned = true;
        p.ended.wakeAll();
    }
    w->thread.quit();
    w->thread.wait();  // the chunk being recognized is finished; what was queued is dropped
    // A recording under way is ended off this thread (nobody waits for it), its words dropped.
    if (w->recognizer && w->recording == 0 && w->failure.isEmpty())
        park(std::move(w->recognizer), m_backend, w->recognizerLocale, kIdleRelease);
    else if (w->recognizer)
        endOnThread(std::move(w->recognizer), m_backend, w->recognizerLocale, w->failure,
                    beginEnding(m_backend, w->recognizerLocale), nullptr);
    for (const auto &e : m_endings)
        if (!e->handed)
            endEnding(e);  // their worker steps were dropped with the thread
    m_worker.reset();
}

QStringList DictationEngine::supportedLocales() { return defaultSpeechBackend()->supportedLocales(); }

void DictationEngine::setObserver(std::function<void(const QString &)> onText, std::function<void(float)> onLevel) {
    m_onText = std::move(onText);
    m_onLevel = std::move(onLevel);
}

void DictationEngine::setOnInterrupted(std::function<void(const QString &)> onInterrupted) {
    m_onInterrupted = std::move(onInterrupted);
}

// The microphone is gone: no chunk will come, and nothing may be asked of it but a stop. A stop's
// drain ends with it by itself; a recording nobody stopped is announced, so its owner ends it.
void DictationEngine::onAudioEnded(const QString &why) {
    if ((!m_running && !m_starting) || m_stopping || !m_audioEnded.isEmpty())
        return;
    m_audioEnded = why.isEmpty() ? errorDescription(EngineError::noMicrophone) : why;
    if (m_running)
        announceInterruption();  // else once the model has loaded and the start is answered
}

// Later, from the event loop: the audio input (and a start's caller) is not re-entered.
void DictationEngine::announceInterruption() {
    QMetaObject::invokeMethod(this, [this, generation = m_generation] {
        if (generation == m_generation && m_running && !m_stopping && m_onInterrupted)
            m_onInterrupted(m_audioEnded);
    }, Qt::QueuedConnection);
}

void DictationEngine::prepareModel(const QString &wantedLocale, Progress progress,
                                   std::function<void(DictationOutcome)> done) {
    std::optional<QString> resolved = m_backend->supportedLocale(wantedLocale);
    if (!resolved)
        resolved = m_backend->supportedLocale(QStringLiteral("en_US"));
    if (!resolved) {
        // No language at all means the speech package is missing, not that the user's is unsupported.
        done(DictationOutcome::failure(errorDescription(m_backend->supportedLocales().isEmpty()
                                                            ? EngineError::noSpeechPackage
                                                            : EngineError::localeUnsupported)));
        return;
    }
    const QString want = normalizeLocaleId(*resolved);
    for (const QString &installed : m_backend->installedLocales())
        if (normalizeLocaleId(installed) == want) {
            done(DictationOutcome::success(*resolved));
            return;
        }
    QString error;
    std::shared_ptr<ModelInstallation> request = m_backend->installationRequest(*resolved, &error);
    if (!error.isEmpty()) {
        done(DictationOutcome::failure(error));
        return;
    }
    if (!request) {
        done(DictationOutcome::success(*resolved));
        return;
    }
    // Report the download's fraction at once and then five times a second until it ends.
    std::shared_ptr<Ticker> poller = m_makeTicker();
    std::weak_ptr<ModelInstallation> weakRequest = request;
    auto report = [weakRequest, progress] {
        if (auto r = weakRequest.lock(); r && progress)
            progress(r->fractionCompleted());
    };
    report();
    poller->start(std::chrono::milliseconds(200), report);
    // The callback keeps the request alive until the download ends; the request lets go of it then.
    request->downloadAndInstall([poller, request, done, locale = *resolved](const QString &failure) mutable {
        poller->stop();
        done(failure.isEmpty() ? DictationOutcome::success(locale) : DictationOutcome::failure(failure));
    });
}

bool DictationEngine::needsLoad(const QString &locale) const { return !isParked(m_backend, locale); }

void DictationEngine::start(const QString &locale, std::function<void(const QString &)> done) {
    if (m_running || m_starting) {
        if (done)
            done({});
        return;
    }
    reset();
    if (!m_worker)
        m_worker = std::make_unique<Worker>();
    // The microphone opens at once, even while the model still loads: what is said meanwhile
    // queues on the worker behind the load (bounded by the backlog cap) and is recognized after.
    // The sound server may take a while to answer: the main thread does not wait for it.
    m_starting = true;
    m_opening = true;
    m_openingDone = std::move(done);
    QPointer<DictationEngine> self(this);
    m_audio->open(
        {kRecognizerSampleRate, 1, SampleKind::Int16}, [this](const AudioChunk &c) { onChunk(c); },
        [self, generation = m_generation, locale](const QString &audioError) {
            if (!self || generation != self->m_generation) return;
            self->m_opening = false;
            auto done = std::exchange(self->m_openingDone, nullptr);
            if (!audioError.isEmpty()) {
                self->m_starting = false;
                if (done) done(audioError);
                return;
            }
            self->afterOpen(locale, done);
        });
}

void DictationEngine::afterOpen(const QString &locale, std::function<void(const QString &)> done) {
    if (m_idleRelease) m_idleRelease->stop();
    const quint64 generation = m_generation;
    Worker *w = m_worker.get();
    const bool load = needsLoad(locale);
    m_locale = locale;
    std::shared_ptr<SpeechBackend> backend = m_backend;
    w->post([this, w, backend, locale, generation, load, done, before = endingsOf(m_backend)] {
        QString error;
        if (!w->recognizer || normalizeLocaleId(w->recognizerLocale) != normalizeLocaleId(locale)) {
            w->recognizer.reset();  // another language's model goes first: never two in memory
            w->recognizer = takeParked(backend, locale, before, w->abandoned);
            if (w->abandoned)
                return;
            if (!w->recognizer)
                w->recognizer = backend->makeRecognizer(locale, &error);
            w->recognizerLocale = w->recognizer ? locale : QString();
            if (!w->recognizer && error.isEmpty())
                error = errorDescription(EngineError::localeUnsupported);
        }
        w->recording = generation;
        w->resampler.reset();
        w->failure.clear();
        if (!load) {
            // The caller was told at once (the model was loaded then); should it have been let go
            // meanwhile and fail to load again, the recording ends with that failure.
            w->failure = error;
            return;
        }
        QMetaObject::invokeMethod(this, [this, generation, error, done] {
            if (generation != m_generation)
                return;  // cancelled or torn down meanwhile: the microphone is already closed
            m_starting = false;
            if (!error.isEmpty()) {
                m_audio->stop();
                reset();
                if (done)
                    done(error);
                return;
            }
            m_running = true;
            if (!m_audioEnded.isEmpty())
                announceInterruption();
            if (done)
                done({});
        }, Qt::QueuedConnection);
    });
    if (!load) {
        // The model is loaded: recording begins now.
        m_starting = false;
        m_running = true;
        if (done)
            done({});
    }
}

void DictationEngine::onChunk(const AudioChunk &chunk) {
    if ((!m_running && !m_starting) || (m_stopping && !m_draining) || !m_worker || chunk.frames() <= 0)
        return;
    if (m_onLevel && !m_stopping)
        m_onLevel(micLevel(chunk));
    const qint64 micros = chunk.frames() * 1'000'000 / chunk.format.sampleRate;
    Worker *w = m_worker.get();
    if (w->backlogMicros.load() + micros > qint64(kMaxBacklogSeconds) * 1'000'000)
        return;  // the recognizer is far behind: drop rather than queue without bound
    w->backlogMicros += micros;
    const quint64 generation = m_generation;
    w->post([this, w, chunk, micros, generation] {
        w->backlogMicros -= micros;
        if (!w->recognizer || w->recording != generation || !w->failure.isEmpty())
            return;
        std::vector<int16_t> pcm;
        w->resampler.convert(chunk, pcm);
        std::vector<RecognitionResult> results;
        if (QString error = w->recognizer->feed(pcm, results); !error.isEmpty())
            w->failure = error;
        if (!results.empty())
            QMetaObject::invokeMethod(this, [this, generation, results] { applyResults(generation, results); },
                                      Qt::QueuedConnection);
    });
}

void DictationEngine::applyResults(quint64 generation, const std::vector<RecognitionResult> &results) {
    if (generation != m_generation)
        return;
    for (const RecognitionResult &r : results) {
        if (r.isFinal) {
            // Segments carry no spacing of their own: one space between them.
            const QString text = r.text.trimmed();
            if (!text.isEmpty())
                m_finalized = m_finalized.isEmpty() ? text : m_finalized + QLatin1Char(' ') + text;
            m_volatile.clear();
        } else {
            m_volatile = r.text;
        }
    }
    if (m_onText)
        m_onText(currentText());
}

QString DictationEngine::currentText() const {
    const QString provisional = m_volatile.trimmed();
    if (m_finalized.isEmpty() || provisional.isEmpty())
        return m_finalized + provisional;
    return m_finalized + QLatin1Char(' ') + provisional;
}

void DictationEngine::stop(std::function<void(DictationOutcome)> done) {
    if (!m_running || m_stopping) {
        if (done)
            done(DictationOutcome::success({}));
        return;
    }
    m_stopping = true;
    m_draining = true;
    m_stopEnding = beginOwnEnding();
    const quint64 generation = m_generation;
    if (!m_audioEnded.isEmpty()) {
        // The microphone has ended: what it heard is all handed over already.
        m_audio->stop();
        m_draining = false;
        finishStop(generation, done);
        return;
    }
    // The last words are still on their way from the microphone: the recording ends after them.
    QPointer<DictationEngine> self(this);
    m_audio->drainAndStop([self, generation, done] {
        if (!self || generation != self->m_generation)
            return;
        self->m_draining = false;
        self->finishStop(generation, done);
    });
}

std::shared_ptr<DictationEnding> DictationEngine::beginOwnEnding() {
    auto ending = beginEnding(m_backend, m_locale);
    std::erase_if(m_endings, [](const auto &e) { return e->handed.load(); });
    m_endings.push_back(ending);
    return ending;
}

void DictationEngine::finishStop(quint64 generation, std::function<void(DictationOutcome)> done) {
    QPointer<DictationEngine> self(this);
    endOnWorker(generation, m_stopEnding,
                [self, generation, done](const std::vector<RecognitionResult> &results, const QString &error) {
                    if (!self || generation != self->m_generation)
                        return;  // cancelled or torn down meanwhile
                    self->applyResults(generation, results);
                    const QString text = self->currentText().trimmed();
                    self->reset();
                    self->armIdleRelease();
                    if (done)
                        done(error.isEmpty() ? DictationOutcome::success(text) : DictationOutcome::failure(error));
                });
}

void DictationEngine::endOnWorker(quint64 generation, std::shared_ptr<DictationEnding> ending, Deliver deliver) {
    Worker *w = m_worker.get();
    w->post([w, backend = m_backend, generation, ending, deliver] {
        // A later step (a cancel's after a stop's) finds the recognizer already taken: nothing to end.
        std::unique_ptr<SpeechRecognizer> recognizer;
        if (w->recording == generation)
            recognizer = std::move(w->recognizer);
        const QString locale = std::exchange(w->recognizerLocale, {});
        const QString failure = std::exchange(w->failure, {});
        w->recognizer.reset();
        w->recording = 0;
        if (recognizer) {
            endOnThread(std::move(recognizer), backend, locale, failure, ending, deliver);
            return;
        }
        ending->handed = true;
        endEnding(ending);
        if (deliver)
            postToApp([deliver, failure] { deliver({}, failure); });
    });
}

void DictationEngine::cancel(std::function<void()> done) {
    if (m_opening) {
        // The sound server has not answered the microphone's open yet (it may take seconds, or be
        // held): nothing has been heard, so the start ends now instead of when it answers.
        m_audio->stop();
        auto abandoned = std::exchange(m_openingDone, nullptr);
        reset();
        if (abandoned)
            abandoned(QStringLiteral("Cancelled while the microphone opened."));
    }
    // A start still loading the model is not touched: its `done` comes, and the caller cancels then.
    if (m_running) {
        m_audio->stop();
        if (m_worker)
            endOnWorker(m_generation, beginOwnEnding(), nullptr);  // the words are dropped
        if (m_draining && m_stopEnding) {
            m_stopEnding->handed = true;  // its ending step will never be queued
            endEnding(m_stopEnding);
        }
        reset();
        armIdleRelease();
    }
    if (done)
        done();
}

void DictationEngine::armIdleRelease() {
    if (!m_idleRelease)
        m_idleRelease = m_makeTicker();
    m_idleRelease->start(kIdleRelease, [this] {
        m_idleRelease->stop();
        if (m_running || m_starting)
            return;
        releaseParked(m_backend);
    });
}

void DictationEngine::reset() {
    ++m_generation;
    m_finalized.clear();
    m_volatile.clear();
    m_audioEnded.clear();
    m_running = false;
    m_starting = false;
    m_opening = false;
    m_openingDone = nullptr;
    m_stopping = false;
    m_draining = false;
}

} // namespace wenlow
