#include "voice/speech_recorder.h"

#include "platform/settings.h"

#include <QLocale>
#include <QPointer>

namespace wenlow {

QString SpeechRecorder::demoText() {
    return QStringLiteral("Adicione um botão de cancelar no modal de exportação.");
}

SpeechRecorder::SpeechRecorder(bool mock, QObject *parent) : SpeechRecorder(mock, Parts{}, parent) {}

SpeechRecorder::SpeechRecorder(bool mock, Parts parts, QObject *parent)
    : QObject(parent), m_mock(mock), m_parts(std::move(parts)) {
    if (!m_parts.engine)
        m_parts.engine = std::make_unique<DictationEngine>();
    if (!m_parts.permission)
        m_parts.permission = systemMicrophonePermission();
    if (!m_parts.ticker)
        m_parts.ticker = makeQtTicker();
    if (!m_parts.serverWatch) m_parts.serverWatch = makeQtTicker();
    if (!m_parts.localePreference)
        m_parts.localePreference = [] {
            return Settings::shared().stringValue(QStringLiteral("dictationLocale")).value_or(QString());
        };
    if (!m_parts.currentLocale)
        m_parts.currentLocale = [] { return QLocale::system().name(); };
    if (!m_parts.openSettings)
        m_parts.openSettings = openSystemMicrophoneSettings;
    m_parts.engine->setObserver([this](const QString &text) { setLiveText(text); },
                                [this](float level) { setLevel(level); });
    m_parts.engine->setOnInterrupted([this](const QString &why) {
        if (m_state.kind == Kind::Recording)
            stopByItself(why);
    });
}

SpeechRecorder::~SpeechRecorder() {
    ++m_generation;  // whatever is still under way finds nobody to report to
    m_parts.ticker->stop();
    m_parts.serverWatch->stop();
    m_parts.engine->setObserver(nullptr, nullptr);
    m_parts.engine->setOnInterrupted(nullptr);
    if (m_parts.engine->isRunning())
        m_parts.engine->cancel();
}

QString SpeechRecorder::formatElapsed(int seconds) {
    seconds = std::max(seconds, 0);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString SpeechRecorder::elapsedText() const { return formatElapsed(m_elapsed); }

void SpeechRecorder::setState(const State &state) {
    if (state.kind != Kind::Error) stopServerWatch();
    if (state == m_state)
        return;
    m_state = state;
    Q_EMIT stateChanged();
}

void SpeechRecorder::setStateForTesting(const State &state) { setState(state); }

void SpeechRecorder::setElapsed(int seconds) {
    if (seconds == m_elapsed)
        return;
    m_elapsed = seconds;
    Q_EMIT elapsedChanged();
}

void SpeechRecorder::setLevel(float level) {
    if (level == m_level)
        return;
    m_level = level;
    Q_EMIT levelChanged();
}

void SpeechRecorder::setLiveText(const QString &text) {
    if (text == m_liveText)
        return;
    m_liveText = text;
    Q_EMIT liveTextChanged();
}

void SpeechRecorder::start() {
    const Kind k = m_state.kind;
    if (k != Kind::Idle && k != Kind::Denied && k != Kind::Error)
        return;
    // A start still waiting for the permission or the engine (the state has not moved yet) is not
    // doubled: two engine starts at once would open the microphone twice.
    if (m_starting)
        return;
    stopServerWatch(); // the start finds the server as it is now
    if (m_mock) {
        startTimer();
        setState(State::recording());
        return;
    }
    const quint64 generation = ++m_generation;
    m_starting = true;
    switch (m_parts.permission->status()) {
    case MicAuthorization::Authorized:
        afterPermission(generation);
        return;
    case MicAuthorization::NotDetermined: {
        QPointer<SpeechRecorder> self(this);
        m_parts.permission->request([self, generation](bool granted) {
            if (!self || generation != self->m_generation)
                return;
            if (granted) {
                self->afterPermission(generation);
            } else {
                self->m_starting = false;
                self->setState(State::denied());
                self->settleFinishers();
            }
        });
        return;
    }
    case MicAuthorization::Denied:
    case MicAuthorization::Restricted:
        m_starting = false;
        setState(State::denied());
        return;
    }
}

void SpeechRecorder::afterPermission(quint64 generation) {
    const QString preference = m_parts.localePreference();
    if (m_locale && m_localePreference && *m_localePreference == preference) {
        startEngine(generation);
        return;
    }
    setState(State::preparingModel());
    const QString wanted = preference.isEmpty() ? m_parts.currentLocale() : preference;
    QPointer<SpeechRecorder> self(this);
    auto progress = [self, generation](double fraction) {
        // Delivered as a separate main-thread step; one that arrives after the model is ready (or
        // after a cancel) changes nothing.
        QMetaObject::invokeMethod(self.data(), [self, generation, fraction] {
            if (self && generation == self->m_generation && self->m_starting &&
                self->m_state.kind == Kind::PreparingModel)
                self->setState(State::preparingModel(fraction));
        }, Qt::QueuedConnection);
    };
    m_parts.engine->prepareModel(wanted, progress, [self, generation, preference](DictationOutcome outcome) {
        if (!self)
            return;
        if (outcome.ok()) {
            // The model is there even when the start was abandoned meanwhile.
            self->m_locale = *outcome.value;
            self->m_localePreference = preference;
        }
        if (generation != self->m_generation)
            return;  // cancelled or superseded while preparing: never goes on to record
        if (!outcome.ok()) {
            self->m_starting = false;
            self->setState(State::error(outcome.error));
            self->settleFinishers();
            return;
        }
        self->startEngine(generation);
    });
}

void SpeechRecorder::startEngine(quint64 generation) {
    if (m_engineStarting || m_engineStopping) {
        // An abandoned start's engine start (or a cancelled transcription) is still under way: this
        // start follows when it is done.
        m_deferredEngineStart = generation;
        return;
    }
    m_engineStarting = true;
    // Loading the model takes a moment (the microphone is already open meanwhile): say so.
    if (m_parts.engine->needsLoad(*m_locale) && m_state.kind != Kind::PreparingModel)
        setState(State::preparingModel());
    QPointer<SpeechRecorder> self(this);
    auto answered = std::make_shared<bool>(false);
    m_parts.engine->start(*m_locale, [self, generation, answered](const QString &error) {
        *answered = true;
        if (!self)
            return;
        self->m_engineStarting = false;
        if (generation != self->m_generation) {
            // Abandoned while the engine started: close the microphone again, then let a newer
            // start that waited go on.
            if (error.isEmpty())
                self->m_parts.engine->cancel();
            self->runDeferredEngineStart();
            return;
        }
        self->m_starting = false;
        if (!error.isEmpty()) {
            self->showError(error, ServerWatch::clearWhenBack);
            self->settleFinishers();
            return;
        }
        self->startTimer();
        self->setState(State::recording());
        if (auto finish = std::exchange(self->m_finishWhenRecording, nullptr))
            self->stopAndTranscribe(std::move(finish));
    });
    // The microphone is still opening (its sound server may take a moment): say it is starting.
    if (!*answered && generation == m_generation && m_starting && m_state.kind != Kind::PreparingModel)
        setState(State::preparingModel());
}

void SpeechRecorder::runDeferredEngineStart() {
    if (auto next = std::exchange(m_deferredEngineStart, std::nullopt);
        next && *next == m_generation && m_starting)
        startEngine(*next);
}

void SpeechRecorder::startTimer() {
    setElapsed(0);
    setLiveText({});
    m_parts.ticker->start(std::chrono::seconds(1), [this] { tick(); });
}

void SpeechRecorder::stopTimer() { m_parts.ticker->stop(); }

void SpeechRecorder::tick() {
    setElapsed(m_elapsed + 1);
    if (m_elapsed < kMaxDuration)
        return;
    stopByItself({});
}

// The words heard so far go where a stop by the user would have put them; `why` (when there is
// one) is then shown in place of idle.
void SpeechRecorder::stopByItself(const QString &why) {
    stopTimer();
    QPointer<SpeechRecorder> self(this);
    stopRecording([self](std::optional<QString> text) {
        if (!self || !text)
            return;
        if (self->onAutoStop)
            self->onAutoStop(*text);
        Q_EMIT self->autoStopped(*text);
    }, why);
}

void SpeechRecorder::stopAndTranscribe(std::function<void(std::optional<QString>)> done) {
    if (m_starting && m_state.kind != Kind::Recording) {
        if ((!m_engineStarting && m_deferredEngineStart != m_generation) || m_parts.engine->isOpeningMicrophone()) {
            // Still asking for the permission or the model, or the sound server has not answered the
            // microphone yet (it may take seconds, or be held): nothing is heard yet, the start ends
            // here, at once.
            cancel();
            if (done) done(std::nullopt);
            return;
        }
        // The microphone is open and the model still loading (or the start waits its turn): it is
        // stopped as soon as it records, and what it heard is kept.
        if (auto earlier = std::exchange(m_finishWhenRecording, nullptr))
            m_finishWhenRecording = [earlier, done](std::optional<QString> text) {
                earlier(text);
                if (done) done(text);
            };
        else
            m_finishWhenRecording = done ? std::move(done) : [](std::optional<QString>) {};
        return;
    }
    stopRecording(std::move(done), {});
}

void SpeechRecorder::stopRecording(std::function<void(std::optional<QString>)> done, const QString &endedBecause) {
    if (m_state.kind != Kind::Recording) {
        if (done)
            done(std::nullopt);
        return;
    }
    stopTimer();
    if (m_mock) {
        setState(State::idle());
        Q_EMIT transcribed(demoText());
        if (done)
            done(demoText());
        return;
    }
    setState(State::transcribing());
    const quint64 generation = m_generation;
    QPointer<SpeechRecorder> self(this);
    m_engineStopping = true;
    m_parts.engine->stop([self, generation, done, endedBecause](DictationOutcome outcome) {
        if (self)
            self->m_engineStopping = false;
        if (!self || generation != self->m_generation) {
            if (done)
                done(std::nullopt);  // cancelled while transcribing
            if (self)
                self->runDeferredEngineStart();
            return;
        }
        // Whoever waits for this transcription to end hears of it after its owner has the text.
        struct Settle {
            QPointer<SpeechRecorder> recorder;
            ~Settle() {
                if (recorder)
                    recorder->settleFinishers();
            }
        } settle{self};
        self->setLevel(0);
        self->setLiveText({});
        if (!outcome.ok()) {
            self->showError(endedBecause.isEmpty() ? outcome.error : endedBecause, ServerWatch::sayRestarted);
            if (done)
                done(std::nullopt);
            return;
        }
        if (endedBecause.isEmpty())
            self->setState(State::idle());
        else
            self->showError(endedBecause, ServerWatch::sayRestarted);
        const QString text = outcome.value->trimmed();
        if (text.isEmpty()) {
            if (done)
                done(std::nullopt);
            return;
        }
        Q_EMIT self->transcribed(text);
        if (done)
            done(text);
    });
}

void SpeechRecorder::showError(const QString &message, ServerWatch watch) {
    stopServerWatch();
    if (!DictationEngine::isSoundServerProblem(message)) {
        setState(State::error(message));
        return;
    }
    // Said as the server is now, not as it was when the failure was seen: a restart is over in a
    // moment, and "no server" must never show, even for an instant, once one runs again.
    const QString now = m_parts.engine->soundServerProblem();
    if (now.isEmpty()) {
        setState(watch == ServerWatch::sayRestarted
                     ? State::error(DictationEngine::errorDescription(DictationEngine::EngineError::soundServerRestarted))
                     : State::idle());
        return;
    }
    setState(State::error(now));
    m_serverWatch = watch;
    m_parts.serverWatch->start(kServerWatchInterval, [this] { checkSoundServer(); });
}

void SpeechRecorder::checkSoundServer() {
    if (m_state.kind != Kind::Error || m_serverWatch == ServerWatch::none) {
        stopServerWatch();
        return;
    }
    if (const QString problem = m_parts.engine->soundServerProblem(); !problem.isEmpty()) {
        setState(State::error(problem)); // ended, or out of reach: as it is now
        return;
    }
    const ServerWatch watch = std::exchange(m_serverWatch, ServerWatch::none);
    m_parts.serverWatch->stop();
    if (watch == ServerWatch::sayRestarted)
        setState(State::error(DictationEngine::errorDescription(DictationEngine::EngineError::soundServerRestarted)));
    else
        setState(State::idle());
}

void SpeechRecorder::stopServerWatch() {
    m_serverWatch = ServerWatch::none;
    m_parts.serverWatch->stop();
}

void SpeechRecorder::cancel() {
    stopTimer();
    const Kind previous = m_state.kind;
    ++m_generation;
    m_starting = false;
    setState(State::idle());
    setLevel(0);
    setLiveText({});
    // A microphone still opening is let go now, not when its sound server answers.
    if ((previous == Kind::Recording || m_parts.engine->isOpeningMicrophone()) && !m_mock)
        m_parts.engine->cancel();
    settleFinishers();
}

bool SpeechRecorder::isBusy() const {
    const Kind k = m_state.kind;
    return m_starting || k == Kind::PreparingModel || k == Kind::Recording || k == Kind::Transcribing;
}

void SpeechRecorder::finish(std::function<void(std::optional<QString>)> done) {
    if (!done)
        done = [](std::optional<QString>) {};
    if (m_state.kind == Kind::Recording) {
        stopAndTranscribe(std::move(done));
    } else if (m_state.kind == Kind::Transcribing) {
        m_finishWhenTranscribed = std::move(done);
    } else if (m_starting) {
        m_finishWhenRecording = std::move(done);
    } else {
        done(std::nullopt);
    }
}

void SpeechRecorder::settleFinishers() {
    if (auto f = std::exchange(m_finishWhenRecording, nullptr))
        f(std::nullopt);
    if (auto f = std::exchange(m_finishWhenTranscribed, nullptr))
        f(std::nullopt);
}

void SpeechRecorder::dismissError() {
    if (m_state.kind == Kind::Error || m_state.kind == Kind::Denied)
        setState(State::idle());
}

void SpeechRecorder::openMicrophoneSettings() {
    if (m_parts.openSettings)
        m_parts.openSettings();
}

} // namespace wenlow
