// The preferences window itself: made once and kept, its fixed frame, and its three pages loading
// without QML errors. With WENLOW_SCREENSHOT_DIR set (a run under Xvfb), each page is saved there
// as a PNG.

#include "shell/preferences_controller.h"
#include "store/app_store.h"
#include "support/agents.h"
#include "support/fake_keychain.h"
#include "support/temp_home.h"
#include "support/unwritable_file.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <gtest/gtest.h>

using namespace wenlow;
using wenlow::test::ScopedFakeKeychain;
using wenlow::test::TempHome;

namespace {

// Pumps the event loop for `ms` milliseconds, in slices of at most 20 ms, so QML bindings, page
// layout and queued answers from the model have run before the next check reads the window.
void settle(int ms = 300) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Every text shown by the window's items.
QStringList texts(QQuickItem *item) {
    // Walks the tree depth first. Text is taken only from QQuickText items whose text is not
    // empty, so the page's labels are collected and other items' `text` properties are not.
    QStringList out;
    // An invisible item ends the walk for its whole subtree, so strings on pages that are not
    // shown never count as shown.
    if (!item || !item->isVisible()) return out;
    const QVariant t = item->property("text");
    if (t.isValid() && !t.toString().isEmpty() && item->inherits("QQuickText")) out << t.toString();
    for (QQuickItem *child : item->childItems())
        out << texts(child);
    return out;
}

// A calendar folder that is missing until the user makes it.
struct NoFolderCalendar final : CalendarAccess {
    // Starts false, so the calendar reports `restricted` with a missing folder until
    // `createCalendar()` sets it. After that the status is `fullAccess` and the problem is `none`.
    // `requestFullAccess` answers at once with `made`, so a request before the folder exists is
    // refused immediately.
    bool made = false;
    Status status() override { return made ? Status::fullAccess : Status::restricted; }
    void requestFullAccess(std::function<void(bool)> done) override { done(made); }
    Setup setup() override { return {made ? Problem::none : Problem::noFolder, "/home/u/.calendars"}; }
    Setup createCalendar() override {
        made = true;
        return setup();
    }
};

// Each test gets a fresh temporary home, fake keychain and store. Members are destroyed in reverse
// order, the store first.
class PreferencesWindowTest : public ::testing::Test {
protected:
    TempHome home;
    ScopedFakeKeychain keychain;
    AppStore store;
};

} // namespace

TEST_F(PreferencesWindowTest, OneKeptWindowWithThreePages) {
    home.settings().setValue("pillGithubEnabled", true);
    PreferencesModel::Options options;
    // Answers synchronously with two locales, so the locale rows exist as soon as the controller
    // asks.
    options.dictationLocales = [](std::function<void(std::vector<QString>)> done) { done({"pt_BR", "en_US"}); };
    options.version = "0.1.0";
    PreferencesController controller(&store, options);
    controller.show();
    QQuickView *window = controller.window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->status(), QQuickView::Ready);
    for (const QQmlError &e : window->errors())
        ADD_FAILURE() << e.toString().toStdString();
    EXPECT_EQ(window->title(), "Preferences");
    EXPECT_EQ(window->size(), QSize(480, 480));
    // Equal minimum and maximum sizes keep the 480×480 frame fixed.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_TRUE(window->flags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(window->flags() & Qt::WindowMinimizeButtonHint);
    settle();

    // Shown again: the same window, left where it was.
    window->setPosition(window->position() + QPoint(17, 9));
    // The window was moved by an arbitrary (17, 9). A second `show()` that re-created or recentred
    // the window would fail the position check below.
    const QPoint moved = window->position();
    controller.show();
    EXPECT_EQ(controller.window(), window);
    EXPECT_EQ(window->position(), moved);

    // Empty unless set; the pages are saved as images only then.
    const QString shots = qEnvironmentVariable("WENLOW_SCREENSHOT_DIR");
    struct Page {
        const char *tab;
        QStringList mustShow;
    };
    const Page pages[] = {
        {"general", {"Surface", "Floating capsule at the top of the screen.", "Voice", "Dictation language"}},
        {"integrations",
         {"CLI integrations", "Claude usage (status line)", "Approvals from the pill", "Pill integrations",
          "Coding sessions", "GitHub", "Gmail · Google Calendar — coming soon"}},
        {"about", {"All local · no telemetry", "Wenlow v0.1.0"}},
    };
    for (const Page &p : pages) {
        SCOPED_TRACE(p.tab);
        // The tab is switched through the model, and `settle()` lets QML swap pages. `texts()`
        // skips hidden items, so each page's strings are checked on that page alone.
        controller.model()->setTab(p.tab);
        settle();
        const QStringList shown = texts(window->rootObject());
        for (const QString &t : p.mustShow)
            EXPECT_TRUE(shown.contains(t)) << t.toStdString();
        for (const QQmlError &e : window->errors())
            ADD_FAILURE() << e.toString().toStdString();
        if (!shots.isEmpty()) {
            QDir().mkpath(shots);
            // Grabbing needs a real display, which is why it happens only when a screenshot folder
            // is given.
            const QImage image = window->grabWindow();
            EXPECT_FALSE(image.isNull());
            EXPECT_TRUE(image.save(shots + "/preferences-" + p.tab + ".png"));
        }
    }
    // Reopening shows the page chosen last.
    window->hide();
    // Hidden and shown again. The loop above ended on "about", so the tab must still be "about".
    controller.show();
    EXPECT_EQ(controller.model()->tab(), "about");
}

