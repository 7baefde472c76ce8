// What a repeated calendar question costs the assistant, beside khal's warm answer: a synced collection
// of 3,000, 30,000 and 100,000 event files in five calendars (invitations with attendees and HTML
// bodies, a VTIMEZONE in every file, Berlin, New York, Tokyo, Lord Howe and Kolkata, series of many
// kinds with EXDATE, RDATE and overrides, birthdays), asked the same week's events by a new tool-server
// process each time, as the assistant starts one per request. The index is warmed first: the question
// is asked until nothing is left unread. khal answers from its own warm cache (asked once before).
// Aim: a repeated question over 3,000 files within a few times the cost of listing the folders, over
// 30,000 well under a second, and cheaper than khal on every size.
// Counters: processor time (user + system) and wall time of our process and of khal's, in ms; the
// processor time of listing the folders (every file stat'ed) in this process; our first request, the
// requests it took to read the folder whole, and the request after one file changed (the median of
// five changes, its least and most, what it costs beyond a repeated question, and parsing that file
// alone). Beside it, a store that lives across questions (the app's): the question after one changed
// file, a repeated one, and parsing that file alone. After a change the answer is made from the last
// complete answer's kept parts and that file, without the index: aim, near a repeated question plus
// that file.
// The sizes are arguments: `--benchmark_filter=/3000/` runs only the smallest. To profile by hand,
// `calendar_cost_bench --write-collection DIR FILES` writes a collection into DIR/.calendars and exits.
#include "calendar/calendar_store.h"
#include "calendar/reading_plan.h"

#include <benchmark/benchmark.h>

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

struct Zone {
    const char *id;
    const char *block; // its VTIMEZONE
};

const Zone kZones[] = {
    {"Europe/Berlin",
     "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\nBEGIN:DAYLIGHT\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nTZNAME:CEST\n"
     "DTSTART:19700329T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nEND:DAYLIGHT\nBEGIN:STANDARD\n"
     "TZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nTZNAME:CET\nDTSTART:19701025T030000\n"
     "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nEND:STANDARD\nEND:VTIMEZONE\n"},
    {"America/New_York",
     "BEGIN:VTIMEZONE\nTZID:America/New_York\nBEGIN:DAYLIGHT\nTZOFFSETFROM:-0500\nTZOFFSETTO:-0400\nTZNAME:EDT\n"
     "DTSTART:19700308T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\nEND:DAYLIGHT\nBEGIN:STANDARD\n"
     "TZOFFSETFROM:-0400\nTZOFFSETTO:-0500\nTZNAME:EST\nDTSTART:19701101T020000\n"
     "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\nEND:STANDARD\nEND:VTIMEZONE\n"},
    {"Asia/Tokyo", "BEGIN:VTIMEZONE\nTZID:Asia/Tokyo\nBEGIN:STANDARD\nTZOFFSETFROM:+0900\nTZOFFSETTO:+0900\n"
                   "TZNAME:JST\nDTSTART:19700101T000000\nEND:STANDARD\nEND:VTIMEZONE\n"},
    {"Australia/Lord_Howe",
     "BEGIN:VTIMEZONE\nTZID:Australia/Lord_Howe\nBEGIN:STANDARD\nTZOFFSETFROM:+1100\nTZOFFSETTO:+1030\n"
     "TZNAME:+1030\nDTSTART:19700405T020000\nRRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU\nEND:STANDARD\n"
     "BEGIN:DAYLIGHT\nTZOFFSETFROM:+1030\nTZOFFSETTO:+1100\nTZNAME:+11\nDTSTART:19701004T020000\n"
     "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=1SU\nEND:DAYLIGHT\nEND:VTIMEZONE\n"},
    {"Asia/Kolkata", "BEGIN:VTIMEZONE\nTZID:Asia/Kolkata\nBEGIN:STANDARD\nTZOFFSETFROM:+0530\nTZOFFSETTO:+0530\n"
                     "TZNAME:IST\nDTSTART:19700101T000000\nEND:STANDARD\nEND:VTIMEZONE\n"},
};

const char *const kCalendars[] = {"work", "personal", "family", "travel", "birthdays"};

QByteArray folded(const QByteArray &name, const QByteArray &text) {
    QByteArray out = name + ":";
    for (qsizetype i = 0; i < text.size(); i += 73)
        out += (i ? "\n " : "") + text.mid(i, 73);
    return out + "\n";
}

