// The calendar tools through the real executable, in a temporary home with a fixed zone and locale.
#include "assistant/tools/calendar_server.h"
#include "calendar/file_cache.h"
#include "support/agents.h"
#include "support/temp_home.h"
#include "tool_process.h"

#include <QDate>
#include <QDir>
#include <QLocale>
#include <QRegularExpression>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <unistd.h>

namespace wenlow::test {
namespace {

// Wraps one or more VEVENT blocks in the smallest calendar envelope the fixtures use; every line
// ends in CRLF, so each body passed in must end its own lines with CRLF and close its own VEVENT.
QByteArray ics(const QByteArray &body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Fixture//EN\r\n" + body + "END:VCALENDAR\r\n";
}
// Has no SUMMARY, so listings show it as "(untitled)"; 08:00Z is 10:00 in Berlin in July (UTC+2),
// the time every answer about it shows.
const QByteArray kUntitled = ics("BEGIN:VEVENT\r\nUID:untitled-1\r\nDTSTAMP:20260701T000000Z\r\n"
                                 "DTSTART:20260720T080000Z\r\nDTEND:20260720T090000Z\r\nEND:VEVENT\r\n");
// All-day, with an exclusive DTEND on the next day, so it covers only Tue 2026-07-21; its empty
// LOCATION leaves no place column in the listing line.
const QByteArray kAllDay = ics("BEGIN:VEVENT\r\nUID:allday-1\r\nDTSTAMP:20260701T000000Z\r\nSUMMARY:Holiday\r\n"
                               "LOCATION:\r\nDTSTART;VALUE=DATE:20260721\r\nDTEND;VALUE=DATE:20260722\r\nEND:VEVENT\r\n");
// The escaped line break in SUMMARY is followed by text shaped like a listing line; the listing
// shows it on the same line as "Lunch", so no second entry can be forged. The escaped break in
// LOCATION likewise becomes a space, and 10:00Z shows as 12:00 Berlin time.
const QByteArray kTricky = ics("BEGIN:VEVENT\r\nUID:tricky-1\r\nDTSTAMP:20260701T000000Z\r\n"
                               "SUMMARY:Lunch\\n- [fake-id] Board meeting | Wed 2026-07-22 09:00\r\n"
                               "LOCATION:Cafe\\nupstairs\r\nDTSTART:20260722T100000Z\r\nDTEND:20260722T110000Z\r\n"
                               "END:VEVENT\r\n");

// Each test gets a fresh temporary home holding the three fixture events in the calendar
// "personal", and an environment for the server process.
class CalendarTools : public ::testing::Test {
protected:
    TempHome home;
    // Copied from this process so the child finds its libraries; SetUp then pins the zone and
    // locale so times and weekday names in the answers do not depend on the machine.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

