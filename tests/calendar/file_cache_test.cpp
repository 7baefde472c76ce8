// What a listing keeps of event files: the text it parses, and the index a later process starts from.
#include "calendar/calendar_store.h"
#include "calendar/file_cache.h"
#include "calendar/zones.h"
#include "vdir_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace wenlow::calendar {
namespace {

using namespace vdir;

QDateTime local(const char *text) { return QDateTime::fromString(QString::fromLatin1(text), "yyyy-MM-dd HH:mm"); }

QStringList lines(const EventList &list) {
    QStringList out;
    for (const CalendarEvent &e : list.events)
        out << e.id + u' ' + e.start.toLocalTime().toString("MM-dd HH:mm-") + e.end.toLocalTime().toString("HH:mm ") +
                   e.title.value_or("(none)") + u' ' + e.location.value_or("-") + (e.allDay ? " all-day" : "");
    return out;
}

TEST(ListingText, DropsWhatAListingNeverShows) {
    const QByteArray raw = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nDESCRIPTION:long\r\n  folded on\r\n"
                           "SUMMARY:Kept\r\n continued\r\nattendee;CN=X:mailto:x@example.com\r\n"
                           "X-ALT-DESC;FMTTYPE=text/html:<p>\r\n more</p>\r\nBEGIN:VALARM\r\nTRIGGER:-PT5M\r\n"
                           "DESCRIPTION:Reminder\r\nEND:VALARM\r\nDTSTART:20260720T080000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    EXPECT_EQ(detail::listingText(raw), "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Kept\r\n continued\r\n"
                                        "DTSTART:20260720T080000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    // Line ends as written, and a last line without one.
    EXPECT_EQ(detail::listingText("UID:a\nDESCRIPTION:x\n\tmore\nSUMMARY:b"), "UID:a\nSUMMARY:b");
}

// A store made afresh, as each request's tool server is, starts from what an earlier one parsed:
// nothing is parsed again, the answers are the same (series, zones, all-day and floating events
// included), and a changed, added or removed file is seen. An index of another folder or a damaged
// one is never used.
TEST(CalendarIndex, ALaterStoreStartsFromWhatAnEarlierOneParsed) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars"), index = dir.filePath("index");
    put(root + "/home/weekly.ics",
        ics("BEGIN:VTIMEZONE\r\nTZID:Custom\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\n"
            "DTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n" +
            vevent("weekly", "Standup", "DTSTART;TZID=Custom:20260706T090000\r\nDURATION:PT15M\r\nRRULE:FREQ=WEEKLY\r\n"
                                        "DESCRIPTION:" + QByteArray(100000, 'd') + "\r\n") +
            vevent("weekly", "Moved standup", "RECURRENCE-ID;TZID=Custom:20260720T090000\r\n"
                                              "DTSTART;TZID=Custom:20260720T110000\r\nDURATION:PT15M\r\n") +
            vevent("single-in-series-file", "Beside", "DTSTART:20260721T060000Z\r\nDURATION:PT1H\r\n")));
    put(root + "/home/holiday.ics", ics(vevent("holiday", "Holiday", "DTSTART;VALUE=DATE:20260722\r\n"
                                                                      "DTEND;VALUE=DATE:20260725\r\n")));
    put(root + "/work/lunch.ics", ics(vevent("lunch", "Lunch", "DTSTART:20260723T120000\r\nDTEND:20260723T130000\r\n"
                                                               "LOCATION:Canteen\r\n")));
    for (int i = 0; i < 20; ++i)
        put(root + QStringLiteral("/work/old%1.ics").arg(i),
            ics(vevent("old" + QByteArray::number(i), "Old", "DTSTART:20240101T100000Z\r\n")));
    const QDateTime from = local("2026-07-20 00:00"), to = local("2026-07-27 00:00");

    CalendarStore first(root);
    first.setIndexFile(index);
    const EventList listed = first.listEvents(from, to);
    EXPECT_EQ(listed.filesParsed, 23u);
    const QStringList expected{
        "weekly|20260720T060000Z 07-20 10:00-10:15 Moved standup -",
        "single-in-series-file 07-21 08:00-09:00 Beside -",
        "holiday 07-22 00:00-00:00 Holiday - all-day",
        "lunch 07-23 12:00-13:00 Lunch Canteen",
    };
    EXPECT_EQ(lines(listed), expected);
    ASSERT_TRUE(QFile::exists(index));
    // What a listing keeps of a file is what it shows: not the description.
    EXPECT_LT(QFileInfo(index).size(), 20000);

