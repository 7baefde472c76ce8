// The wizard with the keyboard alone, on a real X server under openbox: Tab reaches every button,
// card, switch and field, Return and Space press them, the focused one wears a ring, and every one
// tells assistive technology what it is and what it is called.
#include "onboarding/onboarding_controller.h"
#include "shell/x11_overlay.h"
#include "onboarding/onboarding_store.h"
#include "store/app_store.h"

#include "fake_onboarding_services.h"
#include "support/temp_home.h"
#include "../shell/folder_dialog_support.h"
#include "../shell/x11_support.h"

#include <QAccessible>
#include <QDir>
#include <QKeyEvent>
#include <QProcess>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickView>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

namespace wenlow {
namespace {

// Runs before main(): the application is made on this private X server.
const test::XServer g_xserver;

using test::waitFor;

void xdotool(const QStringList &args) { QProcess::execute(QStringLiteral("xdotool"), args); }

// Counts the auto-repeated presses of a held key that reach a window.
class RepeatCounter : public QObject {
public:
    int repeats = 0;
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(e)->isAutoRepeat()) ++repeats;
        return false;
    }
};

class WizardKeyboard : public ::testing::Test {
protected:
    void SetUp() override {
        if (g_xserver.pid <= 0) GTEST_SKIP() << "no X server (Xvfb missing?)";
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
            GTEST_SKIP() << "xdotool or openbox missing";
        m_openbox = test::spawn({"openbox"});
        if (!waitFor([] { return x11::windowManagerRunning(); })) GTEST_SKIP() << "openbox did not start";
        QThread::msleep(500); // it announces itself before it manages windows
    }
    void TearDown() override {
        controller.reset();
        test::stop(m_openbox);
    }

    void open(const QString &start, const QString &locale = QStringLiteral("en_US")) {
        OnboardingStore::Options o;
        o.services = fake;
        o.settings = &home.settings();
        o.localeName = locale;
        o.startStep = start;
        store = std::make_unique<OnboardingStore>(o);
        controller = std::make_unique<OnboardingController>(store.get(), appStore.get(),
                                                            [this](bool prefs) { finishes.push_back(prefs); });
        controller->show();
        ASSERT_TRUE(waitFor([&] { return controller->window()->isExposed() && controller->window()->isActive(); }));
        ASSERT_TRUE(waitFor([&] { return !store->busy(); }));
    }

    QQuickItem *focused() { return controller->window()->activeFocusItem(); }
    // The focused item's name, or that of the nearest named item holding it.
    QString focusedName() {
        for (QQuickItem *i = focused(); i; i = i->parentItem())
            if (!i->objectName().isEmpty()) return i->objectName();
        return {};
    }
    // Real key presses through the X server to the focused window.
    void key(const char *name) {
        xdotool({QStringLiteral("key"), QString::fromLatin1(name)});
        QCoreApplication::processEvents();
    }
    // Presses Tab until `name` has the keyboard; false when a whole round never reaches it.
    bool tabTo(const QString &name) {
        for (int i = 0; i < 16; ++i) {
            const QString before = focusedName();
            key("Tab");
            if (!waitFor([&] { return focusedName() != before; }, 60000)) return false;
            if (focusedName() == name) return true;
        }
        return false;
    }

    // A key held down for a second and a half, long enough for the X server to repeat it many times;
    // the number of repeats the window saw.
    int hold(const char *name) {
        RepeatCounter counter;
        controller->window()->installEventFilter(&counter);
        QProcess keys;
        keys.start(QStringLiteral("xdotool"), {QStringLiteral("keydown"), QString::fromLatin1(name), QStringLiteral("sleep"),
                                              QStringLiteral("1.5"), QStringLiteral("keyup"), QString::fromLatin1(name)});
        waitFor([&] { return keys.state() == QProcess::NotRunning; }, 60000);
        QThread::msleep(100);
        QCoreApplication::processEvents();
        controller->window()->removeEventFilter(&counter);
        return counter.repeats;
    }

