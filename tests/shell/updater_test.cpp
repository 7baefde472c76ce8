/*
 * Tests the update checker in two layers: the free functions that order versions and pick an
 * appcast's newest item, then an UpdaterController that fetches a feed from a loopback HTTP
 * server. Each fixture test gets a temporary home, a loopback feed, a fake clock and an updater
 * for version 1.4.0. The updater's present hook appends every result it would show to `shown`. A
 * test stores the feed URL in settings, calls start(), then spins the Qt event loop until
 * checkFinished fires or 30 seconds pass. Advancing the fake clock tests the once-a-day schedule
 * without any real waiting.
 */
#include "shell/updater.h"
#include "support/agents.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"
#include "../monitoring/loopback_http.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

using namespace wenlow;
using wenlow::test::LoopbackHttp;
using wenlow::test::TempHome;
using Kind = UpdaterController::CheckResult::Kind;

namespace {

// One item per version, in the order given, with the version repeated in the title, enclosure URL,
// short version and version, so a test can check the chosen version against its link; an empty
// list gives a channel with no items.
QByteArray appcast(const QList<QByteArray> &versions) {
    QByteArray items;
    for (const QByteArray &v : versions)
        items += "<item><title>Wenlow " + v + "</title>"
                 "<enclosure url=\"https://example.invalid/wenlow-" + v + ".tar.gz\" sparkle:shortVersionString=\"" + v +
                 "\" sparkle:version=\"" + v + "\" length=\"1\" type=\"application/octet-stream\"/></item>";
    // The rss element declares the sparkle prefix that every enclosure's version attributes use.
    return R"(<?xml version="1.0"?><rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><title>Wenlow</title>)" +
           items + "</channel></rss>";
}

// Members are built in declaration order, so the temporary home and the feed server exist before
// the updater is constructed.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears the variable from the process environment before each test, so the only feed a
        // test has is the one it stores in settings.
        qunsetenv("WENLOW_UPDATE_FEED");
        // Every result the updater would show is kept here, so tests can tell a shown result from
        // one that only finished.
        updater.present = [this](const UpdaterController::CheckResult &r) { shown.push_back(r); };
    }
    // Runs one user-initiated check to its end.
    UpdaterController::CheckResult check() {
        // Stays empty until checkFinished delivers a result, which is what ends the wait below.
        std::optional<UpdaterController::CheckResult> result;
        QObject::connect(&updater, &UpdaterController::checkFinished, &updater,
                         [&](const UpdaterController::CheckResult &r) { result = r; });
        updater.checkForUpdates();
        QElapsedTimer t;
        t.start();
        while (!result && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_TRUE(result) << "no answer";
        // On a timeout the EXPECT above has already failed the test, and a default result is
        // returned so the caller can go on.
        return result.value_or(UpdaterController::CheckResult{});
    }
    TempHome home;
    LoopbackHttp feed;
    test::FakeClock clock;
    // The running version is 1.4.0, so each test's feed versions are compared against it.
    UpdaterController updater{QStringLiteral("1.4.0"), nullptr, clock};
    std::vector<UpdaterController::CheckResult> shown;
};

} // namespace

// Parts are compared as numbers, not text: "1.10" against "1.9" compares 10 with 9 and gives 1,
// although "1.10" sorts first as a string.
TEST(UpdaterVersions, ComparesPartByPartAsNumbers) {
    struct Case {
        const char *a, *b;
        int expected;
    };
    // Rows cover missing parts counted as zero ("1.2" equals "1.2.0"), an empty string equal to
    // "0", and a part too long for any integer type that must still compare greater than 1.
    const Case cases[] = {
        {"1.10", "1.9", 1},
        {"1.2", "1.2.0", 0},
        {"2.0", "10.0", -1},
        {"1.4.0", "1.4.1", -1},
        // A leading v is not part of the version: a feed saying "v0.1.0" announces nothing new.
        {"v1", "1", 0},
        {"v0.1.0", "0.1.0", 0},
        {"V2.0", "1.9", 1},
        // A pre-release ranks below its release and above the release before.
        {"1.5.0-rc1", "1.5.0", -1},
        {"1.5.0-rc1", "1.4.9", 1},
        {"1.4b", "1.4", -1},
        {"1.5.0rc1", "1.5", -1},
        {"v1.5.0-beta.2", "1.5.0-rc.1", -1},
        {"1.5.0-rc.2", "1.5.0-rc.10", -1},
        {"1.5.0-rc1", "1.5.0-RC1", 0},
        {"1.5.0-alpha", "1.5.0-alpha.1", -1},
        {"1.5.0-1", "1.5.0-alpha", -1}, // numbers before words
        // Build metadata does not order.
        {"1.5.0+build7", "1.5.0", 0},
        {"", "0", 0},
        {"99999999999999999999999", "1", 1},
    };
    // A row's a and b are run both ways, so every row also proves that swapping the arguments
    // negates the result.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compareVersions(c.a, c.b), c.expected);
        EXPECT_EQ(compareVersions(c.b, c.a), -c.expected);
    }
}

