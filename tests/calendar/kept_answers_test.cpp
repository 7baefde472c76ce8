// Each assistant request starts a new tool server: a store made afresh over the index an earlier one
// left. A folder too large for one request is read whole over successive requests, and a question
// asked again over unchanged files is answered as a new reading would answer it.
#include "calendar/calendar_store.h"
#include "calendar/file_cache.h"
#include "vdir_fixture.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>

namespace wenlow::calendar {
namespace {

using namespace vdir;

QDateTime local(const char *text) { return QDateTime::fromString(QString::fromLatin1(text), "yyyy-MM-dd HH:mm"); }

// Everything an answer says: its events and what it left out.
QString answer(const EventList &l) {
    QStringList out;
    for (const CalendarEvent &e : l.events)
        out << e.id + u' ' + e.start.toLocalTime().toString("MM-dd HH:mm-") + e.end.toLocalTime().toString("HH:mm ") +
                   e.title.value_or("(none)") + u' ' + e.calendar + (e.allDay ? " all-day" : "");
    for (const SeriesCount &c : l.listedInPart)
        out << QStringLiteral("part %1 %2").arg(c.title).arg(c.count);
    out << "skipped " + (l.costly + l.outOfTime + l.refused).join(u',');
    QStringList unread;
    for (const auto &[calendar, n] : l.unreadByCalendar)
        unread << calendar + u' ' + QString::number(n);
    out << QStringLiteral("unread %1 %2 %3 %4 may matter %5 (%6)")
               .arg(l.filesOverListed)
               .arg(l.filesOverCount)
               .arg(l.filesOverBytes)
               .arg(l.filesTooLarge)
               .arg(l.filesMayMatter)
               .arg(unread.join(u','));
    return out.join(u'\n');
}

// A request's tool server: a new store over the index.
EventList ask(const QString &root, const QString &index, const QDateTime &from, const QDateTime &to,
              const ExpansionLimits &limits = {}) {
    CalendarStore store(root, {}, limits);
    store.setIndexFile(index);
    return store.listEvents(from, to);
}

// More files than one request may parse: each request parses what the last one left, those that may
// touch the range first, so every answer holds the week's events and says how many files are left;
// the last leaves none. No file is parsed twice, and the same question then gets the same answer
// however often it is asked.
TEST(CalendarReadingOn, AFolderLargerThanOneRequestIsReadWholeOverSuccessiveRequests) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars"), index = dir.filePath("index");
    put(root + "/work/standup.ics", ics(vevent("standup", "Standup",
                                               "DTSTART:20250106T081500Z\r\nDURATION:PT15M\r\n"
                                               "RRULE:FREQ=WEEKLY\r\n")));
    put(root + "/home/dentist.ics", ics(vevent("dentist", "Dentist", "DTSTART:20260722T080000Z\r\nDURATION:PT1H\r\n")));
    constexpr int kOld = 40;
    for (int i = 0; i < kOld; ++i)
        put(root + QStringLiteral("/%1/old%2.ics").arg(i % 2 ? "work" : "home").arg(i),
            ics(vevent("old" + QByteArray::number(i), "Old",
                       "DTSTART:2019" + QByteArray::number(1 + i % 9).rightJustified(2, '0') + "10T100000Z\r\n")));
    ExpansionLimits limits;
    QFile sample(root + "/home/old0.ics");
    ASSERT_TRUE(sample.open(QIODevice::ReadOnly));
    limits.maxReadBytes = 9 * detail::listingText(sample.readAll()).size(); // about nine files a request
    const QDateTime from = local("2026-07-20 00:00"), to = local("2026-07-27 00:00");

    std::size_t parsed = 0, requests = 0, lastLeft = std::size_t(-1);
    QString events;
    for (; requests < 20; ++requests) {
        const EventList l = ask(root, index, from, to, limits);
        const QString said = answer(l);
        const QString listed = said.section(u'\n', 0, 1);
        if (events.isEmpty()) events = listed;
        EXPECT_EQ(listed, events) << "request " << requests + 1;
        EXPECT_TRUE(listed.contains("Standup") && listed.contains("Dentist")) << said.toStdString();
        parsed += l.filesParsed;
        const std::size_t left = l.filesOverBytes;
        EXPECT_LT(left, lastLeft) << "request " << requests + 1 << " read nothing new";
        EXPECT_EQ(l.filesMayMatter, 0u); // the old files' dates say they hold nothing this week
        lastLeft = left;
        if (left == 0) {
            EXPECT_TRUE(l.unreadByCalendar.empty());
            break;
        }
    }
    EXPECT_GE(requests, 3u);
    EXPECT_LT(requests, 20u) << "the folder was never read whole";
    EXPECT_EQ(parsed, std::size_t(kOld + 2));

