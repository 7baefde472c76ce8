// The audio arithmetic under dictation and the level meter, and the meter itself over a fake input.
#include "voice/audio_convert.h"
#include "voice/dictation_engine.h"
#include "voice/mic_level_meter.h"
#include "voice/speech_backend.h"
#include "voice/voice_fakes.h"
#include "voice_test_util.h"

#include <QSignalSpy>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wenlow {
namespace {

using test::floatChunk;
using test::int16Chunk;

// Each case pairs a chunk with the level the meter must show, within 0.002: silence reads 0, a
// full-scale signal reads 1, and an RMS of 0.05 reads 0.6, whether the samples are float or
// 16-bit.
TEST(MicLevel, LevelOfAChunk) {
    // The peak is about 0.0707; the point of the value is the RMS, since the float and 16-bit sine
    // cases must both read 0.6.
    const float rms05 = 0.05f * std::sqrt(2.0f);  // a sine of this peak has an RMS of 0.05
    struct Case {
        const char *name;
        AudioChunk chunk;
        float level;
    } cases[] = {
        {"silence", floatChunk(std::vector<float>(1024, 0.0f), 1), 0.0f},
        {"full-scale square", floatChunk([] {
             std::vector<float> v(1024);
             // Integer division flips the sign every 8 samples (samples 0 to 7 are -1, 8 to 15 are
             // +1), so every sample has magnitude 1 and the RMS is exactly 1 whatever the pattern.
             for (size_t i = 0; i < v.size(); ++i) v[i] = (i / 8) % 2 ? 1.0f : -1.0f;
             return v;
         }(), 1), 1.0f},
        {"RMS 0.05", floatChunk(test::sine(480, 48000, 4800, 1, rms05), 1), 0.6f},
        // Channel 0 is silent, channel 1 loud: only the first channel counts.
        {"first channel only", floatChunk([] {
             std::vector<float> v;
             // Interleaved frames, channel 0 then channel 1: 1024 frames make 2048 floats, and
             // only the odd positions carry the ±1 square.
             for (int i = 0; i < 1024; ++i) { v.push_back(0.0f); v.push_back(i % 2 ? 1.0f : -1.0f); }
             return v;
         }(), 2), 0.0f},
        {"16-bit RMS 0.05", int16Chunk([&] {
             std::vector<int16_t> v;
             // 1600 frames at 16 kHz is a tenth of a second. Scaling by 32768 keeps the 0.0707
             // peak at about 2317, far inside int16, so the expected level matches the float case.
             for (float f : test::sine(160, 16000, 1600, 1, rms05)) v.push_back(int16_t(std::lround(f * 32768)));
             return v;
         }(), 1), 0.6f},
        {"16-bit full scale", int16Chunk(std::vector<int16_t>(512, int16_t(-32768)), 1), 1.0f},
        {"empty", floatChunk({}, 1), 0.0f},
    };
    // The case name is streamed into the failure message, so a failing row can be told apart from
    // the others.
    for (const Case &c : cases)
        EXPECT_NEAR(micLevel(c.chunk), c.level, 0.002f) << c.name;
}

// Frequency of a mono 16 kHz signal from its zero crossings.
double frequency(const std::vector<int16_t> &s) {
    // Two consecutive samples count as a crossing when their signs differ; zero counts as
    // non-negative.
    int crossings = 0;
    for (size_t i = 1; i < s.size(); ++i)
        crossings += (s[i - 1] < 0) != (s[i] < 0);
    // A cycle crosses zero twice, and the duration is the sample count over the recognizer rate.
    // Example: one second of 440 Hz is 16000 samples with about 880 crossings, so 880 / 2 / 1.0 =
    // 440.
    return crossings / 2.0 / (double(s.size()) / kRecognizerSampleRate);
}

// The largest magnitude as a fraction of full scale, taken only from the first quarter onward, so
// whatever the first quarter holds does not count. Example: a largest sample of 16384 gives 0.5.
double peak(const std::vector<int16_t> &s) {
    int m = 0;
    for (size_t i = s.size() / 4; i < s.size(); ++i) m = std::max(m, std::abs(int(s[i])));
    return m / 32768.0;
}

// Each case feeds one second of a 440 Hz, 0.5-amplitude sine at its own rate and channel count.
// The output must be one second at the recognizer rate with the same pitch and loudness.
TEST(SpeechResampler, KeepsPitchAndLoudnessAcrossRatesAndChunking) {
    struct Case {
        int rate, channels;
    } cases[] = {{48000, 2}, {44100, 2}, {44100, 1}, {16000, 1}, {8000, 1}, {22050, 6}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels);
        // With frames equal to the rate the input lasts one second, so the output must hold about
        // kRecognizerSampleRate samples, within 3.
        const int frames = c.rate;  // one second
        const auto samples = test::sine(440, c.rate, frames, c.channels, 0.5);
        // Fed in uneven chunks, as a device delivers them.
        SpeechResampler r;
        std::vector<int16_t> out;
        size_t at = 0;
        // The step grows 1, 4, 13, 40, 121, 364, 1093, 1280, 1841… and stays between 1 and 2000
        // frames. Multiplying by the channel count keeps every chunk to whole frames, and the min
        // clips the last chunk to what is left.
        for (size_t step = 1; at < samples.size(); step = step * 3 % 2000 + 1) {
            const size_t n = std::min(samples.size() - at, step * size_t(c.channels));
            // The long casts make the iterator offsets signed for the slice that becomes this
            // chunk.
            r.convert(floatChunk({samples.begin() + long(at), samples.begin() + long(at + n)}, c.channels, c.rate), out);
            at += n;
        }
        // All pieces append to the same `out`, so its size is the total for the whole second.
        EXPECT_NEAR(double(out.size()), kRecognizerSampleRate, 3);
        EXPECT_NEAR(frequency(out), 440, 3);
        EXPECT_NEAR(peak(out), 0.5, 0.02);
        // The same audio in one piece gives the same samples: chunk edges leave no trace.
        SpeechResampler whole;
        std::vector<int16_t> once;
        whole.convert(floatChunk(samples, c.channels, c.rate), once);
        // This is exact equality, not a tolerance, so any state the resampler carries between
        // calls must make chunked and whole input identical.
        EXPECT_EQ(once, out);
    }
}

