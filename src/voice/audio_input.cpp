#include "voice/audio_input.h"

#include "platform/child_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QStandardPaths>
#include <QTimer>

#include <pulse/error.h>
#include <pulse/pulseaudio.h>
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

// Threads that wait on the sound server: a connection (which waits as long as a wedged server keeps
// quiet) or a read (which waits until a whole block has arrived, so a source gone quiet keeps its
// reader waiting until the input stops). The caller waits for a connection only up to a deadline,
// never for a read; a connection given up on is left waiting for its answer, so at most this many
// such threads live at once, and past that nothing more is asked of the server.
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
// does so within milliseconds; one that does not is named as not answering (the microphone may be
// fine).
std::atomic<std::chrono::milliseconds::rep> &connectDeadlineMs() {
    static std::atomic<std::chrono::milliseconds::rep> ms{3000};
    return ms;
}
std::chrono::milliseconds connectDeadline() { return std::chrono::milliseconds(connectDeadlineMs().load()); }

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

const QString kNoAccess = QStringLiteral("The sound server does not let Wenlow in (permission denied on its socket).");

QString notAnswering() {
    return QCoreApplication::translate("Wenlow", "The sound server is not answering. Try again in a moment.");
}

enum class Socket { answers, absent, denied };

// Whether a server listens on the local socket at `path`. The connection is made without waiting:
// the kernel takes it, or refuses it (no file, or the file of a server that has ended), at once; a
// server too busy to take more counts as there (its silence is the microphone's to report). A
// socket (or folder) this user may not open is a server that is there but out of reach.
Socket socketAnswers(const QString &path) {
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un addr{};
    if (name.isEmpty() || size_t(name.size()) >= sizeof addr.sun_path) return Socket::absent;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Socket::absent;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int error = errno;
    ::close(fd);
    if (result == 0 || error == EAGAIN || error == EINPROGRESS) return Socket::answers;
    return error == EACCES || error == EPERM ? Socket::denied : Socket::absent;
}

// What the system input says when there is no server to ask: "" when there is one.
QString soundServerMissing() {
    const SoundServerState state = soundServerState();
    return state == SoundServerState::running ? QString() : inputUnavailableText(state);
}

QString noMicrophone() { return QCoreApplication::translate("Wenlow", "No microphone found."); }

// Why a recording ended without being asked to, from libpulse's error of the failed read.
QString endedReason(int paError) {
    if (const QString missing = soundServerMissing(); !missing.isEmpty())
        return missing;
    if (paError == PA_ERR_CONNECTIONTERMINATED || paError == PA_ERR_CONNECTIONREFUSED)
        return QCoreApplication::translate("Wenlow", "The sound server restarted. Start recording again.");
    return QCoreApplication::translate("Wenlow", "The microphone was disconnected.");
}

void postToMain(std::function<void()> f) {
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
}

const char *const kStreamName = "Dictation";

// Tells, once, when a recording's source changes under it. PulseAudio (and PipeWire's layer) moves a
// stream whose source goes away to another source, often a silent one, and one that follows the
// default source along when the user picks another: either way the words said after it would be
// lost without a word. Watches our stream (this process's "Dictation" source output), its source and
// the server's default source over a connection of its own, on libpulse's own thread.
class SourceWatch {
public:
    explicit SourceWatch(std::function<void()> onChanged) : m_onChanged(std::move(onChanged)) {
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop) return;
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Wenlow");
        if (!m_context) return;
        pa_context_set_state_callback(m_context, &SourceWatch::onState, this);
        pa_context_set_subscribe_callback(m_context, &SourceWatch::onEvent, this);
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(m_loop) < 0)
            return;
        m_started = true;
    }
    ~SourceWatch() {
        if (m_started) pa_threaded_mainloop_stop(m_loop); // no callback runs after this
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop) pa_threaded_mainloop_free(m_loop);
    }
    SourceWatch(const SourceWatch &) = delete;
    SourceWatch &operator=(const SourceWatch &) = delete;