    const QString whole = answer(ask(root, index, from, to, limits));
    for (int i = 0; i < 5; ++i) {
        const EventList again = ask(root, index, from, to, limits);
        EXPECT_EQ(answer(again), whole) << "question " << i + 1;
        EXPECT_EQ(again.filesParsed, 0u);
    }
}

// The answer a later request gives for the same question is the one a new reading gives: also after
// a file is replaced by one of the same size and change time, one is added or removed, another
// question was asked between, or the kept answers were damaged.
TEST(CalendarKeptAnswers, ARepeatedQuestionIsAnsweredAsANewReadingWould) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars"), index = dir.filePath("index");
    put(root + "/work/planning.ics", ics(vevent("planning", "Planning",
                                                "DTSTART;TZID=Europe/Berlin:20260706T120000\r\nDURATION:PT1H\r\n"
                                                "RRULE:FREQ=WEEKLY\r\n") +
                                         vevent("planning", "Planning (moved)",
                                                "RECURRENCE-ID;TZID=Europe/Berlin:20260720T120000\r\n"
                                                "DTSTART;TZID=Europe/Berlin:20260720T150000\r\nDURATION:PT1H\r\n")));
    put(root + "/work/lunch.ics",
        ics(vevent("lunch", "Lunch", "DTSTART:20260723T120000\r\nDTEND:20260723T130000\r\n")));
    put(root + "/home/holiday.ics",
        ics(vevent("holiday", "Holiday", "DTSTART;VALUE=DATE:20260724\r\nDTEND;VALUE=DATE:20260726\r\n")));
    // The same invitation in both calendars: ids led by the calendar's name.
    put(root + "/home/invite.ics", ics(vevent("invite", "Invite", "DTSTART:20260721T080000Z\r\nDURATION:PT1H\r\n")));
    put(root + "/work/invite.ics", ics(vevent("invite", "Invite", "DTSTART:20260721T080000Z\r\nDURATION:PT1H\r\n")));
    const QDateTime from = local("2026-07-20 00:00"), to = local("2026-07-27 00:00");
    // What a store without any index reads now: the truth to compare with.
    const auto fresh = [&] { return answer(CalendarStore(root).listEvents(from, to)); };

    const EventList first = ask(root, index, from, to);
    EXPECT_EQ(first.filesParsed, 5u);
    EXPECT_EQ(answer(first), fresh());
    EXPECT_TRUE(answer(first).contains("home/invite")) << answer(first).toStdString();
    for (int i = 0; i < 3; ++i) {
        const EventList again = ask(root, index, from, to);
        EXPECT_EQ(answer(again), answer(first));
        EXPECT_EQ(again.filesParsed, 0u);
    }

    // Replaced by a file of the same size, with its change time set back as a sync program may.
    const QString lunch = root + "/work/lunch.ics";
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(lunch).constData(), &before), 0);
    put(lunch, ics(vevent("lunch", "Lunci", "DTSTART:20260723T120000\r\nDTEND:20260723T130000\r\n")));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(lunch).constData(), times, 0), 0);
    const QString replaced = answer(ask(root, index, from, to));
    EXPECT_TRUE(replaced.contains("Lunci")) << replaced.toStdString();
    EXPECT_EQ(replaced, fresh());

    put(root + "/home/added.ics", ics(vevent("added", "Added", "DTSTART:20260722T080000Z\r\nDURATION:PT1H\r\n")));
    EXPECT_EQ(answer(ask(root, index, from, to)), fresh());
    QFile::remove(root + "/home/holiday.ics");
    const QString removed = answer(ask(root, index, from, to));
    EXPECT_FALSE(removed.contains("Holiday"));
    EXPECT_EQ(removed, fresh());

    // Another question between: each keeps its own answer.
    const QDateTime dayFrom = local("2026-07-23 00:00"), dayTo = local("2026-07-24 00:00");
    const QString day = answer(ask(root, index, dayFrom, dayTo));
    EXPECT_EQ(day, answer(CalendarStore(root).listEvents(dayFrom, dayTo)));
    EXPECT_EQ(answer(ask(root, index, from, to)), removed);
    EXPECT_EQ(answer(ask(root, index, dayFrom, dayTo)), day);

    // A title changed inside the kept answers (same size) is not served.
    QFile kept(index + ".answers");
    ASSERT_TRUE(kept.open(QIODevice::ReadWrite));
    QByteArray bytes = kept.readAll();
    const QByteArray title("\0L\0u\0n\0c\0i", 10);
    ASSERT_TRUE(bytes.contains(title));
    bytes.replace(title, QByteArray("\0P\0u\0n\0c\0h", 10));
    kept.seek(0);
    kept.write(bytes);
    kept.close();
    EXPECT_EQ(answer(ask(root, index, from, to)), removed);
    EXPECT_EQ(answer(ask(root, index, dayFrom, dayTo)), day);
}