// 16-bit mono at 16 kHz is already the recognizer's format. The extremes 32767 and -32768 must
// survive bit for bit, and a second call appends after the first rather than replacing it.
TEST(SpeechResampler, RecognizerFormatPassesUnchanged) {
    const std::vector<int16_t> samples{0, 1, -1, 32767, -32768, 1234, -4321};
    SpeechResampler r;
    std::vector<int16_t> out;
    r.convert(int16Chunk(samples, 1, 16000), out);
    r.convert(int16Chunk(samples, 1, 16000), out);
    std::vector<int16_t> twice = samples;
    twice.insert(twice.end(), samples.begin(), samples.end());
    EXPECT_EQ(out, twice);
}

// Every frame sums to zero, so any leak of one channel shows up as a nonzero peak.
TEST(SpeechResampler, DownmixesChannels) {
    // Left +0.5, right -0.5: the mono mix is silent.
    std::vector<float> v;
    for (int i = 0; i < 4800; ++i) { v.push_back(0.5f); v.push_back(-0.5f); }
    SpeechResampler r;
    std::vector<int16_t> out;
    r.convert(floatChunk(v, 2), out);
    ASSERT_FALSE(out.empty());
    // EXPECT_EQ on a double rather than EXPECT_NEAR: even one sample of ±1 would fail the test.
    EXPECT_EQ(peak(out), 0.0);
}

