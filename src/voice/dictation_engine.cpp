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
    }
    return {};
}

QString DictationEngine::unavailableReason(const AudioInput &audio) {
    if (audio.hasDevice())
        return {};
    return errorDescription(audio.hasSoundServer() ? EngineError::noMicrophone : EngineError::noSoundServer);
}

namespace {

// A loaded model outlives the engine that loaded it: the views (and their engines) come and go with
// the overlay, and the next engine takes the model over instead of loading it again. One is kept,
// for the idle minutes. Taken on a worker thread, parked on the main thread.
struct ParkedRecognizer {
    QMutex mutex;
    QWaitCondition ended;  // an ending below finished
    std::unique_ptr<SpeechRecognizer> recognizer;
    std::weak_ptr<SpeechBackend> backend;
    QString locale;
    quint64 generation = 0;
    // Recognizers of gone engines still ending their recording (on threads of their own), parked after.
    struct Ending {
        std::weak_ptr<SpeechBackend> backend;
        QString locale;
    };
    std::vector<std::shared_ptr<Ending>> ending;
};

ParkedRecognizer &parked() {
    static ParkedRecognizer slot;
    return slot;
}

bool sameLocale(const QString &a, const QString &b) { return normalizeLocaleId(a) == normalizeLocaleId(b); }

bool isParked(const std::shared_ptr<SpeechBackend> &backend, const QString &locale) {
    ParkedRecognizer &p = parked();
    QMutexLocker lock(&p.mutex);
    for (const auto &e : p.ending)
        if (e->backend.lock() == backend && sameLocale(e->locale, locale))
            return true;  // parked as soon as it has ended
    return p.recognizer && p.backend.lock() == backend && sameLocale(p.locale, locale);
}

// Worker thread: waits for recognizers still ending (never two models in memory), then takes the parked one.
std::unique_ptr<SpeechRecognizer> takeParked(const std::shared_ptr<SpeechBackend> &backend, const QString &locale) {
    ParkedRecognizer &p = parked();
    QMutexLocker lock(&p.mutex);
    QDeadlineTimer deadline(std::chrono::seconds(30));
    while (!p.ending.empty() && p.ended.wait(&p.mutex, deadline)) {
    }
    if (!p.recognizer || p.backend.lock() != backend || !sameLocale(p.locale, locale))
        return nullptr;
    ++p.generation;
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
    if (QCoreApplication *app = QCoreApplication::instance()) {
        if (QThread::currentThread() == app->thread())
            releaseParkedAfter(generation, idle);
        else
            QMetaObject::invokeMethod(app, [generation, idle] { releaseParkedAfter(generation, idle); },
                                      Qt::QueuedConnection);
    }
}

// When the application ends, recognizers still ending are waited for (briefly) before the process
// tears down what they park into.
void waitForEndings() {
    ParkedRecognizer &p = parked();
    QMutexLocker lock(&p.mutex);
    QDeadlineTimer deadline(std::chrono::seconds(10));
    while (!p.ending.empty() && p.ended.wait(&p.mutex, deadline)) {
    }
}

// Ends a gone engine's recording and parks its recognizer (or, unless `keep`, lets it go), on a
// thread of its own: ending an utterance runs a second pass over all of it (seconds for a minute of
// speech), too long for the main thread.
void endAndPark(std::unique_ptr<SpeechRecognizer> recognizer, const std::shared_ptr<SpeechBackend> &backend,
                const QString &locale, std::chrono::milliseconds idle, bool keep) {
    ParkedRecognizer &p = parked();
    auto ending = std::make_shared<ParkedRecognizer::Ending>(ParkedRecognizer::Ending{backend, locale});
    {
        QMutexLocker lock(&p.mutex);
        p.ending.push_back(ending);
    }
    static std::once_flag atExit;
    std::call_once(atExit, [] { qAddPostRoutine(waitForEndings); });
    auto done = [ending] {
        ParkedRecognizer &p = parked();
        QMutexLocker lock(&p.mutex);
        std::erase(p.ending, ending);
        p.ended.wakeAll();
    };
    try {
        std::thread([recognizer = std::move(recognizer), backend, locale, idle, keep, done]() mutable {
            std::vector<RecognitionResult> dropped;
            if (recognizer->finish(dropped).isEmpty() && keep)
                park(std::move(recognizer), backend, locale, idle);
            recognizer.reset();
            done();
        }).detach();
    } catch (const std::system_error &) {
        done();  // no thread to be had: the recognizer is let go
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
      m_makeTicker(parts.makeTicker ? std::move(parts.makeTicker) : TickerFactory(makeQtTicker)) {}

DictationEngine::~DictationEngine() {
    m_audio->stop();
    if (!m_worker)
        return;
    Worker *w = m_worker.get();
    w->thread.quit();
    w->thread.wait();  // the chunk being recognized is finished; what was queued is dropped
    if (w->recognizer && w->recording == 0 && w->failure.isEmpty())
        park(std::move(w->recognizer), m_backend, w->recognizerLocale, kIdleRelease);
    else if (w->recognizer)  // a failed one is not kept, but its utterance is ended off this thread too
        endAndPark(std::move(w->recognizer), m_backend, w->recognizerLocale, kIdleRelease, w->failure.isEmpty());
    m_worker.reset();
}

QStringList DictationEngine::supportedLocales() { return defaultSpeechBackend()->supportedLocales(); }

void DictationEngine::setObserver(std::function<void(const QString &)> onText, std::function<void(float)> onLevel) {
    m_onText = std::move(onText);
    m_onLevel = std::move(onLevel);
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

bool DictationEngine::needsLoad(const QString &locale) const {
    if (!m_loadedLocale.isEmpty() && sameLocale(m_loadedLocale, locale))
        return false;
    return !isParked(m_backend, locale);
}

void DictationEngine::start(const QString &locale, std::function<void(const QString &)> done) {
    if (m_running || m_starting) {
        if (done)
            done({});
        return;
    }
    reset();
    if (const QString reason = unavailableReason(*m_audio); !reason.isEmpty()) {
        if (done)
            done(reason);
        return;
    }
    if (m_idleRelease)
        m_idleRelease->stop();
    if (!m_worker)
        m_worker = std::make_unique<Worker>();
    // The microphone opens at once, even while the model still loads: what is said meanwhile
    // queues on the worker behind the load (bounded by the backlog cap) and is recognized after.
    m_starting = true;
    if (const QString audioError = m_audio->start({kRecognizerSampleRate, 1, SampleKind::Int16},
                                                  [this](const AudioChunk &c) { onChunk(c); });
        !audioError.isEmpty()) {
        m_starting = false;
        if (done)
            done(audioError);
        return;
    }
    const quint64 generation = m_generation;
    Worker *w = m_worker.get();
    const bool load = needsLoad(locale);
    m_loadedLocale = locale;
    std::shared_ptr<SpeechBackend> backend = m_backend;
    w->post([this, w, backend, locale, generation, load, done] {
        QString error;
        if (!w->recognizer || normalizeLocaleId(w->recognizerLocale) != normalizeLocaleId(locale)) {
            w->recognizer.reset();  // another language's model goes first: never two in memory
            w->recognizer = takeParked(backend, locale);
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
            if (!error.isEmpty())
                m_loadedLocale.clear();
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
    const quint64 generation = m_generation;
    // The last words are still on their way from the microphone: the recording ends after them.
    QPointer<DictationEngine> self(this);
    m_audio->drainAndStop([self, generation, done] {
        if (!self || generation != self->m_generation)
            return;
        self->m_draining = false;
        self->finishOnWorker(generation, done);
    });
}

void DictationEngine::finishOnWorker(quint64 generation, std::function<void(DictationOutcome)> done) {
    Worker *w = m_worker.get();
    // Queued after every chunk already handed over, so those are recognized first.
    w->post([this, w, generation, done] {
        std::vector<RecognitionResult> results;
        QString error = w->failure;
        if (w->recognizer && w->recording == generation) {
            const QString finishError = w->recognizer->finish(results);
            if (error.isEmpty())
                error = finishError;
        }
        w->recording = 0;
        const bool broken = !error.isEmpty();
        if (broken) {
            // A recognizer that failed is not trusted with the next recording.
            w->recognizer.reset();
            w->recognizerLocale.clear();
        }
        QMetaObject::invokeMethod(this, [this, generation, results, error, broken, done] {
            if (broken)
                m_loadedLocale.clear();
            if (generation != m_generation)
                return;
            applyResults(generation, results);
            const QString text = currentText().trimmed();
            reset();
            armIdleRelease();
            if (done)
                done(error.isEmpty() ? DictationOutcome::success(text) : DictationOutcome::failure(error));
        }, Qt::QueuedConnection);
    });
}

void DictationEngine::cancel(std::function<void()> done) {
    // A start still loading the model is not touched: its `done` comes, and the caller cancels then.
    if (m_running) {
        m_audio->stop();
        endRecordingOnWorker();
        reset();
        armIdleRelease();
    }
    if (done)
        done();
}

void DictationEngine::endRecordingOnWorker() {
    if (!m_worker)
        return;
    Worker *w = m_worker.get();
    w->post([w] {
        if (w->recording == 0)
            return;
        // Ends the dropped recording's utterance; what it heard is thrown away.
        std::vector<RecognitionResult> dropped;
        const bool ended = !w->recognizer || w->recognizer->finish(dropped).isEmpty();
        w->recording = 0;
        if (!ended || !w->failure.isEmpty()) {
            // A recognizer that failed is not trusted with the next recording.
            w->recognizer.reset();
            w->recognizerLocale.clear();
        }
    });
}

void DictationEngine::armIdleRelease() {
    if (!m_idleRelease)
        m_idleRelease = m_makeTicker();
    m_idleRelease->start(kIdleRelease, [this] {
        m_idleRelease->stop();
        if (m_running || m_starting || !m_worker)
            return;
        m_loadedLocale.clear();
        Worker *w = m_worker.get();
        w->post([w] {
            w->recognizer.reset();
            w->recognizerLocale.clear();
        });
    });
}

void DictationEngine::reset() {
    ++m_generation;
    m_finalized.clear();
    m_volatile.clear();
    m_running = false;
    m_starting = false;
    m_stopping = false;
    m_draining = false;
}

} // namespace wenlow