private:
    // The callbacks below run on libpulse's thread, one at a time.
    static void onState(pa_context *c, void *self) {
        auto *w = static_cast<SourceWatch *>(self);
        if (pa_context_get_state(c) != PA_CONTEXT_READY) return; // a server that ends is the reader's to report
        drop(pa_context_subscribe(c,
                                  pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE |
                                                         PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
                                  nullptr, nullptr));
        drop(pa_context_get_server_info(c, &SourceWatch::onServer, w));
        drop(pa_context_get_source_output_info_list(c, &SourceWatch::onOutput, w));
    }
    static void onServer(pa_context *, const pa_server_info *info, void *self) {
        auto *w = static_cast<SourceWatch *>(self);
        if (!info) return;
        const std::string now = info->default_source_name ? info->default_source_name : "";
        if (!w->m_defaultKnown) {
            w->m_defaultKnown = true;
            w->m_defaultSource = now;
        } else if (now != w->m_defaultSource) {
            w->fire();
        }
    }
    static void onOutput(pa_context *, const pa_source_output_info *info, int eol, void *self) {
        auto *w = static_cast<SourceWatch *>(self);
        if (eol || !info) return;
        if (info->index == w->m_output) {
            if (info->source != w->m_source) w->fire(); // moved to another source
            return;
        }
        if (w->m_output != PA_INVALID_INDEX || !info->name || std::strcmp(info->name, kStreamName) != 0) return;
        const char *pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        if (!pid || std::strtoll(pid, nullptr, 10) != ::getpid()) return;
        w->m_output = info->index; // ours
        w->m_source = info->source;
    }
    static void onEvent(pa_context *c, pa_subscription_event_type_t type, uint32_t index, void *self) {
        auto *w = static_cast<SourceWatch *>(self);
        const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER)
            drop(pa_context_get_server_info(c, &SourceWatch::onServer, w));
        else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT && index == w->m_output &&
                 kind == PA_SUBSCRIPTION_EVENT_CHANGE)
            drop(pa_context_get_source_output_info(c, index, &SourceWatch::onOutput, w));
        else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && index == w->m_source &&
                 kind == PA_SUBSCRIPTION_EVENT_REMOVE)
            w->fire();
    }
    static void drop(pa_operation *op) {
        if (op) pa_operation_unref(op);
    }
    void fire() {
        if (std::exchange(m_fired, true)) return;
        if (m_onChanged) m_onChanged();
    }

    std::function<void()> m_onChanged;
    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    bool m_started = false;
    uint32_t m_output = PA_INVALID_INDEX; // our stream's source output
    uint32_t m_source = PA_INVALID_INDEX; // the source it records
    std::string m_defaultSource;
    bool m_defaultKnown = false;
    bool m_fired = false;
};