// The rows show the rules: a hyphen becomes an underscore, the encoding and modifier are dropped,
// the region is uppercased, a script tag disappears (zh-Hans-CN to zh_CN), a numeric region is
// kept, and "C" is lowercased.
TEST(SpeechBackend, LocaleIdentifiers) {
    const std::pair<const char *, const char *> cases[] = {
        {"en_US", "en_US"}, {"en-US", "en_US"}, {"en_US.UTF-8", "en_US"}, {"de_DE@euro", "de_DE"},
        {"pt-br", "pt_BR"}, {"zh-Hans-CN", "zh_CN"}, {"es-419", "es_419"}, {"en", "en"}, {"", ""}, {"C", "c"},
    };
    for (auto [in, want] : cases)
        EXPECT_EQ(normalizeLocaleId(QString::fromUtf8(in)), QString::fromUtf8(want)) << in;

    // The fake takes its supported list from the shared state.
    auto state = std::make_shared<fakes::SpeechState>();
    state->supported = {QStringLiteral("en_US"), QStringLiteral("pt_BR")};
    fakes::FakeSpeechBackend backend(state);
    // A request is normalised before matching. A bare language ("pt") finds a locale of that
    // language, but a region that is not offered (en_GB) gets no substitute, and an empty request
    // gets nothing.
    EXPECT_EQ(backend.supportedLocale(QStringLiteral("en-US")), QStringLiteral("en_US"));
    EXPECT_EQ(backend.supportedLocale(QStringLiteral("pt")), QStringLiteral("pt_BR"));
    EXPECT_EQ(backend.supportedLocale(QStringLiteral("en_GB")), std::nullopt);
    EXPECT_EQ(backend.supportedLocale(QStringLiteral("")), std::nullopt);
}

TEST(PocketSphinxBackend, LocalesAreTheInstalledModelFolders) {
    // On a machine with models installed the list must be exactly en_US; with none, only the
    // missing-folder half below is checked.
    const QStringList installed = makePocketSphinxBackend()->installedLocales();
    if (!installed.isEmpty()) {  // Debian's pocketsphinx-en-us
        EXPECT_EQ(installed, QStringList{QStringLiteral("en_US")});
    }
    // With a models folder that does not exist, no locale is offered. Building a recognizer fails
    // with null and a non-empty message, and no installation request is offered.
    auto empty = makePocketSphinxBackend(QStringLiteral("/nonexistent/models"));
    EXPECT_TRUE(empty->supportedLocales().isEmpty());
    QString error;
    EXPECT_EQ(empty->makeRecognizer(QStringLiteral("en_US"), &error), nullptr);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(empty->installationRequest(QStringLiteral("en_US"), &error), nullptr);
}