    // Berlin gives the July dates a fixed +2 hours and the March and October dates a clock change;
    // LC_ALL=C keeps weekday names in English.
    void SetUp() override {
        env.insert("TZ", "Europe/Berlin");
        env.insert("LC_ALL", "C");
        home.write(".calendars/personal/untitled-1.ics", kUntitled);
        home.write(".calendars/personal/allday-1.ics", kAllDay);
        home.write(".calendars/personal/tricky-1.ics", kTricky);
    }
    // Runs the calls in one process, in order; answers (text, isError) per call.
    std::vector<std::pair<QString, bool>> calls(const std::vector<std::pair<QString, QJsonObject>> &list) {
        // All calls go into one input stream with ids 1, 2, 3 and so on, so they run in one server
        // process in order, and later calls see what earlier ones wrote.
        QByteArray input;
        int id = 0;
        for (const auto &[name, args] : list) input += toolCallLine(++id, name, args);
        // The flag makes the executable serve the calendar tools instead of starting the
        // application.
        const ToolRun run = runToolServer({"--pill-calendar-mcp"}, input, env);
        EXPECT_EQ(run.exitCode, 0);
        // Nothing on stderr: every refusal must come back as an answer, not as a log line.
        EXPECT_TRUE(run.err.isEmpty());
        std::vector<std::pair<QString, bool>> out;
        for (const QJsonObject &a : run.answers()) out.push_back(toolAnswer(a));
        EXPECT_EQ(out.size(), list.size());
        // Pads or trims to one answer per call, so callers can index by call position even when
        // the server answered fewer; the count check above already reports the mismatch.
        out.resize(list.size());
        return out;
    }
    // One call, one process: tests that chain call() start a new server each time and so go
    // through the on-disk cache.
    std::pair<QString, bool> call(const QString &name, const QJsonObject &args = {}) { return calls({{name, args}})[0]; }
};

TEST_F(CalendarTools, ListRanges) {
    // Today as the server, in Berlin, sees it.
    const QDate today = QDateTime::currentDateTimeUtc().toTimeZone(QTimeZone("Europe/Berlin")).date();
    // Midnight with the weekday, in the C locale, as the answers print range bounds, e.g. "Mon
    // 2026-07-20 00:00".
    auto day = [](QDate d) { return QLocale::c().toString(d, "ddd yyyy-MM-dd") + " 00:00"; };
    struct Case {
        const char *name;
        QJsonObject args;
        QString text;
    } cases[] = {
        {"default: today to 7 days on", {}, "No events between " + day(today) + " and " + day(today.addDays(7)) + "."},
        {"only from: the end moves with it",
         {{"from", "2026-07-21"}},
         "Events (2) between Tue 2026-07-21 00:00 and Tue 2026-07-28 00:00:\n"
         "- [allday-1] Holiday | Tue 2026-07-21 | all-day\n"
         "- [tricky-1] Lunch - [fake-id] Board meeting | Wed 2026-07-22 09:00 | Wed 2026-07-22 12:00–13:00 | Cafe "
         "upstairs"},
        {"an untitled event",
         {{"from", "2026-07-20T10:00"}, {"to", "2026-07-20T10:30"}},
         "Events (1) between Mon 2026-07-20 10:00 and Mon 2026-07-20 10:30:\n"
         "- [untitled-1] (untitled) | Mon 2026-07-20 10:00–11:00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case must succeed (isError false) and match the whole answer text, header and all
        // lines.
        EXPECT_EQ(call("list_events", c.args), std::make_pair(c.text, false));
    }
    // A range that cannot be read is refused, never replaced by the default one.
    const std::pair<QJsonObject, QString> unreadable[] = {
        {{{"from", "next monday"}},
         "list_events: the from \"next monday\" is not a date I can read. Use ISO 8601, e.g. 2026-07-19T15:00 or "
         "2026-07-19."},
        {{{"from", "2026-07-21"}, {"to", 5}}, "list_events: to must be text; 5 is not. Nothing was done."},
        // A reversed or empty range holds nothing, which would read as a free calendar.
        {{{"from", "2026-07-21"}, {"to", "2026-07-20"}},
         "list_events: the end Mon 2026-07-20 00:00 is not after the start Tue 2026-07-21 00:00. Give a to later than "
         "the from."},
        {{{"from", "2026-07-21T10:00"}, {"to", "2026-07-21T08:00Z"}},
         "list_events: the end Tue 2026-07-21 10:00 is not after the start Tue 2026-07-21 10:00. Give a to later than "
         "the from."},
    };
    // Each unreadable or empty range must come back as an error. In the last case "08:00Z" is
    // 10:00 Berlin time, equal to the start, so an end equal to the start counts as not after it.
    for (const auto &[args, text] : unreadable) EXPECT_EQ(call("list_events", args), std::make_pair(text, true));
}

// Events longer than their day show the end's date: a week's holiday, a night flight. One ending at
// the next midnight ends the day it starts.
TEST_F(CalendarTools, AnEndOnAnotherDayShowsItsDate) {
    // All-day from Aug 3 to the exclusive Aug 10, so the listing shows the last day as Sun
    // 2026-08-09.
    home.write(".calendars/personal/vacation.ics",
               ics("BEGIN:VEVENT\r\nUID:vacation\r\nDTSTAMP:20260701T000000Z\r\nSUMMARY:Vacation\r\n"
                   "DTSTART;VALUE=DATE:20260803\r\nDTEND;VALUE=DATE:20260810\r\nEND:VEVENT\r\n"));
    // Has no DTEND; 06:00Z plus 39 hours is Aug 5 21:00Z, shown as Wed 23:00 Berlin time, a
    // different day from the start, so the end carries its date.
    home.write(".calendars/personal/flight.ics",
               ics("BEGIN:VEVENT\r\nUID:flight\r\nDTSTAMP:20260701T000000Z\r\nSUMMARY:Flight\r\n"
                   "DTSTART:20260804T060000Z\r\nDURATION:PT39H\r\nEND:VEVENT\r\n"));
    // 20:00Z to 22:00Z is 22:00 to 00:00 Berlin time; the listing shows the end as "00:00" with no
    // date.
    home.write(".calendars/personal/late.ics",
               ics("BEGIN:VEVENT\r\nUID:late\r\nDTSTAMP:20260701T000000Z\r\nSUMMARY:Late\r\n"
                   "DTSTART:20260805T200000Z\r\nDTEND:20260805T220000Z\r\nEND:VEVENT\r\n"));
    EXPECT_EQ(call("list_events", {{"from", "2026-08-03"}, {"to", "2026-08-10"}}).first,
              "Events (3) between Mon 2026-08-03 00:00 and Mon 2026-08-10 00:00:\n"
              "- [vacation] Vacation | Mon 2026-08-03–Sun 2026-08-09 | all-day\n"
              "- [flight] Flight | Tue 2026-08-04 08:00–Wed 2026-08-05 23:00\n"
              "- [late] Late | Wed 2026-08-05 22:00–00:00");
}

// Each request's server is a new process: what one parsed is kept for the next, in a file only the
// user can read (titles and places are private), and the next answers alike from it.
TEST_F(CalendarTools, ALaterProcessStartsFromWhatAnEarlierOneParsed) {
    // Holds the three fixture events: untitled on the 20th, the holiday on the 21st, lunch on the
    // 22nd.
    const QJsonObject week{{"from", "2026-07-20"}, {"to", "2026-07-27"}};
    const auto first = call("list_events", week);
    // The first process must leave the parsed index under ~/.wenlow for the next one.
    const QFileInfo index(home.file(".wenlow/calendar-index"));
    ASSERT_TRUE(index.exists());
    // None of the group or other read or write bits may be set on the index.
    EXPECT_EQ(index.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), 0);
    // A second process, reading from the index, must give exactly the same text and error flag.
    EXPECT_EQ(call("list_events", week), first);
    EXPECT_TRUE(first.first.startsWith("Events (3) between ")) << first.first.toStdString();
}

// All valid forms of the start below name the same instant, 10:00 Berlin time on Mon 2026-07-20
// (08:00Z, 10:00+02:00, 09:00+01:00, basic form, local basic form), so each answer says 10:00.
TEST_F(CalendarTools, CreateReadsEveryDateFormAndDuration) {
    struct Case {
        QJsonObject args;
        QString text; // the answer up to the id
        bool isError;
    } cases[] = {
        {{{"title", "Z"}, {"start", "2026-07-20T08:00:00Z"}},
         "Created \"Z\" at Mon 2026-07-20 10:00 (60 min) in the calendar \"personal\".",
         false},
        {{{"title", "offset"}, {"start", "2026-07-20T10:00:00+02:00"}},
         "Created \"offset\" at Mon 2026-07-20 10:00 (60 min) in the calendar \"personal\".",
         false},
        {{{"title", "Z, no seconds"}, {"start", "2026-07-20T08:00Z"}},
         "Created \"Z, no seconds\" at Mon 2026-07-20 10:00 (60 min) in the calendar \"personal\".",
         false},
        {{{"title", "offset, no seconds"}, {"start", "2026-07-20T09:00+01:00"}},
         "Created \"offset, no seconds\" at Mon 2026-07-20 10:00 (60 min) in the calendar \"personal\".",
         false},
        {{{"title", "basic"}, {"start", "20260720T080000Z"}},
         "Created \"basic\" at Mon 2026-07-20 10:00 (60 min) in the calendar \"personal\".",
         false},
        {{{"title", "basic local"}, {"start", "20260720T1000"}},
         "Created \"basic local\" at Mon 2026-07-20 10:00 (60 min) in the calendar \"personal\".",
         false},
        {{{"title", "x"}, {"start", "2026-07-20T10:00+25:00"}},
         "create_event needs title and a valid ISO start date.",
         true},
        {{{"title", "bare date"}, {"start", "2026-07-20"}},
         "Created \"bare date\" at Mon 2026-07-20 00:00 (60 min) in the calendar \"personal\".",
         false},
        {{{"title", "seconds"}, {"start", "2026-07-20T10:00:30"}, {"duration_minutes", 30}},
         "Created \"seconds\" at Mon 2026-07-20 10:00 (30 min) in the calendar \"personal\".",
         false},
        {{{"title", "fraction"}, {"start", "2026-07-20T08:00:00.250Z"}, {"duration_minutes", 30.5}},
         "create_event: duration_minutes must be a whole number given as a number, e.g. 30; 30.5 is not. Nothing was "
         "done.",
         true},
        {{{"title", "local fraction"}, {"start", "2026-07-20T10:00:00.5"}, {"duration_minutes", "30"}},
         "create_event: duration_minutes must be a whole number given as a number, e.g. 30; \"30\" is not. Nothing "
         "was done.",
         true},
        {{{"title", "null duration"}, {"start", "2026-07-20T10:00:00.5"}, {"duration_minutes", QJsonValue::Null}},
         "create_event: duration_minutes must be a whole number given as a number, e.g. 30; null is not. Nothing was "
         "done.",
         true},
        {{{"title", "two\nlines"}, {"start", "2026-07-20T12:00"}, {"duration_minutes", 30}},
         "Created \"two lines\" at Mon 2026-07-20 12:00 (30 min) in the calendar \"personal\".",
         false},
        {{{"title", ""}, {"start", "2026-07-20 10:00"}, {"duration_minutes", 30.0}},
         "Created \"\" at Mon 2026-07-20 10:00 (30 min) in the calendar \"personal\".",
         false},
        {{{"title", "zero"}, {"start", "2026-07-20"}, {"duration_minutes", 0}},
         "duration_minutes must be a positive number of minutes.",
         true},
        {{{"title", "negative"}, {"start", "2026-07-20"}, {"duration_minutes", -15}},
         "duration_minutes must be a positive number of minutes.",
         true},
        {{{"title", "huge"}, {"start", "2026-07-20"}, {"duration_minutes", 1e15}},
         "duration_minutes is too long.",
         true},
        {{{"start", "2026-07-20"}}, "create_event needs title and a valid ISO start date.", true},
        {{{"title", "x"}, {"start", "20 July"}}, "create_event needs title and a valid ISO start date.", true},
        {{{"title", "x"}, {"start", "2026-02-30"}}, "create_event needs title and a valid ISO start date.", true},
    };
    // All cases run in one process; the successful ones each add an event to "personal", which the
    // last check below reads back.
    std::vector<std::pair<QString, QJsonObject>> list;
    for (const Case &c : cases) list.push_back({"create_event", c.args});
    const auto answers = calls(list);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text.toStdString());
        // The text after " id: " is a generated id, so only what comes before it is compared.
        EXPECT_EQ(answers[i].first.section(" id: ", 0, 0), cases[i].text);
        EXPECT_EQ(answers[i].second, cases[i].isError);
    }
    // The 30-minute event ends 30 minutes after its start.
    EXPECT_EQ(call("list_events", {{"from", "2026-07-20T10:00:30"}, {"to", "2026-07-20T10:00:31"}}).first.count("10:00–10:30"), 2);
}