// A record stream of the default source, opened and read as libpulse's simple API does, except that
// every wait can be cut short from another thread. A source that delivers nothing would otherwise
// keep its reader (and libpulse's thread and sockets with it) waiting for good after a stop.
class Capture {
public:
    Capture() {
        m_loop = pa_threaded_mainloop_new();
        if (m_loop)
            m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Wenlow");
    }
    ~Capture() {
        if (m_started)
            pa_threaded_mainloop_stop(m_loop);  // no callback runs after this
        if (m_stream)
            pa_stream_unref(m_stream);
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop)
            pa_threaded_mainloop_free(m_loop);
    }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    // Connects and opens the stream; false, with libpulse's error, when either fails or is interrupted.
    bool open(const pa_sample_spec &spec, const pa_buffer_attr &attr, int *error) {
        if (!m_context)
            return fail(error, PA_ERR_INTERNAL);
        pa_context_set_state_callback(m_context, &Capture::onContext, this);
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
            return fail(error, pa_context_errno(m_context));
        Locked lock(m_loop);
        if (pa_threaded_mainloop_start(m_loop) < 0)
            return fail(error, PA_ERR_INTERNAL);
        m_started = true;
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(m_context);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state))
                return fail(error, pa_context_errno(m_context));
            if (m_interrupted)
                return fail(error, PA_ERR_KILLED);
            pa_threaded_mainloop_wait(m_loop);
        }
        m_stream = pa_stream_new(m_context, kStreamName, &spec, nullptr);
        if (!m_stream)
            return fail(error, pa_context_errno(m_context));
        pa_stream_set_state_callback(m_stream, &Capture::onStream, this);
        pa_stream_set_read_callback(m_stream, &Capture::onReadable, this);
        pa_stream_set_latency_update_callback(m_stream, &Capture::onStream, this);
        if (pa_stream_connect_record(m_stream, nullptr, &attr,
                                     pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY |
                                                       PA_STREAM_AUTO_TIMING_UPDATE)) < 0)
            return fail(error, pa_context_errno(m_context));
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(m_stream);
            if (state == PA_STREAM_READY)
                return true;
            if (!PA_STREAM_IS_GOOD(state))
                return fail(error, pa_context_errno(m_context));
            if (m_interrupted)
                return fail(error, PA_ERR_KILLED);
            pa_threaded_mainloop_wait(m_loop);
        }
    }

    // Fills `data` with the next `length` bytes; waits for them until the stream fails or is interrupted.
    bool read(void *data, size_t length, int *error) {
        Locked lock(m_loop);
        auto *out = static_cast<char *>(data);
        while (length > 0) {
            while (!m_peeked) {
                if (!alive(error))
                    return false;
                if (pa_stream_peek(m_stream, &m_peeked, &m_peekedLength) < 0)
                    return fail(error, pa_context_errno(m_context));
                if (m_peekedLength == 0) {
                    m_peeked = nullptr;
                    pa_threaded_mainloop_wait(m_loop);
                } else if (!m_peeked) {
                    pa_stream_drop(m_stream);  // a hole in the recording: nothing to hand over
                    m_peekedLength = 0;
                } else {
                    m_peekedIndex = 0;
                }
            }
            const size_t n = std::min(m_peekedLength, length);
            std::memcpy(out, static_cast<const char *>(m_peeked) + m_peekedIndex, n);
            out += n;
            length -= n;
            m_peekedIndex += n;
            m_peekedLength -= n;
            if (m_peekedLength == 0) {
                pa_stream_drop(m_stream);
                m_peeked = nullptr;
                m_peekedIndex = 0;
            }
        }
        return true;
    }

    // How much recorded audio the server (and this side) still holds, not yet read; -1 on failure.
    pa_usec_t latency(int *error) {
        Locked lock(m_loop);
        pa_usec_t t = 0;
        int negative = 0;
        for (;;) {
            if (!alive(error))
                return pa_usec_t(-1);
            if (pa_stream_get_latency(m_stream, &t, &negative) >= 0)
                break;
            if (pa_context_errno(m_context) != PA_ERR_NODATA) {
                fail(error, pa_context_errno(m_context));
                return pa_usec_t(-1);
            }
            pa_threaded_mainloop_wait(m_loop);
        }
        if (negative)
            return 0;
        const pa_usec_t peeked = pa_bytes_to_usec(m_peekedLength, pa_stream_get_sample_spec(m_stream));
        return t > peeked ? t - peeked : 0;
    }

    // From any thread: the wait under way, and every later one, ends with a failure at once.
    void interrupt() {
        if (!m_loop)
            return;
        Locked lock(m_loop);
        m_interrupted = true;
        pa_threaded_mainloop_signal(m_loop, 0);
    }

private:
    struct Locked {
        explicit Locked(pa_threaded_mainloop *loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
        ~Locked() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop *loop;
    };
    static bool fail(int *error, int code) {
        if (error)
            *error = code;
        return false;
    }
    bool alive(int *error) {
        if (m_interrupted)
            return fail(error, PA_ERR_KILLED);
        const pa_context_state_t context = pa_context_get_state(m_context);
        const pa_stream_state_t stream = pa_stream_get_state(m_stream);
        if (PA_CONTEXT_IS_GOOD(context) && PA_STREAM_IS_GOOD(stream))
            return true;
        const bool failed = context == PA_CONTEXT_FAILED || stream == PA_STREAM_FAILED;
        return fail(error, failed ? pa_context_errno(m_context) : PA_ERR_BADSTATE);
    }
    // libpulse's thread: whoever waits looks again.
    static void onContext(pa_context *, void *self) { static_cast<Capture *>(self)->wake(); }
    static void onStream(pa_stream *, void *self) { static_cast<Capture *>(self)->wake(); }
    static void onReadable(pa_stream *, size_t, void *self) { static_cast<Capture *>(self)->wake(); }
    void wake() { pa_threaded_mainloop_signal(m_loop, 0); }

    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    pa_stream *m_stream = nullptr;
    bool m_started = false;
    bool m_interrupted = false;  // guarded by the loop's lock
    const void *m_peeked = nullptr;
    size_t m_peekedLength = 0;
    size_t m_peekedIndex = 0;
};