// While the keyring has not answered, the token field shows no example of a token (which reads as
// "none stored") and the page says the keyring has not answered.
TEST_F(PreferencesWindowTest, TheTokenFieldSaysWhenTheKeyringHasNotAnswered) {
    home.settings().setValue("pillGithubEnabled", true);
    keychain->items[kGithubTokenAccount] = "ghp_stored";
    // The fake keychain holds a stored token but answers no read until `release()`. The window
    // therefore opens while the token is still unknown.
    keychain->holdReads = true;
    keychain->hold();
    PreferencesModel::Options options;
    options.dictationLocales = [](std::function<void(std::vector<QString>)> done) { done({"en_US"}); };
    PreferencesController controller(&store, options);
    controller.show();
    controller.model()->setTab("integrations");
    QQuickView *window = controller.window();
    ASSERT_TRUE(window);
    settle();
    // Found by object name, so the QML must keep the names "tokenField" and "tokenNote".
    auto *field = window->rootObject()->findChild<QQuickItem *>("tokenField");
    auto *note = window->rootObject()->findChild<QQuickItem *>("tokenNote");
    ASSERT_TRUE(field && note);
    // An empty placeholder while waiting, so no example token suggests that none is stored.
    EXPECT_EQ(field->property("placeholderText").toString(), "");
    EXPECT_TRUE(note->isVisible());
    EXPECT_TRUE(texts(window->rootObject())
                    .contains("Waiting for the keyring to answer: a token stored there shows here once it does."));
    const QString shots = qEnvironmentVariable("WENLOW_SCREENSHOT_DIR");
    if (!shots.isEmpty()) {
        QDir().mkpath(shots);
        EXPECT_TRUE(window->grabWindow().save(shots + "/preferences-keyring-waiting.png"));
    }

    // Once the read is answered, the field must take the stored token within a minute. After that
    // the note hides and the placeholder comes back.
    keychain->release();
    ASSERT_TRUE(
        test::waitFor([&] { return field->property("text").toString() == "ghp_stored"; }, std::chrono::seconds(60)));
    EXPECT_FALSE(note->isVisible());
    EXPECT_FALSE(field->property("placeholderText").toString().isEmpty());
}

TEST_F(PreferencesWindowTest, StaysAboveTheOverlayAsItsTransientDialog) {
    // The overlay is never shown. `setStayAbove` is called before `show()` so the window is made
    // as a dialog transient for it.
    QWindow overlay;
    overlay.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    PreferencesController controller(&store, {});
    controller.setStayAbove(&overlay);
    controller.show();
    ASSERT_TRUE(controller.window());
    // X11 window managers keep a dialog above the window it is transient for.
    EXPECT_EQ(controller.window()->transientParent(), &overlay);
    EXPECT_EQ(controller.window()->type(), Qt::Dialog);
    controller.window()->hide();
}