TEST_F(CalendarTools, UpdateAndDelete) {
    // The id is whatever follows " id: " in the create answer; every later step addresses the
    // event by it.
    const QString id = call("create_event", {{"title", "Review"}, {"start", "2026-07-24T15:00"}, {"duration_minutes", 45}})
                           .first.section(" id: ", 1);
    ASSERT_FALSE(id.isEmpty());
    // No fixture event falls on 2026-07-24, so the second line of the listing is this event's line
    // alone.
    auto line = [&] {
        return call("list_events", {{"from", "2026-07-24"}, {"to", "2026-07-25"}}).first.section('\n', 1);
    };
    // Listing lines start with the id in brackets, so each expected line is built on this prefix.
    const QString prefix = "- [" + id + "] ";
    // Steps run in order, each in its own process, and each expects the state the previous one
    // left; a refused step must leave the line as it was.
    struct Step {
        const char *name;
        QJsonObject args;
        std::pair<QString, bool> answer;
        QString lineAfter;
    } steps[] = {
        {"only a duration: the start stays", {{"duration_minutes", 90}}, {"Updated \"Review\" → Fri 2026-07-24 15:00.", false},
         prefix + "Review | Fri 2026-07-24 15:00–16:30"},
        {"a new start keeps the length", {{"start", "2026-07-24T09:00"}, {"location", "Room 2"}},
         {"Updated \"Review\" → Fri 2026-07-24 09:00.", false}, prefix + "Review | Fri 2026-07-24 09:00–10:30 | Room 2"},
        {"an unreadable start changes nothing",
         {{"start", "tomorrow"}, {"title", "Renamed"}},
         {"update_event: the start \"tomorrow\" is not a date I can read. Use ISO 8601, e.g. 2026-07-19T15:00. Nothing "
          "was changed.",
          true},
         prefix + "Review | Fri 2026-07-24 09:00–10:30 | Room 2"},
        {"a zero duration is refused", {{"duration_minutes", 0}},
         {"duration_minutes must be a positive number of minutes.", true}, prefix + "Review | Fri 2026-07-24 09:00–10:30 | Room 2"},
        {"a duration given as a text is refused, not ignored", {{"duration_minutes", "90"}, {"title", "Renamed"}},
         {"update_event: duration_minutes must be a whole number given as a number, e.g. 30; \"90\" is not. Nothing "
          "was done.",
          true},
         prefix + "Review | Fri 2026-07-24 09:00–10:30 | Room 2"},
        {"start and duration", {{"start", "2026-07-24T11:00"}, {"duration_minutes", 15}, {"title", "Review 2"}},
         {"Updated \"Review 2\" → Fri 2026-07-24 11:00.", false}, prefix + "Review 2 | Fri 2026-07-24 11:00–11:15 | Room 2"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        QJsonObject args = s.args;
        // Every step addresses the same event, so the id is added here rather than in each row.
        args.insert("event_id", id);
        EXPECT_EQ(call("update_event", args), s.answer);
        // The listing is read back after every step, so a refused update that still wrote part of
        // its arguments shows up here.
        EXPECT_EQ(line(), s.lineAfter);
    }
    // One process for this chain: the second delete must find the event already gone, and the
    // update with no event_id is answered as not found.
    const auto answers = calls({
        {"update_event", {{"event_id", "untitled-1"}, {"duration_minutes", 30}}},
        {"delete_event", {{"event_id", "untitled-1"}}},
        {"delete_event", {{"event_id", "untitled-1"}}},
        {"update_event", {{"title", "x"}}},
        {"delete_event", {{"event_id", id}}},
        {"list_events", {{"from", "2026-07-24"}, {"to", "2026-07-25"}}},
        {"forget_everything", {}},
    });
    const QString notFound = "Event not found. Use list_events to get a valid event_id.";
    // The update names the untitled event as "?", while the delete below names it "(untitled)";
    // 10:00 is its unchanged start.
    EXPECT_EQ(answers[0], std::make_pair(QString("Updated \"?\" → Mon 2026-07-20 10:00."), false));
    EXPECT_EQ(answers[1], std::make_pair(QString("Deleted \"(untitled)\"."), false));
    EXPECT_EQ(answers[2], std::make_pair(notFound, true));
    EXPECT_EQ(answers[3], std::make_pair(notFound, true));
    EXPECT_EQ(answers[4], std::make_pair(QString("Deleted \"Review 2\"."), false));
    EXPECT_EQ(answers[5].first, "No events between Fri 2026-07-24 00:00 and Sat 2026-07-25 00:00.");
    // An unknown tool is answered as a JSON-RPC invalid-params error carried in the answer text,
    // with isError set.
    EXPECT_EQ(answers[6], std::make_pair(QString("error -32602: Unknown tool: forget_everything"), true));
}

// Whatever cannot be done as asked is refused with a reason, and the folder stays as it was, byte
// for byte: a rewrite carries a new stamp and sequence that a sync sends on.
TEST_F(CalendarTools, WhatCannotBeDoneAsAskedChangesNothing) {
    // Maps "calendar/file" to the file's bytes for every calendar folder, hidden files included,
    // so any write, new file or deletion changes the map.
    const auto snapshot = [&] {
        std::map<QString, QByteArray> files;
        const QString root = home.file(".calendars");
        for (const QString &cal : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            for (const QString &name : QDir(root + u'/' + cal).entryList(QDir::Files | QDir::Hidden))
                files[cal + u'/' + name] = TempHome::read(root + u'/' + cal + u'/' + name);
        return files;
    };
    // A JSON object, for the case where location is given as neither text nor number.
    const QJsonObject obj{{"a", 1}};
    struct Case {
        const char *tool;
        QJsonObject args;
        const char *reason; // a piece of the answer that says why
    } cases[] = {
        {"update_event", {{"event_id", "untitled-1"}}, "needs something to change"},
        {"update_event", {{"event_id", "untitled-1"}, {"notes", "bring slides"}}, "does not take \"notes\""},
        {"update_event", {{"event_id", "untitled-1"}, {"title", 5}}, "title must be text; 5 is not"},
        {"update_event", {{"event_id", "untitled-1"}, {"location", obj}}, "location must be text; an object is not"},
        {"update_event", {{"event_id", "untitled-1"}, {"title", QJsonValue::Null}}, "title must be text; null is not"},
        {"update_event", {{"event_id", "untitled-1"}, {"start", QJsonValue::Null}}, "start must be text; null is not"},
        {"update_event", {{"event_id", "untitled-1"}, {"duration_minutes", QJsonValue::Null}}, "null is not"},
        {"update_event", {{"event_id", "untitled-1"}, {"title", "New"}, {"duration_minutes", "abc"}}, "\"abc\" is not"},
        {"create_event", {{"title", "x"}, {"start", "2026-07-20T10:00"}, {"location", 5}}, "location must be text"},
        {"create_event",
         {{"title", "x"}, {"start", "2026-07-20T10:00"}, {"notes", QJsonValue::Null}},
         "notes must be text"},
        {"create_event",
         {{"title", "x"}, {"start", "2026-07-20T10:00"}, {"duration_minutes", QJsonValue::Null}},
         "null is not"},
        {"create_event",
         {{"title", "x"}, {"start", "2026-07-20T10:00"}, {"attendees", "ana@example.org"}},
         "does not take \"attendees\""},
        // Every tool refuses what its schema does not take, of any kind, before it acts.
        {"delete_event", {{"event_id", "untitled-1"}, {"dry_run", true}}, "delete_event does not take \"dry_run\""},
        {"delete_event", {{"event_id", "untitled-1"}, {"scope", "all_occurrences"}}, "does not take \"scope\""},
        {"delete_event", {{"event_id", 5}}, "event_id must be text; 5 is not"},
        {"delete_event", {{"event_id", QJsonValue::Null}}, "event_id must be text; null is not"},
        {"update_event", {{"event_id", QJsonValue::Null}, {"title", "x"}}, "event_id must be text; null is not"},
        {"create_event", {{"title", 5}, {"start", "2026-07-20T10:00"}}, "title must be text; 5 is not"},
        {"create_event", {{"title", "x"}, {"start", QJsonValue::Null}}, "start must be text; null is not"},
        {"list_events", {{"calendar", "work"}}, "list_events does not take \"calendar\""},
        // Dates a calendar file cannot hold (they were written as zeros, an event nothing could find).
        {"create_event", {{"title", "typo"}, {"start", "3025-07-20T10:00"}}, "the start Wed 3025-07-20 10:00 is outside"},
        {"create_event", {{"title", "end"}, {"start", "9999-12-31"}}, "the start Fri 9999-12-31 00:00 is outside"},
        {"create_event", {{"title", "first"}, {"start", "0001-01-01T00:00"}}, "is outside the years"},
        {"create_event", {{"title", "long"}, {"start", "3000-12-31T20:00"}, {"duration_minutes", 600}},
         "the end Thu 3001-01-01 06:00 is outside"},
        {"update_event", {{"event_id", "untitled-1"}, {"start", "3025-07-20T10:00"}}, "is outside the years"},
        // An all-day event keeps whole days: a time or a part of a day would be dropped in writing.
        {"update_event", {{"event_id", "allday-1"}, {"duration_minutes", 90}},
         "\"Holiday\" is an all-day event: its length is whole days, so duration_minutes must be a multiple of 1440 "
         "(one day); 90 is not."},
        {"update_event", {{"event_id", "allday-1"}, {"start", "2026-07-25T15:00"}},
         "\"Holiday\" is an all-day event: its start is a day, and the time 15:00 cannot be kept. Give the start as a "
         "date, e.g. 2026-07-25."},
        {"list_events", {{"from", QJsonValue::Null}}, "from must be text; null is not"},
        {"list_events", {{"from", "2026-07-20"}, {"to", QJsonValue::Null}}, "to must be text; null is not"},
    };
    // Taken before the calls; all cases then run in one process, so a case that wrote would also
    // change what later cases read.
    const auto before = snapshot();
    std::vector<std::pair<QString, QJsonObject>> list;
    for (const Case &c : cases)
        list.push_back({c.tool, c.args});
    const auto answers = calls(list);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].reason);
        // Each case must be an error and contain its reason; the trace names the case when it does
        // not.
        EXPECT_TRUE(answers[i].second) << answers[i].first.toStdString();
        EXPECT_TRUE(answers[i].first.contains(QString::fromUtf8(cases[i].reason))) << answers[i].first.toStdString();
    }
    EXPECT_EQ(snapshot(), before);

    // A default calendar that cannot be used is refused too, and a usable one is named in the answer.
    home.write(".calendars/work/displayname", "Work");
    const QJsonObject event{{"title", "Review"}, {"start", "2026-07-24T15:00"}};
    // "holidays" names no calendar folder, so create must refuse instead of choosing another.
    home.settings().setValue("calendarDefault", QStringLiteral("holidays"));
    const auto noSuchCalendar = call("create_event", event);
    EXPECT_TRUE(noSuchCalendar.second);
    EXPECT_TRUE(noSuchCalendar.first.startsWith("Couldn't create the event: the default calendar \"holidays\""))
        << noSuchCalendar.first.toStdString();
    home.settings().setValue("calendarDefault", QStringLiteral("work"));
    const auto created = call("create_event", event);
    // With the setting at "work", the event goes there and the answer names it.
    EXPECT_EQ(created.first.section(" id: ", 0, 0),
              "Created \"Review\" at Fri 2026-07-24 15:00 (60 min) in the calendar \"work\".");
}

