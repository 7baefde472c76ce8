#include "shell/preferences_model.h"
#include "store/app_store.h"
#include "support/agents.h"
#include "support/fake_keychain.h"
#include "support/temp_home.h"
#include "support/unwritable_file.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QVariantMap>

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <functional>

using namespace wenlow;
using wenlow::test::ScopedFakeKeychain;
using wenlow::test::TempHome;

namespace {

class FakeCalendar final : public CalendarAccess {
public:
    Status status() override { return current; }
    void requestFullAccess(std::function<void(bool)> done) override {
        ++requests;
        pending = std::move(done);
    }
    Setup setup() override { return state; }
    Setup createCalendar() override {
        ++creates;
        if (createWorks)
            state = {Problem::none, state.folder};
        else
            state = {Problem::cannotCreate, state.folder};
        return state;
    }
    Setup useFolder(const QString &path) override {
        chosen = path;
        return path.endsWith("/cals") ? Setup{Problem::none, path} : Setup{Problem::noCalendar, path};
    }
    Status current = Status::notDetermined;
    int requests = 0;
    std::function<void(bool)> pending;
    Setup state;
    int creates = 0;
    bool createWorks = true;
    QString chosen;
};

// Installers that record their calls and report what the test says happened.
struct FakeInstallers {
    std::vector<std::string> calls;
    bool statusLine = false, approvals = false;
    bool installWorks = true;
    IntegrationActions actions() {
        IntegrationActions a;
        a.ensureStatusLine = [this] {
            calls.push_back("ensureStatusLine");
            if (installWorks) statusLine = true;
            return installWorks ? StatusLineFailure{}
                                : StatusLineFailure{StatusLineFailure::Reason::cannotChange, "/blocked/settings.json"};
        };
        a.uninstallStatusLine = [this] {
            calls.push_back("uninstallStatusLine");
            statusLine = false;
            return StatusLineFailure{};
        };
        a.statusLineInstalled = [this] { return statusLine; };
        a.installApprovals = [this] {
            calls.push_back("installApprovals");
            if (installWorks) approvals = true;
        };
        a.uninstallApprovals = [this] {
            calls.push_back("uninstallApprovals");
            approvals = false;
            return QString();
        };
        a.anyApprovalsInstalled = [this] { return approvals; };
        return a;
    }
};

QStringList labels(const QVariantList &rows) {
    QStringList out;
    for (const QVariant &r : rows)
        out << r.toMap().value("label").toString();
    return out;
}
QStringList values(const QVariantList &rows) {
    QStringList out;
    for (const QVariant &r : rows)
        out << r.toMap().value("value").toString();
    return out;
}

class PreferencesModelTest : public ::testing::Test {
protected:
    QString microphoneProblem; // what the app's check answers
    std::unique_ptr<PreferencesModel> make(std::vector<QString> locales = {}) {
        PreferencesModel::Options options;
        options.microphoneProblem = [this] { return microphoneProblem; };
        options.dictationLocales = [locales](std::function<void(std::vector<QString>)> done) { done(locales); };
        options.calendar = calendar;
        options.actions = installers.actions();
        options.version = "1.2.3";
        auto model = std::make_unique<PreferencesModel>(&store, std::move(options));
        model->waitForBackgroundWork();
        return model;
    }
    TempHome home;
    ScopedFakeKeychain keychain;
    AppStore store;
    std::shared_ptr<FakeCalendar> calendar = std::make_shared<FakeCalendar>();
    FakeInstallers installers;
};

} // namespace

TEST(PreferencesText, LocaleNamesAndTrimming) {
    EXPECT_EQ(localeDisplayName("pt_BR"), "Portuguese (Brazil)");
    EXPECT_EQ(localeDisplayName("en_US"), "English (United States)");
    EXPECT_EQ(localeDisplayName("fr"), "French");
    EXPECT_EQ(localeDisplayName("zz_QQ"), "zz_QQ");
    EXPECT_EQ(trimSpacesAndTabs(" \t ghp_abc \t"), "ghp_abc");
    EXPECT_EQ(trimSpacesAndTabs("\nghp_abc\n"), "\nghp_abc\n"); // line breaks are not trimmed
    EXPECT_EQ(trimSpacesAndTabs(" \t "), "");
}

