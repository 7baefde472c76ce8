// What iCalendar itself decides, checked by hand in the zones where the clock change makes it hard:
// all-day events are counted in dates, a change to "this and all later" occurrences reaches all of
// them, and an extra date given as a period keeps the period's own length.
#include "calendar/calendar_store.h"
#include "platform/time_util.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace wenlow::calendar {
namespace {

class ZoneScope {
public:
    explicit ZoneScope(const char *zone) : m_old(qgetenv("TZ")) { set(zone); }
    ~ZoneScope() { set(m_old.isEmpty() ? nullptr : m_old.constData()); }

private:
    static void set(const char *zone) {
        if (zone)
            ::setenv("TZ", zone, 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    QByteArray m_old;
};

QByteArray ics(const QByteArray &body) {
    QByteArray b = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Test//Fixture//EN\n" + body + "END:VCALENDAR\n";
    return b.replace("\n", "\r\n");
}
QByteArray vevent(const QByteArray &uid, const QByteArray &summary, const QByteArray &rest) {
    return "BEGIN:VEVENT\nUID:" + uid + "\nDTSTAMP:20260101T000000Z\nSUMMARY:" + summary + "\n" + rest + "END:VEVENT\n";
}

class CalendarRfc : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString root = dir.filePath("calendars");

    void put(const QString &rel, const QByteArray &bytes) {
        const QString path = root + u'/' + rel;
        QDir().mkpath(path.section(u'/', 0, -2));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // "title first..last" for all-day events (local dates, both included), "title yyyy-MM-dd HH:mm–HH:mm"
    // for the others, over the local days [from, to].
    static QStringList shown(const CalendarStore &store, const QDate &from, const QDate &to) {
        QStringList out;
        const EventList list =
            store.listEvents(wallClockInstant(from, QTime(0, 0)), wallClockInstant(to.addDays(1), QTime(0, 0)));
        for (const CalendarEvent &e : list.events) {
            const QString title = e.title.value_or(QString());
            if (e.allDay)
                out << title + u' ' + e.start.toLocalTime().date().toString("yyyy-MM-dd") + QStringLiteral("..") +
                           e.end.toLocalTime().date().addDays(-1).toString("yyyy-MM-dd");
            else
                out << title + u' ' + e.start.toLocalTime().toString("yyyy-MM-dd HH:mm") + QChar(0x2013) +
                           e.end.toLocalTime().toString("HH:mm");
        }
        return out;
    }
};

// DTEND of a date is the day after the last one: a day the clock goes back (25 hours, 24.5 on Lord
// Howe) is still one day, and a series that started on such a day is one day long every time.
TEST_F(CalendarRfc, AllDayEventsAreCountedInDates) {
    struct Case {
        const char *zone;
        QByteArray times;
        QDate from, to;
        QStringList expected;
    };
    const Case cases[] = {
        {"Europe/Berlin",
         "DTSTART;VALUE=DATE:20261025\nDTEND;VALUE=DATE:20261026\n",
         {2026, 10, 24},
         {2026, 10, 27},
         {"e 2026-10-25..2026-10-25"}},
        {"Europe/Berlin",
         "DTSTART;VALUE=DATE:20261025\nDTEND;VALUE=DATE:20261026\n",
         {2026, 10, 26},
         {2026, 10, 26},
         {}},
        {"Europe/Berlin",
         "DTSTART;VALUE=DATE:20261024\nDTEND;VALUE=DATE:20261027\n",
         {2026, 10, 20},
         {2026, 10, 30},
         {"e 2026-10-24..2026-10-26"}},
        {"Europe/Berlin",
         "DTSTART;VALUE=DATE:20260329\nDTEND;VALUE=DATE:20260330\n",
         {2026, 3, 28},
         {2026, 3, 31},
         {"e 2026-03-29..2026-03-29"}},
        {"America/New_York",
         "DTSTART;VALUE=DATE:20261101\nDTEND;VALUE=DATE:20261102\n",
         {2026, 10, 31},
         {2026, 11, 3},
         {"e 2026-11-01..2026-11-01"}},
        {"Australia/Lord_Howe",
         "DTSTART;VALUE=DATE:20260405\nDTEND;VALUE=DATE:20260406\n",
         {2026, 4, 4},
         {2026, 4, 7},
         {"e 2026-04-05..2026-04-05"}},
        {"Australia/Lord_Howe",
         "DTSTART;VALUE=DATE:19870315\nDTEND;VALUE=DATE:19870316\nRRULE:FREQ=YEARLY\n",
         {2026, 3, 1},
         {2026, 3, 31},
         {"e 2026-03-15..2026-03-15"}},
        {"Europe/Berlin",
         "DTSTART;VALUE=DATE:20201025\nDTEND;VALUE=DATE:20201026\nRRULE:FREQ=YEARLY\n",
         {2026, 1, 1},
         {2027, 12, 31},
         {"e 2026-10-25..2026-10-25", "e 2027-10-25..2027-10-25"}},
        {"Europe/Berlin",
         "DTSTART;VALUE=DATE:20261025\nDURATION:P1D\n",
         {2026, 10, 24},
         {2026, 10, 27},
         {"e 2026-10-25..2026-10-25"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.times.toStdString() + " " +
                     c.from.toString(Qt::ISODate).toStdString());
        const ZoneScope zone(c.zone);
        QDir(root).removeRecursively();
        put("home/e.ics", ics(vevent("e", "e", c.times)));
        const CalendarStore store(root);
        EXPECT_EQ(shown(store, c.from, c.to), c.expected);
    }
}

// RFC 5545 3.8.4.4: RANGE=THISANDFUTURE changes its occurrence and every later one; a later instance
// of its own and an excluded date still win, and an edit of one later occurrence starts from what it
// shows. RDATE;VALUE=PERIOD gives its occurrence the period's length.
TEST_F(CalendarRfc, ThisAndFutureAndPeriods) {
    const ZoneScope zone("Europe/Berlin");
    put("home/weekly.ics",
        ics(vevent("weekly", "Weekly",
                   "DTSTART;TZID=Europe/Berlin:20260406T120000\nDTEND;TZID=Europe/Berlin:20260406T130000\n"
                   "RRULE:FREQ=WEEKLY\nEXDATE;TZID=Europe/Berlin:20260615T120000\n") +
            vevent("weekly", "Renamed",
                   "RECURRENCE-ID;RANGE=THISANDFUTURE;TZID=Europe/Berlin:20260504T120000\n"
                   "DTSTART;TZID=Europe/Berlin:20260504T130000\nDTEND;TZID=Europe/Berlin:20260504T140000\n") +
            vevent("weekly", "Own instance",
                   "RECURRENCE-ID;TZID=Europe/Berlin:20260608T120000\n"
                   "DTSTART;TZID=Europe/Berlin:20260608T150000\nDTEND;TZID=Europe/Berlin:20260608T160000\n")));
    put("home/periods.ics",
        ics(vevent("periods", "Workshop",
                   "DTSTART;TZID=Europe/Berlin:20261005T100000\nDURATION:PT1H\nRRULE:FREQ=WEEKLY;COUNT=2\n"
                   "RDATE;VALUE=PERIOD;TZID=Europe/Berlin:20261020T140000/20261020T173000\n"
                   "RDATE;VALUE=PERIOD:20261022T070000Z/PT30M\n")));
    const CalendarStore store(root);
    const QStringList weekly{
        "Weekly 2026-04-27 12:00–13:00",       "Renamed 2026-05-04 13:00–14:00", "Renamed 2026-05-11 13:00–14:00",
        "Renamed 2026-05-18 13:00–14:00",      "Renamed 2026-05-25 13:00–14:00", "Renamed 2026-06-01 13:00–14:00",
        "Own instance 2026-06-08 15:00–16:00", "Renamed 2026-06-22 13:00–14:00", "Renamed 2026-06-29 13:00–14:00"};
    EXPECT_EQ(shown(store, {2026, 4, 27}, {2026, 6, 29}), weekly);
    // A range that holds only moved occurrences: the walk reaches them from their original starts.
    EXPECT_EQ(shown(store, {2026, 5, 11}, {2026, 5, 11}), QStringList{"Renamed 2026-05-11 13:00–14:00"});

    EventChange change;
    change.location = QStringLiteral("Room 3");
    ASSERT_TRUE(store.update("weekly|20260622T100000Z", change).ok);
    const std::optional<CalendarEvent> edited = store.event("weekly|20260622T100000Z");
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->title, QStringLiteral("Renamed"));
    EXPECT_EQ(edited->location, QStringLiteral("Room 3"));
    EXPECT_EQ(edited->start, wallClockInstant({2026, 6, 22}, {13, 0}));
    EXPECT_EQ(shown(store, {2026, 4, 27}, {2026, 6, 29}), weekly);

    EXPECT_EQ(shown(store, {2026, 10, 1}, {2026, 10, 31}).filter("Workshop"),
              (QStringList{"Workshop 2026-10-05 10:00–11:00", "Workshop 2026-10-12 10:00–11:00",
                           "Workshop 2026-10-20 14:00–17:30", "Workshop 2026-10-22 09:00–09:30"}));
}

// A rule RFC 5545 does not allow is walked by libical its own way or not at all, and an exclusion rule
// is not applied: each such event is marked, so the answer says its dates may be others. Allowed
// rules are not.
TEST_F(CalendarRfc, RulesNotAppliedAsWrittenAreMarked) {
    ZoneScope zone("Europe/Berlin");
    struct Case {
        const char *rule;
        bool marked;
    };
    const Case cases[] = {
        {"FREQ=WEEKLY;BYDAY=MO", false},
        {"FREQ=MONTHLY;BYDAY=2MO", false},
        {"FREQ=YEARLY;BYWEEKNO=30;BYDAY=MO", false},
        {"FREQ=MONTHLY;BYDAY=MO,TU;BYSETPOS=1", false},
        {"FREQ=WEEKLY;BYMONTHDAY=5", true},
        {"FREQ=DAILY;BYWEEKNO=30", true},
        {"FREQ=MONTHLY;BYWEEKNO=2", true},
        {"FREQ=WEEKLY;BYDAY=2MO", true},
        {"FREQ=DAILY;BYYEARDAY=190", true},
        {"FREQ=MONTHLY;BYSETPOS=1", true},
        {"FREQ=YEARLY;BYWEEKNO=30;BYDAY=1MO", true},
        {"FREQ=WEEKLY;BYDAY=MO;COUNT=4\nEXRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=2", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        QDir(root).removeRecursively();
        put("c/e.ics", ics(vevent("u", "R", QByteArray("DTSTART:20260706T090000Z\nDURATION:PT1H\nRRULE:") + c.rule + "\n")));
        const EventList list = CalendarStore(root).listEvents(wallClockInstant(QDate(2026, 1, 1), QTime(0, 0)),
                                                              wallClockInstant(QDate(2027, 1, 1), QTime(0, 0)));
        ASSERT_FALSE(list.events.empty());
        for (const CalendarEvent &e : list.events) EXPECT_EQ(e.ruleUnread, c.marked) << e.id.toStdString();
    }
}

} // namespace
} // namespace wenlow::calendar
