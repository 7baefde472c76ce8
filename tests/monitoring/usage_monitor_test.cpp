/*
 * Tests the monitor that polls one JSON file of rate-limit figures and publishes them as
 * ClaudeUsage. parseUsageWindow turns one window object into a rounded percentage and an optional
 * reset time. read() looks at the file only when its modification time has moved, and that time is
 * also the figures' capture time. It emits published when a read changes the figures or their
 * capture time, while start() reads at once. The tests cover rewrites, unusable, oversized and
 * missing files, and a FIFO swapped in under the monitor.
 */
#include "monitoring/usage_monitor.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

using namespace wenlow;
using namespace std::chrono;

namespace {

// The file's modification time is the usage's capture time: the tests set it by hand.
void writeAt(const QString &path, const QByteArray &data, TimePoint when) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
    f.close();
    // Access and modification times both get the same value, split into whole seconds and the
    // leftover nanoseconds, as utimensat expects.
    const auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

const TimePoint kT0 = TimePoint(seconds(1'800'000'000));
// Both windows are filled. The seven-day reset carries half a second, which survives as 500 ms in
// the parsed time, and the model key plays no part.
const QByteArray kBoth =
    R"({"model":{},"rate_limits":{"five_hour":{"used_percentage":41.6,"resets_at":1900000000},"seven_day":{"used_percentage":18.2,"resets_at":1900500000.5}}})";

std::optional<ClaudeUsage::Window> window(const char *json) {
    // Wrapping the fragment in an array lets bare values such as a number or null be parsed into a
    // QJsonValue as well.
    return parseUsageWindow(QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0));
}

// Members are built in the order they depend on: the folder, then usage.json inside it, then the
// monitor watching that path. The file itself does not exist until a test writes it, and spy
// counts published signals.
class UsageMonitorTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString file = dir.filePath("usage.json");
    UsageMonitor monitor{file};
    struct Counter {
        int n = 0;
        int count() const { return n; }
    } spy;
    void SetUp() override {
        QObject::connect(&monitor, &UsageMonitor::published, [this] { ++spy.n; });
    }
};

} // namespace