TEST_F(PreferencesModelTest, LocaleRowsSystemRowStoredLocaleAndOrder) {
    auto model = make();
    const QString system = "System language (" + localeDisplayName(QLocale::system().name()) + ")";
    // Before any list: the system row alone.
    EXPECT_EQ(labels(model->localeRows()), QStringList{system});
    EXPECT_EQ(model->localeIndex(), 0);

    // The dictation layer's list, sorted by display name as plain strings; a stored locale it lacks
    // comes right under the system row and stays selected.
    home.settings().setValue(kDictationLocaleKey, "de_DE");
    auto listed = make({"pt_BR", "en_US", "fr_FR"});
    listed->loadDictationLocales();
    listed->waitForBackgroundWork();
    EXPECT_EQ(values(listed->localeRows()), (QStringList{"", "de_DE", "en_US", "fr_FR", "pt_BR"}));
    EXPECT_EQ(labels(listed->localeRows())[1], "German (Germany) \u2014 no speech model");
    EXPECT_EQ(listed->localeIndex(), 1);
    EXPECT_EQ(listed->dictationNote(), "Dictation will use English (United States).");

    // A listed stored locale has no extra row; choosing the system row stores "".
    listed->selectLocaleRow(4);
    EXPECT_EQ(home.settings().stringValue(kDictationLocaleKey), "pt_BR");
    EXPECT_EQ(listed->dictationNote(), "Dictation will use Portuguese (Brazil).");
    EXPECT_EQ(values(listed->localeRows()), (QStringList{"", "en_US", "fr_FR", "pt_BR"}));
    EXPECT_EQ(listed->localeIndex(), 3);
    listed->selectLocaleRow(0);
    EXPECT_EQ(home.settings().stringValue(kDictationLocaleKey), "");
    EXPECT_EQ(listed->localeIndex(), 0);
}

// What keeps dictation from hearing the user is said as it is, and looked up again each time the
// languages are (a microphone plugged in, or a sound server started, meanwhile).
TEST_F(PreferencesModelTest, MicrophoneProblemIsToldAndLookedUpAgain) {
    microphoneProblem = "No sound server is running.";
    auto model = make({"en_US"});
    model->loadDictationLocales();
    model->waitForBackgroundWork();
    EXPECT_EQ(model->microphoneProblem(), "No sound server is running.");
    QSignalSpy changed(model.get(), &PreferencesModel::localeRowsChanged);
    microphoneProblem.clear();
    model->loadDictationLocales();
    model->waitForBackgroundWork();
    EXPECT_EQ(model->microphoneProblem(), QString());
    EXPECT_GE(changed.count(), 1);
}

// The app's check may wait for a sound server: it answers later, and the main thread never waits for
// it. A page closed before the answer ignores it.
TEST_F(PreferencesModelTest, MicrophoneProblemFoundLaterIsShownWhenItComes) {
    std::vector<std::function<void(const QString &)>> asked;
    for (const bool closedFirst : {false, true}) {
        SCOPED_TRACE(closedFirst ? "closed before the answer" : "open");
        PreferencesModel::Options options;
        options.findMicrophoneProblem = [&](std::function<void(const QString &)> done) { asked.push_back(done); };
        auto model = std::make_unique<PreferencesModel>(&store, std::move(options));
        asked.clear();
        model->loadDictationLocales();
        ASSERT_EQ(asked.size(), 1u) << "asked each time the languages are";
        EXPECT_EQ(model->microphoneProblem(), QString()) << "nothing said before the answer";
        if (closedFirst) model.reset();
        asked[0](QStringLiteral("No microphone found."));
        if (model) {
            EXPECT_EQ(model->microphoneProblem(), QStringLiteral("No microphone found."));
        }
    }
}

