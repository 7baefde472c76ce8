// `list_events` over a folder a sync program fills: 10,000 event files, 100 of them recurring series,
// with and without hostile files beside them (a rule no day satisfies, 200 endless every-second series,
// one event with 40 such rules, a time zone repeating every second, 43,200 excluded dates, rules that
// never fall on a day); and folders that once hid ordinary events, each beside a weekly "Team standup"
// and a "Dentist" appointment: one endless every-second series, 24,000 one-event files, nine series
// counted every second from 1990, nine counted daily from 1900, 97,533 excluded dates, ten 4 MB files.
// A realistic synced folder of 10,000 files (plain events with their zone, invitations with attendees,
// descriptions and alarms, Outlook invitations with HTML bodies, recurring series with exceptions),
// listed as each assistant request's new tool server does: the first call, a call from a new process
// (a new store reading the index the first left), and one after a file changed; beside the cost of
// listing the folders alone.
// Aim: an answer within a second in every case, every ordinary event in it; a repeated call on an
// unchanged folder far cheaper than the first. The label lists the ordinary events the answer holds and
// its notes; the counters give the processor time of a first and a repeated call.
#include "assistant/tools/calendar_server.h"
#include "calendar/calendar_store.h"
#include "calendar/reading_plan.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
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


// A synced collection as it comes from real servers.
struct Realistic {
    QTemporaryDir dir;
    QString root = dir.filePath(".calendars"); // where a tool server with this folder as home looks
    QString index = dir.filePath("calendar-index");
    static QByteArray zone() {
        return "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\nBEGIN:DAYLIGHT\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nTZNAME:CEST\n"
               "DTSTART:19700329T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nEND:DAYLIGHT\nBEGIN:STANDARD\n"
               "TZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nTZNAME:CET\nDTSTART:19701025T030000\n"
               "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nEND:STANDARD\nEND:VTIMEZONE\n";
    }
    static QByteArray folded(const QByteArray &name, const QByteArray &text) {
        QByteArray out = name + ":";
        for (qsizetype i = 0; i < text.size(); i += 73) out += (i ? "\n " : "") + text.mid(i, 73);
        return out + "\n";
    }
    static QByteArray event(int i) {
        const QByteArray uid = "r" + QByteArray::number(i) + "@example.com";
        // Spread over 2019-2027, most near now.
        const QDate date = QDate(2026, 7, 20).addDays((i * 7919) % 2900 - 2300);
        const QByteArray when = date.toString("yyyyMMdd").toLatin1() + "T" + QByteArray::number(8 + i % 10).rightJustified(2, '0') + "0000";
        QByteArray body = "BEGIN:VEVENT\nUID:" + uid + "\nDTSTAMP:20250101T000000Z\nCREATED:20250101T000000Z\n"
                          "LAST-MODIFIED:20250101T000000Z\nSUMMARY:Meeting " + QByteArray::number(i) + "\n"
                          "DTSTART;TZID=Europe/Berlin:" + when + "\nDTEND;TZID=Europe/Berlin:" +
                          when.left(9) + QByteArray::number(9 + i % 10).rightJustified(2, '0') + "3000\nSEQUENCE:0\n"
                          "STATUS:CONFIRMED\nTRANSP:OPAQUE\nLOCATION:Room " + QByteArray::number(i % 40) + "\n";
        const int kind = i % 100;
        if (kind < 30 || kind >= 96) { // an invitation
            body += "ORGANIZER;CN=Boss:mailto:boss@example.com\n";
            for (int a = 0; a < 12; ++a)
                body += "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;CN=Person " + QByteArray::number(a) +
                        ";X-NUM-GUESTS=0:mailto:p" + QByteArray::number(a) + "@example.com\n";
            body += folded("DESCRIPTION", QByteArray("Agenda and dial-in details. ").repeated(120));
            body += "X-GOOGLE-CONFERENCE:https://meet.example.com/abc-defg-hij\n";
        }
        if (kind >= 96) // an Outlook invitation: its body again in HTML
            body += folded("X-ALT-DESC;FMTTYPE=text/html", QByteArray("<p style=\"margin:0\">Agenda &amp; details</p>").repeated(1500));
        if (kind >= 98) { // a series, with exceptions
            body += kind == 98 ? "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\n" : "RRULE:FREQ=MONTHLY;BYMONTHDAY=15;COUNT=60\n";
            body += "EXDATE;TZID=Europe/Berlin:" + QDate(2026, 7, 22).toString("yyyyMMdd").toLatin1() + "T" + when.mid(9) + "\n";
        }
        body += "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:Reminder\nTRIGGER:-PT10M\nEND:VALARM\nEND:VEVENT\n";
        return body;
    }
    Realistic() {
        for (const char *cal : {"personal", "work", "family"}) QDir().mkpath(root + "/" + cal);
        for (int i = 0; i < 10000; ++i) {
            const char *cal = i % 10 < 6 ? "work" : i % 10 < 9 ? "personal" : "family";
            put(root + "/" + cal + QStringLiteral("/r%1.ics").arg(i), ics(zone() + event(i)));
        }
    }
};

