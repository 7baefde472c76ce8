#include "voice/audio_input.h"

#include "platform/child_process.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QFileInfo>
#include <QIODevice>
#include <QMediaDevices>
#include <QMetaObject>
#include <QStandardPaths>
#include <QTimer>

#include <unistd.h>

namespace wenlow {
namespace {

QAudioFormat::SampleFormat toQt(SampleKind kind) {
    switch (kind) {
    case SampleKind::UInt8: return QAudioFormat::UInt8;
    case SampleKind::Int16: return QAudioFormat::Int16;
    case SampleKind::Int32: return QAudioFormat::Int32;
    case SampleKind::Float32: return QAudioFormat::Float;
    }
    return QAudioFormat::Int16;
}

std::optional<SampleKind> fromQt(QAudioFormat::SampleFormat f) {
    switch (f) {
    case QAudioFormat::UInt8: return SampleKind::UInt8;
    case QAudioFormat::Int16: return SampleKind::Int16;
    case QAudioFormat::Int32: return SampleKind::Int32;
    case QAudioFormat::Float: return SampleKind::Float32;
    default: return std::nullopt;
    }
}

// QAudioSource on the default input, in push mode: its readyRead arrives on this thread.
class QtAudioInput final : public AudioInput {
public:
    ~QtAudioInput() override { stop(); }

    bool hasDevice() const override { return !QMediaDevices::defaultAudioInput().isNull(); }
    bool hasSoundServer() const override { return soundServerRunning(); }

    QString start(const AudioFormatSpec &wanted, Sink sink) override {
        stop();
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull())
            return QStringLiteral("No microphone found.");
        QAudioFormat format;
        format.setSampleRate(wanted.sampleRate);
        format.setChannelCount(wanted.channels);
        format.setSampleFormat(toQt(wanted.kind));
        if (!device.isFormatSupported(format)) {
            // Ask for the same layout in 16-bit first (what nearly every input offers), then take the
            // device's own format; the chunks say what arrived and the callers convert.
            QAudioFormat int16 = format;
            int16.setSampleFormat(QAudioFormat::Int16);
            format = device.isFormatSupported(int16) ? int16 : device.preferredFormat();
        }
        const auto kind = fromQt(format.sampleFormat());
        if (!kind || format.sampleRate() <= 0 || format.channelCount() <= 0)
            return QStringLiteral("The microphone offers no usable audio format.");
        m_format = {format.sampleRate(), format.channelCount(), *kind};
        m_sink = std::move(sink);
        m_source = std::make_unique<QAudioSource>(device, format);
        // A 200 ms device buffer: reads arrive every few tens of milliseconds without overruns.
        m_source->setBufferSize(format.bytesForDuration(200'000));
        m_io = m_source->start();
        if (!m_io || m_source->error() != QAudio::NoError) {
            const QString error = QStringLiteral("The microphone could not be opened.");
            stop();
            return error;
        }
        QObject::connect(m_io, &QIODevice::readyRead, m_io, [this] { read(); });
        // A device that goes away mid-recording stops the stream: the input then counts as closed
        // (what was heard so far still reaches the recognizer).
        QObject::connect(m_source.get(), &QAudioSource::stateChanged, m_io, [this](QAudio::State state) {
            if (state == QAudio::StoppedState && m_source && m_source->error() != QAudio::NoError)
                m_failed = true;
        });
        return {};
    }

    void stop() override {
        if (m_source) {
            if (m_io)
                QObject::disconnect(m_io, nullptr, nullptr, nullptr);
            m_source->stop();
            m_source.reset();
        }
        m_io = nullptr;
        m_sink = nullptr;
        m_partial.clear();
        m_failed = false;
    }

    bool isActive() const override { return m_source != nullptr && !m_failed; }

private:
    void read() {
        if (!m_io || !m_sink)
            return;
        AudioChunk chunk{m_format, m_io->readAll()};
        // Keep whole frames only; a split frame waits for the next read.
        chunk.data.prepend(m_partial);
        const int bpf = m_format.bytesPerFrame();
        const qsizetype whole = chunk.data.size() - chunk.data.size() % bpf;
        m_partial = chunk.data.mid(whole);
        chunk.data.truncate(whole);
        if (!chunk.data.isEmpty())
            m_sink(chunk);
    }

    std::unique_ptr<QAudioSource> m_source;
    QIODevice *m_io = nullptr;
    AudioFormatSpec m_format;
    Sink m_sink;
    QByteArray m_partial;
    bool m_failed = false;
};

class SystemMicrophonePermission final : public MicrophonePermission {
public:
    MicAuthorization status() const override { return MicAuthorization::Authorized; }
    void request(std::function<void(bool)> done) override { done(true); }
};

} // namespace

std::unique_ptr<AudioInput> makeSystemAudioInput() { return std::make_unique<QtAudioInput>(); }

std::shared_ptr<MicrophonePermission> systemMicrophonePermission() {
    return std::make_shared<SystemMicrophonePermission>();
}

bool soundServerRunning() {
    if (!qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        return true;
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        runtime = QStringLiteral("/run/user/%1").arg(::getuid());
    for (const char *socket : {"/pulse/native", "/pipewire-0"})
        if (QFileInfo(runtime + QLatin1String(socket)).exists())
            return true;
    return false;
}

void openSystemMicrophoneSettings() {
    const QString gnome = QStandardPaths::findExecutable(QStringLiteral("gnome-control-center"));
    if (!gnome.isEmpty()) {
        startDetachedChildProcess(gnome.toStdString(), {"sound"});
        return;
    }
    const QString pavu = QStandardPaths::findExecutable(QStringLiteral("pavucontrol"));
    if (!pavu.isEmpty())
        startDetachedChildProcess(pavu.toStdString(), {"--tab=4"});
}

} // namespace wenlow