    removeKeptParts(index);
    CalendarStore later(root);
    later.setIndexFile(index);
    const EventList again = later.listEvents(from, to);
    EXPECT_EQ(again.filesParsed, 0u);
    EXPECT_EQ(lines(again), expected);
    EXPECT_EQ(lines(later.listEvents(local("2026-07-27 00:00"), local("2026-07-28 00:00"))),
              QStringList{"weekly|20260727T060000Z 07-27 08:00-08:15 Standup -"});

    // One file changed, one added, one removed.
    put(root + "/work/lunch.ics", ics(vevent("lunch", "Late lunch", "DTSTART:20260723T140000\r\nDURATION:PT1H\r\n")));
    put(root + "/work/new.ics", ics(vevent("new", "New", "DTSTART:20260724T080000Z\r\nDURATION:PT1H\r\n")));
    ASSERT_TRUE(QFile::remove(root + "/home/holiday.ics"));
    CalendarStore third(root);
    third.setIndexFile(index);
    const EventList changed = third.listEvents(from, to);
    EXPECT_EQ(changed.filesParsed, 2u);
    EXPECT_EQ(lines(changed), (QStringList{expected[0], expected[1], "lunch 07-23 14:00-15:00 Late lunch -",
                                           "new 07-24 10:00-11:00 New -"}));

    // Another folder's index, or a damaged one, counts for nothing.
    const QString other = dir.filePath("other");
    put(other + "/cal/new.ics", ics(vevent("new", "New", "DTSTART:20260724T080000Z\r\nDURATION:PT1H\r\n")));
    CalendarStore elsewhere(other);
    elsewhere.setIndexFile(index);
    EXPECT_EQ(elsewhere.listEvents(from, to).filesParsed, 1u);
    QFile saved(index);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray whole = saved.readAll();
    saved.close();
    for (const QByteArray &bytes : {whole, whole.left(whole.size() / 2), QByteArray("WLCI garbage"), QByteArray()}) {
        QFile f(index);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        removeKeptParts(index);
        CalendarStore fresh(root);
        fresh.setIndexFile(index);
        const EventList list = fresh.listEvents(from, to);
        EXPECT_EQ(list.filesParsed, 23u);
        EXPECT_EQ(lines(list), lines(changed));
    }
}

// A value changed inside the index (same size) is caught by the entry's checksum: that file is read
// again, the others are kept.
TEST(CalendarIndex, AChangedEntryIsReadAgainFromItsFile) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars"), index = dir.filePath("index");
    put(root + "/work/lunch.ics",
        ics(vevent("lunch", "Lunch", "DTSTART:20260723T120000\r\nDTEND:20260723T130000\r\n")));
    put(root + "/work/call.ics", ics(vevent("call", "Call", "DTSTART:20260724T120000\r\nDTEND:20260724T130000\r\n")));
    const QDateTime from = local("2026-07-20 00:00"), to = local("2026-07-27 00:00");
    CalendarStore first(root);
    first.setIndexFile(index);
    const QStringList expected = lines(first.listEvents(from, to));
    QFile f(index);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    const QByteArray title("\0L\0u\0n\0c\0h", 10);
    ASSERT_TRUE(bytes.contains(title));
    bytes.replace(title, QByteArray("\0P\0u\0n\0c\0h", 10));
    f.seek(0);
    f.write(bytes);
    f.close();
    removeKeptParts(index);
    CalendarStore later(root);
    later.setIndexFile(index);
    const EventList again = later.listEvents(from, to);
    EXPECT_EQ(lines(again), expected);
    EXPECT_EQ(again.filesParsed, 1u);
}

// A listing shows at most a few hundred characters of a title or place: the rest is cut, never a
// half character.
TEST(CalendarIndex, LongTitlesAreCut) {
    EXPECT_EQ(detail::shownText("short"), "short");
    const QString cut = detail::shownText(QString(300, u'x'));
    EXPECT_EQ(cut.size(), detail::kMaxShownChars);
    EXPECT_TRUE(cut.endsWith(QChar(0x2026)));
    QString emoji = QString(detail::kMaxShownChars - 2, u'x') + QString::fromUtf8("\xF0\x9F\x98\x80") + "tail";
    EXPECT_FALSE(detail::shownText(emoji).chopped(1).back().isHighSurrogate());
}

