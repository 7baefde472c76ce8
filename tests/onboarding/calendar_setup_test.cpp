// Getting a new user a calendar folder: what is missing, making one, and using a folder they pick.
#include "onboarding/calendar_setup.h"

#include "calendar/calendar_store.h"

#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <unistd.h>

namespace wenlow {
namespace {

using P = CalendarFolderProblem;

// Each test gets a fresh TempHome. root() names the .calendars folder inside it, which these tests
// treat as the default calendar folder, and setting() reads a string setting back as an empty
// optional when the key is unset.
class CalendarSetupTest : public ::testing::Test {
protected:
    test::TempHome home;
    QString root() const { return home.file(".calendars"); }
    std::optional<QString> setting(const char *key) { return home.settings().stringValue(QString::fromLatin1(key)); }
};

// Table-driven: three starting states of the folder, each expected to report its own problem first
// and then be repaired by createCalendarFolder.
TEST_F(CalendarSetupTest, SaysWhatIsMissingAndMakesAPrivateCalendar) {
    struct Case {
        const char *name;
        std::function<void()> prepare;
        P before;
    };
    // The lambdas capture by reference so they can reach home and root(). The "no folder" case
    // prepares nothing because the loop has already removed the folder.
    const Case cases[] = {
        {"no folder", [] {}, P::noFolder},
        {"an empty folder", [&] { QDir().mkpath(root()); }, P::noCalendar},
        {"a folder with loose files only", [&] { home.write(".calendars/readme.txt", "x"); }, P::noCalendar},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removing root first means each case starts from no folder, whatever the previous
        // iteration created; prepare then builds that case's state.
        QDir(root()).removeRecursively();
        c.prepare();
        EXPECT_EQ(calendarFolderState().problem, c.before);
        // The state names root() as its folder even when the problem is noFolder.
        EXPECT_EQ(calendarFolderState().folder, root());

        const CalendarFolderState made = createCalendarFolder();
        EXPECT_TRUE(made.ok());
        EXPECT_TRUE(calendarFolderState().ok());
        // The created calendar is a subfolder named personal whose displayname file reads
        // Personal.
        EXPECT_EQ(test::TempHome::read(root() + "/personal/displayname"), "Personal");
        // Permissions are checked only where this call created the folder; the empty-folder cases
        // keep the mode mkpath gave them. Masking the mode with the group and other read bits must
        // leave nothing, so only the owner can list it.
        if (c.before == P::noFolder) {
            EXPECT_EQ(QFileInfo(root()).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions{});
        }
        // Nothing else is touched, and a second time changes nothing.
        if (QFileInfo::exists(root() + "/readme.txt")) {
            // readme.txt exists only in the loose-files case, and its content must survive the
            // creation unchanged.
            EXPECT_EQ(test::TempHome::read(root() + "/readme.txt"), "x");
        }
        // A second call on a folder that is now usable must succeed without adding a calendar, so
        // personal stays the only subfolder.
        EXPECT_TRUE(createCalendarFolder().ok());
        EXPECT_EQ(QDir(root()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"personal"});
    }
    // Checked once after all the cases: with a single calendar, no calendarDefault setting is
    // written.
    EXPECT_FALSE(setting("calendarDefault")) << "the only calendar needs no default";
}

// A folder that already holds a calendar, here work, is ok as it is, and creating again adds no
// personal folder.
TEST_F(CalendarSetupTest, AUsableFolderGetsNoSecondCalendar) {
    home.write(".calendars/work/displayname", "Work");
    EXPECT_TRUE(calendarFolderState().ok());
    EXPECT_TRUE(createCalendarFolder().ok());
    EXPECT_FALSE(QFileInfo::exists(root() + "/personal"));
}

// A regular file at the folder's path reads as noFolder, but the folder cannot be made over it.
// The result is cannotCreate, naming the path, and the file's content is left as it was.
TEST_F(CalendarSetupTest, AFolderThatCannotBeMadeIsReportedAndNothingIsOverwritten) {
    home.write(".calendars", "not a folder");
    EXPECT_EQ(calendarFolderState().problem, P::noFolder);
    const CalendarFolderState made = createCalendarFolder();
    EXPECT_EQ(made.problem, P::cannotCreate);
    EXPECT_EQ(made.folder, root());
    EXPECT_EQ(test::TempHome::read(root()), "not a folder");
}

// Root ignores permission bits, so the read-only calendar would still count as writable and
// notWritable could not be reached.
TEST_F(CalendarSetupTest, ReadOnlyCalendarsGetAWritableOneBesideThem) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
    home.write(".calendars/shared/a.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
    // Clearing the owner's write bit on the only calendar is what makes the folder report
    // notWritable.
    QFile::setPermissions(root() + "/shared", QFile::ReadOwner | QFile::ExeOwner);
    EXPECT_EQ(calendarFolderState().problem, P::notWritable);
    EXPECT_TRUE(createCalendarFolder().ok());
    // With two calendars and only personal writable, createCalendarFolder points calendarDefault
    // at personal.
    EXPECT_EQ(setting("calendarDefault"), "personal") << "new events go to the calendar that can take them";
    // Gives shared its write bit back, without which the entries inside it could not be deleted.
    QFile::setPermissions(root() + "/shared", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Chosen paths are normalised to the folder that holds the calendars. A trailing slash is dropped,
// and picking a single calendar stores its parent as calendarFolder and the calendar's name as
// calendarDefault.
TEST_F(CalendarSetupTest, AChosenFolderOfCalendarsOrASingleCalendarIsUsed) {
    // home counts as a calendar through an .ics file and team through a displayname alone. empty
    // holds only .keep, so it holds no calendar.
    home.write("sync/cals/home/1.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
    home.write("sync/cals/team/displayname", "Team");
    home.write("empty/.keep", "");

    struct Case {
        const char *name;
        QString chosen;
        P problem;
        // nullopt in folder or defaultCalendar means that setting must stay unset.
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
        // Both settings are cleared before each case, so an unset result proves this call wrote
        // nothing rather than showing a leftover from an earlier case.
        home.settings().remove("calendarFolder");
        home.settings().remove("calendarDefault");
        const CalendarFolderState s = useCalendarFolder(c.chosen);
        EXPECT_EQ(s.problem, c.problem);
        EXPECT_EQ(setting("calendarFolder"), c.folder) << "settings change only for a usable folder";
        EXPECT_EQ(setting("calendarDefault"), c.defaultCalendar);
        // A stored folder must also pass a fresh check through calendarFolderState.
        if (s.ok()) {
            EXPECT_TRUE(calendarFolderState().ok());
        }
    }
}

// The home's other folders never become calendars: an invitation in Downloads is not an event to
// list, change or remove. A calendar folder is taken only when everything in it is a calendar.
TEST_F(CalendarSetupTest, AFolderHoldingMoreThanCalendarsIsRefused) {
    // The invitation's bytes are kept so the end of the test can prove that a store opened on the
    // home leaves the file untouched.
    const QByteArray invite = "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VEVENT\nUID:invite\nSUMMARY:Interview\n"
                              "DTSTART:20300101T100000Z\nDTEND:20300101T110000Z\nEND:VEVENT\nEND:VCALENDAR\n";
    // Layout: Calendar, Downloads and Documents sit directly in the home. sync/cals has a calendar
    // beside a photos folder, and sync/mixed has events beside a text file. good/cals is a vdir
    // whose extra files must all be tolerated.
    home.write("Calendar/a.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
    home.write("Downloads/invite.ics", invite);
    home.write("Documents/report.pdf", "%PDF");
    home.write("sync/cals/work/1.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
    home.write("sync/cals/photos/cat.jpg", "jpg");
    home.write("sync/cals/photos/b.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
    home.write("sync/mixed/a.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
    home.write("sync/mixed/notes.txt", "x");
    // What a real vdir holds beside its events: metadata and a sync program's hidden files.
    home.write("good/cals/work/1.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
    home.write("good/cals/work/color", "#ff0000");
    home.write("good/cals/work/.atomicwrite-tmp", "");
    home.write("good/cals/team/displayname", "Team");
    // A .git folder at the top of the vdir is a hidden entry and must not count as a stray.
    home.write("good/cals/.git/HEAD", "ref");
    // An editor's backups and the copies this program keeps after a failed write stand in no one's way.
    home.write("good/cals/work/1.ics~", "");
    home.write("good/cals/work/#1.ics#", "");
    home.write("good/cals/work/1.ics.bak", "");
    home.write("good/cals/work/.wenlow-0000000000abc.tmp", "");
    home.write("good/cals/team/1.ics.tmp-4242-1x2y3z", "");

    struct Case {
        const char *name;
        QString chosen;
        P problem;
        QString folder; // the folder the answer names
        QString stray = {}; // and the entry that stands in the way
    };
    // Choosing the home, anything directly in it, or / is refused at that level with an empty
    // stray. Choosing sync/cals/work is judged at its parent, sync/cals, where cat.jpg is the
    // stray even though photos also holds an .ics.
    const Case cases[] = {
        {"a calendar lying in the home folder", home.file("Calendar"), P::notCalendars, home.path()},
        {"the home folder itself", home.path(), P::notCalendars, home.path()},
        {"Downloads, with only an invitation", home.file("Downloads"), P::notCalendars, home.path()},
        {"a folder of calendars and a folder of photos", home.file("sync/cals"), P::notCalendars, home.file("sync/cals"),
         home.file("sync/cals/photos/cat.jpg")},
        {"a calendar beside a folder of photos", home.file("sync/cals/work"), P::notCalendars, home.file("sync/cals"),
         home.file("sync/cals/photos/cat.jpg")},
        {"a folder of events and other files", home.file("sync/mixed"), P::notCalendars, home.file("sync/mixed"),
         home.file("sync/mixed/notes.txt")},
        {"above the home folder", QStringLiteral("/"), P::notCalendars, QStringLiteral("/")},
        {"a real vdir", home.file("good/cals"), P::none, home.file("good/cals")},
        {"one calendar of a real vdir", home.file("good/cals/work"), P::none, home.file("good/cals")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        home.settings().remove("calendarFolder");
        home.settings().remove("calendarDefault");
        const CalendarFolderState s = useCalendarFolder(c.chosen);
        EXPECT_EQ(s.problem, c.problem);
        EXPECT_EQ(s.folder, c.folder);
        // stray stays empty for the cases refused at home or root level, and otherwise names the
        // entry that stands in the way.
        EXPECT_EQ(s.stray, c.stray);
        if (!s.ok()) {
            EXPECT_FALSE(setting("calendarFolder")) << "a refused folder is not taken";
        }
    }

    // A home folder saved as the calendar folder before: nothing of it is listed or can be changed,
    // and making a calendar makes a folder of its own instead.
    home.settings().setValue("calendarFolder", home.path());
    // A stored calendarFolder is checked again on every state read, not only when it is chosen.
    EXPECT_EQ(calendarFolderState().problem, P::notCalendars);
    // A store opened straight on the home must list no calendars and no events, and it must refuse
    // to update or remove the invitation's UID.
    const calendar::CalendarStore store(home.path());
    EXPECT_TRUE(store.calendars().isEmpty());
    // The window starts at the epoch and ends far past the invitation's DTSTART, so the invitation
    // would fall inside it if the store read it.
    EXPECT_TRUE(store.events(QDateTime::fromSecsSinceEpoch(0), QDateTime::fromSecsSinceEpoch(4102444800)).empty());
    calendar::EventChange rename;
    rename.title = QStringLiteral("changed");
    EXPECT_FALSE(store.update(QStringLiteral("invite"), rename).ok);
    EXPECT_FALSE(store.remove(QStringLiteral("invite")).ok);
    // The invitation must be byte for byte what was written.
    EXPECT_EQ(test::TempHome::read(home.file("Downloads/invite.ics")), invite);

    // With the home stored, creation creates ~/.calendars/personal instead and points
    // calendarFolder at it; nothing is written into the home itself.
    const CalendarFolderState made = createCalendarFolder();
    EXPECT_TRUE(made.ok());
    EXPECT_EQ(made.folder, root());
    EXPECT_EQ(setting("calendarFolder"), root());
    EXPECT_TRUE(QFileInfo::exists(root() + "/personal/displayname"));
    EXPECT_FALSE(QFileInfo::exists(home.file("personal")));
}

// A folder set by hand is checked as a chosen one is: ~/Documents, with its invoices, is no folder of
// calendars, the answer names what stands in the way, and making a calendar makes ~/.calendars instead.
TEST_F(CalendarSetupTest, AFolderSetByHandIsCheckedToo) {
    // Invoices holds booking.ics beside a PDF, so Documents holds more than calendars.
    home.write("Documents/Invoices/invoice-2026.pdf", "%PDF");
    home.write("Documents/Invoices/booking.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
    home.settings().setValue("calendarFolder", home.file("Documents"));
    // Reading the state alone, with nothing chosen, already reports the PDF as the stray.
    const CalendarFolderState state = calendarFolderState();
    EXPECT_EQ(state.problem, P::notCalendars);
    EXPECT_EQ(state.folder, home.file("Documents"));
    EXPECT_EQ(state.stray, home.file("Documents/Invoices/invoice-2026.pdf"));

    const CalendarFolderState made = createCalendarFolder();
    EXPECT_TRUE(made.ok());
    EXPECT_EQ(made.folder, root());
    EXPECT_EQ(setting("calendarFolder"), root());
    // Documents keeps exactly its Invoices entry: nothing was created or removed in it.
    EXPECT_EQ(QDir(home.file("Documents")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"Invoices"});
}

} // namespace
} // namespace wenlow
