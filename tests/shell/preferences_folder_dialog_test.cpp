// The preferences' "Choose Folder…" on a real X server under openbox, which offers no native folder
// dialog: Qt's own opens in the window, and the folder picked in it is the one the calendar uses.

#include "shell/preferences_controller.h"
#include "shell/x11_overlay.h"
#include "store/app_store.h"
#include "support/fake_keychain.h"
#include "support/temp_home.h"

#include "folder_dialog_support.h"
#include "x11_support.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QQuickView>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

namespace wenlow {
namespace {

// Runs before main(): the application is made on this private X server.
const test::XServer g_xserver;

bool waitFor(const std::function<bool()> &done, int timeoutMs = 60000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

// A calendar folder that is missing until the user picks one.
struct PickedCalendar final : CalendarAccess {
    QString used;
    Status status() override { return used.isEmpty() ? Status::restricted : Status::fullAccess; }
    void requestFullAccess(std::function<void(bool)> done) override { done(!used.isEmpty()); }
    Setup setup() override { return {used.isEmpty() ? Problem::noFolder : Problem::none, "/home/u/.calendars"}; }
    Setup useFolder(const QString &path) override {
        used = path;
        return {Problem::none, path};
    }
};

TEST(PreferencesFolderDialog, ChooseFolderOpensTheDialogAndTakesThePickedFolder) {
    if (g_xserver.pid <= 0) GTEST_SKIP() << "no X server (Xvfb missing?)";
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
        GTEST_SKIP() << "xdotool or openbox missing";
    pid_t openbox = test::spawn({"openbox"});
    struct StopOpenbox {
        pid_t &pid;
        ~StopOpenbox() { test::stop(pid); }
    } stopOpenbox{openbox};
    if (!waitFor([] { return x11::windowManagerRunning(); })) GTEST_SKIP() << "openbox did not start";
    QThread::msleep(500); // it announces itself before it manages windows

    test::TempHome home;
    test::ScopedFakeKeychain keychain;
    AppStore store;
    home.write("sync/archive/notes.txt", "x"); // listed first, so the dialog starts on it
    home.write("sync/cals/work/1.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
    auto calendar = std::make_shared<PickedCalendar>();
    PreferencesModel::Options options;
    options.calendar = calendar;
    PreferencesController controller(&store, options);
    controller.show();
    controller.model()->setTab(QStringLiteral("integrations"));
    QQuickView *window = controller.window();
    ASSERT_TRUE(waitFor([&] { return window->isExposed() && window->isActive(); }));
    controller.model()->setPillCalendarOn(true);
    ASSERT_TRUE(waitFor([&] { return controller.model()->calendarDenied(); }));
    QObject *dialog = test::folderDialog(window->rootObject());
    ASSERT_TRUE(dialog);
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(home.file("sync"))); // as if browsed there

    QQuickItem *choose = nullptr;
    ASSERT_TRUE(waitFor([&] {
        choose = test::findVisibleItem(window->contentItem(), [](QQuickItem *i) {
            return i->objectName() == QLatin1String("chooseCalendarFolderButton");
        });
        return choose != nullptr;
    }));
    test::clickThroughX(choose);

    QQuickItem *entry = nullptr;
    ASSERT_TRUE(waitFor([&] { return (entry = test::folderEntry(window, "cals")) != nullptr; }, 60000))
        << "the folder dialog did not open";
    test::clickThroughX(entry);
    ASSERT_TRUE(waitFor([&] { return dialog->property("selectedFolder").toUrl() == QUrl::fromLocalFile(home.file("sync/cals")); }));
    QQuickItem *openButton = test::dialogButton(window, "Open");
    ASSERT_TRUE(openButton);
    test::clickThroughX(openButton);

    ASSERT_TRUE(waitFor([&] { return !calendar->used.isEmpty(); }));
    EXPECT_EQ(calendar->used, home.file("sync/cals"));
    EXPECT_TRUE(controller.model()->pillCalendarOn());
    EXPECT_FALSE(controller.model()->calendarDenied());
}

} // namespace
} // namespace wenlow