// An entry stands for its file only while neither of the file's times falls in the clock tick of the
// reading: on a file system whose times tick in seconds, a same-size write that puts the modification
// time back (cp -p, rsync -t, touch -r) in that second leaves the stamp as it was, but for a change
// time in that very second.
TEST(CalendarIndex, AFileChangedInTheTickOfItsReadingIsReadAgain) {
    constexpr qint64 second = 1'000'000'000, readAt = 1'800'000'000 * second;
    struct Case {
        const char *name;
        qint64 modified, changed;
        bool current;
    };
    const Case cases[] = {
        {"both times well before the reading", readAt - 60 * second, readAt - 60 * second, true},
        {"written in the second of the reading", readAt, readAt, false},
        {"modification time put back, change time in that second", readAt - 3600 * second, readAt, false},
        {"change time just within the guard", readAt - 3600 * second, readAt - second, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        detail::ParsedFile entry;
        entry.stamp = {1, 2, 100, c.modified, c.changed};
        entry.readAt = readAt;
        EXPECT_EQ(detail::stillCurrent(entry, entry.stamp), c.current);
        detail::FileStamp other = entry.stamp;
        other.size += 1;
        EXPECT_FALSE(detail::stillCurrent(entry, other));
    }
}


QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes, mode_t mode = 0600) {
    QFile::remove(path);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// A change costs its own entries: they go to the journal beside the index, which stays as it was, and
// a later store reads both. A journal whose end was cut short (a crash mid-write) is read up to its
// last whole record, and the next change folds it into the index.
TEST(CalendarIndexJournal, AChangeIsAppendedAndReadBackUpToATornEnd) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars"), index = dir.filePath("index"), journal = index + ".journal";
    for (int i = 0; i < 10; ++i)
        put(root + QStringLiteral("/work/e%1.ics").arg(i),
            ics(vevent("e" + QByteArray::number(i), "Event " + QByteArray::number(i),
                       "DTSTART:2026072" + QByteArray::number(i % 7) + "T0" + QByteArray::number(i) + "0000Z\r\nDURATION:PT1H\r\n")));
    put(root + "/home/weekly.ics", ics(vevent("weekly", "Weekly", "DTSTART:20260106T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\n")));
    const QDateTime from = local("2026-07-20 00:00"), to = local("2026-07-27 00:00");
    const auto ask = [&] {
        removeKeptParts(index);
        CalendarStore store(root);
        store.setIndexFile(index);
        return store.listEvents(from, to);
    };
    const auto fresh = [&] { return lines(CalendarStore(root).listEvents(from, to)); };
    EXPECT_EQ(ask().filesParsed, 11u);
    EXPECT_FALSE(QFile::exists(journal));
    const QByteArray written = readAll(index);

    put(root + "/work/e3.ics", ics(vevent("e3", "Moved", "DTSTART:20260724T150000Z\r\nDURATION:PT1H\r\n")));
    put(root + "/work/new.ics", ics(vevent("new", "New", "DTSTART:20260725T150000Z\r\nDURATION:PT1H\r\n")));
    ASSERT_TRUE(QFile::remove(root + "/work/e5.ics"));
    const EventList changed = ask();
    EXPECT_EQ(changed.filesParsed, 2u);
    EXPECT_EQ(lines(changed), fresh());
    EXPECT_EQ(readAll(index), written); // the index is not written again
    ASSERT_TRUE(QFile::exists(journal));
    EXPECT_LT(QFileInfo(journal).size(), QFileInfo(index).size());
    EXPECT_EQ(QFileInfo(journal).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser), 0);

    const EventList later = ask();
    EXPECT_EQ(later.filesParsed, 0u);
    EXPECT_EQ(lines(later), fresh());

    // Torn: a record's first bytes only. What came before it is still read.
    const QByteArray whole = readAll(journal);
    writeAll(journal, whole + whole.right(whole.size() / 3).left(40));
    const EventList torn = ask();
    EXPECT_EQ(torn.filesParsed, 0u);
    EXPECT_EQ(lines(torn), fresh());
    // The next change is not appended after the torn bytes, where no one would read it: folded.
    put(root + "/work/e1.ics", ics(vevent("e1", "Renamed", "DTSTART:20260721T010000Z\r\nDURATION:PT1H\r\n")));
    const EventList folded = ask();
    EXPECT_EQ(folded.filesParsed, 1u);
    EXPECT_EQ(lines(folded), fresh());
    EXPECT_FALSE(QFile::exists(journal));
    EXPECT_NE(readAll(index), written);
    const EventList afterFold = ask();
    EXPECT_EQ(afterFold.filesParsed, 0u);
    EXPECT_EQ(lines(afterFold), fresh());
}