TEST_F(PreferencesModelTest, LowerCaseDisplayNamesSortAfterUpperCase) {
    // An identifier with no known name shows as itself: "zz" sorts after every capitalised name.
    auto model = make({"zz", "pt_BR", "aa_ZZ_unknown"});
    model->loadDictationLocales();
    model->waitForBackgroundWork();
    const QStringList v = values(model->localeRows());
    EXPECT_EQ(v.last(), "zz");
}

TEST_F(PreferencesModelTest, IntegrationSwitchesShowTheInstallersRealResult) {
    installers.statusLine = true; // already installed before the window opened
    auto model = make();
    EXPECT_TRUE(model->usageOn());
    EXPECT_FALSE(model->approvalsOn());

    model->setUsageOn(false);
    EXPECT_FALSE(model->usageOn());
    model->setApprovalsOn(true);
    EXPECT_TRUE(model->approvalsOn());
    model->setApprovalsOn(false);
    EXPECT_FALSE(model->approvalsOn());
    EXPECT_EQ(installers.calls,
              (std::vector<std::string>{"uninstallStatusLine", "installApprovals", "uninstallApprovals"}));

    // A failed install puts the switch back off.
    installers.installWorks = false;
    int changes = 0;
    QObject::connect(model.get(), &PreferencesModel::usageOnChanged, [&] { ++changes; });
    model->setUsageOn(true);
    EXPECT_FALSE(model->usageOn());
    EXPECT_EQ(changes, 1);
    model->setApprovalsOn(true);
    EXPECT_FALSE(model->approvalsOn());
}

TEST_F(PreferencesModelTest, RealInstallersBehindTheSwitches) {
    PreferencesModel model(&store, {});
    model.waitForBackgroundWork();
    EXPECT_FALSE(model.usageOn());
    // No Claude Code (no ~/.claude): nothing is created and the switch stays off.
    model.setUsageOn(true);
    EXPECT_FALSE(model.usageOn());
    EXPECT_FALSE(QFileInfo::exists(home.file(".claude")));
    QDir().mkpath(home.file(".claude"));
    model.setUsageOn(true);
    EXPECT_TRUE(model.usageOn());
    EXPECT_TRUE(QFile::exists(home.file(".claude/wenlow/statusline.sh")));
    // Already installed: nothing changes.
    model.setUsageOn(true);
    EXPECT_TRUE(model.usageOn());
    model.setUsageOn(false);
    EXPECT_FALSE(model.usageOn());
    // Settings that cannot be parsed are never written over: the switch stays off.
    home.write(".claude/settings.json", "[not an object");
    model.setUsageOn(true);
    EXPECT_FALSE(model.usageOn());
}