// Keyboard only: Tab reaches every tab, switch, button and field, Return or Space presses them,
// and each tells assistive technology its role and name.
TEST_F(PreferencesWindowTest, EverythingIsReachableAndPressedWithTheKeyboard) {
    // Without this, `queryAccessibleInterface` may give no interface, and the role and name checks
    // below could not run.
    QAccessible::setActive(true);
    home.settings().setValue("pillGithubEnabled", true);
    auto calendar = std::make_shared<NoFolderCalendar>();
    PreferencesModel::Options options;
    options.calendar = calendar;
    // Stub installers that report nothing installed and change nothing, so the switches start off
    // and no real install runs under the temporary home.
    options.actions.ensureStatusLine = [] { return StatusLineFailure{}; };
    options.actions.uninstallStatusLine = [] { return StatusLineFailure{}; };
    options.actions.statusLineInstalled = [] { return false; };
    options.actions.installApprovals = [] {};
    options.actions.uninstallApprovals = [] { return QString(); };
    options.actions.anyApprovalsInstalled = [] { return false; };
    PreferencesController controller(&store, options);
    controller.show();
    QQuickView *window = controller.window();
    settle();
    // Focus may land on an unnamed inner item, so this climbs to the first ancestor that has an
    // object name.
    auto focusedName = [&] {
        for (QQuickItem *i = window->activeFocusItem(); i; i = i->parentItem())
            if (!i->objectName().isEmpty()) return i->objectName();
        return QString();
    };
    // Presses Tab at most 20 times, following the focus order from wherever focus is now. A
    // control that is missing or never reached fails the ASSERT instead of looping forever. The
    // calls below therefore follow the page's order.
    auto tabTo = [&](const QString &name) {
        for (int i = 0; i < 20; ++i) {
            QTest::keyClick(window, Qt::Key_Tab);
            QCoreApplication::processEvents();
            if (focusedName() == name) return true;
        }
        return false;
    };

    ASSERT_TRUE(tabTo("surface_notch"));
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_EQ(store.modeName(), "notch");
    ASSERT_TRUE(tabTo("localePicker"));
    ASSERT_TRUE(tabTo("tab_puzzle"));
    // The focus ring must be visible while the tab button has keyboard focus.
    EXPECT_TRUE(window->activeFocusItem()->findChild<QQuickItem *>("focusRing")->isVisible());
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_EQ(controller.model()->tab(), "integrations");
    settle(100);

    // The calendar switch with Space; the refusal's button with Return.
    int switches = 0;
    QStringList seen;
    // Tabs until the model reports the calendar refused. The calendar layer is `restricted` with
    // no folder, so pressing Space on the stop named "Calendar" turns the switch on and it is
    // refused at once. The names seen are kept for the failure message.
    for (int i = 0; i < 20 && !controller.model()->calendarDenied(); ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        QCoreApplication::processEvents();
        QQuickItem *f = window->activeFocusItem();
        QAccessibleInterface *a = f ? QAccessible::queryAccessibleInterface(f) : nullptr;
        ASSERT_TRUE(a);
        seen << a->text(QAccessible::Name);
        if (a->text(QAccessible::Name) == "Calendar") {
            QTest::keyClick(window, Qt::Key_Space);
            QCoreApplication::processEvents();
        }
        // Counts the switches passed on the way, which must be at least three before the refusal.
        switches += f->objectName() == "switch";
    }
    ASSERT_TRUE(controller.model()->calendarDenied()) << seen.join(", ").toStdString();
    EXPECT_GE(switches, 3) << seen.join(", ").toStdString();
    // The refusal offers a button to create the calendar. Pressing it calls `createCalendar()`,
    // after which access is full and the switch stays on.
    ASSERT_TRUE(tabTo("createCalendarButton"));
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(controller.model()->pillCalendarOn());
    EXPECT_FALSE(controller.model()->calendarDenied());

    // Every stop on the page has a role and a name.
    QList<QQuickItem *> all{window->contentItem()};
    for (qsizetype i = 0; i < all.size(); ++i)
        all += all[i]->childItems();
    for (QQuickItem *item : all) {
        // Only visible items that take focus on Tab are keyboard stops.
        if (!item->isVisible() || !item->activeFocusOnTab()) continue;
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(item);
        ASSERT_TRUE(a);
        // `Client` is the role given to an item that declares none, so a stop with that role tells
        // assistive technology nothing about itself.
        EXPECT_NE(a->role(), QAccessible::Client) << item->objectName().toStdString();
        EXPECT_FALSE(a->text(QAccessible::Name).isEmpty())
            << item->objectName().toStdString() << " " << item->metaObject()->className() << " in "
            << (item->parentItem() ? item->parentItem()->metaObject()->className() : "");
    }
}

