// The libpulse input against a private PulseAudio server whose microphone is a pipe fed like a live
// device (quiet audio in real time, and loud passages the test asks for): the last words before a
// stop arrive, a start right after a stop records, and a server that never answers does not hold
// the caller.
#include "voice/audio_input.h"
#include "pulse_test_server.h"
#include "voice_test_util.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include <csignal>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace wenlow {
namespace {

using test::spinUntil;

constexpr AudioFormatSpec kWanted{16000, 1, SampleKind::Int16};
const QString kNotAnswering = QStringLiteral("The sound server is not answering. Try again in a moment.");

using test::LiveMicrophone;

int loudFrames(const std::vector<AudioChunk> &chunks, size_t from = 0) {
    int n = 0;
    for (size_t i = from; i < chunks.size(); ++i)
        for (qsizetype f = 0; f < chunks[i].frames(); ++f)
            n += chunks[i].sample(f, 0) > 0.3f;
    return n;
}

struct PulseInputTest : testing::Test {
    test::PulseTestServer server;
    std::unique_ptr<LiveMicrophone> mic;
    std::unique_ptr<AudioInput> input = makePulseAudioInput();

    void SetUp() override {
        if (test::PulseTestServer::executable().isEmpty())
            GTEST_SKIP() << "pulseaudio is not installed";
        server.useFromThisProcess();
        ASSERT_TRUE(server.start());
        mic = std::make_unique<LiveMicrophone>(server.microphone());
    }
    void TearDown() override {
        input.reset();
        mic.reset();
    }
    // Starts recording into `heard` and waits until sound arrives.
    void record(std::vector<AudioChunk> &heard) {
        ASSERT_EQ(input->start(kWanted, [&heard](const AudioChunk &c) { heard.push_back(c); }), QString());
        EXPECT_TRUE(input->isActive());
        ASSERT_TRUE(spinUntil([&] { return heard.size() >= 3; }));
    }
    // Says something loud and waits, without letting chunks through to the sink, until the server
    // has it: the words are then recorded but not yet handed over.
    void sayJustBeforeStop(int ms) {
        mic->sayLoud(ms);
        QDeadlineTimer deadline(60'000);
        while (!mic->loudTaken() && !deadline.hasExpired())
            QThread::msleep(1);
        ASSERT_TRUE(mic->loudTaken());
    }
};

TEST_F(PulseInputTest, WordsSaidJustBeforeTheStopArrive) {
    std::vector<AudioChunk> heard;
    record(heard);
    sayJustBeforeStop(300);
    bool drained = false;
    input->drainAndStop([&] { drained = true; });
    EXPECT_FALSE(input->isActive()) << "inactive from the stop on";
    ASSERT_TRUE(spinUntil([&] { return drained; }));
    EXPECT_GE(loudFrames(heard), 16 * 290) << "the last 300 ms reach the sink before the stop is done";
    for (const AudioChunk &c : heard)
        EXPECT_EQ(c.format, kWanted);

    // Nothing after the drain has ended.
    const size_t after = heard.size();
    mic->sayLoud(100);
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    EXPECT_EQ(heard.size(), after);
}

// A cancel and a new start in quick succession: the new recording hears the microphone, and the
// old reader (still finishing its read) hands nothing to the old sink or the new one.
TEST_F(PulseInputTest, AStartRightAfterAStopRecords) {
    std::vector<AudioChunk> first, second, third;
    record(first);
    input->stop();
    const size_t firstHeard = first.size();
    ASSERT_EQ(input->start(kWanted, [&](const AudioChunk &c) { second.push_back(c); }), QString());
    mic->sayLoud(200);
    ASSERT_TRUE(spinUntil([&] { return loudFrames(second) >= 16 * 180; })) << loudFrames(second);
    EXPECT_EQ(first.size(), firstHeard);

    // A start also ends a drain under way: the drain's sink hears nothing more, and its end is not
    // announced.
    bool drained = false;
    input->drainAndStop([&] { drained = true; });
    ASSERT_EQ(input->start(kWanted, [&](const AudioChunk &c) { third.push_back(c); }), QString());
    const size_t secondHeard = second.size();
    mic->sayLoud(200);
    ASSERT_TRUE(spinUntil([&] { return loudFrames(third) >= 16 * 180; }));
    EXPECT_EQ(second.size(), secondHeard);
    EXPECT_FALSE(drained);
    input->stop();
}

// A server that answers late (held stopped until the test lets it go on): an open waits for it off
// the calling thread, which meanwhile runs its queued calls, and its answer comes as a queued call. A
// stop while it waits abandons it: its answer never comes, and the next open records.
TEST_F(PulseInputTest, AnOpenWaitsForALateServerOffTheCallingThread) {
    setSoundServerPatienceForTesting(std::chrono::minutes(1));
    const auto restore = qScopeGuard([&] {
        ::kill(pid_t(server.pid()), SIGCONT);
        setSoundServerPatienceForTesting(std::chrono::seconds(3));
    });
    for (const bool stopWhileWaiting : {false, true}) {
        SCOPED_TRACE(stopWhileWaiting ? "stopped while waiting" : "answered late");
        ASSERT_EQ(::kill(pid_t(server.pid()), SIGSTOP), 0);
        std::optional<QString> opened;
        std::vector<AudioChunk> heard;
        input->open(
            kWanted, [&](const AudioChunk &c) { heard.push_back(c); }, [&](const QString &error) { opened = error; });
        bool queuedCallRan = false;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&] { queuedCallRan = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(spinUntil([&] { return queuedCallRan; }));
        EXPECT_FALSE(opened) << "no answer while the server keeps quiet";
        EXPECT_FALSE(input->isActive());
        if (stopWhileWaiting) input->stop();
        ASSERT_EQ(::kill(pid_t(server.pid()), SIGCONT), 0);
        if (stopWhileWaiting) {
            std::optional<QString> next;
            std::vector<AudioChunk> nextHeard;
            input->open(
                kWanted, [&](const AudioChunk &c) { nextHeard.push_back(c); },
                [&](const QString &error) { next = error; });
            ASSERT_TRUE(spinUntil([&] { return nextHeard.size() >= 3; }));
            EXPECT_EQ(next, QString());
            EXPECT_FALSE(opened) << "the abandoned open never answers";
            EXPECT_TRUE(heard.empty()) << "nor hands over anything";
        } else {
            ASSERT_TRUE(spinUntil([&] { return opened.has_value(); }));
            EXPECT_EQ(*opened, QString());
            EXPECT_TRUE(input->isActive());
            EXPECT_TRUE(spinUntil([&] { return heard.size() >= 3; }));
        }
        input->stop();
    }
}

// A server whose socket takes connections but never answers: asking whether there is a microphone,
// and opening it, give up rather than hold the caller (the main thread) for as long as it is wedged;
// while the first question is unanswered, no more are asked. Once it is answered (here: refused),
// the server is asked afresh.
TEST(PulseInputWedged, AServerThatNeverAnswersIsAskedOnceAndDoesNotHoldTheCaller) {
    QTemporaryDir dir(QStringLiteral("/tmp/wenlow-wedged-XXXXXX"));
    const QByteArray path = (dir.path() + "/native").toLocal8Bit();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 16), 0);  // connections wait in the queue until taken below
    qputenv("PULSE_SERVER", "unix:" + path);
    // Takes the connections waiting in the queue; hangs them up unless `keep`. Counts the questions
    // among them: a check that a server listens hangs up at once without asking anything.
    std::vector<int> kept;
    auto takeWaiting = [&](bool keep) {
        int n = 0;
        for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            char c;
            if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0)
                ++n;
            keep ? kept.push_back(fd) : void(::close(fd));
        }
        return n;
    };

    auto input = makePulseAudioInput();
    EXPECT_TRUE(input->hasSoundServer());
    EXPECT_FALSE(input->hasDevice());
    EXPECT_EQ(input->start(kWanted, [](const AudioChunk &) {}), kNotAnswering) << "the microphone may be fine";
    EXPECT_EQ(input->soundServer(), SoundServerState::notAnswering);
    EXPECT_FALSE(input->hasDevice());
    EXPECT_FALSE(input->isActive());
    bool drained = false;
    input->drainAndStop([&] { drained = true; });
    EXPECT_TRUE(drained) << "nothing to hand over";
    EXPECT_EQ(takeWaiting(true), 1) << "one question while the first is unanswered";

    // The wedged connection is hung up: that question is answered, and the next one is asked.
    for (int fd : kept)
        ::close(fd);
    std::optional<QString> opened;
    ASSERT_TRUE(spinUntil([&] {
        opened = input->start(kWanted, [](const AudioChunk &) {});
        return takeWaiting(false) > 0;
    }, 60'000));
    EXPECT_EQ(opened, kNotAnswering);
    ::close(listener);  // the connection still waiting is refused: answered at last
    EXPECT_TRUE(spinUntil([] { return soundServerState() != SoundServerState::notAnswering; }, 60'000));
}

// An open of a server that never answers is given up on after its patience, and says so then; the
// caller runs meanwhile.
TEST(PulseInputWedged, AnOpenOfAServerThatNeverAnswersReportsItsFailureLater) {
    // No connection of an earlier server is still unanswered: this one is asked.
    ASSERT_TRUE(spinUntil([] { return soundServerState() != SoundServerState::notAnswering; }, 60'000));
    QTemporaryDir dir(QStringLiteral("/tmp/wenlow-wedged-XXXXXX"));
    const QByteArray path = (dir.path() + "/native").toLocal8Bit();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 16), 0); // connections wait in the queue, never answered
    qputenv("PULSE_SERVER", "unix:" + path);
    setSoundServerPatienceForTesting(std::chrono::milliseconds(200));
    const auto restore = qScopeGuard([&] {
        setSoundServerPatienceForTesting(std::chrono::seconds(3));
        ::close(listener);
    });
    auto input = makeSystemAudioInput();
    std::optional<QString> opened;
    input->open(
        kWanted, [](const AudioChunk &) {}, [&](const QString &error) { opened = error; });
    EXPECT_FALSE(opened) << "the caller does not wait";
    ASSERT_TRUE(spinUntil([&] { return opened.has_value(); }, 60'000));
    EXPECT_EQ(*opened, kNotAnswering);
    EXPECT_FALSE(input->isActive());
}

} // namespace
} // namespace wenlow