// Capture straight through libpulse (PipeWire serves the same protocol). Each start connects
// afresh, so a server that came up after Wenlow, or restarted under it, is found as it is now; a
// stream whose server goes away fails its read, and the input ends by itself and says why. (Qt's
// audio engine connects once per process and never recovers from losing its server: its device
// goes away under the reader.) The sink is called on the main thread.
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
        if (!answer->cv.wait_for(lock, connectDeadline(), [&] { return answer->found.has_value(); })) {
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
            return notAnswering();
        // The server converts to what is asked for; 16-bit keeps every caller's conversion simple.
        const AudioFormatSpec format{wanted.sampleRate > 0 ? wanted.sampleRate : 48000,
                                     wanted.channels > 0 ? wanted.channels : 1, SampleKind::Int16};
        auto session = std::make_shared<Session>();
        session->reader = std::make_shared<Reader>();
        session->sink = std::make_shared<Sink>(std::move(sink));
        session->ended = m_onEnded;
        std::shared_ptr<Reader> reader = session->reader;
        // A reader of an earlier start may still be finishing its read: it goes on alone, and its
        // chunks find only its own sink, which is gone.
        if (!startServerThread([reader, format, sink = std::weak_ptr<Sink>(session->sink),
                                owner = std::weak_ptr<Session>(session)] { read(reader, format, sink, owner); }))
            return kCannotOpen;
        std::unique_lock lock(reader->mutex);
        if (!reader->cv.wait_for(lock, connectDeadline(), [&] { return reader->connect != Connect::Pending; })) {
            reader->connect = Connect::Abandoned;  // the reader closes the stream if it ever opens
            ++unansweredConnections();
            return notAnswering();
        }
        if (reader->connect != Connect::Open) return reader->error == PA_ERR_NOENTITY ? noMicrophone() : kCannotOpen;
        lock.unlock();
        session->watch = Session::watchSource(session);
        m_session = std::move(session);
        return {};
    }

    // start() without the wait: the reader answers with a queued call, and a server that has not
    // answered by the deadline is given up on as start() gives up on it.
    void open(const AudioFormatSpec &wanted, Sink sink, std::function<void(const QString &)> done) override {
        stop();
        if (unansweredConnections() > 0) {
            done(notAnswering());
            return;
        }
        const AudioFormatSpec format{wanted.sampleRate > 0 ? wanted.sampleRate : 48000,
                                     wanted.channels > 0 ? wanted.channels : 1, SampleKind::Int16};
        auto session = std::make_shared<Session>();
        session->reader = std::make_shared<Reader>();
        session->reader->answerLater = true;
        session->sink = std::make_shared<Sink>(std::move(sink));
        session->ended = m_onEnded;
        session->opening = std::move(done);
        const std::weak_ptr<Session> owner = session;
        if (!startServerThread([reader = session->reader, format, sink = std::weak_ptr<Sink>(session->sink), owner] {
                read(reader, format, sink, owner);
            })) {
            session->opening(kCannotOpen);
            return;
        }
        m_session = std::move(session);
        QTimer::singleShot(connectDeadline(), QCoreApplication::instance(), [owner] { Session::giveUp(owner); });
    }

    void stop() override {
        if (!m_session)
            return;
        m_session->opening = nullptr; // an open under way is abandoned: its answer finds nobody
        m_session->reader->halt();
        m_session->sink.reset();  // chunks still queued find no sink
        m_session->drained = nullptr;
        m_session->watch.reset();
        m_session.reset();
    }

    void drainAndStop(std::function<void()> done) override {
        if (!done)
            done = [] {};
        if (!m_session || !m_session->sink || m_session->opening) {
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
        return m_session && m_session->sink && !m_session->opening && !m_session->drained && !m_session->reader->failed;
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
        std::atomic<int> failure{0};  // libpulse's error of the failed read
        bool answerLater = false;     // an open's: the connection's outcome is posted, nobody waits for it
        Capture *capture = nullptr;   // guarded by `mutex`: the stream being opened or read

        // Ends the reader at once, with whatever wait it is in: nothing more reaches the sink, and its
        // stream, thread and sockets go. A connection given up on is left to be answered: until it
        // is, the server counts as not answering and is not asked again.
        void halt() {
            running = false;
            std::lock_guard lock(mutex);
            if (capture && connect != Connect::Abandoned)
                capture->interrupt();
        }
    };

    // One start's state on the main thread.
    struct Session {
        std::shared_ptr<Reader> reader;
        std::shared_ptr<Sink> sink;
        std::function<void()> drained;  // a drain under way: called after its last chunk
        std::function<void(const QString &)> ended;  // the input's onEnded when this started
        std::unique_ptr<SourceWatch> watch;          // while recording: ends it when the source changes
        std::function<void(const QString &)> opening; // an open waiting for the server's answer

        static std::unique_ptr<SourceWatch> watchSource(const std::weak_ptr<Session> &owner) {
            // What was heard before the source changed is kept: the chunks read until then are
            // posted ahead of this.
            return std::make_unique<SourceWatch>([owner] {
                postToMain([owner] {
                    Session::endBecause(owner, [] {
                        return QCoreApplication::translate("Wenlow", "The microphone changed. Start recording again.");
                    });
                });
            });
        }

        // The reader's connection was answered (posted ahead of any chunk).
        static void opened(const std::weak_ptr<Session> &owner) {
            const std::shared_ptr<Session> s = owner.lock();
            if (!s || !s->opening) return; // stopped, given up on or started again meanwhile
            auto done = std::exchange(s->opening, nullptr);
            Connect connect;
            int error;
            {
                std::lock_guard lock(s->reader->mutex);
                connect = s->reader->connect;
                error = s->reader->error;
            }
            if (connect != Connect::Open) {
                s->reader->running = false;
                s->sink.reset();
                done(error == PA_ERR_NOENTITY ? noMicrophone() : kCannotOpen);
                return;
            }
            s->watch = watchSource(owner);
            done({});
        }

        // The server has not answered by the deadline: taken to be wedged, as a start takes it.
        static void giveUp(const std::weak_ptr<Session> &owner) {
            const std::shared_ptr<Session> s = owner.lock();
            if (!s || !s->opening) return;
            {
                std::lock_guard lock(s->reader->mutex);
                if (s->reader->connect != Connect::Pending) return; // answered just now: its answer is on its way
                s->reader->connect = Connect::Abandoned;            // the reader closes the stream if it ever opens
                ++unansweredConnections();
            }
            s->reader->running = false;
            s->sink.reset();
            std::exchange(s->opening, nullptr)(notAnswering());
        }

        // The stream failed under a recording nobody stopped: after the chunks read before (posted
        // earlier, so already delivered), the owner hears why, once.
        static void endByItself(const std::weak_ptr<Session> &owner, int paError) {
            endBecause(owner, [paError] { return endedReason(paError); });
        }
        static void endBecause(const std::weak_ptr<Session> &owner, const std::function<QString()> &why) {
            const std::shared_ptr<Session> s = owner.lock();
            if (!s || !s->sink || s->drained)
                return;  // stopped, restarted or draining meanwhile: nobody is waiting to hear
            s->reader->halt();
            s->sink.reset();
            s->watch.reset();
            if (auto ended = s->ended) ended(why());
        }

        static void endDrain(const std::weak_ptr<Session> &owner) {
            const std::shared_ptr<Session> s = owner.lock();  // kept while `done` runs
            if (!s || !s->drained)
                return;
            auto done = std::exchange(s->drained, nullptr);
            s->reader->halt();  // a source that fell silent mid-drain keeps no reader waiting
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
        auto stream = std::make_unique<Capture>();
        {
            std::lock_guard lock(reader->mutex);
            reader->capture = stream.get();
        }
        const auto close = [&] {
            {
                std::lock_guard lock(reader->mutex);
                reader->capture = nullptr;
            }
            stream.reset();
        };
        if (!reader->running)
            stream->interrupt();  // stopped before it began
        const bool connected = stream->open(spec, attr, &error);
        bool open = false;
        {
            std::lock_guard lock(reader->mutex);
            if (reader->connect == Connect::Pending) {
                reader->connect = connected ? Connect::Open : Connect::Failed;
                reader->error = error;
                open = connected;
                if (reader->answerLater) postToMain([owner] { Session::opened(owner); });
            } else {
                --unansweredConnections();  // abandoned: answered at last
            }
            reader->cv.notify_all();
        }
        if (!open) {
            close();  // failed, or the caller stopped waiting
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
            if (!stream->read(data.data(), size_t(data.size()), &error)) {
                reader->failure = error;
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
            const pa_usec_t held = stream->latency(&error);
            const qint64 blockFrames = format.sampleRate / 20;
            const qint64 heldFrames =
                held == pa_usec_t(-1) ? 0 : qint64(std::min<pa_usec_t>(held, 1'000'000)) * format.sampleRate / 1'000'000;
            const qint64 piece = std::max(1, format.sampleRate / 100);
            for (qint64 left = std::max(heldFrames, blockFrames); left > 0 && reader->running; left -= piece)
                if (!readInto(qsizetype(std::min(left, piece) * bpf)))
                    break;
        }
        close();
        reader->ended = true;
        if (reader->draining)
            postToMain([owner] { Session::endDrain(owner); });
        else if (reader->failed && reader->running)
            postToMain([owner, failure = reader->failure.load()] { Session::endByItself(owner, failure); });
    }

    std::shared_ptr<Session> m_session;
};

// The sound server's default source, saying what is missing when there is no server to ask.
class SystemAudioInput final : public AudioInput {
public:
    bool hasDevice() const override { return soundServerRunning() && PulseInput::probe(); }
    bool hasSoundServer() const override { return soundServerRunning(); }
    SoundServerState soundServer() const override { return soundServerState(); }
    QString start(const AudioFormatSpec &wanted, Sink sink) override {
        m_pulse.stop();
        if (const QString missing = soundServerMissing(); !missing.isEmpty())
            return missing;
        m_pulse.setOnEnded(m_onEnded);
        QString error = m_pulse.start(wanted, std::move(sink));
        // The server may have ended meanwhile: that is then the cause, not the microphone.
        if (!error.isEmpty())
            if (const QString missing = soundServerMissing(); !missing.isEmpty())
                return missing;
        return error;
    }
    void open(const AudioFormatSpec &wanted, Sink sink, std::function<void(const QString &)> done) override {
        m_pulse.stop();
        if (const QString missing = soundServerMissing(); !missing.isEmpty()) {
            done(missing);
            return;
        }
        m_pulse.setOnEnded(m_onEnded);
        m_pulse.open(wanted, std::move(sink), [done = std::move(done)](const QString &error) {
            // The server may have ended meanwhile: that is then the cause, not the microphone.
            if (!error.isEmpty())
                if (const QString missing = soundServerMissing(); !missing.isEmpty()) {
                    done(missing);
                    return;
                }
            done(error);
        });
    }
    void stop() override { m_pulse.stop(); }
    void drainAndStop(std::function<void()> done) override { m_pulse.drainAndStop(std::move(done)); }
    bool isActive() const override { return m_pulse.isActive(); }

private:
    PulseInput m_pulse;
};

class SystemMicrophonePermission final : public MicrophonePermission {
public:
    MicAuthorization status() const override { return MicAuthorization::Authorized; }
    void request(std::function<void(bool)> done) override { done(true); }
};

} // namespace

void AudioInput::open(const AudioFormatSpec &wanted, Sink sink, std::function<void(const QString &)> done) {
    if (!hasDevice()) {
        done(inputUnavailableText(soundServer()));
        return;
    }
    done(start(wanted, std::move(sink)));
}

QString inputUnavailableText(SoundServerState state) {
    switch (state) {
    case SoundServerState::running: return noMicrophone();
    case SoundServerState::none: return QCoreApplication::translate("Wenlow", "No sound server is running.");
    case SoundServerState::pipewireWithoutPulse: return kNoPulseLayer;
    case SoundServerState::denied: return kNoAccess;
    case SoundServerState::notAnswering: return notAnswering();
    }
    return {};
}

void findSystemMicrophoneProblem(std::function<void(const QString &)> done) {
    auto ask = [done] {
        QString problem = soundServerMissing();
        if (problem.isEmpty() && !PulseInput::probe()) {
            // A server that gave the check no answer is what is missing, not the microphone.
            problem = soundServerMissing();
            if (problem.isEmpty()) problem = noMicrophone();
        }
        postToMain([done, problem] { done(problem); });
    };
    try {
        std::thread(std::move(ask)).detach();
    } catch (const std::system_error &) {
        done(kCannotOpen);
    }
}

void setSoundServerPatienceForTesting(std::chrono::milliseconds patience) { connectDeadlineMs() = patience.count(); }

std::unique_ptr<AudioInput> makeSystemAudioInput() { return std::make_unique<SystemAudioInput>(); }

std::unique_ptr<AudioInput> makePulseAudioInput() { return std::make_unique<PulseInput>(); }

std::shared_ptr<MicrophonePermission> systemMicrophonePermission() {
    return std::make_shared<SystemMicrophonePermission>();
}

namespace {

// The servers of a PULSE_SERVER or default-server value (a list separated by spaces, each perhaps
// preceded by "{machine id}"): whether one answers, else whether one is out of reach. Only local
// sockets can be asked without waiting; any other kind of address is taken on trust.
SoundServerState serverListState(const QString &list) {
    bool denied = false;
    for (QString server : list.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (server.startsWith(QLatin1Char('{')))
            server = server.mid(server.indexOf(QLatin1Char('}')) + 1);
        const QString path = server.startsWith(QLatin1String("unix:")) ? server.mid(5) : server;
        if (!path.startsWith(QLatin1Char('/'))) return SoundServerState::running;
        const Socket answer = socketAnswers(path);
        if (answer == Socket::answers) return SoundServerState::running;
        denied = denied || answer == Socket::denied;
    }
    return denied ? SoundServerState::denied : SoundServerState::none;
}

// default-server of libpulse's client configuration: PULSE_CLIENTCONFIG, else the user's
// client.conf, else the system's with its client.conf.d; the last setting wins.
QString configuredServer(const QString &configHome) {
    QStringList files;
    if (const QString env = qEnvironmentVariable("PULSE_CLIENTCONFIG"); !env.isEmpty()) {
        files << env;
    } else if (const QString user = configHome + QStringLiteral("/client.conf"); QFileInfo::exists(user)) {
        files << user;
    } else {
        files << QStringLiteral("/etc/pulse/client.conf");
        const QDir dropIns(QStringLiteral("/etc/pulse/client.conf.d"));
        for (const QString &name : dropIns.entryList({QStringLiteral("*.conf")}, QDir::Files, QDir::Name))
            files << dropIns.filePath(name);
    }
    QString server;
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (int lines = 0; lines < 1000 && !file.atEnd(); ++lines) {
            const QString line = QString::fromUtf8(file.readLine(4096)).trimmed();
            const qsizetype eq = line.indexOf(QLatin1Char('='));
            if (eq > 0 && line.left(eq).trimmed() == QLatin1String("default-server"))
                server = line.mid(eq + 1).trimmed();
        }
    }
    return server;
}

QString machineId() {
    for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly))
            if (const QString id = QString::fromLatin1(file.readLine(256)).trimmed(); !id.isEmpty())
                return id;
    }
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return QString::fromLocal8Bit(host);
}

} // namespace