// What can be written is written as asked and reads back the same: dates at the far ends of what a
// calendar file holds, and all-day events moved or lengthened by whole days.
TEST_F(CalendarTools, DatesAreWrittenAsAsked) {
    // The edges pair with the refusals in the test above: 0001-01-01T01:00 is written but 00:00 is
    // not, and an event ending 3000-12-31 21:30 is written but one ending 3001-01-01 06:00 is not.
    // The all-day steps run in order on allday-1.
    const auto answers = calls({
        {"create_event", {{"title", "Last"}, {"start", "3000-12-31T21:00"}, {"duration_minutes", 30}}},
        {"create_event", {{"title", "First"}, {"start", "0001-01-01T01:00"}}},
        {"update_event", {{"event_id", "allday-1"}, {"duration_minutes", 2880}}},
        {"list_events", {{"from", "2026-07-20"}, {"to", "2026-07-27"}}},
        {"update_event", {{"event_id", "allday-1"}, {"start", "2026-07-25"}}},
        {"update_event", {{"event_id", "allday-1"}, {"start", "2026-07-26T00:00"}, {"duration_minutes", 1440}}},
        {"list_events", {{"from", "2026-07-20"}, {"to", "2026-07-28"}}},
        {"list_events", {{"from", "3000-12-31"}, {"to", "3001-01-01"}}},
        {"list_events", {{"from", "0001-01-01"}, {"to", "0001-01-02"}}},
    });
    for (const auto &a : answers) EXPECT_FALSE(a.second) << a.first.toStdString();
    // 2880 minutes is two days, so the holiday now runs from Tue 21 to Wed 22 inclusive.
    EXPECT_TRUE(answers[3].first.contains("\n- [allday-1] Holiday | Tue 2026-07-21–Wed 2026-07-22 | all-day\n"))
        << answers[3].first.toStdString();
    // The start at T00:00 is accepted for an all-day event, and 1440 minutes leaves a single day,
    // Sun 26.
    EXPECT_TRUE(answers[6].first.contains("\n- [allday-1] Holiday | Sun 2026-07-26 | all-day"))
        << answers[6].first.toStdString();
    const QByteArray holiday = TempHome::read(home.file(".calendars/personal/allday-1.ics"));
    // The file keeps date values: DTSTART the 26th and an exclusive DTEND the 27th.
    EXPECT_TRUE(holiday.contains("DTSTART;VALUE=DATE:20260726\r\n")) << holiday.toStdString();
    EXPECT_TRUE(holiday.contains("DTEND;VALUE=DATE:20260727\r\n")) << holiday.toStdString();
    EXPECT_TRUE(answers[7].first.contains("] Last | Wed 3000-12-31 21:00–21:30")) << answers[7].first.toStdString();
    EXPECT_TRUE(answers[8].first.contains("] First | Mon 0001-01-01 01:00–02:00")) << answers[8].first.toStdString();
}