// The choice goes by version, not by feed order or text order: 1.10.0 wins over 1.9.2 and 1.3.0.
TEST(UpdaterAppcast, TakesTheNewestVersionedItem) {
    const auto newest = newestAppcastItem(appcast({"1.3.0", "1.10.0", "1.9.2"}));
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->version, "1.10.0");
    EXPECT_EQ(newest->link, QUrl("https://example.invalid/wenlow-1.10.0.tar.gz"));
    // Input that is not RSS, an item without an enclosure or version, and a feed cut after 60
    // bytes (inside the rss start tag) each give no item.
    EXPECT_FALSE(newestAppcastItem("<html><body>not a feed</body></html>"));
    EXPECT_FALSE(newestAppcastItem("<rss><channel><item><title>x</title></item></channel></rss>"));
    EXPECT_FALSE(newestAppcastItem(appcast({"1.0"}).left(60)));
}

// No feed in settings and none in the environment: start() leaves the updater stopped, the menu
// entry disabled, and a check presents nothing.
TEST_F(UpdaterTest, WithoutAFeedItNeverStartsAndCannotCheck) {
    updater.start();
    EXPECT_FALSE(updater.started());
    EXPECT_FALSE(updater.canCheckForUpdates());
    updater.checkForUpdates();
    EXPECT_TRUE(shown.empty());
}

// Each round serves 1.0.0 plus one other version against the running 1.4.0: 1.5.0 is newer, "1.4"
// equals 1.4.0 because the missing part counts as zero, and 1.3.9 is older.
TEST_F(UpdaterTest, UserCheckReportsNewerSameAndOlderVersions) {
    home.settings().setValue(kUpdateFeedUrlKey, feed.url("/appcast.xml").toString());
    updater.start();
    ASSERT_TRUE(updater.canCheckForUpdates());

    struct Case {
        QByteArray newest;
        Kind kind;
    };
    for (const Case &c : {Case{"1.5.0", Kind::UpdateAvailable}, Case{"1.4", Kind::UpToDate}, Case{"1.3.9", Kind::UpToDate}}) {
        SCOPED_TRACE(c.newest.toStdString());
        feed.body = appcast({"1.0.0", c.newest});
        shown.clear();
        const auto result = check();
        EXPECT_EQ(result.kind, c.kind);
        // The newest item is reported even when it is not newer than the running version.
        ASSERT_TRUE(result.newest);
        EXPECT_EQ(result.newest->version, QString::fromLatin1(c.newest));
        ASSERT_EQ(shown.size(), 1u); // a user's check always says how it went
        EXPECT_TRUE(updater.canCheckForUpdates());
    }
    // The last round left the feed at 1.3.9, so this extra check is up to date and its message
    // title can be checked.
    EXPECT_EQ(updateMessage(check()).title, "You’re up to date");
}

