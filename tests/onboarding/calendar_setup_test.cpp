// Getting a new user a calendar folder: what is missing, making one, and using a folder they pick.
#include "onboarding/calendar_setup.h"

#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <unistd.h>

namespace wenlow {
namespace {

using P = CalendarFolderProblem;

class CalendarSetupTest : public ::testing::Test {
protected:
    test::TempHome home;
    QString root() const { return home.file(".calendars"); }
    std::optional<QString> setting(const char *key) { return home.settings().stringValue(QString::fromLatin1(key)); }
};

TEST_F(CalendarSetupTest, SaysWhatIsMissingAndMakesAPrivateCalendar) {
    struct Case {
        const char *name;
        std::function<void()> prepare;
        P before;
    };
    const Case cases[] = {
        {"no folder", [] {}, P::noFolder},
        {"an empty folder", [&] { QDir().mkpath(root()); }, P::noCalendar},
        {"a folder with loose files only", [&] { home.write(".calendars/readme.txt", "x"); }, P::noCalendar},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(root()).removeRecursively();
        c.prepare();
        EXPECT_EQ(calendarFolderState().problem, c.before);
        EXPECT_EQ(calendarFolderState().folder, root());

        const CalendarFolderState made = createCalendarFolder();
        EXPECT_TRUE(made.ok());
        EXPECT_TRUE(calendarFolderState().ok());
        EXPECT_EQ(test::TempHome::read(root() + "/personal/displayname"), "Personal");
        if (c.before == P::noFolder)
            EXPECT_EQ(QFileInfo(root()).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions{});
        // Nothing else is touched, and a second time changes nothing.
        if (QFileInfo::exists(root() + "/readme.txt")) EXPECT_EQ(test::TempHome::read(root() + "/readme.txt"), "x");
        EXPECT_TRUE(createCalendarFolder().ok());
        EXPECT_EQ(QDir(root()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"personal"});
    }
    EXPECT_FALSE(setting("calendarDefault")) << "the only calendar needs no default";
}

TEST_F(CalendarSetupTest, AUsableFolderGetsNoSecondCalendar) {
    home.write(".calendars/work/displayname", "Work");
    EXPECT_TRUE(calendarFolderState().ok());
    EXPECT_TRUE(createCalendarFolder().ok());
    EXPECT_FALSE(QFileInfo::exists(root() + "/personal"));
}

TEST_F(CalendarSetupTest, AFolderThatCannotBeMadeIsReportedAndNothingIsOverwritten) {
    home.write(".calendars", "not a folder");
    EXPECT_EQ(calendarFolderState().problem, P::noFolder);
    const CalendarFolderState made = createCalendarFolder();
    EXPECT_EQ(made.problem, P::cannotCreate);
    EXPECT_EQ(made.folder, root());
    EXPECT_EQ(test::TempHome::read(root()), "not a folder");
}

TEST_F(CalendarSetupTest, ReadOnlyCalendarsGetAWritableOneBesideThem) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
    home.write(".calendars/shared/a.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
    QFile::setPermissions(root() + "/shared", QFile::ReadOwner | QFile::ExeOwner);
    EXPECT_EQ(calendarFolderState().problem, P::notWritable);
    EXPECT_TRUE(createCalendarFolder().ok());
    EXPECT_EQ(setting("calendarDefault"), "personal") << "new events go to the calendar that can take them";
    QFile::setPermissions(root() + "/shared", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST_F(CalendarSetupTest, AChosenFolderOfCalendarsOrASingleCalendarIsUsed) {
    home.write("sync/cals/home/1.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
    home.write("sync/cals/team/displayname", "Team");
    home.write("empty/.keep", "");

    struct Case {
        const char *name;
        QString chosen;
        P problem;
        std::optional<QString> folder, defaultCalendar;
    };
    const Case cases[] = {
        {"a folder of calendars", home.file("sync/cals"), P::none, home.file("sync/cals"), std::nullopt},
        {"a file URL's path with a trailing slash", home.file("sync/cals/"), P::none, home.file("sync/cals"), std::nullopt},
        {"one calendar with events", home.file("sync/cals/home"), P::none, home.file("sync/cals"), "home"},
        {"one calendar with only a name", home.file("sync/cals/team"), P::none, home.file("sync/cals"), "team"},
        {"a folder without calendars", home.file("empty"), P::noCalendar, std::nullopt, std::nullopt},
        {"a folder that is gone", home.file("gone"), P::noFolder, std::nullopt, std::nullopt},
        {"nothing", QString(), P::noFolder, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        home.settings().remove("calendarFolder");
        home.settings().remove("calendarDefault");
        const CalendarFolderState s = useCalendarFolder(c.chosen);
        EXPECT_EQ(s.problem, c.problem);
        EXPECT_EQ(setting("calendarFolder"), c.folder) << "settings change only for a usable folder";
        EXPECT_EQ(setting("calendarDefault"), c.defaultCalendar);
        if (s.ok()) EXPECT_TRUE(calendarFolderState().ok());
    }
}

} // namespace
} // namespace wenlow
