#include "voice/mic_level_meter.h"

#include "voice/audio_convert.h"
#include "voice/dictation_engine.h"

#include <QPointer>

namespace wenlow {
namespace {

// Without a server to ask, what is missing is named (the server, or PipeWire's PulseAudio layer).
const char *serverProblem(const AudioInput &input) {
    switch (input.soundServer()) {
    case SoundServerState::running: return nullptr;
    case SoundServerState::none: return "noSoundServer";
    case SoundServerState::pipewireWithoutPulse: return "noPulseLayer";
    case SoundServerState::denied: return "noSoundServerAccess";
    case SoundServerState::notAnswering: return "soundServerNotAnswering";
    }
    return nullptr;
}

} // namespace

MicLevelMeter::MicLevelMeter(QObject *parent) : MicLevelMeter(makeSystemAudioInput(), parent) {}

MicLevelMeter::MicLevelMeter(std::unique_ptr<AudioInput> input, QObject *parent)
    : QObject(parent), m_input(std::move(input)) {
    // The sound server went away (or the device was unplugged) under the meter: it stops and says so.
    if (m_input)
        m_input->setOnEnded([this](const QString &why) {
            if (!m_running)
                return;
            m_running = false;
            const char *server = serverProblem(*m_input);
            const bool restarted =
                why == DictationEngine::errorDescription(DictationEngine::EngineError::soundServerRestarted);
            m_problem = QString::fromLatin1(server ? server : restarted ? "soundServerRestarted" : "noMicrophone");
            Q_EMIT runningChanged();
            setLevel(0);
            if (server)
                m_serverWatch.start();
        });
    m_serverWatch.setInterval(std::chrono::milliseconds(250));
    connect(&m_serverWatch, &QTimer::timeout, this, [this] {
        if (m_running || m_opening) {
            m_serverWatch.stop();
            return;
        }
        if (const char *server = serverProblem(*m_input)) {
            setProblem(QString::fromLatin1(server));
            return;
        }
        m_serverWatch.stop();
        setProblem(QStringLiteral("soundServerRestarted"));
    });
}

void MicLevelMeter::setProblem(const QString &problem) {
    if (problem == m_problem)
        return;
    m_problem = problem;
    Q_EMIT runningChanged();
}

MicLevelMeter::~MicLevelMeter() {
    if (m_input)
        m_input->stop();
}

void MicLevelMeter::start() {
    if (m_running || m_opening || !m_input) return;
    m_serverWatch.stop();  // the start looks at the server as it is now
    // Float is asked for; a device that refuses it delivers 16-bit (or its own format) and the
    // level is worked out from whatever arrives. The sound server may take a moment to answer: the
    // meter stays stopped meanwhile, without holding the main thread.
    m_opening = true;
    Q_EMIT runningChanged();
    QPointer<MicLevelMeter> self(this);
    m_input->open(
        {48000, 1, SampleKind::Float32},
        [this](const AudioChunk &chunk) {
            if (chunk.frames() > 0) setLevel(micLevel(chunk));
        },
        [self](const QString &error) {
            if (!self) return;
            self->m_opening = false;
            if (!error.isEmpty()) {
                self->m_input->stop();
                const char *problem = serverProblem(*self->m_input); // none, or a server that ended meanwhile
                self->m_problem =
                    QString::fromLatin1(problem                                                    ? problem
                                        : error == inputUnavailableText(SoundServerState::running) ? "noMicrophone"
                                                                                                   : "openFailed");
                Q_EMIT self->runningChanged();
                return;
            }
            self->m_problem.clear();
            self->m_running = true;
            Q_EMIT self->runningChanged();
        });
}

void MicLevelMeter::stop() {
    if (m_opening) {
        m_opening = false; // the open is abandoned: the meter never runs
        m_input->stop();
        Q_EMIT runningChanged();
    }
    if (!m_running)
        return;
    m_input->stop();
    m_running = false;
    Q_EMIT runningChanged();
    setLevel(0);
}

void MicLevelMeter::setLevel(float level) {
    if (level == m_level)
        return;
    m_level = level;
    Q_EMIT levelChanged();
}

} // namespace wenlow