// A turn of the status-line switch that the real installer cannot do: the switch shows what is in
// place and says why under it, in English like the rest of the window whatever the locale; the
// settings file is left as it was.
TEST_F(PreferencesModelTest, AStatusLineTurnThatFailsShowsWhatIsInPlaceAndWhy) {
    struct Case {
        const char *name;
        bool onBefore; // installed before the user turns the switch the other way
        std::function<void()> arrange;
        const char *en;
    };
    const QString settings = home.file(".claude/settings.json");
    const Case cases[] = {
        {"off, settings cannot be replaced", true, [&] { ASSERT_TRUE(test::makeUnwritable(settings)); },
         "Couldn't turn the status line off — ~/.claude/settings.json can't be changed, so it stays on."},
        {"off, settings broken after the install", true,
         [&] { home.write(".claude/settings.json", TempHome::read(settings) + ","); },
         "Couldn't turn the status line off — ~/.claude/settings.json isn't valid JSON, so it stays on."},
        {"on, settings cannot be replaced", false,
         [&] {
             home.write(".claude/settings.json", "{}");
             ASSERT_TRUE(test::makeUnwritable(settings));
         },
         "Couldn't turn the status line on — ~/.claude/settings.json can't be changed."},
        {"on, settings not JSON", false, [&] { home.write(".claude/settings.json", "{\"model\": 1,}"); },
         "Couldn't turn the status line on — ~/.claude/settings.json isn't valid JSON."},
        {"on, Claude Code never run", false, [&] { QDir(home.file(".claude")).removeRecursively(); },
         "Couldn't turn the status line on — run Claude Code once to create ~/.claude."},
    };
    for (const Case &c : cases) {
        for (const char *lang : {"en_US.UTF-8", "pt_BR.UTF-8"}) {
            SCOPED_TRACE(std::string(c.name) + " " + lang);
            QDir().mkpath(home.file(".claude"));
            PreferencesModel model(&store, {});
            model.waitForBackgroundWork();
            model.setUsageOn(c.onBefore);
            ASSERT_EQ(model.usageOn(), c.onBefore);
            c.arrange();
            const QByteArray before = TempHome::read(settings);
            qputenv("LC_ALL", lang);
            QSignalSpy changed(&model, &PreferencesModel::usageOnChanged);
            model.setUsageOn(!c.onBefore);
            qunsetenv("LC_ALL");
            EXPECT_EQ(model.usageOn(), c.onBefore) << "the switch shows what is in place";
            EXPECT_EQ(changed.count(), 1);
            EXPECT_EQ(model.usageProblem(), QString::fromUtf8(c.en));
            EXPECT_EQ(TempHome::read(settings), before);
            EXPECT_EQ(TempHome::read(settings).contains("statusline.sh"), c.onBefore);

            // Once the file can be changed the turn holds and the reason goes.
            QDir(home.file(".claude")).removeRecursively();
            QDir().mkpath(home.file(".claude"));
            model.setUsageOn(!c.onBefore);
            EXPECT_EQ(model.usageOn(), !c.onBefore);
            EXPECT_TRUE(model.usageProblem().isEmpty());
            model.setUsageOn(false);
            QDir(home.file(".claude")).removeRecursively();
        }
    }
}

// Turning approvals off while Claude Code's settings cannot be changed: the hook keeps working, the
// switch goes back on and says which file held it, in the window's language.
TEST_F(PreferencesModelTest, ApprovalsThatCannotBeRemovedTurnTheSwitchBackOnWithTheReason) {
    {
        // No agent's folder at all: nothing is created and the switch stays off.
        PreferencesModel none(&store, {});
        none.waitForBackgroundWork();
        none.setApprovalsOn(true);
        EXPECT_FALSE(none.approvalsOn());
        EXPECT_EQ(none.approvalsProblem(), "No coding agent found — there's nothing to install the hook into.");
        EXPECT_FALSE(QFileInfo::exists(home.file(".claude")));
    }
    QDir().mkpath(home.file(".claude"));
    home.write(".claude/settings.json", "{}");
    PreferencesModel model(&store, {});
    model.waitForBackgroundWork();
    model.setApprovalsOn(true);
    ASSERT_TRUE(model.approvalsOn());
    ASSERT_TRUE(test::makeUnwritable(home.file(".claude/settings.json")));
    for (const char *lang : {"en_US.UTF-8", "pt_BR.UTF-8"}) {
        qputenv("LC_ALL", lang);
        model.setApprovalsOn(false);
        EXPECT_TRUE(model.approvalsOn());
        EXPECT_TRUE(QFileInfo::exists(home.file(".claude/hooks/wenlow-hook.py")));
        EXPECT_EQ(model.approvalsProblem(),
                  "Couldn't turn the hook off — ~/.claude/settings.json can't be changed, so the hook stays on.")
            << "English like the rest of the window";
    }
    qunsetenv("LC_ALL");
    ASSERT_TRUE(test::restoreWritable(home.file(".claude/settings.json")));
    model.setApprovalsOn(false);
    EXPECT_FALSE(model.approvalsOn());
    EXPECT_TRUE(model.approvalsProblem().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(home.file(".claude/hooks/wenlow-hook.py")));
    EXPECT_FALSE(TempHome::read(home.file(".claude/settings.json")).contains("wenlow-hook.py"));
}

