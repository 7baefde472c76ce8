#pragma once
// The object behind every microphone control: one recording at a time, from the microphone
// permission through model preparation and recording to the transcribed text. Counts the seconds,
// stops by itself after 120 s and has a demo mode that records nothing.
// Main thread only. QML binds to its properties.

#include "voice/audio_input.h"
#include "voice/dictation_engine.h"
#include "voice/ticker.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wenlow {

class SpeechRecorder final : public QObject {
    Q_OBJECT
    Q_PROPERTY(Kind state READ stateKind NOTIFY stateChanged)
    // The model download's fraction 0..1 while preparing; -1 when none is known.
    Q_PROPERTY(double progress READ progressValue NOTIFY stateChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY stateChanged)
    Q_PROPERTY(int elapsed READ elapsed NOTIFY elapsedChanged)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY elapsedChanged)
    Q_PROPERTY(float level READ level NOTIFY levelChanged)
    // What has been recognized so far in the current recording.
    Q_PROPERTY(QString liveText READ liveText NOTIFY liveTextChanged)
    Q_PROPERTY(bool mock READ isMock CONSTANT)
public:
    enum class Kind { PreparingModel, Error, Idle, Recording, Transcribing, Denied };
    Q_ENUM(Kind)

    struct State {
        Kind kind = Kind::Idle;
        std::optional<double> progress;  // PreparingModel only
        QString message;                 // Error only
        static State idle() { return {}; }
        static State preparingModel(std::optional<double> p = std::nullopt) { return {Kind::PreparingModel, p, {}}; }
        static State error(QString m) { return {Kind::Error, std::nullopt, std::move(m)}; }
        static State recording() { return {Kind::Recording, std::nullopt, {}}; }
        static State transcribing() { return {Kind::Transcribing, std::nullopt, {}}; }
        static State denied() { return {Kind::Denied, std::nullopt, {}}; }
        friend bool operator==(const State &, const State &) = default;
    };

    static constexpr int kMaxDuration = 120;
    // How often an error naming the sound server looks at it again: often enough that a server back
    // after a restart is not said to be missing for more than a glance (each look is one local
    // connect, and happens only while such an error shows).
    static constexpr std::chrono::milliseconds kServerWatchInterval{250};
    // The demo mode's transcript.
    static QString demoText();

    struct Parts {
        std::unique_ptr<DictationService> engine;           // default: a new DictationEngine
        std::shared_ptr<MicrophonePermission> permission;   // default: systemMicrophonePermission()
        std::unique_ptr<Ticker> ticker;                     // default: a one-second QTimer
        std::unique_ptr<Ticker> serverWatch; // default: a QTimer (the sound server, while it is what failed)
        std::function<QString()> localePreference;          // default: the "dictationLocale" setting
        std::function<QString()> currentLocale;             // default: the system locale's name
        std::function<void()> openSettings;                 // default: openSystemMicrophoneSettings()
    };

    explicit SpeechRecorder(bool mock, QObject *parent = nullptr);
    SpeechRecorder(bool mock, Parts parts, QObject *parent = nullptr);
    ~SpeechRecorder() override;  // abandons a recording and closes the microphone

    const State &state() const { return m_state; }
    Kind stateKind() const { return m_state.kind; }
    double progressValue() const { return m_state.progress.value_or(-1.0); }
    QString errorMessage() const { return m_state.message; }
    int elapsed() const { return m_elapsed; }
    // "%d:%02d" minutes and seconds: 0 -> "0:00", 65 -> "1:05".
    QString elapsedText() const;
    static QString formatElapsed(int seconds);
    float level() const { return m_level; }
    QString liveText() const { return m_liveText; }
    bool isMock() const { return m_mock; }

    // Receives the text of a recording that stopped by itself (not called for ""): at the time limit,
    // or because its microphone ended under it (the state then says why).
    std::function<void(const QString &)> onAutoStop;

    // Begins a recording when idle, denied or in error; otherwise does nothing. Never fails: every
    // failure ends in a state.
    Q_INVOKABLE void start();
    // Stops the current recording; `done` gets the text, or none when nothing was recording, the
    // text was empty or transcription failed. Also announced by `transcribed` when there is text.
    void stopAndTranscribe(std::function<void(std::optional<QString>)> done);
    Q_INVOKABLE void stopAndTranscribe() { stopAndTranscribe(nullptr); }
    // Ends whatever is going on without a result; the state becomes idle.
    Q_INVOKABLE void cancel();
    // Finishes what is under way instead of dropping it, for a view that goes away: a recording is
    // stopped and transcribed, and a start still preparing is stopped as soon as it records; `done`
    // then gets the text (none when empty or failed). A transcription already under way gives its
    // text to whoever stopped it; `done` gets none when it ends. Idle: none at once.
    void finish(std::function<void(std::optional<QString>)> done);
    // Whether a recording is starting, running or being transcribed.
    bool isBusy() const;
    // Leaves error or denied for idle; otherwise nothing.
    Q_INVOKABLE void dismissError();
    // Opens the desktop's sound settings; does not change the state.
    Q_INVOKABLE void openMicrophoneSettings();

    // Puts the recorder into `state` directly, for views' tests and screenshots. No engine is touched.
    void setStateForTesting(const State &state);

Q_SIGNALS:
    void stateChanged();
    void elapsedChanged();
    void levelChanged();
    void liveTextChanged();
    // A stop (by the user or at the time limit) produced this text.
    void transcribed(const QString &text);
    // A recording stopped by itself with this text: the time limit, or the end of its microphone.
    void autoStopped(const QString &text);

private:
    void setState(const State &state);
    void setElapsed(int seconds);
    void setLevel(float level);
    void setLiveText(const QString &text);
    void afterPermission(quint64 generation);
    void startEngine(quint64 generation);
    void runDeferredEngineStart();
    void startTimer();
    void stopTimer();
    void tick();
    void stopByItself(const QString &why);
    void stopRecording(std::function<void(std::optional<QString>)> done, const QString &endedBecause);
    // An error that names the sound server is kept true: it follows the server, once a second, until
    // the server takes connections again (then a recording it ended says to start again, and a
    // start it refused is cleared) or the error is left.
    enum class ServerWatch { none, clearWhenBack, sayRestarted };
    // Shows an error; one naming the sound server is then kept up to date with it.
    void showError(const QString &message, ServerWatch watch);
    void checkSoundServer();
    void stopServerWatch();

    const bool m_mock;
    Parts m_parts;
    State m_state;
    int m_elapsed = 0;
    float m_level = 0;
    QString m_liveText;
    std::optional<QString> m_locale;
    std::optional<QString> m_localePreference;
    quint64 m_generation = 0;     // bumped by every start, cancel and destruction
    bool m_starting = false;      // a start is waiting for the permission, the model or the engine
    bool m_engineStarting = false;
    bool m_engineStopping = false;
    ServerWatch m_serverWatch = ServerWatch::none;
    std::optional<quint64> m_deferredEngineStart;
    std::function<void(std::optional<QString>)> m_finishWhenRecording;  // a finish waiting for the start
    std::function<void(std::optional<QString>)> m_finishWhenTranscribed; // a finish waiting for the stop
    void settleFinishers();
};

} // namespace wenlow