QByteArray stamp(const QDate &d, int hour, int minute = 0) {
    return d.toString("yyyyMMdd").toLatin1() + "T" + QByteArray::number(hour).rightJustified(2, '0') +
           QByteArray::number(minute).rightJustified(2, '0') + "00";
}

// Series of the kinds calendars hold; `at` is the zone's DTSTART prefix, `d` the first day.
QByteArray seriesRule(int kind, const QByteArray &at, const QDate &d, int hour) {
    const QByteArray exdate = "EXDATE" + at + stamp(d.addDays(14), hour) + "\n";
    switch (kind % 17) {
    case 0: return "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR\n" + exdate;
    case 1: return "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=TU\n";
    case 2: return "RRULE:FREQ=WEEKLY;UNTIL=" + stamp(d.addDays(400), 0) + "Z\n";
    case 3: return "RRULE:FREQ=MONTHLY;BYDAY=2TU\n";
    case 4: return "RRULE:FREQ=MONTHLY;BYDAY=-1FR;COUNT=14\n";
    case 5: return "RRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1\n";
    case 6: return "RRULE:FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO\n";
    case 7: return "RRULE:FREQ=MONTHLY;BYMONTHDAY=31\n";
    case 8: return "RRULE:FREQ=YEARLY;BYMONTH=3,9;BYMONTHDAY=15\n";
    case 9: return "RRULE:FREQ=DAILY;COUNT=6\n";
    case 10: return "RRULE:FREQ=WEEKLY;COUNT=4\nRDATE" + at + stamp(d.addDays(40), hour + 1) + "\n";
    case 11: return "RRULE:FREQ=DAILY;INTERVAL=3\n" + exdate + "EXDATE" + at + stamp(d.addDays(30), hour) + "\n";
    case 12:
        return "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\nRDATE" + at + stamp(d.addDays(3), hour) + "," +
               stamp(d.addDays(10), hour) + "\n";
    case 13: return "RRULE:FREQ=MONTHLY;BYMONTHDAY=15;COUNT=60\n" + exdate;
    case 14: return "RRULE:FREQ=WEEKLY;BYDAY=SA;INTERVAL=3\n";
    case 15: return "RRULE:FREQ=YEARLY\n";
    default: return "RRULE:FREQ=DAILY;UNTIL=" + stamp(d.addDays(900), 0) + "Z\n" + exdate;
    }
}

