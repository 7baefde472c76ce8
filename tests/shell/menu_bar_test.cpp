#include "shell/menu_bar.h"
#include "shell/updater.h"
#include "store/app_store.h"
#include "support/temp_home.h"

#include <QAction>
#include <QMenu>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

using namespace wenlow;
using wenlow::test::TempHome;

namespace {

class MenuBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        qunsetenv("WENLOW_UPDATE_FEED");
        // No session bus, whatever the desktop running the tests has: only an XEmbed tray could
        // take the icon then (tray_status_notifier_test covers the bus).
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/wenlow-test-bus");
    }
    TempHome home;
    AppStore store;
    UpdaterController updater{QStringLiteral("1.0.0"), nullptr};
    int opened = 0, quits = 0;
    StatusItemController item{&store, &updater, [this] { ++opened; }, [this] { ++quits; }};

    QStringList titles() {
        QStringList out;
        for (QAction *a : item.menu()->actions())
            out << (a->isSeparator() ? QStringLiteral("--") : a->text());
        return out;
    }
    QAction *action(const QString &title) {
        for (QAction *a : item.menu()->actions())
            if (a->text() == title) return a;
        return nullptr;
    }
    void open() { Q_EMIT item.menu()->aboutToShow(); }
};

} // namespace

TEST_F(MenuBarTest, EntriesInOrderWithShortcutsAndHeading) {
    EXPECT_EQ(titles(), (QStringList{"Surface", "Pill", "Notch", "--", "Preferences…", "Check for Updates…", "--",
                                     "Quit Wenlow"}));
    EXPECT_FALSE(action("Surface")->isEnabled());
    EXPECT_EQ(action("Preferences…")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(action("Quit Wenlow")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

TEST_F(MenuBarTest, ExactlyOneShapeIsCheckedAndFollowsTheStore) {
    open();
    EXPECT_TRUE(item.pillItem()->isChecked());
    EXPECT_FALSE(item.notchItem()->isChecked());

    item.notchItem()->trigger();
    EXPECT_EQ(store.mode(), SurfaceMode::notch);
    EXPECT_EQ(home.settings().stringValue("surfaceMode"), "notch");
    EXPECT_FALSE(item.pillItem()->isChecked());
    EXPECT_TRUE(item.notchItem()->isChecked());

    // The shape already in effect: stays checked (an exclusive group never unchecks it).
    item.notchItem()->trigger();
    EXPECT_EQ(store.mode(), SurfaceMode::notch);
    EXPECT_TRUE(item.notchItem()->isChecked());

    // Changed elsewhere (the preferences): the menu shows it when it opens.
    store.setMode(SurfaceMode::pill);
    open();
    EXPECT_TRUE(item.pillItem()->isChecked());
    EXPECT_FALSE(item.notchItem()->isChecked());
}

TEST_F(MenuBarTest, PreferencesAndQuitCallTheirActions) {
    // No tray host and no session bus here: the icon is made and shown all the same (an XEmbed tray
    // may come later and Qt docks it there), and the menu works.
    item.install();
    ASSERT_NE(item.trayIcon(), nullptr);
    EXPECT_TRUE(item.trayIcon()->isVisible());
    EXPECT_EQ(item.trayIcon()->contextMenu(), item.menu());
    action("Preferences…")->trigger();
    action("Preferences…")->trigger();
    EXPECT_EQ(opened, 2);
    action("Quit Wenlow")->trigger();
    EXPECT_EQ(quits, 1);
}

TEST_F(MenuBarTest, UpdateEntryFollowsTheUpdatersCanCheckState) {
    // Not started (no feed): shown but disabled.
    updater.start();
    open();
    EXPECT_FALSE(item.checkForUpdatesItem()->isEnabled());
    EXPECT_TRUE(item.checkForUpdatesItem()->isVisible());

    home.settings().setValue(kUpdateFeedUrlKey, "http://127.0.0.1:9/appcast.xml");
    updater.start();
    EXPECT_TRUE(updater.canCheckForUpdates());
    open();
    EXPECT_TRUE(item.checkForUpdatesItem()->isEnabled());

    // While a check runs it cannot be chosen again.
    updater.present = [](const UpdaterController::CheckResult &) {};
    item.checkForUpdatesItem()->trigger();
    EXPECT_FALSE(updater.canCheckForUpdates());
    EXPECT_FALSE(item.checkForUpdatesItem()->isEnabled());
}

// The shortcuts the menu shows work where the user presses them: in a Qt Quick window of the
// application (the island, the preferences) and in the open menu itself; one press acts once.
TEST_F(MenuBarTest, ShortcutsWorkInTheApplicationsWindowsAndTheMenu) {
    item.install();
    QQuickWindow window; // stands for the preferences, with a text field that has the keyboard
    window.resize(200, 100);
    QQuickItem field(window.contentItem());
    field.setFlag(QQuickItem::ItemAcceptsInputMethod);
    field.setFocus(true);
    window.show();
    window.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(opened, 1);
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    // Other chords are the window's.
    QTest::keyClick(&window, Qt::Key_W, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_Comma);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(quits, 1);

    item.menu()->popup(QPoint(10, 10));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(item.menu()));
    QTest::keyClick(item.menu()->windowHandle(), Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(opened, 2);
    EXPECT_FALSE(item.menu()->isVisible());
}