// Turning the two switches on with no agent, or with only Claude Code's folder: with nothing to
// install into each switch snaps back and says why; the folder is Claude Code's, so both take.
// The reasons are the wizard's, in English like the rest of this window whatever the locale says.
TEST_F(PreferencesModelTest, SwitchesWithNoAgentSayWhyInTheWindowsLanguage) {
    struct Locale {
        const char *lcAll, *lang, *language;
    };
    const Locale locales[] = {{"en_US.UTF-8", "", ""}, {"pt_BR.UTF-8", "", ""}, {"", "en_US.UTF-8", "pt_BR:en"}};
    struct Case {
        const char *name;
        bool claudeFolder;
        const char *usageProblem, *approvalsProblem; // "" when the turn holds
    };
    const Case cases[] = {
        {"no agent", false, "Couldn't turn the status line on — run Claude Code once to create ~/.claude.",
         "No coding agent found — there's nothing to install the hook into."},
        {"Claude Code's folder", true, "", ""},
    };
    for (const Case &c : cases) {
        for (const Locale &l : locales) {
            SCOPED_TRACE(std::string(c.name) + " " + l.lcAll + l.lang + " " + l.language);
            if (c.claudeFolder) home.write(".claude/settings.json", "{}");
            PreferencesModel model(&store, {});
            model.waitForBackgroundWork();
            std::vector<std::pair<const char *, QByteArray>> saved;
            for (const auto &[var, value] :
                 {std::pair{"LC_ALL", l.lcAll}, std::pair{"LANG", l.lang}, std::pair{"LANGUAGE", l.language}}) {
                saved.emplace_back(var, qgetenv(var));
                qputenv(var, value);
            }
            model.setUsageOn(true);
            model.setApprovalsOn(true);
            const bool holds = !*c.usageProblem;
            EXPECT_EQ(model.usageOn(), holds);
            EXPECT_EQ(model.approvalsOn(), holds);
            EXPECT_EQ(model.usageProblem(), QString::fromUtf8(c.usageProblem));
            EXPECT_EQ(model.approvalsProblem(), QString::fromUtf8(c.approvalsProblem));
            EXPECT_EQ(QFileInfo::exists(home.file(".claude")), c.claudeFolder) << "Claude Code's folder is its own";
            for (const auto &[var, value] : saved) {
                if (value.isNull())
                    qunsetenv(var);
                else
                    qputenv(var, value);
            }
            model.setUsageOn(false);
            model.setApprovalsOn(false);
            QDir(home.file(".claude")).removeRecursively();
        }
    }
}

TEST_F(PreferencesModelTest, PillSwitchesAreStoredWithTheirDefaults) {
    auto model = make();
    EXPECT_TRUE(model->pillSessionsOn()); // never written
    EXPECT_FALSE(model->pillCalendarOn());
    EXPECT_FALSE(model->pillGithubOn());
    model->setPillSessionsOn(false);
    model->setPillGithubOn(true);
    EXPECT_EQ(home.settings().boolValue(kPillSessionsEnabledKey), false);
    EXPECT_EQ(home.settings().boolValue(kPillGithubEnabledKey), true);
    EXPECT_FALSE(model->pillSessionsOn());
}

