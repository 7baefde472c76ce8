// `list_events` over a folder a sync program fills: 10,000 event files, 100 of them recurring series,
// with and without hostile files beside them (a rule no day satisfies, 200 endless every-second series,
// one event with 40 such rules, a time zone repeating every second, 43,200 excluded dates, rules that
// never fall on a day).
// Aim: an answer within a second in every case.
#include "assistant/tools/calendar_server.h"
#include "calendar/calendar_store.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdlib>
#include <ctime>

namespace {

QByteArray ics(const QByteArray &body) {
    QByteArray b = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Bench//EN\n" + body + "END:VCALENDAR\n";
    return b.replace("\n", "\r\n");
}
QByteArray vevent(const QByteArray &uid, const QByteArray &rest) {
    return "BEGIN:VEVENT\nUID:" + uid + "\nDTSTAMP:20260101T000000Z\nSUMMARY:Event " + uid + "\n" + rest + "END:VEVENT\n";
}

void put(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

struct Folder {
    QTemporaryDir dir;
    QString root = dir.filePath("calendars");
    explicit Folder(bool hostile) {
        const QString cal = root + "/home";
        QDir().mkpath(cal);
        for (int i = 0; i < 10000; ++i) {
            const QByteArray uid = "e" + QByteArray::number(i);
            // Spread over 2025-2027; every hundredth is a series in its zone, some with exclusions.
            const int day = i % 1000;
            const QByteArray date = QDate(2025, 1, 1).addDays(day).toString("yyyyMMdd").toLatin1();
            QByteArray rest = "DTSTART;TZID=Europe/Berlin:" + date + "T" + QByteArray::number(8 + i % 10).rightJustified(2, '0') +
                              "0000\nDURATION:PT45M\n";
            if (i % 100 == 0) {
                rest += i % 200 == 0 ? "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR\n" : "RRULE:FREQ=DAILY;INTERVAL=2\n";
                if (i % 300 == 0) rest += "EXDATE;TZID=Europe/Berlin:" + date + "T080000\n";
            }
            put(cal + "/" + uid + ".ics", ics(vevent(uid, rest)));
        }
        if (!hostile) return;
        put(cal + "/feb30.ics", ics(vevent("feb30", "DTSTART:20260101T000000\nRRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30\n")));
        for (int i = 0; i < 200; ++i)
            put(cal + QString("/secondly%1.ics").arg(i),
                ics(vevent("s" + QByteArray::number(i), "DTSTART:20200101T000000Z\nRRULE:FREQ=SECONDLY\n")));
        // Rules libical would search years for: recognised before it sees them.
        for (int i = 0; i < 10; ++i) {
            put(cal + QString("/setpos%1.ics").arg(i),
                ics(vevent("p" + QByteArray::number(i), "DTSTART:20260201T100000\nRRULE:FREQ=MONTHLY;BYDAY=MO;BYSETPOS=6\n")));
            put(cal + QString("/fifth%1.ics").arg(i),
                ics(vevent("f" + QByteArray::number(i), "DTSTART:20260201T100000\nRRULE:FREQ=MONTHLY;BYDAY=5FR;BYMONTHDAY=1\n")));
        }
        QByteArray forty;
        for (int i = 0; i < 40; ++i) forty += "RRULE:FREQ=SECONDLY;INTERVAL=" + QByteArray::number(i + 1) + "\n";
        put(cal + "/forty.ics", ics(vevent("forty", "DTSTART:20260101T000000Z\n" + forty)));
        put(cal + "/zone.ics", ics("BEGIN:VTIMEZONE\nTZID:Evil\nBEGIN:STANDARD\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\n"
                                   "DTSTART:19700101T000000\nRRULE:FREQ=SECONDLY\nEND:STANDARD\nEND:VTIMEZONE\n" +
                                   vevent("zoned", "DTSTART;TZID=Evil:20260721T100000\nDURATION:PT1H\n")));
        QByteArray exdates;
        for (int i = 0; i < 43200; ++i)
            exdates += "EXDATE:" + QDateTime::fromSecsSinceEpoch(1767225600LL + i, Qt::UTC).toString("yyyyMMdd'T'HHmmss'Z'").toLatin1() + "\n";
        put(cal + "/exdates.ics", ics(vevent("exdates", "DTSTART:20260101T000000Z\nRRULE:FREQ=SECONDLY\n" + exdates)));
    }
};

void listRange(benchmark::State &state, bool hostile, const char *from, const char *to) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    Folder folder(hostile);
    const wenlow::calendar::CalendarStore store(folder.root);
    const QJsonObject args{{"from", from}, {"to", to}};
    qsizetype chars = 0;
    QString last;
    for (auto _ : state) {
        const wenlow::tools::ToolResult r = wenlow::tools::calendarCallTool("list_events", args, store);
        chars = r.text.size();
        last = r.text.section(u'\n', 0, 0);
        for (const QString &line : r.text.split(u'\n'))
            if (line.startsWith(QStringLiteral("Skipped"))) last += u' ' + line.left(70);
        benchmark::DoNotOptimize(chars);
    }
    state.counters["answer_chars"] = double(chars);
    state.SetLabel(last.toStdString()); // the answer's first line and what it skipped
}

void BM_ListWeek(benchmark::State &s) { listRange(s, false, "2026-03-23", "2026-03-30"); }
void BM_ListYear(benchmark::State &s) { listRange(s, false, "2026-01-01", "2027-01-01"); }
void BM_ListWeekBesideHostileFiles(benchmark::State &s) { listRange(s, true, "2026-03-23", "2026-03-30"); }
void BM_ListYearBesideHostileFiles(benchmark::State &s) { listRange(s, true, "2026-01-01", "2027-01-01"); }

} // namespace

BENCHMARK(BM_ListWeek)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListYear)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListWeekBesideHostileFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListYearBesideHostileFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
