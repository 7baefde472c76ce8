#pragma once
// Microphone capture as a small interface, so dictation and the level meter can be driven by a fake.
// The real input records the sound server's default source through libpulse (PulseAudio, or
// PipeWire's PulseAudio layer).

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace wenlow {

enum class SampleKind { UInt8, Int16, Int32, Float32 };

// What the sound server setup lacks, if anything.
enum class SoundServerState {
    running,              // a PulseAudio server (or PipeWire's PulseAudio layer) takes connections
    none,                 // no server, or only the socket file of one that has ended
    pipewireWithoutPulse, // PipeWire runs, but not its PulseAudio layer (pipewire-pulse)
    denied,               // a server's socket is there, but this user may not connect to it
    notAnswering,         // a server took a connection and has not answered it (held, or wedged)
};

struct AudioFormatSpec {
    int sampleRate = 0;
    int channels = 0;
    SampleKind kind = SampleKind::Int16;

    int bytesPerSample() const;
    int bytesPerFrame() const { return bytesPerSample() * channels; }
    bool isValid() const { return sampleRate > 0 && channels > 0; }
    friend bool operator==(const AudioFormatSpec &, const AudioFormatSpec &) = default;
};

// Interleaved samples in `format`, in machine byte order.
struct AudioChunk {
    AudioFormatSpec format;
    QByteArray data;

    qsizetype frames() const;
    // Sample of `channel` in frame `frame`, scaled to -1..1.
    float sample(qsizetype frame, int channel) const;
};

class AudioInput {
public:
    using Sink = std::function<void(const AudioChunk &)>;
    virtual ~AudioInput() = default;

    // Whether there is an input device to open at all (looked up afresh at each call, so a device
    // plugged in, or a sound server started, after Wenlow is found).
    virtual bool hasDevice() const = 0;
    // Whether a sound server (PulseAudio or PipeWire) is there to ask for devices; without one no
    // device can be found, whatever is plugged in.
    virtual bool hasSoundServer() const { return true; }
    // The same, saying what is missing when there is no server to ask.
    virtual SoundServerState soundServer() const {
        return hasSoundServer() ? SoundServerState::running : SoundServerState::none;
    }
    // Opens the default input asking for `wanted`; the device may deliver another format, which each
    // chunk carries. The sink is called on the thread that called start. Returns "" on success, else
    // a description of the failure (the input is then closed).
    virtual QString start(const AudioFormatSpec &wanted, Sink sink) = 0;
    // Checks there is a device and opens it as start() does, without waiting on the calling thread:
    // the sound server's answer is awaited on a worker. `done` gets "" or why not (in the user's
    // words) on the caller's thread, possibly before this returns; chunks reach the sink only after
    // a "". A stop(), a drain, a new start or open, or the input's destruction before then abandons
    // the open: `done` is not called. The default asks hasDevice() and start() right here, for inputs
    // that answer at once.
    virtual void open(const AudioFormatSpec &wanted, Sink sink, std::function<void(const QString &error)> done);
    // Closes the input; no chunk reaches the sink afterwards. Safe to call when not started.
    virtual void stop() = 0;
    // Closes the input after handing the sink what was captured up to now (the read under way and
    // what the device or server still holds), without waiting for new audio. `done` is called on the
    // sink's thread after the last chunk, possibly before this returns; nothing reaches the sink after
    // it. The input counts as inactive at once. A stop(), a start() or the input's destruction ends a
    // drain under way: its sink gets nothing more and `done` is not called.
    virtual void drainAndStop(std::function<void()> done) {
        stop();
        if (done)
            done();
    }
    virtual bool isActive() const = 0;

    // Called on the sink's thread when the input ends by itself (its sound server went away or
    // restarted, the device was unplugged), with why in the user's words. What was captured before
    // has reached the sink by then; the input counts as inactive, and a stop() is still safe. Not
    // called after a stop(), a drain or a new start. Kept across starts.
    void setOnEnded(std::function<void(const QString &why)> onEnded) { m_onEnded = std::move(onEnded); }

protected:
    std::function<void(const QString &why)> m_onEnded;
};

// The default input of the sound server (PulseAudio, or PipeWire's PulseAudio layer). Needs a
// QCoreApplication.
std::unique_ptr<AudioInput> makeSystemAudioInput();
// The default source straight through libpulse, without the system input's naming of a missing
// server. Connects afresh at every start, off the calling thread, so a server that started, ended
// or restarted since is found as it is now; the chunks are 16-bit. Needs a QCoreApplication.
std::unique_ptr<AudioInput> makePulseAudioInput();

// Linux has no per-application microphone consent: access always counts as authorized. A missing
// device or sound server is not a refusal; the recorder reports it as what it is when recording starts.
enum class MicAuthorization { NotDetermined, Restricted, Denied, Authorized };

class MicrophonePermission {
public:
    virtual ~MicrophonePermission() = default;
    virtual MicAuthorization status() const = 0;
    // Asks the user (where a platform asks); `done` is called on the main thread with the answer.
    virtual void request(std::function<void(bool granted)> done) = 0;
};

std::shared_ptr<MicrophonePermission> systemMicrophonePermission();

// Whether a server speaking PulseAudio's protocol takes connections for this user, looked for where
// libpulse looks: PULSE_SERVER, the default-server of client.conf, the user's runtime folder
// (PULSE_RUNTIME_PATH, XDG_RUNTIME_DIR/pulse, or without those the "<machine id>-runtime" folder in
// ~/.config/pulse), then the system-wide server. A socket file left by a server that has ended does
// not count, and one this user may not open (EACCES) is named as such. Without one, whether PipeWire
// runs without its PulseAudio layer. Never waits: a local socket is answered, or refused, at once.
// While a connection the caller gave up waiting for is still unanswered, the server is taken to be
// there but not answering, and is not asked again until it answers.
SoundServerState soundServerState();
bool soundServerRunning();

// What keeps an input from recording, in the user's words: no microphone when the server runs,
// else what the server setup lacks.
QString inputUnavailableText(SoundServerState state);
// What keeps the system's default input from recording now ("" when it can record), found on a
// worker (a sound server may take seconds to answer); `done` is called on the main thread.
void findSystemMicrophoneProblem(std::function<void(const QString &problem)> done);
// How long the sound server is given to take a connection (3 s); tests shorten or lengthen it.
void setSoundServerPatienceForTesting(std::chrono::milliseconds patience);

// Starts the desktop's sound settings (gnome-control-center sound, else pavucontrol) when one is
// installed; otherwise does nothing.
void openSystemMicrophoneSettings();

} // namespace wenlow