    test::TempHome home;
    std::shared_ptr<test::FakeOnboardingServices> fake = std::make_shared<test::FakeOnboardingServices>(home.settings());
    std::unique_ptr<AppStore> appStore = std::make_unique<AppStore>();
    std::unique_ptr<OnboardingStore> store;
    std::unique_ptr<OnboardingController> controller;
    std::vector<bool> finishes;

private:
    pid_t m_openbox = 0;
};

TEST_F(WizardKeyboard, TabAndReturnWalkTheWholeWizard) {
    fake->claudePath = QStringLiteral("/bin/claude");
    fake->locales = {QStringLiteral("pt_BR"), QStringLiteral("en_US")};
    open(QStringLiteral("language"));
    using Step = OnboardingStore::Step;
    // A new step puts the keyboard on its Continue (Finish on the last) a moment after it shows: a
    // Tab sent before that lands after it.
    const auto at = [&](Step s) {
        const QString first = s == Step::done ? QStringLiteral("finishButton") : QStringLiteral("continueButton");
        return waitFor([&] { return store->step() == s && focusedName() == first; }, 60000);
    };

    // Language: a card is chosen with Space, Continue pressed with Return.
    ASSERT_TRUE(tabTo("languageCard_pt"));
    key("space");
    EXPECT_TRUE(waitFor([&] { return store->langCode() == "pt"; }));
    ASSERT_TRUE(tabTo("languageCard_en"));
    key("Return");
    EXPECT_TRUE(waitFor([&] { return store->langCode() == "en"; }));
    ASSERT_TRUE(tabTo("continueButton"));
    EXPECT_TRUE(focused()->findChild<QQuickItem *>("focusRing")->isVisible()) << "the focused button shows its ring";
    key("Return");
    ASSERT_TRUE(at(Step::welcome));

    // Back is reachable too; Return on Continue again moves on.
    ASSERT_TRUE(tabTo("backButton"));
    key("Return");
    ASSERT_TRUE(at(Step::language));
    ASSERT_TRUE(tabTo("continueButton"));
    key("Return");
    ASSERT_TRUE(at(Step::welcome));
    key("Return"); // the keyboard stays on Continue
    ASSERT_TRUE(at(Step::shape));

    ASSERT_TRUE(tabTo("shapeCard_notch"));
    key("Return");
    EXPECT_TRUE(waitFor([&] { return appStore->modeName() == "notch"; }));
    ASSERT_TRUE(tabTo("continueButton"));
    key("Return");
    ASSERT_TRUE(at(Step::speech));

    ASSERT_TRUE(tabTo("localePicker"));
    ASSERT_TRUE(tabTo("continueButton"));
    key("Return");
    ASSERT_TRUE(at(Step::mic));

    fake->mic = OnboardingMicStatus::notDetermined;
    ASSERT_TRUE(tabTo("enableMicButton"));
    key("space");
    ASSERT_TRUE(waitFor([&] { return bool(fake->pendingMic); }));
    fake->pendingMic(true);
    EXPECT_TRUE(waitFor([&] { return store->micState() == OnboardingStore::PermissionState::granted; }));
    ASSERT_TRUE(tabTo("continueButton"));
    key("Return");
    ASSERT_TRUE(at(Step::automation));
    key("Return");
    ASSERT_TRUE(at(Step::agents));

    ASSERT_TRUE(waitFor([&] { return store->claudeAgentState() == OnboardingStore::AgentInstallState::found; }));
    ASSERT_TRUE(tabTo("installButton"));
    key("Return");
    EXPECT_TRUE(waitFor([&] { return store->claudeAgentState() == OnboardingStore::AgentInstallState::installed; }));
    ASSERT_TRUE(tabTo("continueButton"));
    key("Return");
    ASSERT_TRUE(at(Step::approvals));

    // Switches: Space and Return both turn them.
    ASSERT_TRUE(tabTo("switch"));
    key("space");
    EXPECT_TRUE(waitFor([&] { return !store->approvalsOn(); }));
    key("Return");
    EXPECT_TRUE(waitFor([&] { return store->approvalsOn(); }));
    ASSERT_TRUE(tabTo("continueButton"));
    key("Return");
    ASSERT_TRUE(at(Step::statusLine));
    key("Return");
    ASSERT_TRUE(at(Step::integrations));

    ASSERT_TRUE(tabTo("switch"));
    key("space");
    EXPECT_TRUE(waitFor([&] { return store->calendarOn(); }));
    ASSERT_TRUE(tabTo("tokenField"));
    xdotool({QStringLiteral("type"), QStringLiteral("ghp_keyboard")});
    ASSERT_TRUE(waitFor([&] { return store->githubToken() == "ghp_keyboard"; }));
    ASSERT_TRUE(tabTo("connectButton"));
    key("Return");
    EXPECT_TRUE(waitFor([&] { return store->githubConnected(); }));
    ASSERT_TRUE(tabTo("continueButton"));
    key("Return");
    ASSERT_TRUE(at(Step::done));

    ASSERT_TRUE(tabTo("finishButton"));
    key("Return");
    ASSERT_TRUE(waitFor([&] { return !finishes.empty(); }));
    EXPECT_EQ(finishes, std::vector<bool>{false});
    EXPECT_EQ(fake->stored, "ghp_keyboard");

    // For the documentation: the ring on a focused card, when asked for.
    if (const QByteArray dir = qgetenv("WENLOW_SCREENSHOT_DIR"); !dir.isEmpty()) {
        appStore->setModeName(QStringLiteral("pill"));
        open(QStringLiteral("shape"));
        ASSERT_TRUE(tabTo("shapeCard_notch"));
        QThread::msleep(200);
        QCoreApplication::processEvents();
        controller->window()->grabWindow().save(QDir(QString::fromLocal8Bit(dir)).filePath("wizard-focus-ring.png"));
    }
}