// Processor time of one list_events call through the tool, on a new store (a new process).
double listOnce(const Realistic &r, QString *first = nullptr) {
    wenlow::calendar::CalendarStore store(r.root);
    store.setIndexFile(r.index);
    const double t0 = cpuMs();
    const wenlow::tools::ToolResult answer =
        wenlow::tools::calendarCallTool("list_events", QJsonObject{{"from", "2026-07-20"}, {"to", "2026-07-27"}}, store);
    const double spent = cpuMs() - t0;
    if (first) {
        *first = answer.text.section(u'\n', 0, 0);
        for (const QString &line : answer.text.split(u'\n'))
            if (!line.startsWith(QStringLiteral("- [")) && line != *first) *first += u' ' + line.left(120);
    }
    return spent;
}

void BM_RealisticFirstNewProcessAndOneChanged(benchmark::State &state) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    Realistic r;
    double listing = 0, first = 0, again = 0, changed = 0;
    QString label, laterLabel;
    int n = 0;
    for (auto _ : state) {
        QFile::remove(r.index);
        first += listOnce(r, &label);
        again += listOnce(r, &laterLabel);
        put(r.root + QStringLiteral("/work/r%1.ics").arg(n), ics(Realistic::zone() + Realistic::event(20000 + n)));
        changed += listOnce(r);
        const double t0 = cpuMs();
        wenlow::calendar::detail::Unread unread;
        benchmark::DoNotOptimize(wenlow::calendar::detail::listFolder(r.root, 200000, unread).size());
        listing += cpuMs() - t0;
        ++n;
    }
    state.counters["first_cpu_ms"] = first / n;
    state.counters["new_process_cpu_ms"] = again / n;
    state.counters["one_changed_cpu_ms"] = changed / n;
    state.counters["listing_folders_cpu_ms"] = listing / n;
    state.SetLabel((QStringLiteral("first: ") + label + QStringLiteral("; new process: ") + laterLabel).toStdString());
}

// The same through the real tool server, one process per request as the assistant starts it: the
// processor time of each process, start-up included.
double serverProcess(const Realistic &r, QString *notes) {
    const QByteArray input =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
        "\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\",\"version\":\"1\"}}}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"list_events\","
        "\"arguments\":{\"from\":\"2026-07-20\",\"to\":\"2026-07-27\"}}}\n";
    QProcess server;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", r.dir.path());
    env.insert("XDG_CONFIG_HOME", r.dir.filePath(".config"));
    env.insert("TZ", "Europe/Berlin");
    server.setProcessEnvironment(env);
    rusage before{}, after{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    server.start(QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow"), {"--pill-calendar-mcp"});
    if (!server.waitForStarted(60000)) return -1;
    server.write(input);
    server.closeWriteChannel();
    server.waitForFinished(60000);
    ::getrusage(RUSAGE_CHILDREN, &after);
    const QByteArray out = server.readAllStandardOutput();
    if (notes) *notes = QString::fromUtf8(out).section(QStringLiteral("\\n"), 0, 0).section(QStringLiteral("\"text\":\""), 1);
    const auto ms = [](const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime);
}

void BM_RealisticToolServerProcesses(benchmark::State &state) {
    if (!QFileInfo::exists(QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow"))) {
        state.SkipWithError("the wenlow executable is not built");
        return;
    }
    Realistic r;
    double first = 0, again = 0, changed = 0;
    QString label;
    int n = 0;
    for (auto _ : state) {
        QFile::remove(r.dir.filePath(".wenlow/calendar-index"));
        first += serverProcess(r, &label);
        again += serverProcess(r, nullptr);
        put(r.root + QStringLiteral("/work/r%1.ics").arg(n), ics(Realistic::zone() + Realistic::event(30000 + n)));
        changed += serverProcess(r, nullptr);
        ++n;
    }
    state.counters["first_process_cpu_ms"] = first / n;
    state.counters["next_process_cpu_ms"] = again / n;
    state.counters["one_changed_process_cpu_ms"] = changed / n;
    state.SetLabel(label.toStdString());
}

void BM_ListWeek(benchmark::State &s) { listRange(s, false, "2026-03-23", "2026-03-30"); }
void BM_ListYear(benchmark::State &s) { listRange(s, false, "2026-01-01", "2027-01-01"); }
void BM_ListWeekBesideHostileFiles(benchmark::State &s) { listRange(s, true, "2026-03-23", "2026-03-30"); }
void BM_ListYearBesideHostileFiles(benchmark::State &s) { listRange(s, true, "2026-01-01", "2027-01-01"); }

} // namespace

BENCHMARK(BM_RealisticFirstNewProcessAndOneChanged)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RealisticToolServerProcesses)->Unit(benchmark::kMillisecond)->Iterations(3);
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