// The kept answers are taken only from a regular file of the user's own with mode 0600: a forged
// one (its checksums recomputed) put there as a link or left open to others is never served.
TEST(CalendarKeptAnswers, AForgedAnswersFileIsNotServed) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars"), index = dir.filePath("index"), answers = index + ".answers";
    put(root + "/work/lunch.ics", ics(vevent("lunch", "Lunch", "DTSTART:20260723T120000\r\nDTEND:20260723T130000\r\n")));
    const QDateTime from = local("2026-07-20 00:00"), to = local("2026-07-27 00:00");
    ASSERT_TRUE(answer(ask(root, index, from, to)).contains("Lunch"));

    // The same answers with another title, each checksum made anew.
    QFile genuine(answers);
    ASSERT_TRUE(genuine.open(QIODevice::ReadOnly));
    QDataStream in(genuine.readAll());
    in.setVersion(QDataStream::Qt_6_4);
    quint32 magic = 0, version = 0, count = 0;
    in >> magic >> version >> count;
    QByteArray forged;
    QDataStream out(&forged, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << magic << version << count;
    for (quint32 i = 0; i < count; ++i) {
        QByteArray blob, sum;
        in >> blob >> sum;
        blob.replace(QByteArray("\0L\0u\0n\0c\0h", 10), QByteArray("\0X\0X\0X\0X\0X", 10));
        out << blob << QCryptographicHash::hash(blob, QCryptographicHash::Sha1);
    }
    ASSERT_EQ(in.status(), QDataStream::Ok);
    ASSERT_TRUE(forged.contains(QByteArray("\0X\0X\0X\0X\0X", 10)));

    struct Case {
        const char *name;
        bool link;
        mode_t mode;
        bool served;
    };
    const Case cases[] = {
        {"our own file, mode 0600 (the forgery would be served)", false, 0600, true},
        {"a link to a file of the same text", true, 0600, false},
        {"a file others may write", false, 0666, false},
        {"a file others may read", false, 0644, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(answers);
        const QString target = c.link ? dir.filePath("elsewhere") : answers;
        QFile::remove(target);
        put(target, forged);
        ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), c.mode), 0);
        if (c.link) {
            ASSERT_TRUE(QFile::link(target, answers));
        }
        const QString got = answer(ask(root, index, from, to));
        EXPECT_EQ(got.contains("XXXXX"), c.served) << got.toStdString();
        EXPECT_EQ(got.contains("Lunch"), !c.served) << got.toStdString();
    }
}

// Floating times are placed by the local zone's rules: when the file TZ names is re-pointed at another
// zone, under the same name, nothing placed by the old rules is reused, by the index or the kept answers.
TEST(CalendarKeptAnswers, AZoneWhoseRulesChangeUnderItsNameIsReadAnew) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars"), index = dir.filePath("index"), zone = dir.filePath("localtime");
    put(root + "/work/call.ics", ics(vevent("call", "Call", "DTSTART:20260723T100000\r\nDTEND:20260723T110000\r\n")));
    const auto pointZoneAt = [&](const char *name) {
        QFile::remove(zone);
        ASSERT_TRUE(QFile::link(QStringLiteral("/usr/share/zoneinfo/") + QLatin1String(name), zone));
        // The C library reads the zone again only for another TZ text, as a new process would.
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ::setenv("TZ", QFile::encodeName(zone).constData(), 1);
        ::tzset();
    };
    const QDateTime from = QDateTime::fromString("2026-07-20T00:00:00Z", Qt::ISODate);
    const QDateTime to = QDateTime::fromString("2026-07-27T00:00:00Z", Qt::ISODate);
    const auto startUtc = [&](const EventList &l) {
        return l.events.size() == 1 ? l.events.front().start.toUTC().toString(Qt::ISODate) : QString();
    };
    pointZoneAt("Europe/Berlin");
    EXPECT_EQ(startUtc(ask(root, index, from, to)), "2026-07-23T08:00:00Z");
    EXPECT_EQ(startUtc(ask(root, index, from, to)), "2026-07-23T08:00:00Z"); // from the kept answer
    pointZoneAt("America/New_York");
    const QString now = startUtc(ask(root, index, from, to));
    // Back to the zone every other test expects, before anything can stop this one.
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    EXPECT_EQ(now, "2026-07-23T14:00:00Z");
}

} // namespace
} // namespace wenlow::calendar