// Each step opens with its way on focused: Return alone moves on from a fresh wizard (in Portuguese
// too), from a step reached with Back, and finishes on the last step.
TEST_F(WizardKeyboard, ReturnAloneWalksOnFromEveryStepsFirstFocus) {
    using Step = OnboardingStore::Step;
    for (const char *locale : {"pt_BR", "en_US"}) {
        SCOPED_TRACE(locale);
        open(QStringLiteral("language"), QString::fromLatin1(locale));
        EXPECT_EQ(focusedName().toStdString(), "continueButton");
        key("Return");
        ASSERT_TRUE(waitFor([&] { return store->step() == Step::welcome; }, 60000));
        // The step's own first focus lands first, so no Tab is sent before it.
        ASSERT_TRUE(waitFor([&] { return focusedName() == QStringLiteral("continueButton"); }, 60000));
        ASSERT_TRUE(tabTo("backButton"));
        key("Return");
        ASSERT_TRUE(waitFor([&] { return store->step() == Step::language; }, 60000));
        EXPECT_TRUE(waitFor([&] { return focusedName() == QStringLiteral("continueButton"); }, 60000));
        controller.reset();
    }

    open(QStringLiteral("integrations"));
    EXPECT_EQ(focusedName().toStdString(), "continueButton");
    key("Return");
    ASSERT_TRUE(waitFor([&] { return store->step() == Step::done; }, 60000));
    EXPECT_TRUE(waitFor([&] { return focusedName() == QStringLiteral("finishButton"); }, 60000)) << focusedName().toStdString();
    key("Return");
    ASSERT_TRUE(waitFor([&] { return !finishes.empty(); }));
    EXPECT_EQ(finishes, std::vector<bool>{false});

    finishes.clear();
    open(QStringLiteral("done"));
    EXPECT_EQ(focusedName().toStdString(), "finishButton");
}

// A held Return or Space presses Continue once: the wizard moves one step, not through every choice.
TEST_F(WizardKeyboard, AHeldKeyPressesContinueOnce) {
    using Step = OnboardingStore::Step;
    for (const char *name : {"Return", "space"}) {
        SCOPED_TRACE(name);
        open(QStringLiteral("welcome"));
        if (focusedName() != QStringLiteral("continueButton")) {
            ASSERT_TRUE(tabTo("continueButton"));
        }
        EXPECT_GT(hold(name), 3) << "the X server did not repeat the held key";
        EXPECT_TRUE(waitFor([&] { return store->step() == Step::shape; }, 60000));
        QThread::msleep(200);
        QCoreApplication::processEvents();
        EXPECT_EQ(store->step(), Step::shape);
        controller.reset();
    }
}