// A status-line switch that could not be turned off (the real installer, settings that cannot be
// replaced) stays on and says why right under it, in English like the rest of the window (also
// under a Portuguese locale), wrapped inside the page.
TEST_F(PreferencesWindowTest, AStatusLineThatCannotBeTurnedOffSaysWhyUnderItsSwitch) {
    QDir().mkpath(home.file(".claude"));
    // Set before the controller is made, so the window is built under a Portuguese locale. It is
    // unset only after the click.
    qputenv("LC_ALL", "pt_BR.UTF-8");
    // Empty options mean the real installers run, writing into the temporary home's `.claude`
    // folder made above.
    PreferencesController controller(&store, {});
    controller.show();
    QQuickView *window = controller.window();
    ASSERT_TRUE(window && controller.model());
    controller.model()->setUsageOn(true);
    ASSERT_TRUE(controller.model()->usageOn());
    // Made unwritable after the install succeeded, so turning the switch off cannot be done.
    ASSERT_TRUE(test::makeUnwritable(home.file(".claude/settings.json")));
    controller.model()->setTab("integrations");
    settle();
    auto *problem = window->rootObject()->findChild<QQuickItem *>("usageProblem");
    ASSERT_TRUE(problem);
    // No reason is shown before a turn has failed.
    EXPECT_FALSE(problem->isVisible());

    // The user's own turn: the switch moves, then snaps back.
    QQuickItem *usageSwitch = nullptr;
    QList<QQuickItem *> all{window->contentItem()};
    for (qsizetype i = 0; i < all.size(); ++i)
        all += all[i]->childItems();
    for (QQuickItem *item : all)
        if (item->objectName() == "switch" && item->isVisible() && !usageSwitch) usageSwitch = item;
    ASSERT_TRUE(usageSwitch);
    // `mouseClick` takes window coordinates, so the switch's centre is mapped to the scene.
    const QPointF centre = usageSwitch->mapToScene(QPointF(usageSwitch->width() / 2, usageSwitch->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    settle(100);
    qunsetenv("LC_ALL");
    EXPECT_TRUE(controller.model()->usageOn());
    // The QML switch flipped under the click and must follow the model back to on.
    EXPECT_TRUE(usageSwitch->property("checked").toBool());
    ASSERT_TRUE(problem->isVisible());
    EXPECT_EQ(problem->property("text").toString(),
              "Couldn't turn the status line off — ~/.claude/settings.json can't be changed, so it stays on.");
    // Wrapped within the page, not cut at its edge.
    const QRectF box = problem->mapRectToScene(QRectF(0, 0, problem->width(), problem->height()));
    EXPECT_LE(box.right(), window->width());
    // Allows half a pixel for rounding. Text wider than its box would mean it was cut at the page
    // edge instead of wrapped.
    EXPECT_LE(problem->property("contentWidth").toReal(), problem->width() + 0.5);
    EXPECT_GE(problem->property("lineCount").toInt(), 1);
    if (const QString shots = qEnvironmentVariable("WENLOW_SCREENSHOT_DIR"); !shots.isEmpty()) {
        QDir().mkpath(shots);
        EXPECT_TRUE(window->grabWindow().save(shots + "/preferences-status-line-problem.png"));
    }
    window->hide();
    // Made writable again before the test ends.
    ASSERT_TRUE(test::restoreWritable(home.file(".claude/settings.json")));
}

TEST_F(PreferencesWindowTest, DictationLanguagesAreAskedForEachTimeTheWindowIsShown) {
    int asked = 0;
    PreferencesModel::Options options;
    // Answers synchronously, so `asked` counts exactly the times the window asked for the
    // languages.
    options.dictationLocales = [&](std::function<void(std::vector<QString>)> done) {
        ++asked;
        done({"pt_BR"});
    };
    PreferencesController controller(&store, options);
    controller.show();
    settle(100);
    EXPECT_EQ(asked, 1);
    controller.window()->hide();
    controller.show();
    settle(100);
    EXPECT_EQ(asked, 2);
    controller.show(); // already shown: nothing new to ask
    EXPECT_EQ(asked, 2);
}

// The dictation picker shows a long language name whole, and is tall enough for its font (no cut
// descenders); a name longer than the row is cut with an ellipsis, never mid-letter.
TEST_F(PreferencesWindowTest, DictationPickerFitsItsTextAndFont) {
    PreferencesModel::Options options;
    options.dictationLocales = [](std::function<void(std::vector<QString>)> done) { done({"en_US", "pt_BR"}); };
    PreferencesController controller(&store, options);
    controller.show();
    settle();
    QQuickView *window = controller.window();
    auto *text = window->rootObject()->findChild<QQuickItem *>(QStringLiteral("dictationPickerText"));
    ASSERT_TRUE(text);
    const QVariantList rows = controller.model()->localeRows();
    int longest = 0;
    // Picks the row with the longest label by character count; on a tie the first such row wins,
    // since the comparison is strict.
    for (int i = 0; i < rows.size(); ++i)
        if (rows[i].toMap()["label"].toString().size() > rows[longest].toMap()["label"].toString().size()) longest = i;
    controller.model()->selectLocaleRow(longest);
    settle();
    SCOPED_TRACE(text->property("text").toString().toStdString());
    EXPECT_EQ(text->property("text").toString(), rows[longest].toMap()["label"].toString());
    EXPECT_FALSE(text->property("truncated").toBool());
    // A content height no greater than the item's height means no descender is cut. The elide mode
    // is checked below, so a name longer than the row ends with an ellipsis.
    EXPECT_LE(text->property("contentHeight").toReal(), text->height());
    EXPECT_EQ(text->property("elide").toInt(), int(Qt::ElideRight));
}
