#include "voice/audio_input.h"

#include "platform/child_process.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QAudioFormat>
#include <QAudioSource>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QMediaDevices>
#include <QMetaObject>
#include <QStandardPaths>
#include <QTimer>

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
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
    SoundServerState soundServer() const override { return soundServerState(); }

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

    // What the device has handed over reaches the sink before the input closes.
    void drainAndStop(std::function<void()> done) override {
        read();
        stop();
        if (done)
            done();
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

// Threads that wait on the sound server: a connection (which waits as long as a wedged server keeps
// quiet) or a read (which waits until a whole block has arrived, so a source gone quiet keeps its
// reader waiting). The caller waits for a connection only up to a deadline, never for a read; at
// most this many such threads live at once, and past that nothing more is asked of the server.
constexpr int kMaxServerThreads = 4;

std::atomic<int> &serverThreads() {
    static std::atomic<int> count{0};
    return count;
}

bool startServerThread(std::function<void()> body) {
    if (serverThreads().fetch_add(1) >= kMaxServerThreads) {
        serverThreads().fetch_sub(1);
        return false;
    }
    try {
        std::thread([body = std::move(body)] {
            body();
            serverThreads().fetch_sub(1);
        }).detach();
    } catch (const std::system_error &) {
        serverThreads().fetch_sub(1);
        return false;
    }
    return true;
}

// How long the caller waits for the server to take a connection. A server that answers at all
// does so within milliseconds; one that does not is reported as a microphone that cannot be opened.
constexpr auto kConnectDeadline = std::chrono::seconds(3);

// Connection attempts whose caller gave up waiting and that the server has not answered yet. While
// there is one, the server is taken to be wedged: nothing more is asked of it, so a wedged server
// costs the caller one wait, not one per question.
std::atomic<int> &unansweredConnections() {
    static std::atomic<int> count{0};
    return count;
}

// How long a stop waits for what was recorded before it. Only a source that fell silent mid-read
// (no real microphone does) makes the drain wait this long.
constexpr int kDrainDeadlineMs = 2000;

const QString kCannotOpen = QStringLiteral("The microphone could not be opened.");
const QString kNoPulseLayer =
    QStringLiteral("PipeWire is running without its PulseAudio layer. Install or start pipewire-pulse.");

// Whether a server listens on the local socket at `path`. The connection is made without waiting:
// the kernel takes it, or refuses it (no file, or the file of a server that has ended), at once; a
// server too busy to take more counts as there (its silence is the microphone's to report).
bool socketAnswers(const QString &path) {
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un addr{};
    if (name.isEmpty() || size_t(name.size()) >= sizeof addr.sun_path)
        return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int error = errno;
    ::close(fd);
    return result == 0 || error == EAGAIN || error == EINPROGRESS;
}

// What the system input says when there is no server to ask: "" when there is one.
QString soundServerMissing() {
    switch (soundServerState()) {
    case SoundServerState::running: return {};
    case SoundServerState::none: return QStringLiteral("No sound server is running.");
    case SoundServerState::pipewireWithoutPulse: return kNoPulseLayer;
    }
    return {};
}

void postToMain(std::function<void()> f) {
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
}

// Capture straight through libpulse (PipeWire serves the same protocol). Qt's audio engine
// connects to the sound server once, when first used, and never again: a server that starts after
// Wenlow (a login race) stays invisible to it until restart. This input connects afresh at every
// start, so the system input falls back to it when Qt sees nothing but a server is there.
// The sink is called on the main thread.
class PulseInput final : public AudioInput {
public:
    ~PulseInput() override { stop(); }

    // Whether the server has a default source to record from (opens and closes a stream, on a thread
    // of its own; a server that does not answer in time has none).
    static bool probe() {
        if (!soundServerRunning())
            return false;
        if (unansweredConnections() > 0)
            return false;
        struct Answer {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<bool> found;
            bool abandoned = false;
        };
        auto answer = std::make_shared<Answer>();
        const bool started = startServerThread([answer] {
            const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
            int error = 0;
            pa_simple *s = pa_simple_new(nullptr, "Wenlow", PA_STREAM_RECORD, nullptr, "Microphone check", &spec,
                                         nullptr, nullptr, &error);
            if (s)
                pa_simple_free(s);
            std::lock_guard lock(answer->mutex);
            answer->found = s != nullptr;
            if (answer->abandoned)
                --unansweredConnections();
            answer->cv.notify_all();
        });
        if (!started)
            return false;
        std::unique_lock lock(answer->mutex);
        if (!answer->cv.wait_for(lock, kConnectDeadline, [&] { return answer->found.has_value(); })) {
            answer->abandoned = true;
            ++unansweredConnections();
            return false;
        }
        return *answer->found;
    }

    bool hasDevice() const override { return probe(); }
    bool hasSoundServer() const override { return soundServerRunning(); }
    SoundServerState soundServer() const override { return soundServerState(); }

    QString start(const AudioFormatSpec &wanted, Sink sink) override {
        stop();
        if (unansweredConnections() > 0)
            return kCannotOpen;
        // The server converts to what is asked for; 16-bit keeps every caller's conversion simple.
        const AudioFormatSpec format{wanted.sampleRate > 0 ? wanted.sampleRate : 48000,
                                     wanted.channels > 0 ? wanted.channels : 1, SampleKind::Int16};
        auto session = std::make_shared<Session>();
        session->reader = std::make_shared<Reader>();
        session->sink = std::make_shared<Sink>(std::move(sink));
        std::shared_ptr<Reader> reader = session->reader;
        // A reader of an earlier start may still be finishing its read: it goes on alone, and its
        // chunks find only its own sink, which is gone.
        if (!startServerThread([reader, format, sink = std::weak_ptr<Sink>(session->sink),
                                owner = std::weak_ptr<Session>(session)] { read(reader, format, sink, owner); }))
            return kCannotOpen;
        std::unique_lock lock(reader->mutex);
        if (!reader->cv.wait_for(lock, kConnectDeadline, [&] { return reader->connect != Connect::Pending; })) {
            reader->connect = Connect::Abandoned;  // the reader closes the stream if it ever opens
            ++unansweredConnections();
            return kCannotOpen;
        }
        if (reader->connect != Connect::Open)
            return reader->error == PA_ERR_NOENTITY ? QStringLiteral("No microphone found.") : kCannotOpen;
        lock.unlock();
        m_session = std::move(session);
        return {};
    }

    void stop() override {
        if (!m_session)
            return;
        m_session->reader->running = false;
        m_session->sink.reset();  // chunks still queued find no sink
        m_session->drained = nullptr;
        m_session.reset();
    }

    void drainAndStop(std::function<void()> done) override {
        if (!done)
            done = [] {};
        if (!m_session || !m_session->sink) {
            stop();
            done();
            return;
        }
        Session &s = *m_session;
        if (s.drained) {  // already draining: both hear of its end
            s.drained = [first = std::move(s.drained), then = std::move(done)] {
                first();
                then();
            };
            return;
        }
        s.drained = std::move(done);
        const std::weak_ptr<Session> owner = m_session;
        s.reader->draining = true;
        // The reader ends the drain after its last chunk; one that has already ended cannot.
        if (s.reader->ended)
            postToMain([owner] { Session::endDrain(owner); });
        QTimer::singleShot(kDrainDeadlineMs, QCoreApplication::instance(), [owner] { Session::endDrain(owner); });
    }

    bool isActive() const override {
        return m_session && m_session->sink && !m_session->drained && !m_session->reader->failed;
    }

private:
    enum class Connect { Pending, Open, Failed, Abandoned };

    // What the reader thread and the input share.
    struct Reader {
        std::mutex mutex;
        std::condition_variable cv;
        Connect connect = Connect::Pending;  // guarded by `mutex`
        int error = 0;                       // guarded by `mutex`
        std::atomic<bool> running{true};     // false: stop at once, dropping the read under way
        std::atomic<bool> draining{false};   // finish the read under way, take what the server holds, end
        std::atomic<bool> failed{false};
        std::atomic<bool> ended{false};
    };

    // One start's state on the main thread.
    struct Session {
        std::shared_ptr<Reader> reader;
        std::shared_ptr<Sink> sink;
        std::function<void()> drained;  // a drain under way: called after its last chunk

        static void endDrain(const std::weak_ptr<Session> &owner) {
            const std::shared_ptr<Session> s = owner.lock();  // kept while `done` runs
            if (!s || !s->drained)
                return;
            auto done = std::exchange(s->drained, nullptr);
            s->reader->running = false;
            s->sink.reset();
            done();
        }
    };

    // The reader thread: connects, then reads blocks of 50 ms (as a device delivers them) until
    // stopped. It owns the stream.
    static void read(const std::shared_ptr<Reader> &reader, AudioFormatSpec format, std::weak_ptr<Sink> sink,
                     std::weak_ptr<Session> owner) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, uint32_t(format.sampleRate), uint8_t(format.channels)};
        const int bpf = format.bytesPerFrame();
        const uint32_t block = uint32_t(bpf * (format.sampleRate / 20));
        pa_buffer_attr attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), block};
        int error = 0;
        pa_simple *stream = pa_simple_new(nullptr, "Wenlow", PA_STREAM_RECORD, nullptr, "Dictation", &spec, nullptr,
                                          &attr, &error);
        bool open = false;
        {
            std::lock_guard lock(reader->mutex);
            if (reader->connect == Connect::Pending) {
                reader->connect = stream ? Connect::Open : Connect::Failed;
                reader->error = error;
                open = stream != nullptr;
            } else {
                --unansweredConnections();  // abandoned: answered at last
            }
            reader->cv.notify_all();
        }
        if (!open) {
            if (stream)
                pa_simple_free(stream);  // the caller stopped waiting
            reader->ended = true;
            return;
        }
        const auto deliver = [&](QByteArray data) {
            postToMain([sink, chunk = AudioChunk{format, std::move(data)}] {
                if (auto s = sink.lock(); s && *s)
                    (*s)(chunk);
            });
        };
        const auto readInto = [&](qsizetype bytes) -> bool {
            QByteArray data(bytes, Qt::Uninitialized);
            if (pa_simple_read(stream, data.data(), size_t(data.size()), &error) < 0) {
                reader->failed = true;  // the server went away: what was heard so far stays
                return false;
            }
            if (reader->running)
                deliver(std::move(data));
            return true;
        };
        while (reader->running && !reader->draining)
            if (!readInto(block))
                break;
        if (reader->running && reader->draining && !reader->failed) {
            // The server passes audio on a block at a time, so what it holds of the next block was
            // recorded before the stop: one more block is always read. The latency estimate may say
            // more is waiting (a reader that fell behind): then that much, at most a second. Read in
            // pieces of 10 ms, so a source that falls silent meanwhile keeps little back.
            const pa_usec_t held = pa_simple_get_latency(stream, &error);
            const qint64 blockFrames = format.sampleRate / 20;
            const qint64 heldFrames =
                held == pa_usec_t(-1) ? 0 : qint64(std::min<pa_usec_t>(held, 1'000'000)) * format.sampleRate / 1'000'000;
            const qint64 piece = std::max(1, format.sampleRate / 100);
            for (qint64 left = std::max(heldFrames, blockFrames); left > 0 && reader->running; left -= piece)
                if (!readInto(qsizetype(std::min(left, piece) * bpf)))
                    break;
        }
        pa_simple_free(stream);
        reader->ended = true;
        if (reader->draining)
            postToMain([owner] { Session::endDrain(owner); });
    }

    std::shared_ptr<Session> m_session;
};

