#pragma once
// Small vdir fixtures for the calendar tests, seen from Berlin (UTC+2 in July).

#include "calendar/file_cache.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace wenlow::calendar::vdir {

// Set before anything reads the zone; a test asserts it so the set-up runs in its program.
inline const bool kZoneFixed = [] {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    return true;
}();

inline QByteArray ics(const QByteArray &body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Fixture//EN\r\n" + body + "END:VCALENDAR\r\n";
}

inline QByteArray vevent(const QByteArray &uid, const QByteArray &summary, const QByteArray &rest) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:" + summary + "\r\n" + rest +
           "END:VEVENT\r\n";
}

// Written `age` seconds ago, as a synced folder mostly is (a file changed just now is read again
// next time).
inline void put(const QString &path, const QByteArray &bytes, int age = 3600) {
    QDir().mkpath(path.section(u'/', 0, -2));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    const timespec past{::time(nullptr) - age, 0};
    const timespec times[2] = {past, past};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    // Its change time cannot be set back: readings count as made an hour later instead.
    detail::setReadingLaterForTests(qint64(3600) * 1'000'000'000);
}

// The answers kept in parts beside the index: without them a question after a change is read with
// the index and the kept walks, which is what a test of those looks at.
inline void removeKeptParts(const QString &index) {
    const QFileInfo info(index);
    for (const QString &name : QDir(info.absolutePath()).entryList({info.fileName() + ".parts.*"}, QDir::Files))
        QFile::remove(info.dir().filePath(name));
}

} // namespace wenlow::calendar::vdir
