// `list_events` over a folder a sync program fills: 10,000 event files, 100 of them recurring series,
// with and without hostile files beside them (a rule no day satisfies, 200 endless every-second series,
// one event with 40 such rules, a time zone repeating every second, 43,200 excluded dates, rules that
// never fall on a day); and folders that once hid ordinary events, each beside a weekly "Team standup"
// and a "Dentist" appointment: one endless every-second series, 24,000 one-event files, nine series
// counted every second from 1990, nine counted daily from 1900, 97,533 excluded dates, ten 4 MB files.
// Aim: an answer within a second in every case, every ordinary event in it; a repeated call on an
// unchanged folder far cheaper than the first. The label lists the ordinary events the answer holds and
// its notes; the counters give the processor time of a first and a repeated call.
#include "assistant/tools/calendar_server.h"
#include "calendar/calendar_store.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <functional>
#include <ctime>

namespace {

QByteArray ics(const QByteArray &body) {
    QByteArray b = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Bench//EN\n" + body + "END:VCALENDAR\n";
    return b.replace("\n", "\r\n");
}
QByteArray vevent(const QByteArray &uid, const QByteArray &rest) {
    return "BEGIN:VEVENT\nUID:" + uid + "\nDTSTAMP:20260101T000000Z\nSUMMARY:Event " + uid + "\n" + rest + "END:VEVENT\n";
}

// Written an hour ago, as most of a synced folder is (a file changed just now is read again next time).
void put(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
    f.close();
    const timespec past{::time(nullptr) - 3600, 0};
    const timespec times[2] = {past, past};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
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

double cpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Each iteration: a new store's first call, then the same call again.
void listIn(benchmark::State &state, const QString &root, const char *from, const char *to) {
    const QJsonObject args{{"from", from}, {"to", to}};
    qsizetype chars = 0;
    double first = 0, repeated = 0;
    QString label;
    for (auto _ : state) {
        const wenlow::calendar::CalendarStore store(root);
        const double t0 = cpuMs();
        const wenlow::tools::ToolResult r = wenlow::tools::calendarCallTool("list_events", args, store);
        const double t1 = cpuMs();
        const wenlow::tools::ToolResult again = wenlow::tools::calendarCallTool("list_events", args, store);
        const double t2 = cpuMs();
        first += t1 - t0;
        repeated += t2 - t1;
        chars = r.text.size();
        label = r.text.section(u'\n', 0, 0);
        QStringList ordinary;
        for (const char *title : {"] Team standup |", "] Dentist |"})
            if (r.text.contains(QLatin1String(title))) ordinary << QString::fromLatin1(title).mid(2).chopped(2);
        if (!ordinary.isEmpty()) label += QStringLiteral(" listed: ") + ordinary.join(QStringLiteral(", "));
        for (const QString &line : r.text.split(u'\n'))
            if (!line.startsWith(QStringLiteral("- [")) && line != r.text.section(u'\n', 0, 0)) label += u' ' + line.left(90);
        benchmark::DoNotOptimize(again.text.size());
    }
    state.counters["answer_chars"] = double(chars);
    state.counters["first_cpu_ms"] = first / double(state.iterations());
    state.counters["repeat_cpu_ms"] = repeated / double(state.iterations());
    state.SetLabel(label.toStdString());
}

void listRange(benchmark::State &state, bool hostile, const char *from, const char *to) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    Folder folder(hostile);
    listIn(state, folder.root, from, to);
}

// A folder that once hid ordinary events: the hostile files beside a weekly standup and a dentist.
struct BesideOrdinary {
    QTemporaryDir dir;
    QString root = dir.filePath("calendars");
    QString cal = root + "/home";
    BesideOrdinary() {
        QDir().mkpath(cal);
        put(cal + "/standup.ics", ics(vevent("standup", "DTSTART;TZID=Europe/Berlin:20250106T091500\nDURATION:PT15M\n"
                                                        "RRULE:FREQ=WEEKLY\n")
                                          .replace("SUMMARY:Event standup", "SUMMARY:Team standup")));
        put(cal + "/dentist.ics", ics(vevent("dentist", "DTSTART:20260325T080000Z\nDTEND:20260325T090000Z\n")
                                          .replace("SUMMARY:Event dentist", "SUMMARY:Dentist")));
    }
};

void besideOrdinary(benchmark::State &state, const std::function<void(const QString &cal)> &fill) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    BesideOrdinary folder;
    fill(folder.cal);
    listIn(state, folder.root, "2026-03-23", "2026-03-30");
}

void BM_EndlessSeries(benchmark::State &s) {
    besideOrdinary(s, [](const QString &cal) {
        put(cal + "/tick.ics", ics(vevent("tick", "DTSTART:20200101T000000\nRRULE:FREQ=SECONDLY\n")));
    });
}
void BM_OrdinaryFiles24000(benchmark::State &s) {
    besideOrdinary(s, [](const QString &cal) {
        for (int i = 0; i < 24000; ++i)
            put(cal + QString("/e%1.ics").arg(i),
                ics(vevent("e" + QByteArray::number(i), "DTSTART:2025" +
                                                            QDate(2025, 1, 1).addDays(i % 365).toString("MMdd").toLatin1() +
                                                            "T100000Z\nDURATION:PT1H\n")));
    });
}
void BM_NineCountedEverySecondFrom1990(benchmark::State &s) {
    besideOrdinary(s, [](const QString &cal) {
        for (int i = 0; i < 9; ++i)
            put(cal + QString("/a%1.ics").arg(i), ics(vevent("s" + QByteArray::number(i),
                                                             "DTSTART:19900101T000000Z\nRRULE:FREQ=SECONDLY;COUNT=2000000000\n")));
    });
}
void BM_NineCountedDailyFrom1900(benchmark::State &s) {
    besideOrdinary(s, [](const QString &cal) {
        for (int i = 0; i < 9; ++i)
            put(cal + QString("/a%1.ics").arg(i),
                ics(vevent("d" + QByteArray::number(i), "DTSTART:19000101T000000Z\nRRULE:FREQ=DAILY;COUNT=1000000\n")));
    });
}
void BM_ExcludedDates97533(benchmark::State &s) {
    besideOrdinary(s, [](const QString &cal) {
        QByteArray exdates;
        for (int i = 0; i < 97533; ++i)
            exdates += "EXDATE:" +
                       QDateTime::fromSecsSinceEpoch(1577836800LL + 60LL * i, Qt::UTC).toString("yyyyMMdd'T'HHmmss'Z'").toLatin1() +
                       "\n";
        put(cal + "/a-minutes.ics", ics(vevent("minutes", "DTSTART:20200101T000000Z\nRRULE:FREQ=MINUTELY\n" + exdates)));
    });
}
void BM_TenFilesOf4MB(benchmark::State &s) {
    besideOrdinary(s, [](const QString &cal) {
        for (int f = 0; f < 10; ++f) {
            QByteArray body;
            for (int i = 0; i < 30000; ++i)
                body += vevent("b" + QByteArray::number(f * 100000 + i),
                               "DTSTART:2026" + QDate(2026, 1, 1).addDays(i % 365).toString("MMdd").toLatin1() +
                                   "T100000Z\n");
            put(cal + QString("/big%1.ics").arg(f), ics(body));
        }
    });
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
BENCHMARK(BM_EndlessSeries)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OrdinaryFiles24000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NineCountedEverySecondFrom1990)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NineCountedDailyFrom1900)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExcludedDates97533)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TenFilesOf4MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