// Qt's input, or libpulse's when Qt's engine missed a sound server that came up later.
class SystemAudioInput final : public AudioInput {
public:
    // Without a server Qt's engine may still list the devices of one that has ended: the server
    // is asked first.
    bool hasDevice() const override { return soundServerRunning() && (m_qt.hasDevice() || PulseInput::probe()); }
    bool hasSoundServer() const override { return soundServerRunning(); }
    SoundServerState soundServer() const override { return soundServerState(); }
    QString start(const AudioFormatSpec &wanted, Sink sink) override {
        stop();
        if (const QString missing = soundServerMissing(); !missing.isEmpty())
            return missing;
        m_active = m_qt.hasDevice() ? static_cast<AudioInput *>(&m_qt) : &m_pulse;
        QString error = m_active->start(wanted, std::move(sink));
        if (!error.isEmpty()) {
            m_active = nullptr;
            // The server may have ended meanwhile: that is then the cause, not the microphone.
            if (const QString missing = soundServerMissing(); !missing.isEmpty())
                return missing;
        }
        return error;
    }
    void stop() override {
        if (m_active)
            m_active->stop();
        m_active = nullptr;
    }
    // The draining input stays the active one until the next stop or start, which end the drain.
    void drainAndStop(std::function<void()> done) override {
        if (m_active)
            m_active->drainAndStop(std::move(done));
        else if (done)
            done();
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

std::unique_ptr<AudioInput> makePulseAudioInput() { return std::make_unique<PulseInput>(); }

std::shared_ptr<MicrophonePermission> systemMicrophonePermission() {
    return std::make_shared<SystemMicrophonePermission>();
}

SoundServerState soundServerState() {
    // A server that took a connection and has not answered it is there, if wedged: not asked again.
    if (unansweredConnections() > 0)
        return SoundServerState::running;
    // PULSE_SERVER names the server: a local socket is asked, anything else is taken on trust.
    if (const QString server = qEnvironmentVariable("PULSE_SERVER"); !server.isEmpty()) {
        const QString path = server.startsWith(QLatin1String("unix:")) ? server.mid(5) : server;
        if (!path.startsWith(QLatin1Char('/')))
            return SoundServerState::running;
        return socketAnswers(path) ? SoundServerState::running : SoundServerState::none;
    }
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        runtime = QStringLiteral("/run/user/%1").arg(::getuid());
    if (socketAnswers(runtime + QStringLiteral("/pulse/native")))
        return SoundServerState::running;
    // PipeWire alone serves its own protocol only; Qt and libpulse need its PulseAudio layer.
    if (socketAnswers(runtime + QStringLiteral("/pipewire-0")))
        return SoundServerState::pipewireWithoutPulse;
    return SoundServerState::none;
}

bool soundServerRunning() { return soundServerState() == SoundServerState::running; }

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
