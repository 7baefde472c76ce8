#include "voice/audio_input.h"

#include "platform/child_process.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QAudioFormat>
#include <QAudioSource>
#include <QFileInfo>
#include <QIODevice>
#include <QMediaDevices>
#include <QMetaObject>
#include <QStandardPaths>
#include <QTimer>

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <thread>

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

// Capture straight through libpulse (PipeWire serves the same protocol). Qt's audio engine
// connects to the sound server once, when first used, and never again: a server that starts after
// Wenlow (a login race) stays invisible to it until restart. This input connects afresh at every
// start, so the system input falls back to it when Qt sees nothing but a server is there.
class PulseInput final : public AudioInput {
public:
    ~PulseInput() override { stop(); }
    // The sink is called on the main thread.

    // Whether the server has a default source to record from (opens and closes a stream).
    static bool probe() {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
        int error = 0;
        pa_simple *s = pa_simple_new(nullptr, "Wenlow", PA_STREAM_RECORD, nullptr, "Microphone check", &spec,
                                     nullptr, nullptr, &error);
        if (!s)
            return false;
        pa_simple_free(s);
        return true;
    }

    bool hasDevice() const override { return probe(); }
    bool hasSoundServer() const override { return soundServerRunning(); }

    QString start(const AudioFormatSpec &wanted, Sink sink) override {
        stop();
        // A read cannot be interrupted: a source that went quiet keeps its reader waiting. At most
        // one such reader lingers; while it does, no second one is started.
        if (m_reader && !m_reader->finished)
            return QStringLiteral("The microphone could not be opened.");
        // The server converts to what is asked for; 16-bit keeps every caller's conversion simple.
        const AudioFormatSpec format{wanted.sampleRate > 0 ? wanted.sampleRate : 48000,
                                     wanted.channels > 0 ? wanted.channels : 1, SampleKind::Int16};
        const pa_sample_spec spec{PA_SAMPLE_S16LE, uint32_t(format.sampleRate), uint8_t(format.channels)};
        // Reads of 50 ms, as a device delivers them.
        const uint32_t block = uint32_t(format.bytesPerFrame() * (format.sampleRate / 20));
        pa_buffer_attr attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), block};
        int error = 0;
        pa_simple *stream = pa_simple_new(nullptr, "Wenlow", PA_STREAM_RECORD, nullptr, "Dictation", &spec, nullptr,
                                          &attr, &error);
        if (!stream)
            return QStringLiteral("The microphone could not be opened.");
        m_sink = std::make_shared<Sink>(std::move(sink));
        m_reader = std::make_shared<Reader>();
        // The reader owns the stream and frees it when it ends; chunks go to the main thread, where
        // a stopped input's sink is gone and they are dropped.
        std::thread([reader = m_reader, stream, block, format, sink = std::weak_ptr<Sink>(m_sink)] {
            while (reader->running) {
                QByteArray data(qsizetype(block), Qt::Uninitialized);
                int error = 0;
                if (pa_simple_read(stream, data.data(), size_t(data.size()), &error) < 0) {
                    reader->failed = true;  // the server went away: what was heard so far stays
                    break;
                }
                if (!reader->running)
                    break;
                QMetaObject::invokeMethod(QCoreApplication::instance(), [sink, chunk = AudioChunk{format, std::move(data)}] {
                    if (auto s = sink.lock(); s && *s)
                        (*s)(chunk);
                }, Qt::QueuedConnection);
            }
            pa_simple_free(stream);
            reader->finished = true;
        }).detach();
        return {};
    }

    void stop() override {
        if (m_reader)
            m_reader->running = false;
        m_sink.reset();  // chunks still queued find no sink
    }

    bool isActive() const override { return m_sink && m_reader && !m_reader->failed; }

private:
    struct Reader {
        std::atomic<bool> running{true};
        std::atomic<bool> failed{false};
        std::atomic<bool> finished{false};
    };
    std::shared_ptr<Reader> m_reader;
    std::shared_ptr<Sink> m_sink;
};

// Qt's input, or libpulse's when Qt's engine missed a sound server that came up later.
class SystemAudioInput final : public AudioInput {
public:
    bool hasDevice() const override {
        return m_qt.hasDevice() || (soundServerRunning() && PulseInput::probe());
    }
    bool hasSoundServer() const override { return soundServerRunning(); }
    QString start(const AudioFormatSpec &wanted, Sink sink) override {
        stop();
        if (m_qt.hasDevice())
            m_active = &m_qt;
        else if (soundServerRunning())
            m_active = &m_pulse;
        else
            return QStringLiteral("No sound server is running.");
        QString error = m_active->start(wanted, std::move(sink));
        if (!error.isEmpty())
            m_active = nullptr;
        return error;
    }
    void stop() override {
        if (m_active)
            m_active->stop();
        m_active = nullptr;
    }
    bool isActive() const override { return m_active && m_active->isActive(); }

private:
    QtAudioInput m_qt;
    PulseInput m_pulse;
    AudioInput *m_active = nullptr;
};

class SystemMicrophonePermission final : public MicrophonePermission {
public:
    MicAuthorization status() const override { return MicAuthorization::Authorized; }
    void request(std::function<void(bool)> done) override { done(true); }
};

} // namespace

std::unique_ptr<AudioInput> makeSystemAudioInput() { return std::make_unique<SystemAudioInput>(); }

std::shared_ptr<MicrophonePermission> systemMicrophonePermission() {
    return std::make_shared<SystemMicrophonePermission>();
}

bool soundServerRunning() {
    // PULSE_SERVER names the server: a local socket path is checked, anything else is taken on trust.
    if (const QString server = qEnvironmentVariable("PULSE_SERVER"); !server.isEmpty()) {
        const QString path = server.startsWith(QLatin1String("unix:")) ? server.mid(5) : server;
        return !path.startsWith(QLatin1Char('/')) || QFileInfo::exists(path);
    }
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