// A background check presents only a newer version: 1.4.0 equals the running version and stays
// silent, 2.0.0 is shown, so exactly one result is recorded.
TEST_F(UpdaterTest, BackgroundChecksShowOnlyANewerVersion) {
    home.settings().setValue(kUpdateFeedUrlKey, feed.url("/appcast.xml").toString());
    updater.start();
    for (const QByteArray &v : {QByteArray("1.4.0"), QByteArray("2.0.0")}) {
        feed.body = appcast({v});
        bool done = false;
        // A fresh connection per round, removed after it, so `done` only ever answers for its own
        // round.
        auto c = QObject::connect(&updater, &UpdaterController::checkFinished, &updater, [&] { done = true; });
        updater.checkInBackground();
        QElapsedTimer t;
        t.start();
        while (!done && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QObject::disconnect(c);
        ASSERT_TRUE(done);
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, Kind::UpdateAvailable);
}

TEST_F(UpdaterTest, UnreachableOrBrokenFeedsReportFailureAndChangeNothingElse) {
    // Nobody listens there.
    home.settings().setValue(kUpdateFeedUrlKey, QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(test::closedLoopbackPort()));
    updater.start();
    EXPECT_EQ(check().kind, Kind::Failed);

    home.settings().setValue(kUpdateFeedUrlKey, feed.url("/appcast.xml").toString());
    // A second updater is started after the setting points at the loopback feed; it is built
    // without the fake clock, and its present hook feeds the same `shown` list.
    UpdaterController second{QStringLiteral("1.4.0"), nullptr};
    second.present = [this](const UpdaterController::CheckResult &r) { shown.push_back(r); };
    second.start();
    // The 404 carries a valid appcast offering 9.0, so reporting a failure shows the status alone
    // decides; the 200 carries a body that is not XML.
    for (const auto &[status, body] : {std::pair<QByteArray, QByteArray>{"404 Not Found", appcast({"9.0"})},
                                       std::pair<QByteArray, QByteArray>{"200 OK", "{\"not\": \"xml\"}"}}) {
        feed.status = status;
        feed.body = body;
        bool done = false;
        auto c = QObject::connect(&second, &UpdaterController::checkFinished, &second, [&] { done = true; });
        second.checkForUpdates();
        QElapsedTimer t;
        t.start();
        while (!done && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QObject::disconnect(c);
        ASSERT_TRUE(done);
    }
    // One failure from the closed port plus two from the second updater, all in the shared list.
    ASSERT_EQ(shown.size(), 3u);
    for (const auto &r : shown) {
        EXPECT_EQ(r.kind, Kind::Failed);
        EXPECT_FALSE(r.error.isEmpty());
        EXPECT_EQ(updateMessage(r).title, "Update check failed");
    }
    // Checking stays possible after a failure.
    EXPECT_TRUE(updater.canCheckForUpdates());
    EXPECT_TRUE(second.canCheckForUpdates());
}

TEST_F(UpdaterTest, ChecksSoonAfterStartWhenTheLastAnsweredCheckIsADayOld) {
    using namespace std::chrono;
    home.settings().setValue(kUpdateFeedUrlKey, feed.url("/appcast.xml").toString());
    feed.body = appcast({"2.0.0"});
    // Whole seconds since the epoch, as a double, the form stored under kLastUpdateCheckKey;
    // truncating to seconds lets a stored value equal secs(clock.now()) exactly.
    const auto secs = [&](Clock::TimePoint t) { return double(duration_cast<seconds>(t.time_since_epoch()).count()); };
    int finished = 0;
    QObject::connect(&updater, &UpdaterController::checkFinished, &updater, [&] { ++finished; });

    // What a start finds stored, and whether it checks. The clock moved back counts as due.
    struct Case {
        const char *name;
        std::optional<seconds> lastAgo;
        bool due;
    };
    // The limit is exactly 24 hours: 23h59 is not due and 24h is; "in the future" stores a time
    // two hours ahead of now, as if the clock had moved back.
    for (const Case &c : {Case{"never checked", std::nullopt, true}, Case{"an hour ago", hours(1), false},
                          Case{"23h59 ago", hours(24) - minutes(1), false}, Case{"a day ago", hours(24), true},
                          Case{"a week ago", hours(24 * 7), true}, Case{"in the future", -hours(2), true}}) {
        SCOPED_TRACE(c.name);
        if (c.lastAgo) home.settings().setValue(kLastUpdateCheckKey, secs(clock.now() - *c.lastAgo));
        else home.settings().remove(kLastUpdateCheckKey);
        EXPECT_EQ(updater.isCheckDue(), c.due);
    }

    // A start with a check two days old asks the feed on its own, and stores the time of the answer.
    home.settings().setValue(kLastUpdateCheckKey, secs(clock.now() - hours(48)));
    // A 10 ms start delay lets the automatic check run right after start() instead of after the
    // default delay.
    updater.setStartDelay(milliseconds(10));
    updater.start();
    QElapsedTimer t;
    t.start();
    while (finished < 1 && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(finished, 1);
    ASSERT_EQ(shown.size(), 1u); // 2.0.0 is announced
    // The fake clock did not move during the check, so the stored time equals now exactly.
    EXPECT_EQ(home.settings().doubleValue(kLastUpdateCheckKey), secs(clock.now()));
    EXPECT_FALSE(updater.checkIfDue());

    // A day later the hourly question checks again.
    clock.advance(hours(24));
    // checkIfDue returns true when it starts a check; 24 hours after the last answer counts as
    // due.
    EXPECT_TRUE(updater.checkIfDue());
    t.restart();
    while (finished < 2 && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(finished, 2);

    // A check that got no answer is not stored: the next question asks again.
    const double answered = secs(clock.now());
    clock.advance(hours(25));
    feed.status = "500 Internal Server Error";
    ASSERT_TRUE(updater.checkIfDue());
    t.restart();
    while (finished < 3 && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(finished, 3);
    // The 500 left the stored time unchanged, and with 25 hours since that answer the check is
    // still due.
    EXPECT_EQ(home.settings().doubleValue(kLastUpdateCheckKey), answered);
    EXPECT_TRUE(updater.isCheckDue());
}

TEST_F(UpdaterTest, AStartWithARecentCheckDoesNotAskTheFeed) {
    home.settings().setValue(kUpdateFeedUrlKey, feed.url("/appcast.xml").toString());
    // The last check is 600 seconds old, far under the 24-hour limit, so the start is not due to
    // check.
    home.settings().setValue(kLastUpdateCheckKey,
                             double(std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count() - 600));
    feed.body = appcast({"2.0.0"});
    bool finished = false;
    QObject::connect(&updater, &UpdaterController::checkFinished, &updater, [&] { finished = true; });
    updater.setStartDelay(std::chrono::milliseconds(0));
    updater.start();
    // Ten 20 ms slices give a zero-delay start time to reach the feed if it wrongly tried.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // A check in flight would hold the menu entry off until it ends.
    EXPECT_TRUE(updater.canCheckForUpdates());
    EXPECT_FALSE(finished);
    EXPECT_EQ(feed.requests, 0);
}

// A feed server that sends its headers and then one byte now and then: the check still ends, as a
// failure, and checking is possible again.
TEST_F(UpdaterTest, AFeedThatTricklesFailsAtTheDeadline) {
    QTcpServer server;
    // Port 0 lets the system pick a free port, read back through serverPort() below.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTimer drip;
    QList<QTcpSocket *> clients;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            // The header promises 100000 bytes but the drip below sends one byte per 100 ms, so
            // the body never completes and only the deadline can end the check.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: 100000\r\n\r\n");
            clients.append(socket);
        }
    });
    QObject::connect(&drip, &QTimer::timeout, [&] {
        for (QTcpSocket *socket : clients) socket->write("<");
    });
    drip.start(100);
    home.settings().setValue(kUpdateFeedUrlKey, QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(server.serverPort()));
    // With a 1.5 s deadline about 15 bytes arrive before it passes, well inside the 30 seconds
    // check() waits.
    updater.checkDeadline = std::chrono::milliseconds(1500);
    updater.start();
    const UpdaterController::CheckResult result = check();
    EXPECT_EQ(result.kind, Kind::Failed);
    EXPECT_EQ(result.error, "the update feed did not answer in time");
    EXPECT_TRUE(updater.canCheckForUpdates());
    ASSERT_EQ(shown.size(), 1u);
    drip.stop();
}