TEST_F(PreferencesModelTest, CalendarAccessStates) {
    auto model = make();
    // Granted already: stays on, no message.
    calendar->current = CalendarAccess::Status::fullAccess;
    model->setPillCalendarOn(true);
    EXPECT_TRUE(model->pillCalendarOn());
    EXPECT_FALSE(model->calendarDenied());

    // Denied or restricted: off at once, stored false, message shown until the user acts.
    for (auto status :
         {CalendarAccess::Status::denied, CalendarAccess::Status::restricted, CalendarAccess::Status::writeOnly}) {
        calendar->current = status;
        model->setPillCalendarOn(true);
        EXPECT_FALSE(model->pillCalendarOn());
        EXPECT_EQ(home.settings().boolValue(kPillCalendarEnabledKey), false);
        EXPECT_TRUE(model->calendarDenied());
    }
    model->setPillCalendarOn(false); // turned off by hand: the message goes
    EXPECT_FALSE(model->calendarDenied());

    // Never asked: the request's answer decides; it may come from another thread.
    calendar->current = CalendarAccess::Status::notDetermined;
    model->setPillCalendarOn(true);
    ASSERT_EQ(calendar->requests, 1);
    EXPECT_TRUE(model->pillCalendarOn());
    std::thread([done = calendar->pending] { done(false); }).join();
    model->waitForBackgroundWork();
    EXPECT_FALSE(model->pillCalendarOn());
    EXPECT_TRUE(model->calendarDenied());

    model->setPillCalendarOn(true); // asking again clears the message first
    EXPECT_FALSE(model->calendarDenied());
    calendar->pending(true);
    model->waitForBackgroundWork();
    EXPECT_TRUE(model->pillCalendarOn());
    EXPECT_FALSE(model->calendarDenied());
}

TEST_F(PreferencesModelTest, ARefusalSaysWhatIsMissingAndOffersAWayOut) {
    auto model = make();
    calendar->current = CalendarAccess::Status::restricted;
    calendar->state = {CalendarAccess::Problem::noFolder, "/home/u/.calendars"};
    model->setPillCalendarOn(true);
    ASSERT_TRUE(model->calendarDenied());
    EXPECT_EQ(model->calendarProblemText(), "No calendar folder at /home/u/.calendars.");
    EXPECT_TRUE(model->canCreateCalendar());

    // Making the folder fails: said where the user acted, the switch stays off.
    calendar->createWorks = false;
    model->createCalendar();
    EXPECT_EQ(model->calendarProblemText(), "Couldn't create a calendar in /home/u/.calendars.");
    EXPECT_FALSE(model->pillCalendarOn());
    EXPECT_TRUE(model->calendarDenied());
    // It works: the switch turns on and is stored on.
    calendar->createWorks = true;
    model->createCalendar();
    EXPECT_TRUE(model->pillCalendarOn());
    EXPECT_EQ(home.settings().boolValue(kPillCalendarEnabledKey), true);
    EXPECT_FALSE(model->calendarDenied());

    // A chosen folder arrives as a file URL; one without calendars is refused in words.
    model->setPillCalendarOn(false);
    calendar->state = {CalendarAccess::Problem::noCalendar, "/home/u/.calendars"};
    model->setPillCalendarOn(true);
    EXPECT_EQ(model->calendarProblemText(), "/home/u/.calendars holds no calendar.");
    model->useCalendarFolder("file:///home/u/Documents");
    EXPECT_EQ(calendar->chosen, "/home/u/Documents");
    EXPECT_EQ(model->calendarProblemText(), "/home/u/Documents holds no calendar.");
    EXPECT_FALSE(model->pillCalendarOn());
    model->useCalendarFolder(""); // the dialog was cancelled
    EXPECT_EQ(calendar->chosen, "/home/u/Documents");
    model->useCalendarFolder("file:///home/u/sync/cals");
    EXPECT_TRUE(model->pillCalendarOn());
    EXPECT_FALSE(model->calendarDenied());
}

TEST_F(PreferencesModelTest, WithoutACalendarLayerAccessIsRestricted) {
    PreferencesModel::Options options;
    options.actions = installers.actions();
    PreferencesModel model(&store, std::move(options));
    model.setPillCalendarOn(true);
    EXPECT_FALSE(model.pillCalendarOn());
    EXPECT_TRUE(model.calendarDenied());
    EXPECT_TRUE(labels(model.localeRows()).size() == 1);
}