// Linux has no per-application refusal: a missing device or sound server is said as such, never as
// "access denied".
TEST(SystemMicrophone, WithoutAnInputDeviceNothingOpensAndTheReasonIsTold) {
    // The status here is always expected to be Authorized, so any failure below must come from the
    // device or server.
    EXPECT_EQ(systemMicrophonePermission()->status(), MicAuthorization::Authorized);
    auto input = makeSystemAudioInput();
    if (input->hasDevice())
        GTEST_SKIP() << "this machine has a microphone";
    // start returns an error text, empty on success, so a non-empty string means it refused.
    EXPECT_FALSE(input->start({16000, 1, SampleKind::Int16}, [](const AudioChunk &) {}).isEmpty());
    EXPECT_FALSE(input->isActive());
    MicLevelMeter meter;
    meter.start();
    // The meter's problem is polled for up to 60 s rather than read at once.
    EXPECT_TRUE(test::spinUntil([&] { return !meter.problem().isEmpty(); }, 60'000));
    EXPECT_FALSE(meter.isRunning()) << "a meter without a device never claims to run";
    // The expected wording depends on whether a server runs on this machine, so the test holds
    // both with and without one.
    EXPECT_EQ(meter.problem(), soundServerRunning() ? "noMicrophone" : "noSoundServer");
    EXPECT_EQ(DictationEngine::unavailableReason(*input),
              soundServerRunning() ? "No microphone found." : "No sound server is running.");
}

// A local socket at `path`: listening while the returned descriptor is open; once it is closed the
// file stays behind, as a server that ended leaves it.
int listenAt(const QString &path) {
    // The address is zero-initialised, so the bytes after the copied name stay NUL.
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
    // SOCK_CLOEXEC keeps the descriptor from being inherited across an exec.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Any failure yields -1. The backlog of 4 is enough since nothing here connects in volume.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
        return -1;
    return fd;
}

// The server is asked at its socket, not taken from a file's presence, and when there is none to
// record from the user is told what is missing: a server that ended (its socket file left behind)
// is no server, and PipeWire without its PulseAudio layer is named as such.
TEST(SystemMicrophone, TheSoundServerIsAskedAtItsSocketAndWhatIsMissingIsNamed) {
    // Both variables are saved before changing. PULSE_SERVER is unset for the whole test, so only
    // the sockets made below are in play.
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR"), savedPulse = qgetenv("PULSE_SERVER");
    qunsetenv("PULSE_SERVER");
    // absent makes nothing; file makes a plain file; ended makes a socket that is bound and
    // closed, leaving its file; listening keeps a socket open until the case ends.
    enum Socket { absent, file, ended, listening };
    struct Case {
        const char *name;
        Socket pulse, pipewire;
        SoundServerState state;
        QString missing;  // what the dictation and its start say
    } cases[] = {
        {"nothing", absent, absent, SoundServerState::none, "No sound server is running."},
        {"PulseAudio", listening, absent, SoundServerState::running, {}},
        {"PipeWire with its PulseAudio layer", listening, listening, SoundServerState::running, {}},
        {"a PulseAudio socket file nobody listens on", ended, absent, SoundServerState::none,
         "No sound server is running."},
        {"a plain file where the socket goes", file, file, SoundServerState::none, "No sound server is running."},
        {"PipeWire without its PulseAudio layer", absent, listening, SoundServerState::pipewireWithoutPulse,
         "PipeWire is running without its PulseAudio layer. Install or start pipewire-pulse."},
        {"PipeWire beside an ended PulseAudio", ended, listening, SoundServerState::pipewireWithoutPulse,
         "PipeWire is running without its PulseAudio layer. Install or start pipewire-pulse."},
        {"an ended PipeWire", absent, ended, SoundServerState::none, "No sound server is running."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh runtime folder, removed with its sockets when the iteration ends.
        QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        QDir(runtime.path()).mkpath("pulse");
        std::vector<int> open;
        // Each row sets up the PulseAudio socket at pulse/native and the PipeWire one at
        // pipewire-0.
        for (auto [kind, path] : {std::pair{c.pulse, runtime.path() + "/pulse/native"},
                                  std::pair{c.pipewire, runtime.path() + "/pipewire-0"}}) {
            if (kind == file)
                QFile(path).open(QIODevice::WriteOnly);
            if (kind == ended || kind == listening) {
                const int fd = listenAt(path);
                ASSERT_GE(fd, 0);
                // Closing right away leaves the socket file on disk with no listener, the state of
                // a server that ended.
                if (kind == ended)
                    ::close(fd);
                else
                    open.push_back(fd);
            }
        }
        EXPECT_EQ(soundServerState(), c.state);
        // Only the states without a running server are checked for the messages, since a listening
        // socket here has no real server behind it.
        if (c.state != SoundServerState::running) {
            auto input = makeSystemAudioInput();
            EXPECT_FALSE(input->hasDevice());
            EXPECT_EQ(DictationEngine::unavailableReason(*input), c.missing);
            EXPECT_EQ(input->start({16000, 1, SampleKind::Int16}, [](const AudioChunk &) {}), c.missing);
            MicLevelMeter meter;
            meter.start();
            EXPECT_EQ(meter.problem(), c.state == SoundServerState::none ? "noSoundServer" : "noPulseLayer");
        }
        // The listeners close only after every check of the case, so a running state stays running
        // while it is asked.
        for (int fd : open)
            ::close(fd);
    }
    // PULSE_SERVER is put back only when it had a non-empty value.
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    if (!savedPulse.isEmpty())
        qputenv("PULSE_SERVER", savedPulse);
}

// A server whose socket this user may not open (EACCES: another user's server, a folder closed to
// us) is there, out of reach: said as a permission problem, not as a missing server. Asked from a
// child that is not root, since root opens every socket.
TEST(SystemMicrophone, ASocketThisUserMayNotOpenIsNamedAsAPermissionProblem) {
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR"), savedPulse = qgetenv("PULSE_SERVER");
    qunsetenv("PULSE_SERVER");
    QTemporaryDir runtime; // 0700: closed to anyone else
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    QDir(runtime.path()).mkpath("pulse");
    const QString socket = runtime.path() + "/pulse/native";
    const int fd = listenAt(socket);
    ASSERT_GE(fd, 0);
    ::chmod(QFile::encodeName(socket).constData(), 0);
    const QString denied = "The sound server does not let Wenlow in (permission denied on its socket).";

    // The child reports through its exit status, one code per check, since a gtest assertion in
    // the child would not reach the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As root, it switches to an unprivileged id. The group comes first because after setuid
        // the process may no longer change its group.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        // _exit skips exit handlers and static destructors, so the child never tears down state
        // the parent still owns.
        if (soundServerState() != SoundServerState::denied) ::_exit(11);
        auto input = makeSystemAudioInput();
        if (DictationEngine::unavailableReason(*input) != denied) ::_exit(12);
        if (input->start({16000, 1, SampleKind::Int16}, [](const AudioChunk &) {}) != denied) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    // The WIFEXITED check below rules out a crash or signal being read as a code.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not change user; 11: state; 12: reason; 13: start";
    // Only root in the parent can still open the mode-0 socket, so only then is the same socket
    // checked as running.
    if (::geteuid() == 0) {
        EXPECT_EQ(soundServerState(), SoundServerState::running) << "the same socket, for a user it lets in";
    }
    ::close(fd);
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    if (!savedPulse.isEmpty()) qputenv("PULSE_SERVER", savedPulse);
}

// Without XDG_RUNTIME_DIR (a login that set none, a su shell) PulseAudio and libpulse agree on the
// runtime folder beside the user's configuration ("<machine id>-runtime" in ~/.config/pulse): the
// server there is found, and recorded from.
TEST(SystemMicrophone, WithoutARuntimeFolderTheServerIsFoundWhereLibpulseLooks) {
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    const QString pactl = QStandardPaths::findExecutable(QStringLiteral("pactl"));
    if (exe.isEmpty() || pactl.isEmpty())
        GTEST_SKIP() << "pulseaudio or pactl is not installed";
    // Only the variables that were set are saved; all of them are unset so the server and libpulse
    // fall back to the home.
    const char *vars[] = {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "PULSE_SERVER", "PULSE_RUNTIME_PATH"};
    std::vector<std::pair<const char *, QByteArray>> saved;
    for (const char *var : vars) {
        if (qEnvironmentVariableIsSet(var))
            saved.emplace_back(var, qgetenv(var));
        qunsetenv(var);
    }
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    // The snapshot is taken after HOME changes, so the server, pactl and this process all see the
    // same home and no runtime folder.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();  // as this process's, now
    QProcess server;
    server.setProcessEnvironment(env);
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.setStandardOutputFile(QProcess::nullDevice());
    // -n loads no default configuration, so only two modules run: the native protocol without
    // authentication and a null source named quiet. The null source is the device that start
    // records from.
    server.start(exe, {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
                       "--log-level=error", "-L", "module-native-protocol-unix auth-anonymous=1", "-L",
                       "module-null-source source_name=quiet"});
    ASSERT_TRUE(server.waitForStarted(60'000));
    // pactl info exits 0 only when it reached a server, so it tells when the server is accepting
    // clients.
    auto pactlConnects = [&] {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(pactl, {"info"});
        return p.waitForFinished(60'000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    // The check is retried for up to 60 s while the server comes up.
    const bool up = test::spinUntil(pactlConnects, 60'000);
    EXPECT_TRUE(up) << "libpulse finds the server";
    if (up) {
        EXPECT_EQ(soundServerState(), SoundServerState::running);
        auto input = makeSystemAudioInput();
        EXPECT_TRUE(input->hasDevice());
        EXPECT_EQ(DictationEngine::unavailableReason(*input), QString());
        std::vector<AudioChunk> heard;
        ASSERT_EQ(input->start({16000, 1, SampleKind::Int16}, [&](const AudioChunk &c) { heard.push_back(c); }),
                  QString());
        // The null source delivers chunks, so heard must fill once recording works.
        EXPECT_TRUE(test::spinUntil([&] { return !heard.empty(); }, 60'000));
        input->stop();
    }
    // The server's folder is a link into /tmp: it goes with the test.
    const QFileInfo runtime(QDir(home.path() + "/.config/pulse")
                                .entryInfoList({"*-runtime"}, QDir::AllEntries | QDir::System).value(0));
    // The server is killed before its folder is removed, so it cannot recreate files.
    server.kill();
    server.waitForFinished(60'000);
    if (runtime.isSymLink())
        QDir(runtime.symLinkTarget()).removeRecursively();
    // Every variable is cleared first, so the ones that were unset before the test end unset
    // again.
    for (const char *var : vars)
        qunsetenv(var);
    for (const auto &[var, value] : saved)
        qputenv(var, value);
}

// The meter owns the fake input, but the test keeps the shared state, so it can change what the
// input reports and read what the meter asked of it.
struct MeterFixture : testing::Test {
    std::shared_ptr<fakes::AudioInputState> input = std::make_shared<fakes::AudioInputState>();
    std::unique_ptr<MicLevelMeter> meter = std::make_unique<MicLevelMeter>(std::make_unique<fakes::FakeAudioInput>(input));
};

// The problem is worked out again at each start from what the input reports at that moment: no
// server, then no device, then a failed open. A clean start clears it.
TEST_F(MeterFixture, SaysWhyItCannotStartAndLooksAgainAtEachStart) {
    input->hasDevice = false;
    input->hasSoundServer = false;
    meter->start();
    EXPECT_EQ(meter->problem(), QStringLiteral("noSoundServer"));
    input->hasSoundServer = true;  // the server came up: still nothing plugged in
    meter->start();
    EXPECT_EQ(meter->problem(), QStringLiteral("noMicrophone"));
    input->hasDevice = true;
    input->failStart = "busy";
    meter->start();
    EXPECT_EQ(meter->problem(), QStringLiteral("openFailed"));
    EXPECT_FALSE(meter->isRunning());
    input->failStart.clear();
    meter->start();
    EXPECT_TRUE(meter->isRunning());
    EXPECT_EQ(meter->problem(), QString());
}

// The meter asks for float samples but must also read 16-bit. Each pushed chunk emits one
// levelChanged.
TEST_F(MeterFixture, FollowsTheInputAndReturnsToZeroOnStop) {
    QSignalSpy levels(meter.get(), &MicLevelMeter::levelChanged);
    meter->start();
    ASSERT_TRUE(meter->isRunning());
    EXPECT_EQ(input->lastWanted.kind, SampleKind::Float32);
    // A start while running must not reopen the input.
    meter->start();  // a second start does nothing
    EXPECT_EQ(input->startCalls, 1);

    input->push(floatChunk(test::sine(480, 48000, 1024, 1, 0.05 * std::sqrt(2.0)), 1));
    EXPECT_NEAR(meter->level(), 0.6f, 0.01f);
    // A device that refused float hands over 16-bit: the level still moves.
    input->push(int16Chunk(std::vector<int16_t>(1024, int16_t(-32768)), 1, 44100));
    EXPECT_FLOAT_EQ(meter->level(), 1.0f);
    EXPECT_EQ(levels.count(), 2);

    // Stopping closes the input and drops the level to 0. Chunks pushed later are ignored, and a
    // second stop does not call the input again.
    meter->stop();
    EXPECT_FALSE(meter->isRunning());
    EXPECT_FALSE(input->active);
    EXPECT_EQ(meter->level(), 0.0f);
    input->push(floatChunk(std::vector<float>(1024, 1.0f), 1));  // nothing arrives after stop
    EXPECT_EQ(meter->level(), 0.0f);
    meter->stop();  // when not running: no change
    EXPECT_EQ(input->stopCalls, 1);
}

// Without a device the meter never calls the input's start, and a refused start leaves nothing
// open that would block the next try.
TEST_F(MeterFixture, NoDeviceOrFailedStartLeavesItStoppedAndClosed) {
    input->hasDevice = false;
    meter->start();
    EXPECT_FALSE(meter->isRunning());
    EXPECT_EQ(input->startCalls, 0);

    input->hasDevice = true;
    input->failStart = QStringLiteral("busy");
    meter->start();
    EXPECT_FALSE(meter->isRunning());
    EXPECT_FALSE(input->active);
    input->failStart.clear();
    meter->start();  // a later start works
    EXPECT_TRUE(meter->isRunning());
}

// Destroying the meter while it runs must close the input it owns.
TEST_F(MeterFixture, DestroyingARunningMeterClosesTheInput) {
    meter->start();
    ASSERT_TRUE(input->active);
    meter.reset();
    EXPECT_FALSE(input->active);
}

} // namespace
} // namespace wenlow