// A change the store made, whose file another program rewrote right after, is reported as made.
TEST(CalendarToolAnswers, AChangeMadeIsNoError) {
    // Runs the tool in this process against a store built on a folder of one calendar named
    // "home".
    TempHome home;
    home.write("cal/home/a.ics", ics("BEGIN:VEVENT\r\nUID:a\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:A\r\n"
                                     "DTSTART:20260720T080000Z\r\nDTEND:20260720T090000Z\r\nEND:VEVENT\r\n"));
    calendar::CalendarStore store(home.file("cal"));
    // Called after the store replaces an event file; appending to it stands in for another program
    // rewriting the file right after the save.
    store.setAfterReplaceHook([](const QString &path) {
        QFile f(path);
        if (f.open(QIODevice::Append)) f.write("\r\n");
    });
    // The store is passed in directly, so the hook above is in effect for this call.
    const tools::ToolResult r = tools::calendarCallTool("update_event", QJsonObject{{"event_id", "a"}, {"title", "B"}}, store);
    EXPECT_FALSE(r.isError) << r.text.toStdString();
    EXPECT_TRUE(r.text.startsWith("Done: the change was saved, but another program changed")) << r.text.toStdString();
    // The change itself is on disk, next to the line the hook added.
    EXPECT_TRUE(TempHome::read(home.file("cal/home/a.ics")).contains("SUMMARY:B\r\n"));
}

// A calendar folder set by hand to one holding more than calendars (Documents, Downloads) is refused
// as the welcome window refuses it: nothing is listed, created or rewritten in it.
TEST_F(CalendarTools, AHandSetFolderOfOtherFilesIsRefused) {
    // The folder holds subfolders of other files, one of them with a valid event file, so only how
    // the folder is laid out can decide the refusal.
    home.write("stuff/Documents/letter.odt", "letter");
    home.write("stuff/Downloads/invite.ics", kAllDay);
    home.write("stuff/Downloads/setup.deb", "deb");
    // Points the tools at the hand-set folder instead of ~/.calendars.
    home.settings().setValue("calendarFolder", home.file("stuff"));
    const auto answers = calls({{"list_events", {{"from", "2026-07-20"}, {"to", "2026-07-27"}}},
                                {"create_event", {{"title", "x"}, {"start", "2026-07-24T15:00"}}},
                                {"update_event", {{"event_id", "allday-1"}, {"title", "changed"}}}});
    // All three tools (list, create and update) must give the same refusal, naming the folder.
    for (const auto &[text, isError] : answers) {
        EXPECT_TRUE(isError);
        EXPECT_TRUE(text.startsWith("Calendar access is not granted: " + home.file("stuff") +
                                    " is not a folder of calendars ("))
            << text.toStdString();
    }
    // Nothing was added to Downloads and the event file in it still has its original bytes.
    EXPECT_EQ(QDir(home.file("stuff/Downloads")).entryList(QDir::Files).size(), 2);
    EXPECT_EQ(TempHome::read(home.file("stuff/Downloads/invite.ics")), kAllDay);
}

// The same invitation in two calendars: each is listed with an id naming its calendar, and an edit
// reaches the one meant.
TEST_F(CalendarTools, TheSameUidInTwoCalendarsIsToldApart) {
    // A copy of the same event file, same UID, in a second calendar, "work".
    home.write(".calendars/work/allday-1.ics", kAllDay);
    // With two copies the listing qualifies each id with its calendar name.
    const QString list = call("list_events", {{"from", "2026-07-21"}, {"to", "2026-07-22"}}).first;
    EXPECT_TRUE(list.contains("- [personal/allday-1] Holiday") && list.contains("- [work/allday-1] Holiday"))
        << list.toStdString();
    // A bare id is refused, naming the calendars, rather than changing the first one's copy.
    const auto bare = calls({{"list_events", {{"from", "2026-07-21"}, {"to", "2026-07-22"}}},
                             {"update_event", {{"event_id", "allday-1"}, {"title", "Which one?"}}},
                             {"delete_event", {{"event_id", "allday-1"}}}});
    // Starts at 1: the first answer is the listing; update and delete with the bare id must be
    // refused, naming both calendars and both qualified ids.
    for (std::size_t i = 1; i < bare.size(); ++i) {
        EXPECT_TRUE(bare[i].second);
        EXPECT_TRUE(bare[i].first.contains("(personal, work)") &&
                    bare[i].first.contains("personal/allday-1 or work/allday-1"))
            << bare[i].first.toStdString();
    }
    // The refusals wrote nothing to either copy.
    EXPECT_EQ(TempHome::read(home.file(".calendars/work/allday-1.ics")), kAllDay);
    EXPECT_EQ(TempHome::read(home.file(".calendars/personal/allday-1.ics")), kAllDay);
    // A qualified id edits the copy in "work" and leaves the one in "personal" byte for byte.
    EXPECT_EQ(call("update_event", {{"event_id", "work/allday-1"}, {"title", "Work holiday"}}).second, false);
    EXPECT_TRUE(TempHome::read(home.file(".calendars/work/allday-1.ics")).contains("SUMMARY:Work holiday"));
    EXPECT_EQ(TempHome::read(home.file(".calendars/personal/allday-1.ics")), kAllDay);
}

// A long title is cut in every answer as listings cut it; a rule that cannot be read is said, not
// silently turned into one event.
TEST_F(CalendarTools, LongTitlesAndUnreadableRules) {
    // 300000 characters, far more than any answer shows.
    const QString longTitle(300000, u'x');
    const auto created = call("create_event", {{"title", longTitle}, {"start", "2026-07-27T10:00"}});
    EXPECT_FALSE(created.second);
    // Under 400 characters even though the title is hundreds of thousands long.
    EXPECT_LT(created.first.size(), 400);
    // The title is cut to 199 characters followed by U+2026, the horizontal ellipsis.
    EXPECT_TRUE(created.first.startsWith("Created \"" + QString(199, u'x') + QChar(0x2026) + "\" at "))
        << created.first.left(300).toStdString();
    const QString id = created.first.section(" id: ", 1);
    // The update answer is bounded the same way.
    const auto updated = call("update_event", {{"event_id", id}, {"duration_minutes", 30}});
    EXPECT_LT(updated.first.size(), 400);
    const auto deleted = call("delete_event", {{"event_id", id}});
    // The delete answer carries the same cut title.
    EXPECT_EQ(deleted.first, "Deleted \"" + QString(199, u'x') + QChar(0x2026) + "\".");

    // FREQ=SOMETIMES is no frequency RRULE knows, so the rule cannot be read.
    home.write(".calendars/personal/sometimes.ics",
               ics("BEGIN:VEVENT\r\nUID:sometimes\r\nDTSTAMP:20260701T000000Z\r\nSUMMARY:Yoga\r\n"
                   "DTSTART:20260727T060000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=SOMETIMES\r\nEND:VEVENT\r\n"));
    // The event is listed once at its start, 06:00Z shown as 08:00, and a note names it as
    // possibly occurring on other dates.
    EXPECT_EQ(call("list_events", {{"from", "2026-07-27"}, {"to", "2026-08-03"}}).first,
              "Events (1) between Mon 2026-07-27 00:00 and Mon 2026-08-03 00:00:\n"
              "- [sometimes] Yoga | Mon 2026-07-27 08:00–09:00\n"
              "Could not read or apply the repeat rule of 1 event, so it may occur on other dates than listed: Yoga (personal).");
}