TEST_F(PreferencesModelTest, TokenIsTrimmedOnCommitAndClearedWhenEmpty) {
    keychain->items[kGithubTokenAccount] = "ghp_stored";
    auto model = make();
    EXPECT_EQ(model->githubToken(), "ghp_stored");

    // Typing changes only the field; the keyring gets the trimmed text once the field is committed.
    model->setGithubToken("  ghp_new\t");
    model->waitForBackgroundWork();
    EXPECT_EQ(keychain->items[kGithubTokenAccount], "ghp_stored");
    model->commitGithubToken();
    model->waitForBackgroundWork();
    EXPECT_EQ(keychain->items[kGithubTokenAccount], "ghp_new");
    EXPECT_EQ(model->githubToken(), "  ghp_new\t"); // the field keeps what was typed

    // Turning GitHub off keeps the token.
    model->setPillGithubOn(false);
    EXPECT_EQ(keychain->items.count(kGithubTokenAccount), 1u);

    model->setGithubToken(" \t");
    model->commitGithubToken();
    model->waitForBackgroundWork();
    EXPECT_EQ(keychain->items.count(kGithubTokenAccount), 0u);
}

// A keyring that has not answered yet (locked behind its prompt, or not answering at all) while a
// token is stored: the field is not shown as "no token" meanwhile, and the stored token shows once
// it answers; a text typed meanwhile wins.
TEST_F(PreferencesModelTest, WhileTheKeyringHasNotAnsweredTheFieldSaysSo) {
    keychain->items[kGithubTokenAccount] = "ghp_stored";
    keychain->holdReads = true;
    keychain->hold();
    for (bool typeMeanwhile : {false, true}) {
        SCOPED_TRACE(typeMeanwhile);
        PreferencesModel::Options options;
        options.actions = installers.actions();
        auto model = std::make_unique<PreferencesModel>(&store, std::move(options)); // not waited for
        QSignalSpy changes(model.get(), &PreferencesModel::githubTokenChanged);
        EXPECT_EQ(model->githubToken(), "");
        EXPECT_EQ(model->githubTokenNote(),
                  "Waiting for the keyring to answer: a token stored there shows here once it does.");
        if (typeMeanwhile) model->setGithubToken("ghp_typed");
        keychain->release();
        ASSERT_TRUE(test::waitFor([&] { return model->githubTokenNote().isEmpty(); }, std::chrono::seconds(60)));
        EXPECT_EQ(model->githubToken(), typeMeanwhile ? "ghp_typed" : "ghp_stored");
        EXPECT_GE(changes.size(), 1);
        keychain->hold();
    }
    keychain->release();
}

// A token write waiting on the keyring's prompt (the user has not answered it) does not hold up
// closing the preferences, and so quitting; the write still lands once the prompt is answered.
TEST_F(PreferencesModelTest, ClosingDoesNotWaitForAnOpenKeyringPrompt) {
    auto model = make();
    model->waitForBackgroundWork();
    keychain->hold();
    model->setGithubToken("ghp_typed");
    model->commitGithubToken();
    ASSERT_TRUE(test::waitFor([&] { return keychain->waitingWrites() == 1; }, std::chrono::seconds(60)));
    model.reset(); // returns while the write still waits
    EXPECT_EQ(keychain->waitingWrites(), 1);
    keychain->release();
    EXPECT_TRUE(test::waitFor([&] { return keychain->waitingWrites() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(keychain->items[kGithubTokenAccount], "ghp_typed");
}

TEST_F(PreferencesModelTest, TabsSurfaceAndVersion) {
    auto model = make();
    EXPECT_EQ(model->tab(), "general");
    model->setTab("about");
    EXPECT_EQ(model->tab(), "about");
    model->setTab("nonsense");
    EXPECT_EQ(model->tab(), "about");

    EXPECT_EQ(model->surfaceCaption(), "Floating capsule at the top of the screen.");
    model->setSurfaceMode("notch");
    EXPECT_EQ(store.mode(), SurfaceMode::notch);
    EXPECT_EQ(model->surfaceCaption(), "Pinned to the top edge of the screen.");
    EXPECT_EQ(model->versionText(), "Wenlow v1.2.3");
}