namespace wenlow::calendar {
namespace {

using namespace vdir;

// A change to one file costs that file: the next request walks only that file's series and takes the
// others' walks from what the last request kept. Its answer is still the one a new reading gives:
// under the usual limits, and when the call's work runs short, so a series' share depends on what
// the series before it spent (one whose walk changed its cost moves every later share); after a file
// is removed; and when the kept walks were damaged.
TEST(CalendarKeptAnswers, AfterOneChangedFileOnlyItsSeriesAreWalkedAgain) {
    ASSERT_TRUE(kZoneFixed);
    ExpansionLimits tight;
    tight.firstShare = 300;   // the counted series need more than their first share,
    tight.seriesSteps = 2500; // each gets it while the call's work lasts,
    tight.callSteps = 6000;   // which runs out before the last
    tight.maxPerSeries = 3;
    struct Case {
        const char *name;
        ExpansionLimits limits;
        bool shortOfWork;
    };
    const Case cases[] = {{"the usual limits", {}, false}, {"work running short", tight, true}};
    const QDateTime from = local("2026-07-20 00:00"), to = local("2026-07-27 00:00");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString root = dir.filePath("calendars"), index = dir.filePath("index");
        const auto weekly = [](const QByteArray &uid, const QByteArray &title, const QByteArray &start) {
            return ics(vevent(uid, title, "DTSTART:" + start + "\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\n"));
        };
        // A daily series with a count is walked from its start: the earlier, the more work.
        const auto counted = [](const QByteArray &uid, const QByteArray &start) {
            return ics(vevent(uid, "Counted " + uid,
                              "DTSTART:" + start + "\r\nDURATION:PT30M\r\nRRULE:FREQ=DAILY;COUNT=5000\r\n"));
        };
        for (int i = 0; i < 6; ++i)
            put(root + QStringLiteral("/work/weekly%1.ics").arg(i),
                weekly("weekly" + QByteArray::number(i), "Weekly " + QByteArray::number(i),
                       "2026010" + QByteArray::number(i + 1) + "T0" + QByteArray::number(i + 1) + "0000Z"));
        for (int i = 0; i < 4; ++i)
            put(root + QStringLiteral("/home/counted%1.ics").arg(i),
                counted("counted" + QByteArray::number(i), "2022010" + QByteArray::number(i + 1) + "T180000Z"));
        put(root + "/home/lunch.ics", ics(vevent("lunch", "Lunch", "DTSTART:20260723T120000Z\r\nDURATION:PT1H\r\n")));
        const auto fresh = [&] { return answer(CalendarStore(root, {}, c.limits).listEvents(from, to)); };

        const EventList first = ask(root, index, from, to, c.limits);
        EXPECT_EQ(answer(first), fresh());
        EXPECT_GE(first.seriesWalked, 10u);
        EXPECT_EQ(!first.outOfTime.isEmpty(), c.shortOfWork) << answer(first).toStdString();

        // A single event changed: no series is walked.
        put(root + "/home/lunch.ics", ics(vevent("lunch", "Late lunch", "DTSTART:20260723T130000Z\r\nDURATION:PT1H\r\n")));
        const EventList lunch = ask(root, index, from, to, c.limits);
        EXPECT_EQ(answer(lunch), fresh());
        EXPECT_EQ(lunch.filesParsed, 1u);
        EXPECT_EQ(lunch.seriesWalked, 0u);

        // One series moved and retitled: only it is walked, when no share depends on another's.
        put(root + "/work/weekly2.ics", weekly("weekly2", "Weekly moved", "20260105T093000Z"));
        const EventList moved = ask(root, index, from, to, c.limits);
        EXPECT_TRUE(answer(moved).contains("Weekly moved")) << answer(moved).toStdString();
        EXPECT_EQ(answer(moved), fresh());
        if (!c.shortOfWork) {
            EXPECT_EQ(moved.seriesWalked, 1u);
        }

        // Another question between keeps its own walks beside these.
        const QDateTime dayFrom = local("2026-07-22 00:00"), dayTo = local("2026-07-23 00:00");
        EXPECT_EQ(answer(ask(root, index, dayFrom, dayTo, c.limits)),
                  answer(CalendarStore(root, {}, c.limits).listEvents(dayFrom, dayTo)));

        // A series whose walk now costs less: the series after it have more work left.
        put(root + "/home/counted0.ics", counted("counted0", "20250101T180000Z"));
        const EventList cheaper = ask(root, index, from, to, c.limits);
        EXPECT_EQ(answer(cheaper), fresh());
        if (!c.shortOfWork) {
            EXPECT_EQ(cheaper.seriesWalked, 1u);
        }
        // And more again.
        put(root + "/home/counted0.ics", counted("counted0", "20210101T180000Z"));
        EXPECT_EQ(answer(ask(root, index, from, to, c.limits)), fresh());

        QFile::remove(root + "/work/weekly4.ics");
        const EventList removed = ask(root, index, from, to, c.limits);
        EXPECT_FALSE(answer(removed).contains("Weekly 4"));
        EXPECT_EQ(answer(removed), fresh());
        if (!c.shortOfWork) {
            EXPECT_EQ(removed.seriesWalked, 0u);
        }

        // A title changed inside the kept walks (same size), in the file or in the journal of what
        // changed since, is not taken: walked again. The kept parts of the answer are set aside, so
        // the answer is made from the index and the kept walks.
        put(root + "/home/lunch.ics", ics(vevent("lunch", "Lunch", "DTSTART:20260723T120000Z\r\nDURATION:PT1H\r\n")));
        removeKeptParts(index);
        const QByteArray title("\0W\0e\0e\0k\0l\0y\0 \0m\0o\0v\0e\0d", 24);
        bool found = false;
        for (const QString &name : {index + ".expansions", index + ".expansions.journal"}) {
            QFile kept(name);
            if (!kept.open(QIODevice::ReadWrite)) continue;
            QByteArray bytes = kept.readAll();
            if (!bytes.contains(title)) continue;
            found = true;
            bytes.replace(title, QByteArray("\0W\0e\0e\0k\0l\0y\0 \0f\0o\0r\0g\0e", 24));
            kept.seek(0);
            kept.write(bytes);
        }
        ASSERT_TRUE(found);
        const EventList damaged = ask(root, index, from, to, c.limits);
        EXPECT_EQ(answer(damaged), fresh());
        EXPECT_GE(damaged.seriesWalked, 1u);
    }
}

} // namespace
} // namespace wenlow::calendar