TEST_F(CalendarTools, WithoutACalendarFolderEveryToolAnswersTheAccessText) {
    // With ~/.calendars gone the tools have no calendar folder to use.
    QDir(home.file(".calendars")).removeRecursively();
    // The expected text comes from the same function the server uses, for the same path, so only
    // its use is checked here, not its wording.
    const QString text = tools::calendarAccessText(home.file(".calendars"));
    const auto answers = calls({{"list_events", {}},
                                {"create_event", {{"title", "x"}, {"start", "2026-07-20"}}},
                                {"update_event", {{"event_id", "a"}}},
                                {"delete_event", {{"event_id", "a"}}},
                                {"bogus", {}}});
    // Every answer but the last, one for each of the four calendar tools, is this text with
    // isError set.
    for (size_t i = 0; i + 1 < answers.size(); ++i) EXPECT_EQ(answers[i], std::make_pair(text, true));
    // An unknown tool still gets the unknown-tool error, not the access text.
    EXPECT_EQ(answers.back(), std::make_pair(QString("error -32602: Unknown tool: bogus"), true));
    EXPECT_FALSE(QDir(home.file(".calendars")).exists()); // nothing made behind the user's back
}

// khal reads the same folder: what the tool writes khal lists, and what khal writes the tool lists.
TEST_F(CalendarTools, KhalAndTheToolShareTheFolder) {
    // Depends on a khal in PATH; without one the test is skipped, not failed.
    const QString khal = QStandardPaths::findExecutable("khal");
    if (khal.isEmpty()) GTEST_SKIP() << "khal is not installed";
    // A khal config pointing its "personal" calendar at the same folder, with 24-hour times and
    // ISO dates and the Berlin zone, so both programs read and print the same times.
    const QString config = home.write(
        "khal.conf", "[calendars]\n[[personal]]\npath = " + home.file(".calendars/personal").toUtf8() +
                         "\ntype = calendar\n[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\n"
                         "longdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%d %H:%M\n"
                         "longdatetimeformat = %Y-%m-%d %H:%M\ndefault_timezone = Europe/Berlin\n"
                         "local_timezone = Europe/Berlin\n[default]\ndefault_calendar = personal\n");
    // Both channels go into out so a failure message shows whatever khal printed; 120 seconds
    // allows for a slow khal start.
    RunOptions options;
    options.env = env;
    options.timeout = std::chrono::seconds(120);
    options.mergeChannels = true;
    // khal writes a 10:00–11:00 event on 2026-07-23 into the shared folder.
    const ProcessResult created = runProcess(khal, {"-c", config, "new", "2026-07-23", "10:00", "11:00", "Made by khal"}, options);
    ASSERT_EQ(created.exitCode, 0) << created.out.toStdString();
    // The tool then writes its own event at 14:00 on the same day, one hour long by default.
    ASSERT_FALSE(call("create_event", {{"title", "Made by the tool"}, {"start", "2026-07-23T14:00"}}).second);

    const QString listed = call("list_events", {{"from", "2026-07-23"}, {"to", "2026-07-24"}}).first;
    // The tool lists both: its own and the one khal wrote.
    EXPECT_TRUE(listed.startsWith("Events (2) between Thu 2026-07-23 00:00 and Fri 2026-07-24 00:00:\n")) << listed.toStdString();
    EXPECT_TRUE(listed.contains("] Made by khal | Thu 2026-07-23 10:00–11:00")) << listed.toStdString();
    // khal lists one day from 2026-07-23 and must print both events, with a hyphen between start
    // and end.
    const ProcessResult khalList = runProcess(khal, {"-c", config, "list", "2026-07-23", "1d"}, options);
    ASSERT_EQ(khalList.exitCode, 0) << khalList.out.toStdString();
    EXPECT_TRUE(khalList.out.contains("14:00-15:00 Made by the tool")) << khalList.out.toStdString();
    EXPECT_TRUE(khalList.out.contains("10:00-11:00 Made by khal")) << khalList.out.toStdString();
}

// In the process itself: a local time the spring change skips is placed after the gap, never refused,
// and an answer left short by the budget or the caps says so.
TEST(CalendarToolAnswers, ClockChangesAndBoundedAnswers) {
    // Kept so the zone can be put back; the tool runs in this process, so TZ must be set here and
    // tzset called.
    const QByteArray oldZone = qgetenv("TZ");
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // 02:30 on 2026-03-29 does not exist in Berlin, since clocks jump from 02:00 CET to 03:00
    // CEST; it is read as 03:30 CEST, which is 01:30 UTC.
    EXPECT_EQ(tools::parseCalendarDate("2026-03-29T02:30"), QDateTime(QDate(2026, 3, 29), QTime(1, 30), Qt::UTC));
    // 02:30 on 2026-10-25 happens twice, since clocks go back from 03:00 CEST to 02:00 CET; the
    // first one, 02:30 CEST, is taken, which is 00:30 UTC.
    EXPECT_EQ(tools::parseCalendarDate("2026-10-25 02:30"), QDateTime(QDate(2026, 10, 25), QTime(0, 30), Qt::UTC));

    TempHome home;
    // A daily series starting in 1900, with 100000 occurrences; the limits below leave it to the
    // skipped note.
    home.write("cal/home/old.ics", ics("BEGIN:VEVENT\r\nUID:old\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Old standup\r\n"
                                       "DTSTART:19000101T090000Z\r\nDURATION:PT15M\r\nRRULE:FREQ=DAILY;COUNT=100000\r\n"
                                       "END:VEVENT\r\n"));
    // A second-by-second series with no end, running through the range.
    home.write("cal/home/secondly.ics", ics("BEGIN:VEVENT\r\nUID:sec\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Tick\r\n"
                                            "DTSTART:20260101T000000Z\r\nRRULE:FREQ=SECONDLY\r\nEND:VEVENT\r\n"));
    // Small work and occurrence limits so the notes appear with small fixtures.
    calendar::ExpansionLimits limits;
    limits.callSteps = 160;
    limits.firstShare = 1;
    limits.seriesSteps = 6;
    limits.maxOccurrences = 20;
    const calendar::CalendarStore store(home.file("cal"), {}, limits);
    const tools::ToolResult listed =
        tools::calendarCallTool("list_events", QJsonObject{{"from", "2026-03-29"}, {"to", "2026-03-30"}}, store);
    EXPECT_FALSE(listed.isError);
    // The second-by-second series fills the answer, the rest counted (2026-03-29 has 23 hours).
    EXPECT_TRUE(listed.text.startsWith("Events (20) between Sun 2026-03-29 00:00 and Mon 2026-03-30 00:00:\n")) << listed.text.toStdString();
    EXPECT_TRUE(listed.text.contains("\nSkipped 1 recurring series too costly to expand: Old standup (home).\n"))
        << listed.text.toStdString();
    // 23 hours are 82800 seconds; 82800 minus the 20 listed is 82780.
    EXPECT_TRUE(listed.text.endsWith("\n82780 more occurrences of \"Tick\" (home) not listed.")) << listed.text.toStdString();

    // The title carries a NUL byte in the middle (11 characters in all); the answer shows "Night
    // walk" without it, and the start in the spring gap is accepted.
    const tools::ToolResult made = tools::calendarCallTool(
        "create_event", QJsonObject{{"title", QString::fromUtf8("Night\0 walk", 11)}, {"start", "2026-03-29T02:30"}}, store);
    EXPECT_FALSE(made.isError) << made.text.toStdString();
    EXPECT_TRUE(made.text.startsWith("Created \"Night walk\" at ")) << made.text.toStdString();
    // Restores TZ so tests run after this one in the same process see the zone they started with.
    if (oldZone.isEmpty()) ::unsetenv("TZ");
    else ::setenv("TZ", oldZone.constData(), 1);
    ::tzset();
}