// File `i` of the collection, and its calendar.
std::pair<const char *, QByteArray> eventFile(int i) {
    const Zone &zone = kZones[i % 5];
    const QByteArray uid = "c" + QByteArray::number(i) + "@example.com";
    const QByteArray at = QByteArray(";TZID=") + zone.id + ":";
    // Spread over 2019-2027, most near the asked week.
    const QDate day = QDate(2026, 7, 20).addDays((qint64(i) * 7919) % 2900 - 2300);
    const int hour = 7 + i % 11;
    const int kind = i % 100;
    QByteArray body = "BEGIN:VEVENT\nUID:" + uid +
                      "\nDTSTAMP:20250101T000000Z\nCREATED:20250101T000000Z\n"
                      "LAST-MODIFIED:20250101T000000Z\nSEQUENCE:0\nSTATUS:CONFIRMED\nTRANSP:OPAQUE\n";
    const char *calendar = kCalendars[i % 4];
    QByteArray overrides;
    if (kind < 13) { // a birthday: all-day, every year
        calendar = "birthdays";
        const QDate born(1950 + i % 60, 1 + i % 12, 1 + i % 28);
        body += "SUMMARY:Birthday " + QByteArray::number(i) +
                "\nDTSTART;VALUE=DATE:" + born.toString("yyyyMMdd").toLatin1() +
                "\nDTEND;VALUE=DATE:" + born.addDays(1).toString("yyyyMMdd").toLatin1() + "\nRRULE:FREQ=YEARLY\n";
    } else {
        body += "SUMMARY:Meeting " + QByteArray::number(i) + "\nLOCATION:Room " + QByteArray::number(i % 40) +
                "\n"
                "DTSTART" +
                at + stamp(day, hour) + "\nDTEND" + at + stamp(day, hour + 1, 30) + "\n";
        if (kind < 30) { // a series, some with an override
            body += seriesRule(kind, at, day, hour);
            if (kind % 3 == 0)
                overrides = "BEGIN:VEVENT\nUID:" + uid + "\nDTSTAMP:20250101T000000Z\nSUMMARY:Meeting " +
                            QByteArray::number(i) + " (moved)\nRECURRENCE-ID" + at + stamp(day.addDays(7), hour) +
                            "\nDTSTART" + at + stamp(day.addDays(7), hour + 2) + "\nDTEND" + at +
                            stamp(day.addDays(7), hour + 3) + "\nEND:VEVENT\n";
        }
        if (kind >= 30 && kind < 75) { // an invitation
            body += "ORGANIZER;CN=Boss:mailto:boss@example.com\n";
            for (int a = 0; a < 12; ++a)
                body += "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;CN=Person " +
                        QByteArray::number(a) + ";X-NUM-GUESTS=0:mailto:p" + QByteArray::number(a) + "@example.com\n";
            body += folded("DESCRIPTION", QByteArray("Agenda and dial-in details. ").repeated(40));
            if (kind >= 60) // an Outlook invitation: its body again in HTML
                body += folded("X-ALT-DESC;FMTTYPE=text/html",
                               QByteArray("<p style=\"margin:0\">Agenda &amp; details</p>").repeated(60));
        }
        body += "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:Reminder\nTRIGGER:-PT10M\nEND:VALARM\n";
    }
    body += "END:VEVENT\n";
    QByteArray text = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Bench//Cost//EN\n" +
                      (kind < 13 ? QByteArray() : QByteArray(zone.block)) + body + overrides + "END:VCALENDAR\n";
    return {calendar, text.replace("\n", "\r\n")};
}