namespace wenlow::calendar {
namespace {

using namespace vdir;

// The kept walks of series are taken only from a regular file of the user's own with mode 0600: a
// forged one (its checksums recomputed) put there as a link, left open to others or owned by another
// user is never taken; the series is walked anew.
TEST(CalendarKeptAnswers, AForgedExpansionsFileIsNotTaken) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars"), index = dir.filePath("index"), walks = index + ".expansions";
    put(root + "/work/standup.ics",
        ics(vevent("standup", "Standup", "DTSTART:20260105T090000\r\nDURATION:PT15M\r\nRRULE:FREQ=WEEKLY\r\n")));
    const auto lunch = [&](const QByteArray &title) {
        put(root + "/home/lunch.ics", ics(vevent("lunch", title, "DTSTART:20260723T120000\r\nDURATION:PT1H\r\n")));
    };
    lunch("Lunch");
    const QDateTime from = local("2026-07-20 00:00"), to = local("2026-07-27 00:00");
    ASSERT_TRUE(answer(ask(root, index, from, to)).contains("Standup"));

    // The same walks with another title, each checksum made anew.
    QFile genuine(walks);
    ASSERT_TRUE(genuine.open(QIODevice::ReadOnly));
    QDataStream in(genuine.readAll());
    in.setVersion(QDataStream::Qt_6_4);
    quint32 magic = 0, version = 0, count = 0;
    QByteArray generation;
    in >> magic >> version >> generation >> count;
    QByteArray forged;
    QDataStream out(&forged, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << magic << version << generation << count;
    const QByteArray title("\0S\0t\0a\0n\0d\0u\0p", 14), forgedTitle("\0X\0X\0X\0X\0X\0X\0X", 14);
    for (quint32 i = 0; i < count; ++i) {
        QByteArray blob, sum;
        in >> blob >> sum;
        blob.replace(title, forgedTitle);
        out << blob << QCryptographicHash::hash(blob, QCryptographicHash::Sha1);
    }
    ASSERT_EQ(in.status(), QDataStream::Ok);
    ASSERT_TRUE(forged.contains(forgedTitle));

    struct Case {
        const char *name;
        bool link;
        mode_t mode;
        uid_t owner; // -1: this user
        bool taken;
    };
    const uid_t self = uid_t(-1), other = 65534;
    std::vector<Case> cases = {
        {"our own file, mode 0600 (the forgery would be taken)", false, 0600, self, true},
        {"a link to a file of the same text", true, 0600, self, false},
        {"a file others may write", false, 0666, self, false},
        {"a file others may read", false, 0644, self, false},
    };
    // Only the superuser can give a file away.
    if (::geteuid() == 0) cases.push_back({"a file of another user's", false, 0600, other, false});
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(walks);
        const QString target = c.link ? dir.filePath("elsewhere") : walks;
        QFile::remove(target);
        put(target, forged);
        ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), c.mode), 0);
        if (c.owner != self) {
            ASSERT_EQ(::chown(QFile::encodeName(target).constData(), c.owner, gid_t(-1)), 0);
        }
        if (c.link) {
            ASSERT_TRUE(QFile::link(target, walks));
        }
        // Another single event each round: the question is not answered from the kept answers, and
        // the series' walk is taken from the kept walks when they are trusted.
        lunch("Lunch " + QByteArray::number(++round));
        removeKeptParts(index);
        const EventList l = ask(root, index, from, to);
        const QString got = answer(l);
        EXPECT_EQ(got.contains("XXXXXXX"), c.taken) << got.toStdString();
        EXPECT_EQ(got.contains("Standup"), !c.taken) << got.toStdString();
        EXPECT_EQ(l.seriesWalked, c.taken ? 0u : 1u);
        QFile::remove(walks);
    }
}

} // namespace
} // namespace wenlow::calendar

