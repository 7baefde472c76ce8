// The wizard's window and views, offscreen: what the user sees on each step and what pressing
// things does.
#include "onboarding/onboarding_controller.h"
#include "onboarding/onboarding_store.h"
#include "store/app_store.h"

#include "fake_onboarding_services.h"
#include "integrations/status_line.h"
#include "support/fake_keychain.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFileInfo>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace wenlow {
namespace {

using test::waitFor;

// Fixture that opens the wizard offscreen and finds its QML items by objectName, so each test can
// press what a user would press and read what they would see. Each test gets a fresh temporary
// home, fake services, app store and finish log.
class ViewsTest : public ::testing::Test {
protected:
    // Declared before fake because fake's initializer reads home.settings(), and members are
    // initialized in declaration order.
    test::TempHome home;
    // Shared with every store that open() builds, so a test can change the fake's fields (paths,
    // failures, held lookups) after opening and see the store react.
    std::shared_ptr<test::FakeOnboardingServices> fake =
        std::make_shared<test::FakeOnboardingServices>(home.settings());
    // Outlives every controller a test opens; the controller is given only a raw pointer to it.
    std::unique_ptr<AppStore> appStore = std::make_unique<AppStore>();
    // Rebuilt by each open(). Tests that open more than once reset controller before the next
    // open(), so no controller is left pointing at a store that has been replaced.
    std::unique_ptr<OnboardingStore> store;
    std::unique_ptr<OnboardingController> controller;
    // One entry per call of the finish callback, holding the flag it was given, so a test can
    // check both how many calls there were and which button caused them.
    std::vector<bool> finishes;
    // The completion setting as read inside the callback. It stays empty until the callback runs,
    // which lets a test tell whether the record was written before the call.
    std::optional<bool> completedAtCallback;