// Percentages round half away from zero, so 41.5 gives 42, 41.49 gives 41 and -2.5 gives -3, and
// negatives are kept. A zero, negative, string or huge reset drops only the reset. A string, null,
// huge or missing percentage, or a value that is no object, yields no window.
TEST(UsageWindow, ParsesOnlyANumericPercentageAndAPositiveResetTime) {
    const TimePoint reset = TimePoint(seconds(1'900'000'000));
    struct Case {
        const char *json;
        std::optional<ClaudeUsage::Window> expected;
    };
    const Case cases[] = {
        {R"({"used_percentage":41.5,"resets_at":1900000000})", ClaudeUsage::Window{42, reset}},
        {R"({"used_percentage":41.49})", ClaudeUsage::Window{41, std::nullopt}},
        {R"({"used_percentage":-2.5})", ClaudeUsage::Window{-3, std::nullopt}},
        {R"({"used_percentage":100,"resets_at":0})", ClaudeUsage::Window{100, std::nullopt}},
        {R"({"used_percentage":7,"resets_at":-5})", ClaudeUsage::Window{7, std::nullopt}},
        {R"({"used_percentage":7,"resets_at":"1900000000"})", ClaudeUsage::Window{7, std::nullopt}},
        {R"({"used_percentage":7,"resets_at":1e300})", ClaudeUsage::Window{7, std::nullopt}},
        {R"({"used_percentage":"41"})", std::nullopt},
        {R"({"used_percentage":null})", std::nullopt},
        {R"({"used_percentage":1e300})", std::nullopt},
        {R"({"resets_at":1900000000})", std::nullopt},
        {R"(41.6)", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(window(c.json), c.expected);
    }
}

TEST_F(UsageMonitorTest, PublishesEachNewFileWithItsModificationTime) {
    monitor.read();
    EXPECT_EQ(spy.count(), 0); // no file yet
    EXPECT_FALSE(monitor.claudeUsage());

    writeAt(file, kBoth, kT0);
    monitor.start(hours(1)); // reads at once
    ASSERT_EQ(spy.count(), 1);
    // 41.6 and 18.2 round to 42 and 18, and the fractional reset keeps its half second.
    ClaudeUsage expected;
    expected.fiveHour = ClaudeUsage::Window{42, TimePoint(seconds(1'900'000'000))};
    expected.sevenDay = ClaudeUsage::Window{18, TimePoint(milliseconds(1'900'500'000'500))};
    expected.capturedAt = kT0;
    EXPECT_EQ(monitor.claudeUsage(), expected);

    // Unchanged file: not read again.
    monitor.read();
    EXPECT_EQ(spy.count(), 1);

    // The script rewriting the same content: the same figures, captured at the new time.
    writeAt(file, kBoth, kT0 + milliseconds(1));
    monitor.read();
    ASSERT_EQ(spy.count(), 2);
    expected.capturedAt = kT0 + milliseconds(1);
    EXPECT_EQ(monitor.claudeUsage(), expected);

    // Only the five-hour window.
    writeAt(file, R"({"rate_limits":{"five_hour":{"used_percentage":3}}})", kT0 + seconds(2));
    monitor.read();
    ASSERT_EQ(spy.count(), 3);
    ASSERT_TRUE(monitor.claudeUsage());
    // The missing seven-day window is absent rather than kept from the last file, so each publish
    // replaces all the figures.
    EXPECT_EQ(monitor.claudeUsage()->fiveHour, (ClaudeUsage::Window{3, std::nullopt}));
    EXPECT_FALSE(monitor.claudeUsage()->sevenDay);
}

TEST_F(UsageMonitorTest, UnusableFilesKeepOrClearTheFiguresAsTheyShould) {
    writeAt(file, kBoth, kT0);
    monitor.read();
    ASSERT_TRUE(monitor.claudeUsage());
    const ClaudeUsage before = *monitor.claudeUsage();

    // No "rate_limits" object, or no JSON object at all: the figures before stay, nothing is published.
    int step = 1;
    // Missing or non-object rate_limits, truncated JSON and a top-level array. Each write moves
    // the modification time one second so that the monitor does read it.
    for (const QByteArray &data : {QByteArray(R"({"model":{}})"), QByteArray(R"({"rate_limits":[1]})"),
                                   QByteArray("{\"rate_limits\": {"), QByteArray("[]")}) {
        SCOPED_TRACE(data.toStdString());
        writeAt(file, data, kT0 + seconds(step++));
        monitor.read();
        EXPECT_EQ(spy.count(), 1);
        EXPECT_EQ(monitor.claudeUsage(), before);
    }

    // A "rate_limits" object with no usable window publishes none.
    writeAt(file, R"({"rate_limits":{"five_hour":{"resets_at":5},"seven_day":{}}})", kT0 + seconds(step++));
    monitor.read();
    EXPECT_EQ(spy.count(), 2);
    EXPECT_FALSE(monitor.claudeUsage());
}

TEST_F(UsageMonitorTest, AFileThatDoesNotParseIsReadAgainOnlyOnceRewritten) {
    // A failed parse is remembered by its modification time, so that time is not tried again even
    // when the content turns good.
    writeAt(file, "not json", kT0);
    monitor.read();
    EXPECT_EQ(spy.count(), 0);

    // Good content under the same modification time is not looked at...
    writeAt(file, kBoth, kT0);
    monitor.read();
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(monitor.claudeUsage());

    // ...until the time moves.
    writeAt(file, kBoth, kT0 + nanoseconds(1000));
    // A move of one microsecond is enough to count as rewritten.
    monitor.read();
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(monitor.claudeUsage());
}

TEST_F(UsageMonitorTest, OversizedOrMissingFilesAreSkipped) {
    // The padding alone is kMaxFileBytes long, so the file is skipped although its rate_limits
    // would be usable.
    writeAt(file, R"({"rate_limits":{"five_hour":{"used_percentage":1}},"pad":")" +
                      QByteArray(UsageMonitor::kMaxFileBytes, 'x') + "\"}",
            kT0);
    monitor.read();
    EXPECT_EQ(spy.count(), 0);

    // A missing file publishes nothing and brings no figures.
    QFile::remove(file);
    monitor.read();
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(monitor.claudeUsage());
}

// Another program swaps the usage file for a FIFO (and back) over and over while the monitor polls:
// every poll returns, whichever it finds, and a real file's figures still come through.
TEST_F(UsageMonitorTest, AFifoSwappedInNeverStallsThePoll) {
    const QByteArray fifo = QFile::encodeName(dir.filePath("fifo"));
    const QByteArray real = QFile::encodeName(dir.filePath("real"));
    const QByteArray target = QFile::encodeName(file);
    std::atomic<bool> stop = false;
    std::atomic<int> swaps = 0;
    std::thread swapper([&] {
        // Odd turns rename a fresh FIFO over the target; even turns write kBoth to a regular file
        // and rename it over the target.
        for (int i = 0; !stop; ++i, ++swaps) {
            if (i % 2) {
                ::mkfifo(fifo.constData(), 0600);
                ::rename(fifo.constData(), target.constData());
            } else {
                QFile f(QString::fromUtf8(real));
                if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(kBoth);
                f.close();
                ::rename(real.constData(), target.constData());
            }
        }
    });
    // Polls while the other side swaps, however the two threads get the processor.
    for (int i = 0; i < 3000 || swaps < 400; ++i)
        monitor.read();
    // Getting here means every poll returned, whichever kind of file it met.
    stop = true;
    swapper.join();

    ::unlink(target.constData());
    ASSERT_EQ(::mkfifo(target.constData(), 0600), 0);
    monitor.read(); // a FIFO that stays
    // A regular file with a later time than any before is renamed over the FIFO and must still be
    // picked up.
    writeAt(file + ".new", kBoth, kT0 + seconds(5));
    ::rename(QFile::encodeName(file + ".new").constData(), target.constData());
    monitor.read();
    ASSERT_TRUE(monitor.claudeUsage());
    // The figures come from the renamed file, since its modification time is the capture time.
    EXPECT_EQ(monitor.claudeUsage()->capturedAt, kT0 + seconds(5));
}