namespace wenlow::calendar {
namespace {

using namespace vdir;

// A store that lives across questions (the app's) keeps its walks between them, and still answers as
// a new reading does after its own changes and after another process's, which it reads back.
TEST(CalendarKeptAnswers, ALongLivedStoreAnswersAsANewReadingAcrossChanges) {
    ASSERT_TRUE(kZoneFixed);
    ExpansionLimits tight;
    tight.firstShare = 300;
    tight.seriesSteps = 2500;
    tight.callSteps = 6000;
    tight.maxPerSeries = 3;
    struct Case {
        const char *name;
        ExpansionLimits limits;
    };
    const Case cases[] = {{"the usual limits", {}}, {"work running short", tight}};
    const QDateTime from = local("2026-07-20 00:00"), to = local("2026-07-27 00:00");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString root = dir.filePath("calendars"), index = dir.filePath("index");
        const auto daily = [&](int i, const QByteArray &title, const QByteArray &start) {
            put(root + QStringLiteral("/work/daily%1.ics").arg(i),
                ics(vevent("daily" + QByteArray::number(i), title,
                           "DTSTART:" + start + "\r\nDURATION:PT30M\r\nRRULE:FREQ=DAILY;COUNT=4000\r\n")));
        };
        for (int i = 0; i < 5; ++i)
            daily(i, "Daily " + QByteArray::number(i), "2022010" + QByteArray::number(i + 1) + "T0" + QByteArray::number(i + 1) + "0000Z");
        const auto fresh = [&] { return answer(CalendarStore(root, {}, c.limits).listEvents(from, to)); };
        CalendarStore app(root, {}, c.limits);
        app.setIndexFile(index);
        EXPECT_EQ(answer(app.listEvents(from, to)), fresh());

        daily(2, "Daily moved", "20240105T103000Z");
        const EventList moved = app.listEvents(from, to);
        EXPECT_TRUE(answer(moved).contains("Daily moved"));
        EXPECT_EQ(answer(moved), fresh());
        if (c.limits.callSteps == ExpansionLimits{}.callSteps) {
            EXPECT_EQ(moved.seriesWalked, 1u); // the others' walks kept
        }

        // Another process changes a series and keeps its walks; this store reads them back.
        daily(3, "Daily elsewhere", "20230105T103000Z");
        EXPECT_EQ(answer(ask(root, index, from, to, c.limits)), fresh());
        put(root + "/home/lunch.ics", ics(vevent("lunch", "Lunch", "DTSTART:20260723T120000Z\r\nDURATION:PT1H\r\n")));
        EXPECT_EQ(answer(app.listEvents(from, to)), fresh());

        daily(0, "Daily earlier", "20210101T180000Z");
        EXPECT_EQ(answer(app.listEvents(from, to)), fresh());
        // The day asked between, then the week again.
        const QDateTime dayFrom = local("2026-07-22 00:00"), dayTo = local("2026-07-23 00:00");
        EXPECT_EQ(answer(app.listEvents(dayFrom, dayTo)), answer(CalendarStore(root, {}, c.limits).listEvents(dayFrom, dayTo)));
        QFile::remove(root + "/work/daily4.ics");
        EXPECT_EQ(answer(app.listEvents(from, to)), fresh());
        EXPECT_EQ(answer(ask(root, index, from, to, c.limits)), fresh());
    }
}

} // namespace
} // namespace wenlow::calendar

