// update_event beside a program that rewrites the same calendar file about every millisecond through
// its own temporary file and rename, as a sync client can. Each of 100 changes waits until the other
// program has read the file again, so every undone rewrite is seen and pinned on the change that did it.
// Counters: undone_per_100 (our change undid its last rewrite), silent_per_100 (and reported success;
// aim: 0), written and refused (the calendar changed while saving).
#include "calendar/calendar_store.h"

#include "../tests/support/busy_writer.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <map>

namespace {

using namespace std::chrono_literals;

void BM_UpdateBesideBusyWriter(benchmark::State &state) {
    double undone = 0, silent = 0, written = 0, refused = 0, runs = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        const QString root = dir.filePath("calendars");
        QDir().mkpath(root + "/home");
        const QString path = root + "/home/event.ics";
        {
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly)) state.SkipWithError("cannot write the calendar");
            f.write(wenlow::test::BusyWriter::initial("t0"));
        }
        const wenlow::calendar::CalendarStore store(root);
        wenlow::test::BusyWriter writer(path, std::chrono::microseconds(state.range(0)));
        writer.waitForReads(1);
        std::map<QByteArray, bool> reported;
        for (int k = 1; k <= 100; ++k) {
            wenlow::calendar::EventChange change;
            const QByteArray title = "t" + QByteArray::number(k);
            change.title = QString::fromLatin1(title);
            const wenlow::calendar::StoreResult r = store.update(QStringLiteral("ours"), change);
            reported[title] = r.ok;
            (r.ok ? written : refused) += 1;
            writer.waitForReads(2);
        }
        writer.stop();
        for (const QByteArray &by : writer.undoneBy()) {
            undone += 1;
            if (reported[by]) silent += 1;
        }
        runs += 1;
    }
    state.counters["undone_per_100"] = undone / runs;
    state.counters["silent_per_100"] = silent / runs;
    state.counters["written"] = written / runs;
    state.counters["refused"] = refused / runs;
}
// The other program's pause between rewrites, in microseconds.
BENCHMARK(BM_UpdateBesideBusyWriter)->Arg(1000)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