// Written an hour ago, as most of a synced folder is.
void put(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
    f.close();
    const timespec past{::time(nullptr) - 3600, 0};
    const timespec times[2] = {past, past};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

void writeCollection(const QString &root, int files) {
    for (const char *cal : kCalendars)
        QDir().mkpath(root + u'/' + QLatin1String(cal));
    for (int i = 0; i < files; ++i) {
        const auto [calendar, text] = eventFile(i);
        put(root + u'/' + QLatin1String(calendar) + QStringLiteral("/c%1.ics").arg(i), text);
    }
}

struct Collection {
    QTemporaryDir home; // the tool server's home: the folder is its ~/.calendars
    QString root = home.filePath(".calendars");
    explicit Collection(int files) {
        writeCollection(root, files);
        // A file whose change time is within two seconds of a reading is read again by the next
        // request (a coarse clock could hide a second write): a synced folder is older than that.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
};

struct Cost {
    double cpuMs = 0, wallMs = 0;
    QByteArray out;
};

double ms(const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; }

Cost run(const QString &program, const QStringList &args, const QProcessEnvironment &env, const QByteArray &input) {
    QProcess p;
    p.setProcessEnvironment(env);
    rusage before{}, after{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    QElapsedTimer wall;
    wall.start();
    p.start(program, args);
    if (!p.waitForStarted(60000)) return {-1, -1, {}};
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(3600000);
    Cost c;
    c.wallMs = double(wall.nsecsElapsed()) / 1e6;
    ::getrusage(RUSAGE_CHILDREN, &after);
    c.cpuMs = ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime);
    c.out = p.readAllStandardOutput();
    return c;
}

// One assistant request's tool server asked one week.
Cost askServer(const Collection &c) {
    static const QByteArray input =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
        "\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\",\"version\":\"1\"}}}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"list_events\","
        "\"arguments\":{\"from\":\"2026-07-20\",\"to\":\"2026-07-27\"}}}\n";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", c.home.path());
    env.insert("XDG_CONFIG_HOME", c.home.filePath(".config"));
    env.insert("TZ", "Europe/Berlin");
    return run(QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow"), {"--pill-calendar-mcp"}, env, input);
}

QString khalConfig(const Collection &c) {
    QByteArray text = "[calendars]\n";
    for (const char *cal : kCalendars)
        text += "[[" + QByteArray(cal) + "]]\npath = " + QFile::encodeName(c.root + u'/' + QLatin1String(cal)) + "\n";
    text += "[sqlite]\npath = " + QFile::encodeName(c.home.filePath("khal.db")) +
            "\n[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
            "datetimeformat = %Y-%m-%d %H:%M\nlongdatetimeformat = %Y-%m-%d %H:%M\n"
            "local_timezone = Europe/Berlin\ndefault_timezone = Europe/Berlin\n";
    const QString path = c.home.filePath("khal.conf");
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(text);
    return path;
}

Cost askKhal(const QString &khal, const QString &config) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TZ", "Europe/Berlin");
    return run(khal, {"-c", config, "list", "-df", "", "-f", "{uid}|{start}|{end}|{title}", "2026-07-20", "2026-07-26"},
               env, {});
}

double threadCpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

void BM_RepeatedQuestionBesideKhal(benchmark::State &state) {
    if (!QFileInfo::exists(QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow"))) {
        state.SkipWithError("the wenlow executable is not built");
        return;
    }
    const int files = int(state.range(0));
    const Collection c(files);
    // Warm: asked until the index holds every file (each request parses up to its limit).
    int warming = 0;
    Cost first;
    QByteArray answer;
    do {
        const Cost cost = askServer(c);
        if (warming == 0) first = cost;
        answer = cost.out;
        ++warming;
    } while (answer.contains("not read") && warming < 100);
    const QString khal = QStandardPaths::findExecutable(QStringLiteral("khal"));
    const QString config = khal.isEmpty() ? QString() : khalConfig(c);
    if (!khal.isEmpty()) askKhal(khal, config); // khal's cache, built once
    Cost ours, theirs;
    double listing = 0;
    int n = 0, events = 0, khalEvents = 0;
    for (auto _ : state) {
        const Cost o = askServer(c);
        ours.cpuMs += o.cpuMs;
        ours.wallMs += o.wallMs;
        events = int(o.out.count("\\n- ["));
        if (!khal.isEmpty()) {
            const Cost k = askKhal(khal, config);
            theirs.cpuMs += k.cpuMs;
            theirs.wallMs += k.wallMs;
            khalEvents = int(k.out.count('\n'));
        }
        const double t0 = threadCpuMs();
        wenlow::calendar::detail::Unread unread;
        benchmark::DoNotOptimize(wenlow::calendar::detail::listFolder(c.root, 200000, unread).size());
        listing += threadCpuMs() - t0;
        ++n;
    }
    // One file changed by a sync: the next request reads the index (with its journal) and that file,
    // and writes that file's entry only. Five such changes, one at a time; the median of them.
    // Beside it, what reading that one file alone costs (parsed as a listing parses it, in this process).
    std::vector<Cost> changes;
    double parseMs = 0;
    for (int i = 1; i <= 5; ++i) {
        const auto [calendar, text] = eventFile(i);
        const QString path = c.root + u'/' + QLatin1String(calendar) + QStringLiteral("/c%1.ics").arg(i);
        put(path, text + "\r\n");
        changes.push_back(askServer(c));
        const std::optional<wenlow::calendar::detail::FileStamp> stamp = wenlow::calendar::detail::stampOf(path);
        const double t0 = threadCpuMs();
        benchmark::DoNotOptimize(wenlow::calendar::detail::parseForListing(path, QLatin1String(calendar),
                                                                           stamp.value_or(wenlow::calendar::detail::FileStamp{}))
                                     .singles.size());
        parseMs += threadCpuMs() - t0;
    }
    std::sort(changes.begin(), changes.end(), [](const Cost &a, const Cost &b) { return a.cpuMs < b.cpuMs; });
    const Cost &changed = changes[changes.size() / 2];
    state.counters["one_changed_cpu_ms"] = changed.cpuMs;
    state.counters["one_changed_min_cpu_ms"] = changes.front().cpuMs;
    state.counters["one_changed_max_cpu_ms"] = changes.back().cpuMs;
    state.counters["parse_that_file_cpu_ms"] = parseMs / 5;
    state.counters["one_changed_wall_ms"] = changed.wallMs;
    // What the change itself costs beyond a repeated question (the folder listed, a kept answer given).
    state.counters["one_changed_beyond_repeated_cpu_ms"] = changed.cpuMs - ours.cpuMs / n;
    state.counters["first_request_cpu_ms"] = first.cpuMs;
    state.counters["requests_to_read_all"] = warming;
    state.counters["ours_cpu_ms"] = ours.cpuMs / n;
    state.counters["ours_wall_ms"] = ours.wallMs / n;
    state.counters["khal_cpu_ms"] = khal.isEmpty() ? -1 : theirs.cpuMs / n;
    state.counters["khal_wall_ms"] = khal.isEmpty() ? -1 : theirs.wallMs / n;
    state.counters["listing_folders_cpu_ms"] = listing / n;
    state.SetLabel(QStringLiteral("%1 events listed by us, %2 lines by khal%3")
                       .arg(events)
                       .arg(khalEvents)
                       .arg(answer.contains("not read") ? QStringLiteral("; still unread after warming") : QString())
                       .toStdString());
}

// The app's case: one store lives across questions, so the index is read once. After one changed file
// a question costs listing the folders, parsing that file and appending its entry to the journal; the
// counters set it beside a repeated question and beside parsing that one file alone.
void BM_OneChangedFileInALongLivedStore(benchmark::State &state) {
    using namespace wenlow::calendar;
    const int files = int(state.range(0));
    const Collection c(files);
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    CalendarStore store(c.root);
    store.setIndexFile(c.home.filePath("calendar-index"));
    const QDateTime from(QDate(2026, 7, 20), QTime(0, 0)), to(QDate(2026, 7, 27), QTime(0, 0));
    int warming = 0;
    for (EventList l; warming == 0 || l.filesOverCount + l.filesOverBytes + l.filesOverListed > 0; ++warming) {
        if (warming >= 100) break;
        l = store.listEvents(from, to);
    }
    store.listEvents(from, to);
    double changedMs = 0, repeatedMs = 0, parseMs = 0;
    std::size_t parsed = 0;
    int n = 0;
    for (auto _ : state) {
        const int i = 1 + n % 50;
        const auto [calendar, text] = eventFile(i);
        const QString path = c.root + u'/' + QLatin1String(calendar) + QStringLiteral("/c%1.ics").arg(i);
        put(path, text + QByteArray(n % 7 + 1, ' ') + "\r\n");
        double t0 = threadCpuMs();
        const EventList changed = store.listEvents(from, to);
        changedMs += threadCpuMs() - t0;
        parsed += changed.filesParsed;
        t0 = threadCpuMs();
        benchmark::DoNotOptimize(store.listEvents(from, to).events.size());
        repeatedMs += threadCpuMs() - t0;
        const std::optional<wenlow::calendar::detail::FileStamp> stamp = wenlow::calendar::detail::stampOf(path);
        t0 = threadCpuMs();
        benchmark::DoNotOptimize(
            wenlow::calendar::detail::parseForListing(path, QLatin1String(calendar), stamp.value_or(wenlow::calendar::detail::FileStamp{})).singles.size());
        parseMs += threadCpuMs() - t0;
        ++n;
    }
    double listing = 0;
    {
        const double t0 = threadCpuMs();
        wenlow::calendar::detail::Unread unread;
        benchmark::DoNotOptimize(wenlow::calendar::detail::listFolder(c.root, 200000, unread).size());
        listing = threadCpuMs() - t0;
    }
    state.counters["one_changed_cpu_ms"] = changedMs / n;
    state.counters["repeated_cpu_ms"] = repeatedMs / n;
    state.counters["parse_that_file_cpu_ms"] = parseMs / n;
    state.counters["listing_folders_cpu_ms"] = listing;
    state.counters["files_parsed_per_change"] = double(parsed) / n;
    state.counters["journal_kb"] = double(QFileInfo(c.home.filePath("calendar-index.journal")).size()) / 1024;
    state.counters["index_kb"] = double(QFileInfo(c.home.filePath("calendar-index")).size()) / 1024;
}

} // namespace

BENCHMARK(BM_OneChangedFileInALongLivedStore)
    ->Arg(3000)
    ->Arg(30000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_RepeatedQuestionBesideKhal)
    ->Arg(3000)
    ->Arg(30000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
int main(int argc, char **argv) {
    if (argc == 4 && QByteArray(argv[1]) == "--write-collection") {
        writeCollection(QFile::decodeName(argv[2]) + QStringLiteral("/.calendars"), QByteArray(argv[3]).toInt());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