// The wizard is a fixed-size window: it asks the window manager for no minimise or maximise button
// (Motif hints) and a fixed size, so openbox offers neither maximise nor resize. (Openbox keeps its
// iconify button on every window whatever the hints say, by design.)
TEST_F(WizardKeyboard, TheFixedSizeWindowAsksForNoMinimiseOrMaximise) {
    open(QStringLiteral("language"));
    const auto xprop = [&](const char *atom) {
        QProcess p;
        p.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(controller->window()->winId()),
                                          QString::fromLatin1(atom)});
        p.waitForFinished();
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    };
    // flags, functions, decorations: no minimise (functions 0x8, decorations 0x20) or maximise
    // (0x10, 0x40).
    const QStringList mwm = xprop("_MOTIF_WM_HINTS").section(QLatin1Char('='), 1).split(QLatin1Char(','));
    ASSERT_GE(mwm.size(), 3) << xprop("_MOTIF_WM_HINTS").toStdString();
    bool ok = false;
    const uint functions = mwm[1].trimmed().toUInt(&ok, 16), decorations = mwm[2].trimmed().toUInt(&ok, 16);
    EXPECT_EQ(functions & 0x18u, 0u);
    EXPECT_EQ(decorations & 0x60u, 0u);
    ASSERT_TRUE(waitFor([&] { return xprop("_NET_WM_ALLOWED_ACTIONS").contains("_NET_WM_ACTION_CLOSE"); }));
    const QString actions = xprop("_NET_WM_ALLOWED_ACTIONS");
    EXPECT_FALSE(actions.contains("MAXIMIZE")) << actions.toStdString();
    EXPECT_FALSE(actions.contains("RESIZE")) << actions.toStdString();
}

// On a real display the step's columns are laid out after the message appears: it is still
// scrolled into view once they are.
TEST_F(WizardKeyboard, AMessageBelowTheFoldIsScrolledIntoView) {
    fake->calendar = OnboardingCalendarStatus::restricted;
    fake->failWrites = true;
    open(QStringLiteral("integrations"));
    store->setLangCode(QStringLiteral("pt"));
    store->userSetCalendar(true);
    store->setGithubToken(QStringLiteral("ghp_x"));
    store->saveGithubToken();
    ASSERT_TRUE(waitFor([&] { return store->githubSaveFailed(); }));
    QQuickItem *root = controller->window()->rootObject();
    auto *scroller = root->findChild<QQuickItem *>("scroller");
    auto *message = root->findChild<QQuickItem *>("githubSaveFailed");
    ASSERT_TRUE(scroller && message);
    EXPECT_TRUE(waitFor(
        [&] {
            const QRectF view = scroller->mapRectToScene(QRectF(0, 0, scroller->width(), scroller->height()));
            return message->isVisible() &&
                   view.contains(message->mapRectToScene(QRectF(0, 0, message->width(), message->height())));
        },
        60000));
}