namespace wenlow::calendar {
namespace {

using namespace vdir;

// The index's entries overwritten in place, its head (version, folder, zone, generation) left as it
// was: what it held before, and after.
std::pair<QByteArray, QByteArray> spoilIndexEntries(const QString &index, const QString &root) {
    QFile f(index);
    if (!f.open(QIODevice::ReadWrite)) return {};
    const QByteArray was = f.readAll();
    const qint64 entriesAt = 4 + 4 + 4 + 2 * root.size() + 4 + detail::localZoneKey().size() + 4 + 16 + 8;
    if (was.size() <= entriesAt) return {};
    const QByteArray spoilt = was.left(entriesAt) + QByteArray(was.size() - entriesAt, '\x7f');
    f.seek(0);
    f.write(spoilt);
    return {was, spoilt};
}

// Puts the entries back while the index is the one spoilt (not written anew since).
void putBack(const QString &index, const std::pair<QByteArray, QByteArray> &spoilt) {
    QFile f(index);
    if (!f.open(QIODevice::ReadWrite) || f.readAll() != spoilt.second) return;
    f.seek(0);
    f.write(spoilt.first);
}

// After a few files changed, the last complete answer of the question is made again from what each
// file put in it and from the changed files alone: the index is not read (here its entries are
// spoilt, so a reading with it would parse every file), only appended to, and each answer is the one
// a new reading gives. When the call's work ran short, or too many files changed, the folder is read
// as before.
TEST(CalendarKeptAnswers, AfterAFewChangedFilesTheAnswerIsMadeFromItsKeptParts) {
    ASSERT_TRUE(kZoneFixed);
    ExpansionLimits tight;
    tight.firstShare = 300;
    tight.seriesSteps = 2500;
    tight.callSteps = 6000; // runs out before the last counted series
    tight.maxPerSeries = 3;
    const QDateTime from = local("2026-07-20 00:00"), to = local("2026-07-27 00:00");
    struct Limits {
        const char *name;
        ExpansionLimits limits;
        bool spliced;
    };
    for (const Limits &l : {Limits{"the usual limits", {}, true}, Limits{"work running short", tight, false}}) {
        SCOPED_TRACE(l.name);
        QTemporaryDir dir;
        const QString root = dir.filePath("calendars"), index = dir.filePath("index");
        const auto single = [&](const QString &path, const QByteArray &uid, const QByteArray &title,
                                const QByteArray &start) {
            put(root + path, ics(vevent(uid, title, "DTSTART:" + start + "\r\nDURATION:PT1H\r\n")));
        };
        const auto weekly = [&](const QString &path, const QByteArray &uid, const QByteArray &title,
                                const QByteArray &start) {
            put(root + path, ics(vevent(uid, title, "DTSTART:" + start + "\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\n")));
        };
        for (int i = 0; i < 4; ++i)
            put(root + QStringLiteral("/home/counted%1.ics").arg(i),
                ics(vevent("counted" + QByteArray::number(i), "Counted " + QByteArray::number(i),
                           "DTSTART:2022010" + QByteArray::number(i + 1) +
                               "T180000Z\r\nDURATION:PT30M\r\nRRULE:FREQ=DAILY;COUNT=5000\r\n")));
        weekly("/work/standup.ics", "standup", "Standup", "20260105T090000Z");
        weekly("/work/review.ics", "review", "Review", "20260106T140000Z");
        single("/work/lunch.ics", "lunch", "Lunch", "20260723T120000Z");
        single("/home/dentist.ics", "dentist", "Dentist", "20260901T080000Z");
        for (int i = 0; i < 70; ++i)
            single(QStringLiteral("/home/old%1.ics").arg(i), "old" + QByteArray::number(i), "Old", "20240301T080000Z");
        const auto fresh = [&] { return answer(CalendarStore(root, {}, l.limits).listEvents(from, to)); };
        EXPECT_EQ(answer(ask(root, index, from, to, l.limits)), fresh());

        struct Step {
            const char *name;
            std::function<void()> change;
            std::size_t parsed; // files read when the answer is made from its parts
            std::size_t walked; // series walked then
            const char *shows;  // a text the answer then holds, or none
            bool few = true;    // few enough files changed to make it from its parts
            bool shared = false; // an edit of the bare id is refused: two calendars hold it
        };
        const Step steps[] = {
            {"a single event moved into the range", [&] { single("/home/dentist.ics", "dentist", "Dentist", "20260722T080000Z"); },
             1, 0, "Dentist"},
            {"a single event moved out of it", [&] { single("/work/lunch.ics", "lunch", "Lunch", "20260823T120000Z"); }, 1, 0,
             nullptr},
            {"a file added", [&] { single("/work/new.ics", "new", "New", "20260724T150000Z"); }, 1, 0, "New"},
            {"a file removed", [&] { QFile::remove(root + "/work/review.ics"); }, 0, 0, nullptr},
            {"a series moved and retitled", [&] { weekly("/work/standup.ics", "standup", "Standup moved", "20260106T100000Z"); },
             1, 1, "Standup moved"},
            {"its UID held by another calendar too: each id names its calendar",
             [&] { weekly("/home/standup.ics", "standup", "Standup at home", "20260107T100000Z"); }, 1, 1,
             "work/standup|"},
            {"and no longer", [&] { QFile::remove(root + "/home/standup.ics"); }, 0, 0, "\nstandup|"},
            {"a single event's UID in another calendar too",
             [&] { single("/home/new.ics", "new", "New at home", "20260725T150000Z"); }, 1, 0, "home/new ", true,
             true},
            {"a series that needs more than its first share",
             [&] {
                 put(root + "/home/counted0.ics",
                     ics(vevent("counted0", "Counted longer", "DTSTART:20200101T180000Z\r\nDURATION:PT30M\r\nRRULE:FREQ=DAILY;COUNT=5000\r\n")));
             },
             1, 1, nullptr},
            {"seventy files changed at once",
             [&] {
                 for (int i = 0; i < 70; ++i)
                     single(QStringLiteral("/home/old%1.ics").arg(i), "old" + QByteArray::number(i), "Older", "20240302T080000Z");
             },
             70, 0, nullptr, false},
        };
        for (const Step &s : steps) {
            SCOPED_TRACE(s.name);
            s.change();
            // A reading with the index would find its entries spoilt, and parse every file.
            const auto was = spoilIndexEntries(index, root);
            ASSERT_FALSE(was.first.isEmpty());
            const EventList got = ask(root, index, from, to, l.limits);
            // Put back when it was not written anew: with what was appended to its journal.
            putBack(index, was);
            const QString text = answer(got);
            EXPECT_EQ(text, fresh());
            if (s.shows) {
                EXPECT_TRUE(text.contains(QString::fromUtf8(s.shows))) << text.toStdString();
            }
            const std::size_t now = QDir(root + "/work").entryList(QDir::Files).size() +
                                    QDir(root + "/home").entryList(QDir::Files).size();
            if (l.spliced && s.few) {
                EXPECT_EQ(got.filesParsed, s.parsed);
                EXPECT_EQ(got.seriesWalked, s.walked);
            } else {
                EXPECT_EQ(got.filesParsed, now);
            }
            // What was read is in the index too: an edit finds every calendar holding the id.
            if (s.shared) {
                CalendarStore editor(root, {}, l.limits);
                editor.setIndexFile(index);
                EventChange retitle;
                retitle.title = QStringLiteral("Renamed");
                const StoreResult r = editor.update(QStringLiteral("new"), retitle);
                EXPECT_FALSE(r.ok);
                EXPECT_TRUE(r.error.contains("more than one calendar holds")) << r.error.toStdString();
            }
        }
    }
}

// The kept parts are taken only from a regular file of the user's own with mode 0600, whole and of
// this version: a forged one (its checksum recomputed) put there as a link, left open to others or
// owned by another user, one damaged, or one of another version is never taken.
TEST(CalendarKeptAnswers, ForgedOrDamagedPartsAreNotTaken) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars"), index = dir.filePath("index");
    put(root + "/work/standup.ics",
        ics(vevent("standup", "Standup", "DTSTART:20260105T090000\r\nDURATION:PT15M\r\nRRULE:FREQ=WEEKLY\r\n")));
    const auto lunch = [&](const QByteArray &title) {
        put(root + "/home/lunch.ics", ics(vevent("lunch", title, "DTSTART:20260723T120000\r\nDURATION:PT1H\r\n")));
    };
    lunch("Lunch");
    const QDateTime from = local("2026-07-20 00:00"), to = local("2026-07-27 00:00");
    ASSERT_TRUE(answer(ask(root, index, from, to)).contains("Standup"));
    const QFileInfo info(index);
    const QStringList names = QDir(info.absolutePath()).entryList({info.fileName() + ".parts.*"}, QDir::Files);
    ASSERT_EQ(names.size(), 1);
    const QString parts = info.dir().filePath(names.front());

