// A sync client rewriting a calendar file about every millisecond while the assistant changes an event
// in it a hundred times: no rewrite of the client's is undone by a change reported as made, and once
// the client stops, a change lands with everything the client wrote.
#include "calendar/calendar_store.h"

#include "support/busy_writer.h"
#include "support/temp_home.h"

#include <QDir>

#include <gtest/gtest.h>

#include <map>

namespace wenlow::calendar {
namespace {

TEST(CalendarBusyWriter, NoRewriteOfAnotherProgramIsUndoneByAChangeReportedAsMade) {
    test::TempHome home;
    const QString root = home.file("calendars");
    const QString path = home.write("calendars/home/event.ics", test::BusyWriter::initial("t0"));
    const CalendarStore store(root);
    test::BusyWriter writer(path, std::chrono::microseconds(1000));
    ASSERT_TRUE(writer.waitForReads(1));
    std::map<QByteArray, bool> reported;
    for (int k = 1; k <= 100; ++k) {
        EventChange change;
        const QByteArray title = "t" + QByteArray::number(k);
        change.title = QString::fromLatin1(title);
        const StoreResult r = store.update(QStringLiteral("ours"), change);
        reported[title] = r.ok;
        if (!r.ok) {
            EXPECT_FALSE(r.error.isEmpty());
        }
        // The writer reads the file again before the next change, so an undone rewrite is pinned on this one.
        ASSERT_TRUE(writer.waitForReads(2));
    }
    writer.stop();
    for (const QByteArray &by : writer.undoneBy()) EXPECT_FALSE(reported[by]) << by.constData() << " undid a rewrite";

    EventChange last;
    last.title = QStringLiteral("final");
    ASSERT_TRUE(store.update(QStringLiteral("ours"), last).ok);
    const QByteArray text = test::TempHome::read(path);
    EXPECT_TRUE(text.contains("SUMMARY:seq " + QByteArray::number(writer.writes()) + "\r\n")) << text.constData();
    EXPECT_TRUE(text.contains("SUMMARY:final"));
    EXPECT_EQ(QDir(home.file("calendars/home")).entryList(QDir::Files | QDir::Hidden), QStringList{"event.ics"})
        << "no temporary copy is left behind";
}

} // namespace
} // namespace wenlow::calendar