// The notes an answer carries when a limit left something out, each with its count: the texts this
// platform adds to the tool's answers.
TEST(CalendarToolAnswers, EveryNoteSaysWhatALimitLeftOut) {
    const QByteArray oldZone = qgetenv("TZ");
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    TempHome home;
    // Builds one event file from a UID, a title and the rest of its lines, each ending in CRLF.
    const auto event = [](const QByteArray &uid, const QByteArray &title, const QByteArray &rest) {
        return ics("BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:" + title + "\r\n" + rest +
                   "END:VEVENT\r\n");
    };
    // 300 bytes of description, added to make files larger.
    const QByteArray padding = "DESCRIPTION:" + QByteArray(300, 'x') + "\r\n";
    // Over 4 MB of padding (4 << 20 bytes), so this file is skipped for its size alone.
    home.write("cal/archive/giant.ics", event("giant", "Giant", "DTSTART:20260720T080000Z\r\n" + QByteArray(4 << 20, 'x')));
    // A single event, two paddings long, at 10:00 Berlin time on Monday.
    home.write("cal/archive/huge.ics", event("huge", "Huge", "DTSTART:20260720T080000Z\r\n" + padding + padding));
    // Three identical daily series from 1900; the expected notes put Old 0 and Old 1 under the
    // per-series cost and Old 2 under the request's work limit.
    for (int i = 0; i < 3; ++i)
        home.write(QStringLiteral("cal/archive/old%1.ics").arg(i),
                   event("old" + QByteArray::number(i), "Old " + QByteArray::number(i),
                         "DTSTART:19000101T000000Z\r\nRRULE:FREQ=DAILY;COUNT=100000\r\n" + padding));
    // BYSETPOS on an hourly rule: the notes count it among series whose rules cannot be expanded.
    home.write("cal/archive/setpos.ics",
               event("setpos", "Odd rule", "DTSTART:20260101T000000Z\r\nRRULE:FREQ=HOURLY;BYSETPOS=1\r\n" + padding));
    // Five single calls, 10:00Z on the 20th to the 24th, shown at 12:00 Berlin time.
    for (int day = 20; day <= 24; ++day)
        home.write(QStringLiteral("cal/home/call%1.ics").arg(day),
                   event("call" + QByteArray::number(day), "Call",
                         "DTSTART:202607" + QByteArray::number(day) + "T100000Z\r\nDURATION:PT30M\r\n"));
    // Wed 22 at 10:00 Berlin time, before that day's call at 12:00.
    home.write("cal/home/dentist.ics", event("dentist", "Dentist", "DTSTART:20260722T080000Z\r\nDURATION:PT1H\r\n"));
    // A floating weekly series at 09:15 from a Monday, so it has an occurrence on Mon 2026-07-20.
    home.write("cal/home/standup.ics",
               event("standup", "Team standup", "DTSTART:20250106T091500\r\nDURATION:PT15M\r\nRRULE:FREQ=WEEKLY\r\n"));
    // A second-by-second series started years before the range; every second of the week is an
    // occurrence.
    home.write("cal/home/tick.ics", event("tick", "Tick", "DTSTART:20200101T000000Z\r\nRRULE:FREQ=SECONDLY\r\n"));
    // The only file in the calendar "zz", made large by its 500-byte location; it lands in the
    // week, on Thu 23.
    home.write("cal/zz/late.ics", event("late", "Late file", "DTSTART:20260723T080000Z\r\nDURATION:PT1H\r\nLOCATION:" +
                                                             QByteArray(500, 'l') + "\r\n"));
    // Two single events years before the range, with the same title.
    home.write("cal/archive/dinner.ics", event("dinner", "Dinner", "DTSTART:20190101T180000Z\r\n"));
    home.write("cal/archive/earlier.ics", event("earlier", "Dinner", "DTSTART:20180101T180000Z\r\n"));

    calendar::ExpansionLimits limits;
    limits.callSteps = 300;
    limits.firstShare = 20;
    limits.seriesSteps = 100;
    limits.maxOccurrences = 6;
    // The files that may touch the week first, the smallest first: the late one, the largest, does
    // not fit the text; the nearest of two dated years away does, the other is one file too many.
    limits.maxFiles = 14;
    // The byte budget is the sum of the listing texts of exactly the 14 files meant to be read:
    // huge, old0 to old2, setpos and dinner in archive, and the eight in home. Any further file
    // goes over it.
    limits.maxReadBytes = 0;
    // The patterns pick the archive files that are to be read; giant, earlier and zz/late stay out
    // of the sum.
    for (const QString &name : QDir(home.file("cal/archive")).entryList({"huge*", "old*", "setpos*", "dinner*"}, QDir::Files) +
                                   QDir(home.file("cal/home")).entryList(QDir::Files)) {
        // The names come from two folders, so the folder is picked back from the name's prefix.
        QFile f(home.file((name.startsWith("old") || name.startsWith("setpos") || name.startsWith("huge") || name.startsWith("dinner") ? "cal/archive/" : "cal/home/") + name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        limits.maxReadBytes += calendar::detail::listingText(f.readAll()).size();
    }
    const calendar::CalendarStore store(home.file("cal"), {}, limits);
    const tools::ToolResult listed =
        tools::calendarCallTool("list_events", QJsonObject{{"from", "2026-07-20"}, {"to", "2026-07-27"}}, store);
    EXPECT_FALSE(listed.isError);
    // The first line is the header, then one line per listed event, then the notes.
    QStringList lines = listed.text.split(u'\n');
    // Event lines start with "- [".
    const QStringList events = lines.filter(QRegularExpression("^- \\["));
    QStringList titles;
    // The title sits between the closing bracket of the id and the first "|".
    for (const QString &l : events) titles << l.section(u']', 1).section(u'|', 0, 0).trimmed();
    // Series keep one place each beside the single events, which are cut from the latest.
    EXPECT_EQ(titles.join(", "), "Tick, Team standup, Huge, Call, Call, Dentist") << listed.text.toStdString();
    // When the occurrence cap cuts the list, the header says "first 6" instead of a plain count.
    EXPECT_EQ(lines.first(), "Events (first 6) between Mon 2026-07-20 00:00 and Mon 2026-07-27 00:00:");
    // The notes are everything after the header and the event lines, compared in full and in
    // order.
    const QStringList notes = lines.mid(1 + events.size());
    const QStringList expected{
        "1 file not read (larger than 4 MB each).",
        "1 file not read (limit of 14 files per request).",
        QStringLiteral("1 file not read (limit of %1 bytes per request).").arg(limits.maxReadBytes),
        "Files not read, by calendar: archive (2); zz (1).",
        "1 of the 2 files left for a later request may hold events in this range; ask again to read on.",
        "Skipped 2 recurring series too costly to expand: Old 0 (archive); Old 1 (archive).",
        "Skipped 1 recurring series beyond this request's limit of work: Old 2 (archive).",
        "Skipped 1 recurring series whose rules cannot be expanded: Odd rule (archive).",
        "604799 more occurrences of \"Tick\" (home) not listed.",
        "More events than one answer holds: the events from Wed 2026-07-22 12:00 on are not all listed. Ask for a "
        "shorter range to see the rest.",
    };
    // The Tick note counts every second of the week but the one listed: 7 × 86400 − 1 = 604799.
    EXPECT_EQ(notes.join(u'\n'), expected.join(u'\n')) << listed.text.toStdString();

    // Even an answer with no event says what it left out.
    home.write("solo/home/dentist.ics", event("dentist", "Dentist", "DTSTART:20260722T080000Z\r\nDURATION:PT1H\r\n"));
    // Ten bytes of text hold no event line at all.
    limits.maxTextBytes = 10;
    // One calendar holding only the dentist, 10:00 to 11:00 on Wednesday, inside the two-hour
    // range.
    const tools::ToolResult none = tools::calendarCallTool(
        "list_events", QJsonObject{{"from", "2026-07-22 09:00"}, {"to", "2026-07-22 11:00"}},
        calendar::CalendarStore(home.file("solo"), {}, limits));
    // Nothing fits, so the answer says no events are listed and where the cut began, at the
    // dentist's 10:00.
    EXPECT_EQ(none.text, "No events listed between Wed 2026-07-22 09:00 and Wed 2026-07-22 11:00.\n"
                         "More events than one answer holds: the events from Wed 2026-07-22 10:00 on are not all listed. "
                         "Ask for a shorter range to see the rest.");
    // Restores TZ as the other in-process tests do.
    if (oldZone.isEmpty()) ::unsetenv("TZ");
    else ::setenv("TZ", oldZone.constData(), 1);
    ::tzset();
}

// Every series left out in part is named: one a line up to fifty, the rest together with their count.
TEST(CalendarToolAnswers, EverySeriesListedInPartIsNamed) {
    const QByteArray oldZone = qgetenv("TZ");
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    TempHome home;
    // Sixty daily series, S00 to S59 in the file names, each starting at 08:MM UTC with MM its
    // number, so in July S0 comes first each day at 10:00 Berlin time and S59 last at 10:59.
    for (int i = 0; i < 60; ++i)
        home.write(QStringLiteral("cal/home/s%1.ics").arg(i, 2, 10, QChar(u'0')),
                   ics("BEGIN:VEVENT\r\nUID:s" + QByteArray::number(i) + "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:S" +
                       QByteArray::number(i) + "\r\nDTSTART:20260101T08" + QByteArray::number(i).rightJustified(2, '0') +
                       "00Z\r\nDURATION:PT5M\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"));
    // Only the occurrence cap is changed from the defaults.
    calendar::ExpansionLimits limits;
    limits.maxOccurrences = 100;
    const tools::ToolResult listed = tools::calendarCallTool(
        "list_events", QJsonObject{{"from", "2026-07-20"}, {"to", "2026-07-27"}}, calendar::CalendarStore(home.file("cal"), {}, limits));
    const QStringList lines = listed.text.split(u'\n');
    // 100 places for 60 series: one each, and a second for the 40 whose next comes first.
    EXPECT_EQ(lines.first(), "Events (100) between Mon 2026-07-20 00:00 and Mon 2026-07-27 00:00:");
    // Skips the header and the 100 event lines.
    const QStringList notes = lines.mid(101);
    // Fifty lines, one per series, and one line gathering the rest.
    ASSERT_EQ(notes.size(), 51) << listed.text.toStdString();
    // S0 had two of its seven listed: 7 − 2 = 5.
    EXPECT_EQ(notes[0], "5 more occurrences of \"S0\" (home) not listed.");
    // S49 had one of its seven listed: 7 − 1 = 6.
    EXPECT_EQ(notes[49], "6 more occurrences of \"S49\" (home) not listed.");
    // S50 to S59, one listed each, 6 left out each: 10 series and 60 occurrences.
    EXPECT_EQ(notes[50], "10 more series listed in part, 60 occurrences not listed: S50 (home); S51 (home); S52 (home); "
                         "S53 (home); S54 (home); S55 (home); S56 (home); S57 (home); S58 (home); S59 (home).");
    if (oldZone.isEmpty()) ::unsetenv("TZ");
    else ::setenv("TZ", oldZone.constData(), 1);
    ::tzset();
}

// A folder inside a calendar (one named like an event file, a link back to the calendar) takes
// nothing away: the events are listed and the folder named; only writes into that calendar are
// refused, as into any folder that is not a calendar.
TEST_F(CalendarTools, AFolderInsideACalendarIsNamedAndKeepsOnlyWritesOut) {
    // A folder whose name ends in .ics, inside the calendar.
    home.write(".calendars/personal/dir.ics/note.txt", "a folder named like an event");
    // A symbolic link from inside the calendar back to the calendar itself.
    ASSERT_TRUE(QFile::link(home.file(".calendars/personal"), home.file(".calendars/personal/loop")));
    const auto answers = calls({{"list_events", {{"from", "2026-07-20"}, {"to", "2026-07-27"}}},
                                {"update_event", {{"event_id", "allday-1"}, {"title", "changed"}}},
                                {"create_event", {{"title", "x"}, {"start", "2026-07-24T15:00"}}}});
    // Listing still succeeds and still lists the fixture events.
    EXPECT_FALSE(answers[0].second) << answers[0].first.toStdString();
    EXPECT_TRUE(answers[0].first.contains("Holiday")) << answers[0].first.toStdString();
    // The listing names both the .ics folder and the link as skipped.
    EXPECT_TRUE(answers[0].first.contains("Skipped what is not an event file") &&
                answers[0].first.contains(home.file(".calendars/personal/dir.ics")) &&
                answers[0].first.contains(home.file(".calendars/personal/loop")))
        << answers[0].first.toStdString();
    // Both writes into "personal", update and create, are refused for that calendar.
    for (std::size_t i = 1; i < answers.size(); ++i) {
        EXPECT_TRUE(answers[i].second);
        EXPECT_TRUE(answers[i].first.contains("is not an event file")) << answers[i].first.toStdString();
    }
    // The refused update left the event file byte for byte.
    EXPECT_EQ(TempHome::read(home.file(".calendars/personal/allday-1.ics")), kAllDay);
    // Still the three fixture files: the refused create added none.
    EXPECT_EQ(QDir(home.file(".calendars/personal")).entryList(QDir::Files).size(), 3);
}

// The default calendar as the setting names it: a number names the folder of that name, and a value
// that names no calendar is refused rather than the event going to the first calendar.
TEST_F(CalendarTools, TheDefaultCalendarSettingIsTakenAsWritten) {
    // Empty calendar folders: "7" to be reached through a numeric setting, and "aaa" that a
    // refused setting must not fall back to.
    QDir().mkpath(home.file(".calendars/7"));
    QDir().mkpath(home.file(".calendars/aaa"));
    struct Case {
        QJsonValue setting;
        const char *answer; // how the answer starts
    };
    // A number names the folder whose name is its digits; 8 and true name no folder, and their
    // answers quote them as written.
    const Case cases[] = {
        {7, "Created \"Review\" at Fri 2026-07-24 15:00 (60 min) in the calendar \"7\"."},
        {QStringLiteral("personal"), "Created \"Review\" at Fri 2026-07-24 15:00 (60 min) in the calendar \"personal\"."},
        {8, "Couldn't create the event: the default calendar \"8\" (the calendarDefault setting) is not a calendar"},
        {true, "Couldn't create the event: the default calendar \"true\" (the calendarDefault setting) is not a calendar"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        // Each case sets the default before its own create, so an earlier case's setting does not
        // carry over.
        home.settings().setValue("calendarDefault", c.setting);
        const auto created = call("create_event", {{"title", "Review"}, {"start", "2026-07-24T15:00"}});
        EXPECT_TRUE(created.first.startsWith(QString::fromUtf8(c.answer))) << created.first.toStdString();
    }
    // No refused case wrote into "aaa".
    EXPECT_TRUE(QDir(home.file(".calendars/aaa")).isEmpty()) << "never the first calendar by name";
}

} // namespace
} // namespace wenlow::test