    // The same parts with another title, the checksum at the end made anew.
    QFile genuine(parts);
    ASSERT_TRUE(genuine.open(QIODevice::ReadOnly));
    const QByteArray bytes = genuine.readAll();
    genuine.close();
    const QByteArray title("\0S\0t\0a\0n\0d\0u\0p", 14), forgedTitle("\0X\0X\0X\0X\0X\0X\0X", 14);
    ASSERT_TRUE(bytes.contains(title));
    const auto sealed = [](QByteArray body) { return body + detail::keptChecksum(body); };
    QByteArray body = bytes.left(bytes.size() - 8);
    body.replace(title, forgedTitle);
    const QByteArray forged = sealed(body);
    QByteArray otherVersion = body;
    otherVersion[7] = char(otherVersion[7] + 1); // the version, after the magic
    QByteArray damaged = forged;
    damaged[damaged.size() - 1] = char(damaged[damaged.size() - 1] ^ 1);

    struct Case {
        const char *name;
        QByteArray bytes;
        bool link;
        mode_t mode;
        uid_t owner; // -1: this user
        bool taken;
    };
    const uid_t self = uid_t(-1), other = 65534;
    std::vector<Case> cases = {
        {"our own file, mode 0600 (the forgery would be taken)", forged, false, 0600, self, true},
        {"a link to a file of the same text", forged, true, 0600, self, false},
        {"a file others may write", forged, false, 0666, self, false},
        {"a file others may read", forged, false, 0644, self, false},
        {"a damaged file", damaged, false, 0600, self, false},
        {"a file of another version", sealed(otherVersion), false, 0600, self, false},
    };
    // Only the superuser can give a file away.
    if (::geteuid() == 0) cases.push_back({"a file of another user's", forged, false, 0600, other, false});
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(parts);
        const QString target = c.link ? dir.filePath("elsewhere") : parts;
        QFile::remove(target);
        put(target, c.bytes);
        ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), c.mode), 0);
        if (c.owner != self) {
            ASSERT_EQ(::chown(QFile::encodeName(target).constData(), c.owner, gid_t(-1)), 0);
        }
        if (c.link) {
            ASSERT_TRUE(QFile::link(target, parts));
        }
        // Another single event each round: the kept answer no longer stands, and the parts are
        // what the answer is made from when they are trusted.
        lunch("Lunch " + QByteArray::number(++round));
        const EventList l = ask(root, index, from, to);
        const QString got = answer(l);
        EXPECT_EQ(got.contains("XXXXXXX"), c.taken) << got.toStdString();
        EXPECT_EQ(got.contains("Standup"), !c.taken) << got.toStdString();
    }
}

} // namespace
} // namespace wenlow::calendar