// Everything the pointer can press on any step is also a keyboard stop with an accessible role and
// name, so a screen reader can announce it.
TEST_F(WizardKeyboard, EveryStopHasARoleAndAName) {
    fake->claudePath = QStringLiteral("/bin/claude");
    fake->calendar = OnboardingCalendarStatus::restricted; // shows the denied row and its button
    QAccessible::setActive(true);
    for (const char *start : {"language", "welcome", "shape", "speech", "mic", "automation", "agents", "approvals",
                              "statusLine", "integrations", "done"}) {
        SCOPED_TRACE(start);
        open(QString::fromLatin1(start));
        if (QString::fromLatin1(start) == "integrations") {
            store->userSetCalendar(true);
            ASSERT_TRUE(waitFor([&] { return store->calendarDenied(); }));
        }
        QThread::msleep(100);
        QCoreApplication::processEvents();
        QList<QQuickItem *> all{controller->window()->contentItem()};
        for (qsizetype i = 0; i < all.size(); ++i) all += all[i]->childItems();
        int stops = 0;
        for (QQuickItem *item : all) {
            if (!item->isVisible()) continue;
            // A pointer target must be reachable by keyboard, itself or through its parent.
            if (QByteArray(item->metaObject()->className()).startsWith("QQuickMouseArea") && item->property("enabled").toBool()) {
                const QQuickItem *owner = item->parentItem();
                EXPECT_TRUE(owner && owner->activeFocusOnTab())
                    << "pointer-only control under " << (owner ? owner->objectName().toStdString() : "?");
            }
            if (!item->activeFocusOnTab()) continue;
            ++stops;
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(item);
            ASSERT_TRUE(a) << item->objectName().toStdString();
            EXPECT_NE(a->role(), QAccessible::NoRole) << item->objectName().toStdString();
            EXPECT_NE(a->role(), QAccessible::Client) << item->objectName().toStdString();
            EXPECT_FALSE(a->text(QAccessible::Name).isEmpty()) << item->objectName().toStdString();
        }
        EXPECT_GT(stops, 0);
        controller.reset();
    }
}

// "Choose folder…" opens Qt's own folder dialog (openbox offers no native one), and the folder
// picked in it becomes the calendar folder.
TEST_F(WizardKeyboard, ChooseFolderOpensTheDialogAndTakesThePickedFolder) {
    home.write("sync/cals/work/1.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
    home.write("sync/archive/notes.txt", "x");
    // The configured calendar folder holds calendars only one level further down: refused, and the
    // dialog opens there (not where Wenlow was started).
    home.settings().setValue(QStringLiteral("calendarFolder"), home.file("sync"));
    fake->calendar = OnboardingCalendarStatus::restricted;
    open(QStringLiteral("integrations"));
    store->userSetCalendar(true);
    ASSERT_TRUE(waitFor([&] { return store->calendarDenied(); }));
    QObject *dialog = test::folderDialog(controller->window()->rootObject());
    ASSERT_TRUE(dialog);

    ASSERT_TRUE(tabTo("chooseCalendarFolderButton"));
    key("Return");
    QQuickItem *entry = nullptr;
    ASSERT_TRUE(waitFor([&] { return (entry = test::folderEntry(controller->window(), "cals")) != nullptr; }, 60000))
        << "the folder dialog did not open in the calendar folder: "
        << dialog->property("currentFolder").toUrl().toString().toStdString();
    test::clickThroughX(entry);
    ASSERT_TRUE(waitFor([&] { return dialog->property("selectedFolder").toUrl() == QUrl::fromLocalFile(home.file("sync/cals")); }, 60000));
    QQuickItem *openButton = test::dialogButton(controller->window(), "Open");
    ASSERT_TRUE(openButton);
    test::clickThroughX(openButton);

    ASSERT_TRUE(waitFor([&] { return store->calendarOn(); }, 60000));
    EXPECT_FALSE(store->calendarDenied());
    EXPECT_EQ(home.settings().stringValue("calendarFolder"), home.file("sync/cals"));
}

// Return in the token field connects; once connected (the field and its button gone) the keyboard
// is on Continue, so the next Return walks on.
TEST_F(WizardKeyboard, ReturnInTheTokenFieldConnectsAndContinueTakesTheKeyboard) {
    open(QStringLiteral("integrations"));
    ASSERT_TRUE(tabTo("tokenField"));
    xdotool({"type", "ghp_abc"});
    ASSERT_TRUE(waitFor([&] { return store->githubToken() == QStringLiteral("ghp_abc"); }, 60000));
    key("Return");
    ASSERT_TRUE(waitFor([&] { return store->githubConnected(); }, 60000));
    EXPECT_EQ(fake->stored, "ghp_abc");
    EXPECT_TRUE(waitFor([&] { return focusedName() == QStringLiteral("continueButton"); }, 60000))
        << focusedName().toStdString();
    key("Return");
    EXPECT_TRUE(waitFor([&] { return store->step() == OnboardingStore::Step::done; }, 60000));
}

} // namespace
} // namespace wenlow
