#pragma once
// On-device dictation: microphone audio in, text out. A recording's audio is converted and
// recognized on a worker thread; the texts come back to the main thread. The recognizer stays
// loaded between recordings (and is let go after some idle minutes); while it loads, the
// microphone is already open and its audio waits on the worker.

#include "voice/audio_input.h"
#include "voice/speech_backend.h"
#include "voice/ticker.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wenlow {

struct DictationEnding;  // a recording whose utterance is still being ended (dictation_engine.cpp)

// The answer of an asynchronous dictation step: a value, or the failure's localized description.
struct DictationOutcome {
    std::optional<QString> value;
    QString error;
    bool ok() const { return value.has_value(); }
    static DictationOutcome success(QString v) { return {std::move(v), {}}; }
    static DictationOutcome failure(QString e) { return {std::nullopt, std::move(e)}; }
};

// What the speech recorder needs of an engine (the real one below; a fake in voice_fakes.h).
// Every operation is called on the main thread and calls its `done` there, possibly before returning.
class DictationService {
public:
    using Progress = std::function<void(double fraction)>;
    virtual ~DictationService() = default;

    // Makes sure the model for `wantedLocale` (or the fallback "en_US") is on the machine. The value
    // is the locale the recognizer will use. The engine may be let go before `done` is called.
    virtual void prepareModel(const QString &wantedLocale, Progress progress,
                              std::function<void(DictationOutcome)> done) = 0;
    // Starts listening; `done` gets "" or a failure description. While running (or while a start is
    // still under way): "" at once, no change.
    virtual void start(const QString &locale, std::function<void(const QString &error)> done) = 0;
    // Whether a start for `locale` has to load the model first (the caller shows it is preparing).
    virtual bool needsLoad(const QString &locale) const {
        (void)locale;
        return false;
    }
    // Ends listening and gives the whole text, trimmed ("" when not running).
    virtual void stop(std::function<void(DictationOutcome)> done) = 0;
    // Ends listening and drops everything; nothing when not running. A start whose microphone is
    // still opening is abandoned at once (nothing has been heard): its `done` gets a failure.
    virtual void cancel(std::function<void()> done = {}) = 0;
    virtual bool isRunning() const = 0;
    // Whether a start is waiting for the microphone to open (the sound server to answer): nothing has
    // been heard yet, so a cancel loses nothing.
    virtual bool isOpeningMicrophone() const { return false; }
    // What the sound server lacks now, looked up afresh without waiting; "" when it takes connections.
    virtual QString soundServerProblem() const { return {}; }
    // Live feedback while running: the text so far and the microphone level (0..1).
    virtual void setObserver(std::function<void(const QString &text)> onText,
                             std::function<void(float level)> onLevel) = 0;
    // Told, once per recording, when the microphone ended under a running recording (its sound
    // server went away, the device was unplugged), with why. The recording still counts as running:
    // the owner stops it, and the stop gives the words heard up to then without waiting for more.
    virtual void setOnInterrupted(std::function<void(const QString &why)> onInterrupted) { (void)onInterrupted; }
};

class DictationEngine final : public QObject, public DictationService {
    Q_OBJECT
public:
    enum class EngineError {
        localeUnsupported,
        noAudioFormat,
        noMicrophone,
        noSoundServer,
        noSpeechPackage,
        noPulseLayer,
        noSoundServerAccess,
        soundServerRestarted,
        soundServerNotAnswering
    };
    // "Dictation is not available for your language." / "No compatible audio format for dictation." /
    // "No microphone found." / "No sound server is running." / the missing speech package / PipeWire's
    // missing PulseAudio layer / a server socket this user may not open / a server that came back
    // after it ended under a recording / a server that took the connection and has not answered it.
    static QString errorDescription(EngineError error);
    // What the sound server lacks now ("" when it takes connections): no server, no PulseAudio layer,
    // no access, or no answer.
    static QString soundServerProblem(SoundServerState state);
    // Whether `message` is one soundServerProblem gives.
    static bool isSoundServerProblem(const QString &message);
    // What keeps `audio` from recording: "" when it has a device, else no microphone, no server or
    // no PulseAudio layer of PipeWire.
    static QString unavailableReason(const AudioInput &audio);