    // An empty start opens on the first step; the language step is where tests that call open()
    // with no start find themselves.
    void open(const QString &start = QString(), const QString &locale = "en_US") {
        OnboardingStore::Options o;
        o.services = fake;
        o.settings = &home.settings();
        o.localeName = locale;
        o.startStep = start;
        store = std::make_unique<OnboardingStore>(o);
        // The callback reads the completion key at the moment it is called, not afterwards, so the
        // test sees the store's order of writing and calling.
        controller = std::make_unique<OnboardingController>(store.get(), appStore.get(), [this](bool prefs) {
            completedAtCallback = home.settings().boolValue(QString::fromLatin1(kOnboardingCompletedKey));
            finishes.push_back(prefs);
        });
        // A fatal assertion inside this helper returns only from open(), as gtest does for void
        // helpers; the caller then continues.
        controller->show();
        // Items have no usable geometry for clicks until the window is exposed.
        ASSERT_TRUE(waitFor([&] { return controller->window()->isExposed(); }));
        // The store may start work when the step first shows, such as looking for agents; tests
        // start from a settled state.
        ASSERT_TRUE(waitFor([&] { return !store->busy(); }));
    }
    // Depth-first pre-order walk that appends every descendant of root, but not root itself.
    static void collect(QQuickItem *root, QList<QQuickItem *> &out) {
        for (QQuickItem *child : root->childItems()) {
            out.append(child);
            collect(child, out);
        }
    }
    // Walks the tree again on every call, so items created by a step change or a loader are found.
    QList<QQuickItem *> items() {
        QList<QQuickItem *> all;
        collect(controller->window()->rootObject(), all);
        return all;
    }
    // Returns the first match in pre-order. Names such as "switch" appear on several steps; the
    // first match in the tree is the one used. Returns nullptr when nothing matches.
    QQuickItem *item(const QString &name) {
        for (QQuickItem *i : items())
            if (i->objectName() == name) return i;
        return nullptr;
    }
    // False both when the item does not exist and when it, or one of its ancestors, is hidden.
    bool shown(const QString &name) {
        QQuickItem *i = item(name);
        return i && i->isVisible();
    }
    // Counts the 11 progress segments named segment0 to segment10 whose "lit" property is true; on
    // the first step this gives 1, and on done all 11.
    int litSegments() {
        int n = 0;
        for (int i = 0; i < 11; ++i)
            n += item(QStringLiteral("segment%1").arg(i))->property("lit").toBool();
        return n;
    }
    QString text(const QString &name) { return item(name)->property("text").toString(); }
    void click(const QString &name) {
        // The item is clicked where it is drawn: a scroll the view asked for after the last click
        // (Qt.callLater) lands first, and a grab lays out what changed (a row that just appeared
        // moves the items below it only when the window is polished, which a busy machine delays).
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        controller->window()->grabWindow();
        QQuickItem *i = item(name);
        ASSERT_TRUE(i) << name.toStdString();
        // The centre of the item in scene coordinates, so the click lands on whatever is drawn
        // there, as a real pointer would.
        const QPointF c = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
        QTest::mouseClick(controller->window(), Qt::LeftButton, {}, c.toPoint());
        // Lets the bindings and signals the click set off run before the caller checks the result.
        QCoreApplication::processEvents();
    }
};

// One table row per starting step: how many segments are lit and which of Back, Continue and the
// finishing buttons show.
TEST_F(ViewsTest, FrameFollowsTheStep) {
    struct Case {
        const char *start;
        int lit;
        bool back, next, done;
    };
    // The lit count grows with the step: 1 on language, 2 on welcome, 10 on integrations, 11 on
    // done. Done hides Back and Continue and shows the finishing buttons instead, and language has
    // no Back.
    const Case cases[] = {{"language", 1, false, true, false},
                          {"welcome", 2, true, true, false},
                          {"integrations", 10, true, true, false},
                          {"done", 11, false, false, true}};
    for (const Case &c : cases) {
        open(QString::fromLatin1(c.start));
        EXPECT_EQ(litSegments(), c.lit) << c.start;
        EXPECT_EQ(shown("backButton"), c.back) << c.start;
        EXPECT_EQ(shown("continueButton"), c.next) << c.start;
        EXPECT_EQ(shown("doneButtons"), c.done) << c.start;
        // The heading is the English title at the store's step index, so the view and the store
        // agree on which step is shown.
        EXPECT_EQ(text("title"), OnboardingStrings::en().titles[store->stepIndex()]) << c.start;
        // Destroys the window before the next open(); destroying it this way must not count as
        // finishing.
        controller.reset();
    }
    EXPECT_EQ(controller, nullptr);
    // None of the four windows called the finish callback.
    EXPECT_TRUE(finishes.empty());
}

// Sets a scroll offset of 40 to check that stepping back shows the new step from its top rather
// than keeping the old offset.
TEST_F(ViewsTest, ContinueAndBackMoveOneStepAndTheBodyStartsAtItsTop) {
    open("integrations");
    auto *scroller = item("scroller");
    scroller->setProperty("contentY", 40);
    click("backButton");
    // Back from integrations lands on the status-line step.
    EXPECT_EQ(store->step(), OnboardingStore::Step::statusLine);
    EXPECT_EQ(scroller->property("contentY").toDouble(), 0.0);
    click("continueButton");
    // Two presses of Continue from the status line reach done, so integrations lies between the
    // two.
    click("continueButton");
    EXPECT_EQ(store->step(), OnboardingStore::Step::done);
}

// Checks that the language card changes the app's own strings and Qt's translations together, with
// no restart.
TEST_F(ViewsTest, ChoosingPortugueseChangesTheFrameAtOnce) {
    open();
    EXPECT_TRUE(item("languageCard_en")->property("selected").toBool());
    EXPECT_EQ(controller->window()->title(), "Welcome to Wenlow");
    // Before any choice, Qt's own word is still untranslated, so the change seen below comes from
    // the click.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");
    click("languageCard_pt");
    // The window's title and Qt's own words (a folder dialog's buttons) follow.
    EXPECT_EQ(controller->window()->title(), "Bem-vindo ao Wenlow");
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancelar");
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Open"), "Abrir");
    EXPECT_EQ(store->langCode(), "pt");
    EXPECT_TRUE(item("languageCard_pt")->property("selected").toBool());
    EXPECT_EQ(text("title"), "Escolha seu idioma.");
    EXPECT_EQ(text("subtitle"), OnboardingStrings::pt().subtitles[0]);
    EXPECT_EQ(item("continueButton")->property("text").toString(), "Continuar");
    // Pressing the selected card again changes nothing.
    click("languageCard_pt");
    EXPECT_EQ(store->langCode(), "pt");
}

// Dates Qt's own views write (the folder dialog lists each folder's date) are in the wizard's
// language while it shows, and the rest of the app formats as before once it is gone.
TEST_F(ViewsTest, QtsOwnDatesFollowTheWizardsLanguageWhileItShows) {
    // The default locale before the wizard opens, kept so the test can check that destroying the
    // controller restores it.
    const QLocale before;
    open();
    click("languageCard_pt");
    // QLocale months are 1-based, so month 10 is October; each switch of language changes the
    // default locale at once.
    EXPECT_EQ(QLocale().monthName(10), QString::fromUtf8("outubro"));
    click("languageCard_en");
    EXPECT_EQ(QLocale().monthName(10), "October");
    click("languageCard_pt");
    // Leaves the wizard while Portuguese is chosen, so the restore is tested from a changed
    // locale.
    controller.reset();
    EXPECT_EQ(QLocale(), before);
}

// Runs once per finishing button, paired with the flag the callback must receive: Preferences
// gives true and Finish gives false.
TEST_F(ViewsTest, EachFinishButtonStoresCompletionThenCallsBackOnce) {
    for (const auto &[button, prefs] : {std::pair{"openPreferencesButton", true}, std::pair{"finishButton", false}}) {
        finishes.clear();
        completedAtCallback.reset();
        // Clears the stored completion so each round checks that this button is the one writing
        // it.
        home.settings().remove(QString::fromLatin1(kOnboardingCompletedKey));
        open("done");
        // Waits until the switches are applied; otherwise finishing would be held back, as the
        // next test shows.
        ASSERT_TRUE(waitFor([&] { return !store->applyingSwitches(); }));
        click(QString::fromLatin1(button));
        // A second press must not call the callback a second time.
        click(QString::fromLatin1(button));
        ASSERT_TRUE(waitFor([&] { return !finishes.empty(); }));
        EXPECT_EQ(finishes, std::vector<bool>{prefs}) << button;
        // The callback saw the completion record already stored.
        EXPECT_EQ(completedAtCallback, true) << "the record is stored before the callback";
        EXPECT_FALSE(controller->window()->isVisible());
        controller.reset();
    }
}

// claudePath makes an agent be found, so its switches have installers to run.
TEST_F(ViewsTest, FinishWhileTheSwitchesAreAppliedShowsProgressThenAFreshSummary) {
    fake->claudePath = "/bin/claude";
    open("integrations");
    // Lookups held here keep the store applying switches when done appears.
    fake->holdLookups = true; // the agents are still being looked for when the last step shows
    click("continueButton");
    ASSERT_EQ(store->step(), OnboardingStore::Step::done);
    ASSERT_TRUE(store->applyingSwitches());
    EXPECT_TRUE(shown("applyingRow"));
    // The summary is dimmed to 0.4 while it may still change.
    EXPECT_EQ(item("summary")->opacity(), 0.4);
    click("finishButton");
    // 100 ms is enough for a finish that did not wait to have run.
    QTest::qWait(100);
    EXPECT_TRUE(finishes.empty()) << "finishing waits for the switches";
    EXPECT_TRUE(shown("applyingRow")) << "and says so";

    // Releasing the lookups lets the switches finish; the held finish then runs by itself, with
    // the Finish button's flag.
    fake->holdLookups = false;
    ASSERT_TRUE(waitFor([&] { return !finishes.empty(); }));
    EXPECT_EQ(finishes, std::vector<bool>{false});
    EXPECT_FALSE(shown("applyingRow"));
    EXPECT_EQ(item("summary")->opacity(), 1.0);
    // The summary that finishing leaves behind reflects the installed switches, not the state from
    // before they were applied.
    EXPECT_TRUE(store->approvalsInstalled());
}

TEST_F(ViewsTest, ClosingTheWindowOnAnyStepQuitsWithoutFinishing) {
    // Closing on the first, a middle and the last step must all quit without finishing.
    for (const char *start : {"language", "agents", "done"}) {
        open(QString::fromLatin1(start));
        QQuickView *window = controller->window();
        // Queued to run once exec() has started its loop, because exec() returns only when the
        // application quits.
        QTimer::singleShot(0, window, [window] { window->close(); });
        bool timedOut = false;
        // A fallback if closing never quits: exec() ends with code 1 after 20 s and the timeout is
        // flagged.
        QTimer::singleShot(20000, [&] {
            timedOut = true;
            QCoreApplication::exit(1);
        });
        QCoreApplication::exec();
        EXPECT_FALSE(timedOut) << start;
        EXPECT_TRUE(finishes.empty()) << start;
        // Closing stores no completion record.
        EXPECT_FALSE(home.settings().contains(QString::fromLatin1(kOnboardingCompletedKey)));
        controller.reset();
    }
}

TEST_F(ViewsTest, ShapeCardsWriteTheSurfaceMode) {
    open("shape");
    // pill is the selected shape on a fresh home.
    EXPECT_TRUE(item("shapeCard_pill")->property("selected").toBool());
    click("shapeCard_notch");
    EXPECT_EQ(appStore->modeName(), "notch");
    EXPECT_TRUE(item("shapeCard_notch")->property("selected").toBool());
    EXPECT_FALSE(item("shapeCard_pill")->property("selected").toBool());
    // The choice reaches the shared settings as well as the app store, so it persists beyond the
    // wizard.
    EXPECT_EQ(Settings::shared().stringValue("surfaceMode"), "notch");
}

TEST_F(ViewsTest, SwitchesCallTheirInstallersOncePerChange) {
    fake->claudePath = "/bin/claude";
    open("agents");
    // The switches on the next step act on the found agent, so detection has to finish first.
    ASSERT_TRUE(waitFor([&] { return store->claudeAgentState() == OnboardingStore::AgentInstallState::found; }));
    click("continueButton");
    // Clears the fake's call log, so the counts below cover one switch press each.
    fake->clear();
    click("switch");
    EXPECT_FALSE(store->approvalsOn());
    // Turning approvals off calls both uninstallers once each.
    EXPECT_EQ(fake->count("uninstallClaude"), 1);
    EXPECT_EQ(fake->count("uninstallCodex"), 1);
    click("switch");
    // Turning it back on calls only the found agent's installer, and its row becomes installed.
    EXPECT_EQ(fake->count("ensureClaude"), 1);
    EXPECT_EQ(store->claudeAgentState(), OnboardingStore::AgentInstallState::installed);

    click("continueButton");
    fake->clear();
    click("switch");
    EXPECT_FALSE(store->statusLineOn());
    // On the status-line step the switch makes exactly one call and nothing else.
    EXPECT_EQ(fake->calls(), std::vector<std::string>{"uninstallStatusLine"});
}

// A status-line switch that snaps back says why under it, in the wizard's language, and the note
// goes once a turn holds. With WENLOW_SCREENSHOT_DIR set the step is saved as a PNG.
TEST_F(ViewsTest, AStatusLineSwitchThatSnapsBackSaysWhyUnderIt) {
    fake->claudePath = "/bin/claude";
    // The status line starts installed, so its switch starts on.
    home.settings().setValue(QString::fromLatin1(kStatusLineInstalledKey), true);
    // Removals fail, so turning the switch off must fail.
    fake->failRemovals = true;
    open("statusline", "pt_BR");
    // The status-line step waits for agent detection; a click before it ends would test a
    // different state.
    ASSERT_TRUE(waitFor([&] { return store->claudeAgentState() != OnboardingStore::AgentInstallState::detecting; }));
    EXPECT_FALSE(shown("statusLineNote"));
    click("switch");
    EXPECT_TRUE(store->statusLineOn());
    // The store stays on and the switch item itself is checked again, not just the store's value.
    EXPECT_TRUE(item("switch")->property("checked").toBool()) << "the switch itself snaps back on";
    ASSERT_TRUE(shown("statusLineNote"));
    // The note is the Portuguese text naming the file that could not be changed.
    EXPECT_EQ(text("statusLineNote"), OnboardingStrings::pt().statusLineOffFailed("/blocked/settings.json"));
    if (const QByteArray dir = qgetenv("WENLOW_SCREENSHOT_DIR"); !dir.isEmpty()) {
        // The directory is created first so the save does not fail on a fresh path.
        QDir().mkpath(QString::fromLocal8Bit(dir));
        controller->window()->grabWindow().save(
            QDir(QString::fromLocal8Bit(dir)).filePath("wizard-status-line-note.png"));
    }
    // With removals working again, the same press turns the switch off and the note goes.
    fake->failRemovals = false;
    click("switch");
    EXPECT_FALSE(store->statusLineOn());
    EXPECT_FALSE(shown("statusLineNote"));
}

TEST_F(ViewsTest, AgentRowsOfferInstallOnlyWhenFound) {
    fake->openCodePath = "/bin/opencode";
    // OpenCode is found but its install fails.
    fake->openCodeInstalls = false;
    open("agents");
    ASSERT_TRUE(waitFor([&] { return store->openCodeAgentState() != OnboardingStore::AgentInstallState::detecting; }));
    // Searches only inside one agent's row, because every row has its own "installButton" and
    // item() would only return the first.
    auto buttonShown = [&](const char *agent) {
        QList<QQuickItem *> all;
        collect(item(QStringLiteral("agentRow_") + agent), all);
        for (QQuickItem *i : all)
            if (i->objectName() == "installButton") return i->isVisible();
        return false;
    };
    // An agent with no path set is not found, so its row offers no install.
    EXPECT_FALSE(buttonShown("claude"));
    EXPECT_TRUE(buttonShown("opencode"));
    EXPECT_FALSE(buttonShown("codex"));
    // A failed install stays found with its button.
    store->installOpenCode();
    EXPECT_TRUE(buttonShown("opencode"));
}

TEST_F(ViewsTest, ConnectIsOfferedOnlyForATokenWithMoreThanBlanks) {
    open("integrations");
    EXPECT_FALSE(item("connectButton")->property("enabled").toBool());
    // Blanks and a newline alone count as no token.
    store->setGithubToken(" \n");
    EXPECT_FALSE(item("connectButton")->property("enabled").toBool());
    // The trailing newline does not stop the token from counting.
    store->setGithubToken("ghp_x\n");
    EXPECT_TRUE(item("connectButton")->property("enabled").toBool());
    click("connectButton");
    ASSERT_TRUE(waitFor([&] { return store->githubConnected(); }));
    EXPECT_TRUE(shown("githubConnected"));
    // The token is stored trimmed: "ghp_x\n" becomes "ghp_x".
    EXPECT_EQ(fake->stored, "ghp_x");
}

// A keyring with no keyring yet asks the user to choose a password first; Connect waits for that
// prompt for as long as it is open, says so, and is not offered twice. The prompt's answer decides:
// a saved token connects, a cancelled prompt says GitHub is not connected.
TEST_F(ViewsTest, ConnectWaitsForTheKeyringsPromptAndSaysSo) {
    // A fake keychain whose writes can be held open, so the wait for the keyring prompt can be
    // observed.
    test::ScopedFakeKeychain keychain;
    fake->throughKeychain = true;
    // Cancelled runs first, so the answered round also shows that a cancelled one left nothing
    // behind.
    for (const bool cancelled : {true, false}) { // a cancelled prompt leaves nothing behind
        SCOPED_TRACE(cancelled ? "cancelled" : "answered");
        keychain->failWrites = false;
        // Holds each write until release(), which stands in for the keyring prompt staying open.
        keychain->hold();
        open("integrations", "pt_BR");
        store->setGithubToken("ghp_x");
        // Emits the button's clicked signal directly, so the press works wherever the button is
        // scrolled.
        QMetaObject::invokeMethod(item("connectButton"), "clicked"); // the button may be below the fold
        // Allows up to 60 s for the write to reach the keychain.
        ASSERT_TRUE(waitFor([&] { return keychain->waitingWrites() == 1; }, 60000));
        // The prompt stays open as long as the test holds it: events keep running meanwhile.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_TRUE(store->githubSaving());
        EXPECT_TRUE(shown("githubWaiting"));
        EXPECT_EQ(text("githubWaiting"), OnboardingStrings::pt().githubWaiting);
        EXPECT_FALSE(item("connectButton")->property("enabled").toBool());
        EXPECT_FALSE(shown("githubSaveFailed"));
        EXPECT_FALSE(store->githubConnected());
        // A second press while waiting must not start a second write.
        store->saveGithubToken(); // a second press while waiting
        // A failing write plays the part of a cancelled prompt.
        keychain->failWrites = cancelled;
        keychain->release();
        ASSERT_TRUE(waitFor([&] { return !store->githubSaving() && !store->busy(); }, 60000));
        EXPECT_FALSE(shown("githubWaiting"));
        EXPECT_EQ(store->githubConnected(), !cancelled);
        EXPECT_EQ(shown("githubConnected"), !cancelled);
        EXPECT_EQ(shown("githubSaveFailed"), cancelled);
        // A cancelled write stores nothing, and an answered one stores exactly once.
        EXPECT_EQ(keychain->writes, cancelled ? 0 : 1) << "one write for one press";
        // The fake logs one attempt either way, so the second press added none.
        EXPECT_EQ(fake->count("keychainWrite pill.github.pat [ghp_x]"), 1);
        if (cancelled) {
            EXPECT_TRUE(item("connectButton")->property("enabled").toBool()) << "offered again";
        }
        controller.reset();
        // Resets the store too, so the next round starts detection and saving afresh.
        store.reset();
        fake->clear();
    }
}

TEST_F(ViewsTest, AKeyringFailureIsScrolledIntoView) {
    // Failing writes make saving fail, and a restricted calendar makes its switch show a refusal
    // row.
    fake->failWrites = true;
    fake->calendar = OnboardingCalendarStatus::restricted;
    open("integrations", "pt_BR");
    // The refusal row takes room above the GitHub card and pushes its failure message down.
    click("switch"); // the calendar's refusal takes room above
    ASSERT_TRUE(shown("calendarDeniedRow"));
    store->setGithubToken("ghp_x");
    store->saveGithubToken(); // Connect, below the fold now
    ASSERT_TRUE(waitFor([&] { return shown("githubSaveFailed"); }));
    QQuickItem *scroller = item("scroller");
    QQuickItem *message = item("githubSaveFailed");
    // True only when the whole message lies inside the scroller's visible area in scene
    // coordinates.
    const auto visibleWhole = [&] {
        const QRectF view = scroller->mapRectToScene(QRectF(0, 0, scroller->width(), scroller->height()));
        const QRectF text = message->mapRectToScene(QRectF(0, 0, message->width(), message->height()));
        return view.contains(text);
    };
    // Waited for because the view may scroll later than the message appears.
    EXPECT_TRUE(waitFor(visibleWhole)) << "contentY " << scroller->property("contentY").toDouble();
    EXPECT_FALSE(store->githubConnected());
}

TEST_F(ViewsTest, CalendarSwitchAsksForAccessAndShowsARefusal) {
    fake->calendar = OnboardingCalendarStatus::restricted;
    open("integrations");
    click("switch");
    EXPECT_FALSE(store->calendarOn());
    EXPECT_EQ(home.settings().boolValue("pillCalendarEnabled"), false);
    // The store turns the switch back off itself; the denied row must survive that change.
    EXPECT_TRUE(shown("calendarDeniedRow")) << "the store's own change keeps the denied row";
    // The switch item is unchecked again, matching the store.
    EXPECT_FALSE(item("switch")->property("checked").toBool());
    controller.reset();

    fake->calendar = OnboardingCalendarStatus::fullAccess;
    open("integrations");
    click("switch");
    EXPECT_TRUE(store->calendarOn());
    // With full access the switch turns on and no refusal row is shown.
    EXPECT_FALSE(shown("calendarDeniedRow"));
    EXPECT_EQ(home.settings().boolValue("pillCalendarEnabled"), true);
}

TEST_F(ViewsTest, WithoutACalendarFolderTheCardSaysSoAndOffersToMakeOneOrPickOne) {
    fake->calendar = OnboardingCalendarStatus::restricted;
    open("integrations", "pt_BR");
    EXPECT_EQ(item("calendarRow")->property("title").toString(), "Calendário");
    click("switch");
    ASSERT_TRUE(shown("calendarDeniedRow"));
    // Names the missing .calendars folder inside the temporary home, in Portuguese.
    EXPECT_EQ(text("calendarProblem"), "Nenhuma pasta de calendários em " + home.file(".calendars") + ".");
    // The folder dialog opens on home because .calendars does not exist.
    EXPECT_EQ(store->calendarDialogFolder(), QUrl::fromLocalFile(home.path())); // the folder is missing
    EXPECT_TRUE(shown("chooseCalendarFolderButton"));
    click("createCalendarButton");
    // Create makes .calendars/personal and turns the calendar on at once.
    EXPECT_TRUE(QFileInfo(home.file(".calendars/personal")).isDir());
    EXPECT_TRUE(store->calendarOn());
    EXPECT_EQ(home.settings().boolValue("pillCalendarEnabled"), true);
    EXPECT_FALSE(shown("calendarDeniedRow"));
    EXPECT_TRUE(item("switch")->property("checked").toBool());

    // A folder the user picks: one without calendars is refused in words, a calendar is taken.
    store->userSetCalendar(false);
    home.write("sync/work/1.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
    // Without .calendars, the switch is refused again, and the user can pick a folder.
    QDir(home.file(".calendars")).removeRecursively();
    click("switch");
    ASSERT_TRUE(shown("calendarDeniedRow"));
    home.write("empty/notes.txt", "x");
    // A folder with no calendar in it is refused with its path in the message, and the dialog's
    // next start follows the pick.
    store->useCalendarFolder(QUrl::fromLocalFile(home.file("empty")).toString());
    EXPECT_EQ(text("calendarProblem"), home.file("empty") + " não contém nenhum calendário.");
    EXPECT_EQ(store->calendarDialogFolder(), QUrl::fromLocalFile(home.file("empty")));
    EXPECT_FALSE(store->calendarOn());
    store->useCalendarFolder(QUrl::fromLocalFile(home.file("sync/work")).toString());
    EXPECT_TRUE(store->calendarOn());
    EXPECT_FALSE(shown("calendarDeniedRow"));
    // Picking sync/work stores its parent, sync, as the calendar folder.
    EXPECT_EQ(home.settings().stringValue("calendarFolder"), home.file("sync"));
}

// No per-application refusal on Linux: the step says what is really missing, in the wizard's
// language, and offers to look again (a microphone plugged in or a sound server started later).
TEST_F(ViewsTest, MicrophoneTestLightsTheBarsOrSaysWhatIsMissing) {
    // Each case sets the fake input's state and names the OnboardingStrings member the step must
    // show; failing is derived from that member not being micGranted.
    struct Case {
        const char *name;
        bool device, server;
        QString failStart;
        QString OnboardingStrings::*text;
        bool pipewireOnly = false;
        bool notAnswering = false;
    } cases[] = {
        {"works", true, true, {}, &OnboardingStrings::micGranted},
        {"no microphone", false, true, {}, &OnboardingStrings::micNoDevice},
        {"no sound server", false, false, {}, &OnboardingStrings::micNoServer},
        {"PipeWire without its PulseAudio layer", false, false, {}, &OnboardingStrings::micNoPulseLayer, true},
        {"cannot open", true, true, "busy", &OnboardingStrings::micMeterFailed},
        {"a server that does not answer", false, true, {}, &OnboardingStrings::micServerNotAnswering, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool failing = c.text != &OnboardingStrings::micGranted;
        // A new input state for each case, so nothing carries over from the previous round.
        fake->micInput = std::make_shared<fakes::AudioInputState>();
        fake->micInput->hasDevice = c.device;
        fake->micInput->hasSoundServer = c.server;
        fake->micInput->failStart = c.failStart;
        fake->micInput->pipewireWithoutPulse = c.pipewireOnly;
        fake->micInput->serverNotAnswering = c.notAnswering;
        open("mic");
        // 24.96 is bar2's resting height before any test starts.
        EXPECT_DOUBLE_EQ(item("bar2")->height(), 24.96);
        click("enableMicButton");
        // The permission reads granted in every case; the failures show only in the message and
        // the bars.
        EXPECT_EQ(store->micState(), OnboardingStore::PermissionState::granted);
        // The bars light only while the meter listens: never beside a message that it cannot.
        EXPECT_DOUBLE_EQ(item("bar2")->property("opacity").toDouble(), failing ? 0.35 : 1.0);
        // While the meter listens, the silent bar rises to 34; a failed start leaves it at 24.96.
        EXPECT_TRUE(waitFor([&] { return item("bar2")->height() == (failing ? 24.96 : 34.0); }));
        EXPECT_EQ(text("micStateText"), OnboardingStrings::en().*c.text);
        // No case shows a settings button.
        EXPECT_FALSE(shown("openMicSettingsButton")) << "settings cannot grant what is missing";
        EXPECT_EQ(shown("micTryAgainButton"), failing);
        // The button is gone once answered: the meter is never started twice.
        EXPECT_FALSE(shown("enableMicButton"));
        if (failing) {
            *fake->micInput = fakes::AudioInputState(); // plugged in meanwhile
            click("micTryAgainButton");
            EXPECT_EQ(text("micStateText"), OnboardingStrings::en().micGranted);
            EXPECT_FALSE(shown("micTryAgainButton"));
            EXPECT_DOUBLE_EQ(item("bar2")->property("opacity").toDouble(), 1.0);
        }
        // Sound moves the bars.
        const std::vector<float> loud(1024, 1.0f);
        // 1024 mono Float32 samples at 48000 Hz, all 1.0, which is 4096 bytes; full loudness takes
        // bar2 to 64.
        fake->micInput->push({{48000, 1, SampleKind::Float32},
                              QByteArray(reinterpret_cast<const char *>(loud.data()), qsizetype(loud.size() * 4))});
        EXPECT_TRUE(waitFor([&] { return item("bar2")->height() == 64.0; }));
        EXPECT_TRUE(fake->micInput->active);
        controller.reset();
        // Destroying the controller leaves the step and must stop the meter.
        EXPECT_FALSE(fake->micInput->active) << "leaving the step stops the meter";
    }
}

// A sound server that answers late: the step says the microphone is opening (neither working nor
// failed, and no Try again), then what the answer was.
TEST_F(ViewsTest, MicrophoneTestSaysItIsOpeningWhileTheServerAnswersLate) {
    for (const bool works : {true, false}) {
        SCOPED_TRACE(works ? "answers" : "fails late");
        fake->micInput = std::make_shared<fakes::AudioInputState>();
        // Holds the open until answerOpen(), so the in-between state can be seen.
        fake->micInput->holdOpen = true;
        // When failing, the start answers "busy" late instead of opening.
        if (!works) fake->micInput->failStart = "busy";
        open("mic");
        click("enableMicButton");
        ASSERT_TRUE(waitFor([&] { return text("micStateText") == OnboardingStrings::en().micStarting; }));
        EXPECT_FALSE(shown("micTryAgainButton"));
        // Bars stay dim at 0.35 until the meter really listens.
        EXPECT_DOUBLE_EQ(item("bar2")->property("opacity").toDouble(), 0.35) << "not listening yet";
        // False would mean no open was pending to answer.
        ASSERT_TRUE(fake->micInput->answerOpen());
        const QString said = works ? OnboardingStrings::en().micGranted : OnboardingStrings::en().micMeterFailed;
        EXPECT_TRUE(waitFor([&] { return text("micStateText") == said; })) << text("micStateText").toStdString();
        // Try again appears only once the late answer is a failure.
        EXPECT_EQ(shown("micTryAgainButton"), !works);
        controller.reset();
        EXPECT_FALSE(fake->micInput->active);
    }
}

// Done's microphone row says whether recording can start, not only that nothing refused it: the
// microphone step's last start decides (a later Try again that works counts), and when it could not
// start the row says why, unlike a skipped step.
TEST_F(ViewsTest, DoneReportsTheMicrophoneOnlyWhenRecordingCouldStart) {
    // Each case gives what the fake offers, whether Try again repairs it, whether recording can
    // start, and the problem key that summaryMic must name.
    struct Case {
        const char *name;
        bool device, server, fixedByTryAgain, works;
        QString problem; // what the row names
        // skipped never presses Enable; serverEndsLater stops the sound server after the meter has
        // started.
        bool skipped = false, serverEndsLater = false;
    } cases[] = {
        {"works", true, true, false, true, {}},
        {"no sound server", false, false, false, false, "noSoundServer"},
        {"no microphone", false, true, false, false, "noMicrophone"},
        {"no sound server, then Try again works", false, false, true, true, {}},
        {"skipped", true, true, false, false, {}, true},
        {"the sound server ends while the meter listens", true, true, false, false, "noSoundServer", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake->micInput = std::make_shared<fakes::AudioInputState>();
        fake->micInput->hasDevice = c.device;
        fake->micInput->hasSoundServer = c.server;
        open("mic", "pt_BR");
        // A skipped step never starts the meter, so no problem is known and the row must not claim
        // one.
        if (!c.skipped) click("enableMicButton");
        if (c.fixedByTryAgain) {
            *fake->micInput = fakes::AudioInputState();
            click("micTryAgainButton");
        }
        if (c.serverEndsLater) {
            fake->micInput->hasSoundServer = false;
            fake->micInput->hasDevice = false;
            // The meter ends on its own while listening; the step must then say the server is
            // missing and dim the bars.
            fake->micInput->endByItself("No sound server is running.");
            EXPECT_EQ(text("micStateText"), OnboardingStrings::pt().micNoServer);
            EXPECT_DOUBLE_EQ(item("bar2")->property("opacity").toDouble(), 0.35);
        }
        // Presses Continue once per step left before done, whatever step the store is on; i is
        // only a counter.
        for (int i = int(store->step()); i < int(OnboardingStore::Step::done); ++i)
            click("continueButton");
        // The summary is read only once the switches and any store work have settled.
        ASSERT_TRUE(waitFor([&] { return !store->applyingSwitches() && !store->busy(); }));
        QList<QQuickItem *> all;
        // summaryRow1 is the microphone row; the last "text" descendant in pre-order is the one
        // read.
        collect(item("summaryRow1"), all);
        QString row;
        for (QQuickItem *x : all)
            if (x->objectName() == "text") row = x->property("text").toString();
        EXPECT_EQ(row, OnboardingStrings::pt().summaryMic(c.works, c.problem));
        if (!c.works) {
            // The "cannot record" opening appears only when a problem is named, so a skipped step
            // reads differently from a failed one.
            EXPECT_EQ(row.startsWith("Microfone não grava"), !c.problem.isEmpty()) << row.toStdString();
        }
        controller.reset();
        store.reset();
    }
}

TEST_F(ViewsTest, SpeechPickerStoresTheChoiceAndPreparesOnlyOnAChange) {
    // pt_BR is listed before en_US, so sorting by name has to reorder them.
    fake->locales = {"pt_BR", "en_US"};
    home.settings().setValue("dictationLocale", "en_US");
    open("speech");
    auto *picker = item("localePicker");
    // Three rows: the system row, then the two locales.
    ASSERT_TRUE(waitFor([&] { return picker->property("count").toInt() == 3; }));
    // System row, then the list by name: English before Portuguese; the stored one is selected.
    EXPECT_EQ(picker->property("currentIndex").toInt(), 1);
    // Its list is drawn dark like the wizard, not in the light default.
    QObject *popup = picker->property("popup").value<QObject *>();
    ASSERT_TRUE(popup);
    const QColor listColor = popup->property("background").value<QObject *>()->property("color").value<QColor>();
    // Lightness below 0.2 means the popup's background is dark.
    EXPECT_LT(listColor.lightnessF(), 0.2);
    EXPECT_EQ(fake->count("prepare [en_US]"), 0) << "nothing is prepared when the step appears";
    // Emits the picker's activated signal, as a user's pick does, with no popup opened.
    auto choose = [&](int row) { QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, row)); };
    choose(1);
    // Row 1 is already selected, so nothing is prepared.
    EXPECT_TRUE(fake->pendingPreparations.empty()) << "the row already selected prepares nothing";
    choose(2);
    EXPECT_EQ(home.settings().stringValue("dictationLocale"), "pt_BR");
    EXPECT_EQ(fake->count("prepare [pt_BR]"), 1);
    choose(0);
    // The system row stores an empty locale.
    EXPECT_EQ(home.settings().stringValue("dictationLocale"), "");
    // The system row's preparation waits while pt_BR's is still pending.
    EXPECT_EQ(fake->pendingPreparations.size(), 1u) << "one preparation at a time";
    // Completing the pending preparation lets the queued one for the system row run.
    fake->pendingPreparations[0]();
    EXPECT_EQ(fake->count("prepare []"), 1);
}

TEST_F(ViewsTest, AutomationIsUnavailableWithNoButton) {
    open("automation");
    // With the fake's default answer, the step reports automation as unavailable.
    EXPECT_TRUE(store->automationUnavailable());
    EXPECT_FALSE(shown("enableAutomationButton"));
    EXPECT_EQ(text("automationStateText"), OnboardingStrings::en().automationUnavailable);
    // Checked exactly once, when the step first shows.
    EXPECT_EQ(fake->count("automation"), 1) << "checked without asking when the step appears";
}

// The Automation step and the summary say the same thing: tmux found, or not found.
TEST_F(ViewsTest, AutomationStepAndSummaryAgreeOnTmux) {
    // Found and not found, in both languages, so the step and the summary are compared in the same
    // wording.
    for (const auto &[answer, locale] :
         {std::pair{AutomationPermission::granted, "en_US"}, std::pair{AutomationPermission::granted, "pt_BR"},
          std::pair{AutomationPermission::unavailable, "pt_BR"}}) {
        fake->automation = answer;
        open("automation", locale);
        // The store's strings for the chosen locale, so expectations follow the language.
        const OnboardingStrings &t = store->strings();
        const bool found = answer == AutomationPermission::granted;
        // Neither answer offers a button.
        EXPECT_FALSE(shown("enableAutomationButton"));
        EXPECT_EQ(text("automationStateText"), found ? t.automationGranted : t.automationUnavailable) << locale;
        for (int i = int(store->step()); i < int(OnboardingStore::Step::done); ++i)
            click("continueButton");
        ASSERT_TRUE(waitFor([&] { return !store->applyingSwitches() && !store->busy(); }));
        QList<QQuickItem *> all;
        // summaryRow2 is the automation row, read the same way as the microphone row.
        collect(item("summaryRow2"), all);
        QString row;
        for (QQuickItem *x : all)
            if (x->objectName() == "text") row = x->property("text").toString();
        EXPECT_EQ(row, t.summaryAutomation(found)) << locale;
        controller.reset();
        store.reset();
    }
}

TEST_F(ViewsTest, DoneStepSummarisesWhatIsReallyOn) {
    fake->claudePath = "/bin/claude";
    // The agent is found but its installer and the status line's both fail, so the summary must
    // show them off.
    fake->claudeInstalls = false;
    fake->statusLineInstalls = false;
    open("done", "pt_BR");
    ASSERT_TRUE(waitFor([&] { return !store->applyingSwitches(); }));
    auto rowText = [&](int i) {
        QList<QQuickItem *> all;
        collect(item(QStringLiteral("summaryRow%1").arg(i)), all);
        for (QQuickItem *x : all)
            if (x->objectName() == "text") return x->property("text").toString();
        return QString();
    };
    // With nothing chosen, the shape row shows the floating pill, in Portuguese.
    EXPECT_EQ(rowText(0), "Formato: Pílula flutuante");
    EXPECT_EQ(rowText(2), "tmux não instalado — sem envio de prompts") << "the same answer the Automation step gives";
    EXPECT_EQ(rowText(3), "Hook de aprovações desativado") << "the installer failed";
    EXPECT_EQ(rowText(4), "Status line desativada") << "the installer failed";
}

// On a small screen (960 x 540 at twice the scale leaves the window 472 x 226 points) every step
// still shows its heading, part of its own content and its way on; at the usual sizes the heading
// stays put above the step.
TEST_F(ViewsTest, EveryStepShowsItsContentOnASmallScreen) {
    // The small size scrolls the heading with the content; the two usual sizes keep it fixed above
    // the scroller.
    const struct {
        QSize size;
        bool headingScrolls;
    } cases[] = {{QSize(472, 226), true}, {QSize(880, 496), false}, {QSize(880, 560), false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size.width());
        open();
        QQuickView *window = controller->window();
        // Equal minimum and maximum sizes pin the window to the tested size.
        window->setMinimumSize(c.size);
        window->setMaximumSize(c.size);
        window->resize(c.size);
        // Waits until the root item has the new height before measuring anything.
        ASSERT_TRUE(waitFor([&] { return window->rootObject()->height() == c.size.height(); }));
        const QRectF frame(0, 0, c.size.width(), c.size.height());
        for (int step = 0; step < kOnboardingStepCount; ++step) {
            SCOPED_TRACE(step);
            // Each step is checked only once the previous click has moved the store there.
            ASSERT_TRUE(waitFor([&] { return int(store->step()) == step; }));
            window->grabWindow(); // lays out what the step changed
            QQuickItem *scroller = item("scroller");
            QQuickItem *title = item("title");
            QQuickItem *content = item("stepLoader");
            ASSERT_TRUE(scroller && title && content);
            const QRectF view = scroller->mapRectToScene(QRectF(0, 0, scroller->width(), scroller->height()));
            const QRectF heading = title->mapRectToScene(QRectF(0, 0, title->width(), title->height()));
            EXPECT_TRUE(frame.contains(heading)) << "the heading is cut";
            EXPECT_EQ(view.contains(heading), c.headingScrolls);
            // The part of the step's content that lies inside the scroller's visible area.
            const QRectF shown = content->mapRectToScene(QRectF(0, 0, content->width(), content->height())) & view;
            // At least 48 points must show, or all of a shorter content: content 30 high needs 30,
            // content 200 high needs 48.
            EXPECT_GE(shown.height(), std::min(48.0, content->height())) << "the step's own content is hidden";
            // The last step has no Continue; its way on is Finish, which is only measured, not
            // pressed.
            const QString way = step + 1 < kOnboardingStepCount ? "continueButton" : "finishButton";
            QQuickItem *button = item(way);
            ASSERT_TRUE(button);
            EXPECT_TRUE(frame.contains(button->mapRectToScene(QRectF(0, 0, button->width(), button->height()))));
            if (step + 1 < kOnboardingStepCount) click(way);
        }
        controller.reset();
        store.reset();
    }
}

// The wizard fits the screen it opens on: whole at 1920 x 1080, and at 200 % scaling (960 x 540 in
// points) smaller, with its title bar and both its edges on the screen.
TEST(WizardGeometry, FitsTheScreen) {
    // Frame margins: 4 on the sides and bottom, and a 40-point title bar on top.
    const QMargins frame(4, 40, 4, 4);
    const struct {
        QRect available;
        QRect expected;
    } cases[] = {
        {QRect(0, 0, 1920, 1040), QRect(520, 258, 880, 560)},
        {QRect(0, 0, 960, 540), QRect(40, 40, 880, 496)},
        {QRect(0, 32, 960, 508), QRect(40, 72, 880, 464)},
        {QRect(1920, 0, 800, 600), QRect(1924, 40, 792, 556)},
    };
    for (const auto &c : cases) {
        const QRect r = wizardGeometry(c.available, frame);
        EXPECT_EQ(r, c.expected) << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
        // The window together with its frame stays inside the available area.
        EXPECT_TRUE(c.available.contains(r.marginsAdded(frame)));
    }
}

} // namespace
} // namespace wenlow
