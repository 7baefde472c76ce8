// The real capture path: a private PulseAudio server whose default microphone is a pipe we write
// into. The system input reads it, and the level meter, the engine and the recorder work on what arrives.
#include "voice/dictation_engine.h"
#include "voice/mic_level_meter.h"
#include "voice/speech_recorder.h"
#include "platform/settings.h"
#include "voice_test_util.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace wenlow {
namespace {

constexpr int kRate = 44100;  // the pipe microphone: 44.1 kHz stereo 16-bit, as a usual device

using test::spinUntil;

class Microphone : public testing::Test {
public:
    // The server runs under a shell that ends it, and removes its folder, once this program has
    // fully exited (its end closes the shell's input), so no client of it in this program outlives
    // it. One server serves the whole program (a repeated run too).
    static void SetUpTestSuite() {
        if (std::exchange(s_setUp, true))
            return;
        const QString exe = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
        if (exe.isEmpty())
            return;
        QTemporaryDir made(QStringLiteral("/tmp/wenlow-pa-XXXXXX"));
        if (!made.isValid())
            return;
        made.setAutoRemove(false);  // the shell removes it
        const QString dir = made.path();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir);
        env.insert(QStringLiteral("HOME"), dir);
        auto *server = new QProcess;  // never closed, on purpose: see above
        server->setProcessEnvironment(env);
        server->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server->setStandardOutputFile(QProcess::nullDevice());
        const QString script = QStringLiteral(
            R"("$1" -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no --log-level=error )"
            R"(-L "module-native-protocol-unix socket=$2/native auth-anonymous=1" )"
            R"(-L "module-pipe-source file=$2/mic format=s16le rate=$3 channels=2 source_name=pipemic" )"
            R"(-L module-always-sink &
server=$!
cat >/dev/null
kill $server
wait $server
rm -rf "$2")");
        server->start(QStringLiteral("/bin/sh"), {"-c", script, "sh", exe, dir, QString::number(kRate)});
        if (!server->waitForStarted(60'000) ||
            !spinUntil([&] { return QFileInfo::exists(dir + "/native") && QFileInfo::exists(dir + "/mic"); }, 60'000))
            return;
        qputenv("PULSE_SERVER", ("unix:" + dir + "/native").toUtf8());
        s_fifo = ::open((dir + "/mic").toLocal8Bit().constData(), O_WRONLY | O_CLOEXEC);
    }
    void SetUp() override {
        if (s_fifo < 0)
            GTEST_SKIP() << "no PulseAudio server to play a microphone";
    }
    // Writes stereo samples into the pipe microphone from a thread of its own (the pipe may fill).
    static std::thread speak(std::vector<int16_t> stereo) {
        return std::thread([samples = std::move(stereo)] {
            const char *p = reinterpret_cast<const char *>(samples.data());
            size_t left = samples.size() * 2;
            while (left > 0) {
                const ssize_t n = ::write(s_fifo, p, left);
                if (n <= 0)
                    return;
                p += n;
                left -= size_t(n);
            }
        });
    }
    static std::vector<int16_t> words() {
        const std::vector<int16_t> mono = test::readRaw16(QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw"));
        std::vector<int16_t> out;
        const size_t frames = mono.size() * kRate / 16000;
        for (size_t i = 0; i < frames; ++i) {
            const int16_t v = mono[std::min(mono.size() - 1, i * 16000 / kRate)];
            out.push_back(v);
            out.push_back(v);
        }
        out.resize(out.size() + size_t(kRate) * 2 * 2, 0);  // two seconds of quiet after the words
        return out;
    }

    static inline bool s_setUp = false;
    static inline int s_fifo = -1;  // the microphone's write end, open for the program's life
};

TEST_F(Microphone, PermissionAndLevelMeterFollowTheDevice) {
    EXPECT_EQ(systemMicrophonePermission()->status(), MicAuthorization::Authorized);
    MicLevelMeter meter;
    meter.start(); // the sound server answers on a worker: running once it has
    ASSERT_TRUE(spinUntil([&] { return meter.isRunning(); }));
    std::vector<int16_t> loud;
    for (int i = 0; i < kRate; ++i) {
        const int16_t v = (i / 50) % 2 ? 32767 : -32768;
        loud.push_back(v);
        loud.push_back(0);  // only the first channel counts
    }
    std::thread writer = speak(loud);
    const bool heard = spinUntil([&] { return meter.level() > 0.99f; });
    writer.join();
    EXPECT_TRUE(heard) << "level " << meter.level();
    meter.stop();
    EXPECT_FALSE(meter.isRunning());
    EXPECT_EQ(meter.level(), 0.0f);
}

TEST_F(Microphone, RecorderTranscribesWhatTheMicrophoneHears) {
    if (makePocketSphinxBackend()->installedLocales().isEmpty())
        GTEST_SKIP() << "pocketsphinx-en-us is not installed";
    QTemporaryDir home;
    Settings settings(home.filePath(QStringLiteral("settings.json")));
    settings.setValue(QStringLiteral("dictationLocale"), QStringLiteral("pt_BR"));  // falls back to US English
    Settings::setShared(&settings);
    {
        SpeechRecorder recorder(false);
        recorder.start();
        ASSERT_TRUE(spinUntil([&] { return recorder.stateKind() != SpeechRecorder::Kind::PreparingModel &&
                                           recorder.stateKind() != SpeechRecorder::Kind::Idle; }));
        ASSERT_EQ(recorder.stateKind(), SpeechRecorder::Kind::Recording) << recorder.errorMessage().toStdString();
        std::thread writer = speak(words());
        const bool heard = spinUntil([&] { return recorder.liveText().contains(QStringLiteral("meters")); });
        writer.join();
        EXPECT_TRUE(heard) << recorder.liveText().toStdString();
        std::optional<std::optional<QString>> text;
        recorder.stopAndTranscribe([&](std::optional<QString> t) { text = t; });
        ASSERT_TRUE(spinUntil([&] { return text.has_value(); }));
        ASSERT_TRUE(*text);
        for (const char *word : {"go", "forward", "ten", "meters"})
            EXPECT_TRUE(text->value().split(' ').contains(QString::fromUtf8(word))) << text->value().toStdString();
        EXPECT_EQ(recorder.stateKind(), SpeechRecorder::Kind::Idle);
    }
    Settings::setShared(nullptr);
}

} // namespace
} // namespace wenlow