    struct Parts {
        std::shared_ptr<SpeechBackend> backend;  // default: defaultSpeechBackend()
        std::unique_ptr<AudioInput> audio;       // default: the system's default input
        TickerFactory makeTicker;                // default: a QTimer (the download poller, the idle release)
    };

    explicit DictationEngine(QObject *parent = nullptr);
    DictationEngine(Parts parts, QObject *parent = nullptr);
    ~DictationEngine() override;  // closes the microphone and ends the worker

    // The locales dictation can use, for the language pickers (the default backend's).
    static QStringList supportedLocales();

    void prepareModel(const QString &wantedLocale, Progress progress,
                      std::function<void(DictationOutcome)> done) override;
    void start(const QString &locale, std::function<void(const QString &error)> done) override;
    bool needsLoad(const QString &locale) const override;
    void stop(std::function<void(DictationOutcome)> done) override;
    void cancel(std::function<void()> done = {}) override;
    bool isRunning() const override { return m_running; }
    bool isOpeningMicrophone() const override { return m_opening; }
    QString soundServerProblem() const override { return soundServerProblem(m_audio->soundServer()); }
    void setObserver(std::function<void(const QString &text)> onText,
                     std::function<void(float level)> onLevel) override;
    void setOnInterrupted(std::function<void(const QString &why)> onInterrupted) override;

    // The final segments joined by single spaces, then the provisional text.
    QString currentText() const;

    // Audio chunks waiting for the recognizer are capped at this many seconds; beyond, chunks are
    // dropped rather than queued (a stalled recognizer never grows memory without bound).
    static constexpr int kMaxBacklogSeconds = 30;
    // The loaded model (about 95 MB) is let go after this long without a recording.
    static constexpr std::chrono::minutes kIdleRelease{5};

private:
    struct Worker;
    // The rest of a start once the microphone is open.
    void afterOpen(const QString &locale, std::function<void(const QString &error)> done);
    void onChunk(const AudioChunk &chunk);
    void onAudioEnded(const QString &why);
    void announceInterruption();
    void applyResults(quint64 generation, const std::vector<RecognitionResult> &results);
    void reset();
    // From now on a start (of any engine) knows this recording's model is coming back and waits for it.
    std::shared_ptr<DictationEnding> beginOwnEnding();
    // The one way a recording ends, for a stop and a cancel alike: on the worker, after every chunk
    // already handed over, the recognizer of recording `generation` ends its utterance off the worker
    // and is parked for the next recording; `deliver` (a stop's) gets what was heard on the main
    // thread, while without one (a cancel) the words are dropped.
    void endOnWorker(quint64 generation, std::shared_ptr<DictationEnding> ending,
                     std::function<void(const std::vector<RecognitionResult> &, const QString &)> deliver);
    // A stop's end: the words, then the engine idle, then `done`.
    void finishStop(quint64 generation, std::function<void(DictationOutcome)> done);
    void armIdleRelease();

    std::shared_ptr<SpeechBackend> m_backend;
    std::unique_ptr<AudioInput> m_audio;
    TickerFactory m_makeTicker;
    std::unique_ptr<Worker> m_worker;
    std::unique_ptr<Ticker> m_idleRelease;
    QString m_locale;  // the current recording's
    // Recordings of this engine whose utterance is to be ended; the next recording waits for them.
    std::vector<std::shared_ptr<DictationEnding>> m_endings;
    std::shared_ptr<DictationEnding> m_stopEnding;  // the current stop's
    std::function<void(const QString &)> m_onText;
    std::function<void(float)> m_onLevel;
    std::function<void(const QString &)> m_onInterrupted;
    QString m_audioEnded;  // why the microphone ended under this recording; "" while it records
    QString m_finalized;
    QString m_volatile;
    quint64 m_generation = 0;
    bool m_running = false;
    bool m_starting = false;
    bool m_opening = false;  // starting: the microphone has not answered yet
    std::function<void(const QString &)> m_openingDone;  // that start's `done`
    bool m_stopping = false;
    bool m_draining = false;  // stopping: the microphone still hands over what it recorded before the stop
};

} // namespace wenlow