SoundServerState soundServerState() {
    // A server that took a connection and has not answered it is there, but held or wedged: not
    // asked again, and named as such rather than taken for a missing microphone.
    if (unansweredConnections() > 0)
        return SoundServerState::notAnswering;
    // Where libpulse looks, in its order. A named server is the only one it tries.
    if (const QString server = qEnvironmentVariable("PULSE_SERVER"); !server.isEmpty()) return serverListState(server);
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    configHome = (configHome.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : configHome) +
                 QStringLiteral("/pulse");
    if (const QString server = configuredServer(configHome); !server.isEmpty()) return serverListState(server);
    const QString xdgRuntime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString pulseRuntime = qEnvironmentVariable("PULSE_RUNTIME_PATH");
    if (pulseRuntime.isEmpty())
        pulseRuntime = !xdgRuntime.isEmpty() ? xdgRuntime + QStringLiteral("/pulse")
                                             : configHome + QLatin1Char('/') + machineId() + QStringLiteral("-runtime");
    const Socket user = socketAnswers(pulseRuntime + QStringLiteral("/native"));
    const Socket system = socketAnswers(QStringLiteral("/var/run/pulse/native"));
    if (user == Socket::answers || system == Socket::answers) return SoundServerState::running;
    // A server is there, but not for this user: that, not a missing server, is what to mend.
    if (user == Socket::denied || system == Socket::denied) return SoundServerState::denied;
    // PipeWire alone serves its own protocol only; libpulse needs its PulseAudio layer.
    QString pipewireRuntime = qEnvironmentVariable("PIPEWIRE_RUNTIME_DIR");
    if (pipewireRuntime.isEmpty())
        pipewireRuntime = !xdgRuntime.isEmpty() ? xdgRuntime : QStringLiteral("/run/user/%1").arg(::getuid());
    if (socketAnswers(pipewireRuntime + QStringLiteral("/pipewire-0")) == Socket::answers)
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