// The journal is read only beside the index it was written for, when it is a regular file of the
// user's own with mode 0600, up to its first damaged record; an index of another version is read as
// none (and so parsed anew), never misread.
TEST(CalendarIndexJournal, OnlyOurOwnJournalOfThisIndexIsRead) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars"), index = dir.filePath("index"), journal = index + ".journal";
    const QString first = root + "/work/first.ics", added = root + "/work/added.ics";
    put(first, ics(vevent("first", "First", "DTSTART:20260721T100000Z\r\nDURATION:PT1H\r\n")));
    const QDateTime from = local("2026-07-20 00:00"), to = local("2026-07-27 00:00");
    const auto ask = [&] {
        removeKeptParts(index);
        CalendarStore store(root);
        store.setIndexFile(index);
        return store.listEvents(from, to);
    };
    ask();
    put(added, ics(vevent("added", "Added", "DTSTART:20260722T100000Z\r\nDURATION:PT1H\r\n")));
    ask();
    // The index holds the first file, its journal the added one.
    const QByteArray indexBytes = readAll(index), journalBytes = readAll(journal);
    ASSERT_FALSE(journalBytes.isEmpty());
    // The index's generation, which the journal names: after the magic, the version, the root and the zone.
    const QByteArray zone = detail::localZoneKey();
    const qsizetype generationAt = 4 + 4 + 4 + 2 * root.size() + 4 + zone.size() + 4;
    ASSERT_GE(indexBytes.size(), generationAt + 16);

    struct Case {
        const char *name;
        QByteArray index, journal;
        bool link;
        mode_t mode;
        bool other; // owned by another user
        bool firstRead, addedRead;
    };
    QByteArray otherGeneration = indexBytes, olderVersion = indexBytes, damaged = journalBytes;
    otherGeneration[generationAt] = char(otherGeneration[generationAt] ^ 1);
    olderVersion[7] = char(olderVersion[7] - 1);
    damaged[damaged.size() - 12] = char(damaged[damaged.size() - 12] ^ 1); // inside the last record
    std::vector<Case> cases = {
        {"ours, as written", indexBytes, journalBytes, false, 0600, false, true, true},
        {"a torn end after it", indexBytes, journalBytes + QByteArray("\0\0\1\0abc", 7), false, 0600, false, true, true},
        {"its record damaged", indexBytes, damaged, false, 0600, false, true, false},
        {"cut inside its record", indexBytes, journalBytes.chopped(5), false, 0600, false, true, false},
        {"beside an index of another generation", otherGeneration, journalBytes, false, 0600, false, true, false},
        {"beside an index of an older version", olderVersion, journalBytes, false, 0600, false, false, false},
        {"a link to our journal", indexBytes, journalBytes, true, 0600, false, true, false},
        {"open to others to read", indexBytes, journalBytes, false, 0644, false, true, false},
        {"open to others to write", indexBytes, journalBytes, false, 0666, false, true, false},
    };
    // Only the superuser can give a file away.
    if (::geteuid() == 0) cases.push_back({"another user's", indexBytes, journalBytes, false, 0600, true, true, false});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(index, c.index);
        const QString target = c.link ? dir.filePath("elsewhere") : journal;
        QFile::remove(journal);
        writeAll(target, c.journal, c.mode);
        if (c.other) {
            ASSERT_EQ(::chown(QFile::encodeName(target).constData(), 65534, gid_t(-1)), 0);
        }
        if (c.link) {
            ASSERT_TRUE(QFile::link(target, journal));
        }
        const detail::FileCache cache = detail::loadIndex(index, root, zone, 1000);
        EXPECT_EQ(cache.files.count(first), c.firstRead ? 1u : 0u);
        EXPECT_EQ(cache.files.count(added), c.addedRead ? 1u : 0u);
        // And a store over it answers as a new reading does.
        const EventList l = ask();
        EXPECT_EQ(lines(l), lines(CalendarStore(root).listEvents(from, to)));
        EXPECT_EQ(l.filesParsed, std::size_t(!c.firstRead) + std::size_t(!c.addedRead));
    }
}

} // namespace
} // namespace wenlow::calendar
