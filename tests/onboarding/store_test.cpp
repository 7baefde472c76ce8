#include "onboarding/onboarding_store.h"

#include "fake_onboarding_services.h"
#include "integrations/tmux_backend.h"
#include "support/temp_home.h"
#include "support/unwritable_file.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

namespace wenlow {
namespace {

using test::FakeOnboardingServices;
using test::waitFor;
using Step = OnboardingStore::Step;
using Agent = OnboardingStore::AgentInstallState;

class StoreTest : public ::testing::Test {
protected:
    test::TempHome home;
    std::shared_ptr<FakeOnboardingServices> fake = std::make_shared<FakeOnboardingServices>(home.settings());

    std::unique_ptr<OnboardingStore> make(std::optional<QString> start = std::nullopt, QString locale = "en_US") {
        OnboardingStore::Options o;
        o.services = fake;
        o.settings = &home.settings();
        o.localeName = locale;
        o.startStep = start ? start : std::optional<QString>(QString());
        auto store = std::make_unique<OnboardingStore>(o);
        EXPECT_TRUE(waitFor([&] { return !store->busy(); }));
        return store;
    }
    void detect(OnboardingStore &store) {
        bool done = false;
        store.detectAgents([&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
    }
    std::optional<bool> flag(const char *key) { return home.settings().boolValue(QString::fromLatin1(key)); }
};

TEST_F(StoreTest, LanguageFollowsTheUserInterfaceLocale) {
    const std::pair<const char *, OnboardingLanguage> cases[] = {
        {"pt_BR.UTF-8", OnboardingLanguage::pt}, {"pt_PT", OnboardingLanguage::pt}, {"PT", OnboardingLanguage::pt},
        {"en_US.UTF-8", OnboardingLanguage::en}, {"fr_FR", OnboardingLanguage::en}, {"C", OnboardingLanguage::en},
        {"", OnboardingLanguage::en}};
    for (const auto &[name, lang] : cases) {
        EXPECT_EQ(onboardingLanguageFromLocaleName(QString::fromLatin1(name)), lang) << name;
        EXPECT_EQ(make(std::nullopt, QString::fromLatin1(name))->lang(), lang) << name;
    }
    // LC_ALL wins over LC_MESSAGES, which wins over LANG; an empty variable counts as unset.
    qputenv("LC_ALL", "");
    qputenv("LC_MESSAGES", "pt_BR.UTF-8");
    qputenv("LANG", "en_US.UTF-8");
    EXPECT_EQ(userUiLocaleName(), "pt_BR.UTF-8");
    qputenv("LC_ALL", "C");
    EXPECT_EQ(userUiLocaleName(), "C");
    qunsetenv("LC_ALL");
    qunsetenv("LC_MESSAGES");

    // LANGUAGE, the ordered list a desktop's language setting writes, comes first: its first
    // language the wizard speaks wins; a C locale makes it ignored, as gettext does.
    struct Case {
        const char *language, *lang;
        OnboardingLanguage expected;
    };
    const Case languageCases[] = {
        {"pt_BR:en", "en_US.UTF-8", OnboardingLanguage::pt},
        {"fr:pt_BR", "en_US.UTF-8", OnboardingLanguage::pt},
        {"fr:de", "pt_BR.UTF-8", OnboardingLanguage::pt},
        {"en_GB:pt", "pt_BR.UTF-8", OnboardingLanguage::en},
        {"", "pt_BR.UTF-8", OnboardingLanguage::pt},
        {"pt_BR", "C", OnboardingLanguage::en},
        {"pt_BR", "C.UTF-8", OnboardingLanguage::en},
    };
    for (const Case &c : languageCases) {
        qputenv("LANGUAGE", c.language);
        qputenv("LANG", c.lang);
        EXPECT_EQ(onboardingLanguageFromLocaleName(userUiLocaleName()), c.expected) << c.language << " / " << c.lang;
    }
    qunsetenv("LANGUAGE");
    qputenv("LANG", "en_US.UTF-8");
}

TEST_F(StoreTest, StartStepOverrideTakesCaseInsensitiveNamesOnly) {
    const std::pair<const char *, Step> cases[] = {
        {"statusline", Step::statusLine}, {"StatusLine", Step::statusLine}, {"STATUSLINE", Step::statusLine},
        {"Done", Step::done},             {"mic", Step::mic},               {"status-line", Step::language},
        {"statusLine ", Step::language},  {" agents", Step::language},      {"", Step::language},
        {"bogus", Step::language},        {"10", Step::language}};
    for (const auto &[name, step] : cases) EXPECT_EQ(make(QString::fromLatin1(name))->step(), step) << name;
    qputenv("WENLOW_ONBOARDING_STEP", "Integrations");
    OnboardingStore::Options o;
    o.services = fake;
    o.settings = &home.settings();
    EXPECT_EQ(OnboardingStore(o).step(), Step::integrations);
    qunsetenv("WENLOW_ONBOARDING_STEP");
}

TEST_F(StoreTest, NextAndBackStopAtTheEnds) {
    auto store = make();
    store->back();
    EXPECT_EQ(store->step(), Step::language);
    for (int i = 0; i < 10; ++i) store->next();
    EXPECT_EQ(store->step(), Step::done);
    store->next();
    EXPECT_EQ(store->step(), Step::done);
    store->back();
    EXPECT_EQ(store->step(), Step::integrations);
}

TEST_F(StoreTest, BuildingWritesNothingAndEveryAssignmentOfAStoredFieldWrites) {
    home.settings().setValue("dictationLocale", "pt_BR");
    home.settings().setValue("pillCalendarEnabled", true);
    fake->stored = "ghp_saved";
    const QStringList before = {"dictationLocale", "pillCalendarEnabled"};
    auto store = make();
    EXPECT_EQ(store->dictationLocale(), "pt_BR");
    EXPECT_TRUE(store->calendarOn());
    EXPECT_FALSE(store->githubOn());
    EXPECT_EQ(store->githubToken(), "ghp_saved");
    EXPECT_FALSE(home.settings().contains("pillGithubEnabled")) << "building the store wrote a setting";

    // The same value again is still written.
    home.settings().remove("dictationLocale");
    store->setDictationLocale("pt_BR");
    EXPECT_EQ(home.settings().stringValue("dictationLocale"), "pt_BR");
    store->setDictationLocale("");
    EXPECT_EQ(home.settings().stringValue("dictationLocale"), "");
    home.settings().remove("pillCalendarEnabled");
    store->setCalendarOn(true);
    EXPECT_EQ(flag("pillCalendarEnabled"), true);
    store->setGithubOn(false);
    EXPECT_EQ(flag("pillGithubEnabled"), false);
    // Step, language and the two switches are never stored.
    store->next();
    store->setLang(OnboardingLanguage::pt);
    store->userSetApprovals(false);
    EXPECT_FALSE(home.settings().contains("step"));
}

TEST_F(StoreTest, DetectionLooksUpOnlyAgentsWithoutARecordedHook) {
    fake->openCodePath = "/usr/bin/opencode";
    home.settings().setValue(kApprovalsInstalledClaudeKey, true);
    auto store = make();
    EXPECT_EQ(store->claudeAgentState(), Agent::detecting);
    detect(*store);
    EXPECT_EQ(store->claudeAgentState(), Agent::installed);
    EXPECT_EQ(store->openCodeAgentState(), Agent::found);
    EXPECT_EQ(store->codexAgentState(), Agent::notFound);
    EXPECT_EQ(fake->count("locateClaude"), 0) << "a recorded hook needs no lookup";
    EXPECT_EQ(fake->count("findOpenCode"), 1);
    EXPECT_EQ(fake->count("findCodex"), 1);
    EXPECT_EQ(fake->count("migrate"), 1);
}

TEST_F(StoreTest, ApplyingApprovals) {
    struct Case {
        const char *name;
        bool present, installs;
        bool on;
        std::vector<std::string> calls;
        Agent claude, openCode, codex;
    };
    const Case cases[] = {
        {"on, nothing found", false, true, true, {}, Agent::notFound, Agent::notFound, Agent::notFound},
        {"on, all found", true, true, true, {"ensureClaude", "ensureOpenCode", "ensureCodex"},
         Agent::installed, Agent::installed, Agent::installed},
        // A failed install leaves every agent found, Claude Code included.
        {"on, installers fail", true, false, true, {"ensureClaude", "ensureOpenCode", "migrate", "ensureCodex"},
         Agent::found, Agent::found, Agent::found},
        {"off, nothing found", false, true, false, {"uninstallClaude", "uninstallOpenCode", "uninstallCodex"},
         Agent::notFound, Agent::notFound, Agent::notFound},
    };
    for (const Case &c : cases) {
        fake = std::make_shared<FakeOnboardingServices>(home.settings());
        for (const char *k : {kApprovalsInstalledClaudeKey, kApprovalsInstalledOpenCodeKey, kApprovalsInstalledCodexKey})
            home.settings().remove(k);
        if (c.present) fake->claudePath = fake->openCodePath = fake->codexPath = "/bin/x";
        fake->claudeInstalls = fake->openCodeInstalls = fake->codexInstalls = c.installs;
        auto store = make();
        detect(*store);
        fake->clear();
        store->userSetApprovals(c.on);
        auto calls = fake->calls();
        // The order of the three installers matters; migration may come between them.
        EXPECT_EQ(calls, c.calls) << c.name;
        EXPECT_EQ(store->claudeAgentState(), c.claude) << c.name;
        EXPECT_EQ(store->openCodeAgentState(), c.openCode) << c.name;
        EXPECT_EQ(store->codexAgentState(), c.codex) << c.name;
    }
}

TEST_F(StoreTest, TurningApprovalsOffTurnsInstalledIntoFoundAndOnAgainReinstalls) {
    fake->claudePath = fake->codexPath = "/bin/x";
    auto store = make();
    detect(*store);
    store->userSetApprovals(true);
    EXPECT_EQ(store->claudeAgentState(), Agent::installed);
    store->userSetApprovals(false);
    EXPECT_EQ(store->claudeAgentState(), Agent::found);
    EXPECT_EQ(store->openCodeAgentState(), Agent::notFound);
    EXPECT_EQ(store->codexAgentState(), Agent::found);
    EXPECT_EQ(flag(kApprovalsInstalledClaudeKey), false);
    store->userSetApprovals(true);
    EXPECT_EQ(store->codexAgentState(), Agent::installed);
    EXPECT_EQ(flag(kApprovalsInstalledCodexKey), true);
}

TEST_F(StoreTest, OpenCodeInstallFallsBackOnItsFlag) {
    auto store = make();
    // No ~/.config/opencode: the installer does nothing and no hook is recorded.
    fake->openCodeInstalls = false;
    store->installOpenCode();
    EXPECT_EQ(store->openCodeAgentState(), Agent::found);
    // Already current: the installer has nothing to do but the hook is recorded.
    home.settings().setValue(kApprovalsInstalledOpenCodeKey, true);
    store->installOpenCode();
    EXPECT_EQ(store->openCodeAgentState(), Agent::installed);
}

TEST_F(StoreTest, TokenIsSavedTrimmedAndBlanksAreIgnored) {
    auto store = make();
    store->setGithubToken(" \t\n");
    store->saveGithubToken();
    EXPECT_TRUE(waitFor([&] { return !store->busy(); }));
    EXPECT_EQ(fake->count("keychainWrite pill.github.pat [ ]"), 0);
    EXPECT_EQ(fake->calls().size(), 1u) << "only the read at construction";
    EXPECT_FALSE(home.settings().contains("pillGithubEnabled"));

    store->setGithubToken("ghp_abc");
    EXPECT_FALSE(store->githubConnected()) << "a typed token is not a connection while GitHub is off";
    store->setGithubToken("  ghp_abc\t\r\n");
    store->saveGithubToken();
    ASSERT_TRUE(waitFor([&] { return store->githubOn(); }));
    EXPECT_EQ(fake->stored, "ghp_abc");
    EXPECT_EQ(store->githubToken(), "  ghp_abc\t\r\n") << "the field keeps what was typed";
    EXPECT_EQ(flag("pillGithubEnabled"), true);
    EXPECT_TRUE(store->githubConnected());
}

TEST_F(StoreTest, AFailedKeyringWriteLeavesGithubNotConnected) {
    fake->failWrites = true;
    auto store = make();
    store->setGithubToken("ghp_abc");
    store->saveGithubToken();
    ASSERT_TRUE(waitFor([&] { return store->githubSaveFailed(); }));
    EXPECT_FALSE(store->githubOn());
    EXPECT_FALSE(store->githubConnected());
    EXPECT_FALSE(home.settings().contains("pillGithubEnabled"));
}

TEST_F(StoreTest, ATokenTypedBeforeTheKeyringAnswersWins) {
    fake->stored = "ghp_old";
    OnboardingStore::Options o;
    o.services = fake;
    o.settings = &home.settings();
    o.startStep = QString();
    OnboardingStore store(o);
    store.setGithubToken("ghp_new");
    ASSERT_TRUE(waitFor([&] { return !store.busy(); }));
    EXPECT_EQ(store.githubToken(), "ghp_new");
}

TEST_F(StoreTest, CalendarAccessStatuses) {
    using C = OnboardingCalendarStatus;
    const std::tuple<C, bool, bool> cases[] = {
        {C::fullAccess, true, false}, {C::restricted, false, true}, {C::denied, false, true}, {C::writeOnly, false, true}};
    for (const auto &[status, on, denied] : cases) {
        fake->calendar = status;
        auto store = make();
        store->userSetCalendar(true);
        EXPECT_EQ(store->calendarOn(), on) << int(status);
        EXPECT_EQ(flag("pillCalendarEnabled"), on) << int(status);
        EXPECT_EQ(store->calendarDenied(), denied) << int(status);
        // Turning the switch off by hand clears the denied row.
        store->userSetCalendar(false);
        EXPECT_FALSE(store->calendarDenied());
    }
    // Not asked yet: the answer arrives later, on any thread.
    for (bool granted : {true, false}) {
        fake->calendar = C::notDetermined;
        auto store = make();
        store->userSetCalendar(true);
        ASSERT_TRUE(fake->pendingCalendar);
        std::thread([&] { fake->pendingCalendar(granted); }).join();
        waitFor([&] { return false; }, 100);
        EXPECT_EQ(store->calendarOn(), granted);
        EXPECT_EQ(store->calendarDenied(), !granted);
    }
}

TEST_F(StoreTest, ReachingTheLastStepAppliesTheSwitchesAsShown) {
    // Nothing touched: both switches are on, so the hooks and the status line get installed; the
    // agents were never detected, so they are detected first.
    fake->claudePath = fake->codexPath = "/bin/x";
    auto store = make("integrations");
    store->next();
    ASSERT_TRUE(waitFor([&] { return !store->applyingSwitches(); }));
    EXPECT_EQ(store->claudeAgentState(), Agent::installed);
    EXPECT_EQ(store->codexAgentState(), Agent::installed);
    EXPECT_EQ(store->openCodeAgentState(), Agent::notFound);
    EXPECT_TRUE(store->approvalsInstalled());
    EXPECT_TRUE(store->statusLineInstalled());

    // Both off: the summary reports them off.
    auto off = make("integrations");
    off->userSetApprovals(false);
    off->userSetStatusLine(false);
    off->next();
    ASSERT_TRUE(waitFor([&] { return !off->applyingSwitches(); }));
    EXPECT_FALSE(off->approvalsInstalled());
    EXPECT_FALSE(off->statusLineInstalled());
}

// The switch left on installs when the last step is reached; when that fails the switch goes off
// and says why, so going back shows the truth.
TEST_F(StoreTest, AFailedStatusLineInstallIsNotReportedAsInstalled) {
    fake->claudePath = "/bin/x";
    fake->statusLineInstalls = false;
    auto store = make("integrations");
    store->next();
    ASSERT_TRUE(waitFor([&] { return !store->applyingSwitches(); }));
    EXPECT_FALSE(store->statusLineOn());
    EXPECT_FALSE(store->statusLineInstalled());
    EXPECT_EQ(store->statusLineNote(), OnboardingStrings::en().statusLineOnFailed("/blocked/settings.json"));
}

// ---- the real installers in the temporary home ----

class RealInstallersStoreTest : public StoreTest {
protected:
    void SetUp() override {
        resetLegacyMigrationForTesting();
        fake->realInstallers = true;
    }
    void finishWizard(OnboardingStore &store) {
        while (store.step() != Step::done) store.next();
        ASSERT_TRUE(waitFor([&] { return !store.applyingSwitches() && !store.busy(); }));
    }
    QString claudeSettings() const { return home.file(".claude/settings.json"); }
    QString claudeScript() const { return home.file(".claude/hooks/wenlow-hook.py"); }
};

// A new user with no agent at all clicks Continue to the end: nothing is written under ~/.claude,
// both switches show off, the approvals switch says why, and the summary says the same.
TEST_F(RealInstallersStoreTest, NoAgentNoFilesAndTheSwitchesSayWhy) {
    for (const char *locale : {"en_US", "pt_BR"}) {
        auto store = make(std::nullopt, locale);
        const OnboardingStrings &t = store->strings();
        finishWizard(*store);
        EXPECT_FALSE(QFileInfo::exists(home.file(".claude"))) << locale;
        EXPECT_FALSE(QFileInfo::exists(home.file(".codex"))) << locale;
        EXPECT_FALSE(store->approvalsOn()) << locale;
        EXPECT_FALSE(store->statusLineOn()) << locale;
        EXPECT_EQ(store->approvalsNote(), t.approvalsNoAgent) << locale;
        EXPECT_FALSE(store->approvalsNoteIsFailure());
        EXPECT_FALSE(store->approvalsInstalled());
        EXPECT_FALSE(store->statusLineInstalled());
        // Turning the switch on installs nothing and it stays off with the same reason.
        store->userSetApprovals(true);
        EXPECT_FALSE(store->approvalsOn());
        EXPECT_EQ(store->approvalsNote(), t.approvalsNoAgent);
        // Once an agent is found the user's choice holds again.
        fake->codexPath = "/bin/codex";
        detect(*store);
        EXPECT_TRUE(store->approvalsOn());
        EXPECT_TRUE(store->approvalsNote().isEmpty());
        fake->codexPath.reset();
    }
    EXPECT_EQ(OnboardingStrings::pt().approvalsNoAgent, "Nenhum agente de código encontrado — não há onde instalar o hook.");
}

// Claude Code not found, with or without a ~/.claude folder (left by an earlier install, or made
// by hand): the status line is never written, both switches show off with their reasons from the
// first look, a click changes nothing on disk, and Done says the status line is off.
TEST_F(RealInstallersStoreTest, WithoutClaudeCodeTheStatusLineStaysOffWithItsReason) {
    struct Case {
        const char *name;
        bool claudeFolder;
        const char *locale;
        const char *statusLineNote, *approvalsNote;
    };
    const char *const en = "Claude Code wasn't found on your computer — there's no status line to show usage in.";
    const char *const pt = "O Claude Code não foi encontrado no seu computador — não há status line onde mostrar o uso.";
    const Case cases[] = {
        {"no agent", false, "en_US", en, "No coding agent found — there's nothing to install the hook into."},
        {"no agent", false, "pt_BR", pt, "Nenhum agente de código encontrado — não há onde instalar o hook."},
        {"a folder without the agent", true, "en_US", en,
         "No coding agent found — there's nothing to install the hook into."},
        {"a folder without the agent", true, "pt_BR", pt,
         "Nenhum agente de código encontrado — não há onde instalar o hook."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.locale);
        if (c.claudeFolder) home.write(".claude/settings.json", R"({"model": "opus"})");
        const QByteArray before = test::TempHome::read(claudeSettings());
        auto store = make("statusline", c.locale);
        detect(*store);
        for (int click = 0; click < 3; ++click) {
            SCOPED_TRACE(click);
            EXPECT_FALSE(store->statusLineOn());
            EXPECT_EQ(store->statusLineNote(), QString::fromUtf8(c.statusLineNote));
            EXPECT_FALSE(store->statusLineNoteIsFailure()) << "nothing failed: there is nothing to install into";
            EXPECT_FALSE(store->approvalsOn());
            EXPECT_EQ(store->approvalsNote(), QString::fromUtf8(c.approvalsNote));
            EXPECT_FALSE(store->statusLineInstalled());
            EXPECT_EQ(test::TempHome::read(claudeSettings()), before);
            EXPECT_FALSE(QFileInfo::exists(home.file(".claude/wenlow")));
            store->userSetStatusLine(true);
            store->userSetApprovals(true);
        }
        finishWizard(*store);
        EXPECT_FALSE(store->statusLineOn());
        EXPECT_FALSE(store->statusLineInstalled()) << "Done reports the status line off";
        EXPECT_EQ(test::TempHome::read(claudeSettings()), before);
        EXPECT_EQ(QFileInfo::exists(home.file(".claude")), c.claudeFolder);
        QDir(home.file(".claude")).removeRecursively();
    }
}

// The neighbours: a status line of ours already in place shows on even while Claude Code is not
// found, and turning it off takes it out; once Claude Code is found, a click installs at once.
TEST_F(RealInstallersStoreTest, AStatusLineInPlaceShowsOnAndAFoundClaudeCodeGetsOne) {
    home.write(".claude/settings.json", "{}");
    ASSERT_TRUE(ensureStatusLineInstalled());
    auto store = make("statusline");
    detect(*store);
    ASSERT_EQ(store->claudeAgentState(), Agent::notFound);
    EXPECT_TRUE(store->statusLineOn());
    EXPECT_TRUE(store->statusLineNote().isEmpty());
    store->userSetStatusLine(false);
    EXPECT_FALSE(store->statusLineOn());
    EXPECT_FALSE(store->statusLineInstalled());
    EXPECT_FALSE(test::TempHome::read(claudeSettings()).contains("statusline.sh"));
    EXPECT_EQ(store->statusLineNote(), store->strings().statusLineClaudeNotFound);

    fake->claudePath = "/bin/claude";
    detect(*store);
    EXPECT_TRUE(store->statusLineNote().isEmpty());
    store->userSetStatusLine(true);
    EXPECT_TRUE(store->statusLineOn());
    EXPECT_TRUE(store->statusLineInstalled());
    EXPECT_TRUE(test::TempHome::read(claudeSettings()).contains("statusline.sh"));
}

// Turning approvals off while ~/.claude/settings.json cannot be changed: the settings still run the
// script, so the script and the flag stay, the switch goes back on with the reason, and the
// summary says the hook is installed. Once the file can be changed, off takes everything out.
TEST_F(RealInstallersStoreTest, ARemovalThatCannotFinishLeavesTheHookWorkingAndSaysWhy) {
    QDir().mkpath(home.file(".claude"));
    home.write(".claude/settings.json", R"({"model": "opus"})");
    fake->claudePath = "/bin/claude";
    auto store = make("approvals", "pt_BR");
    detect(*store);
    store->userSetApprovals(true);
    ASSERT_EQ(store->claudeAgentState(), Agent::installed);
    ASSERT_TRUE(test::makeUnwritable(claudeSettings()));

    store->userSetApprovals(false);
    EXPECT_TRUE(store->approvalsOn());
    EXPECT_TRUE(store->approvalsNoteIsFailure());
    EXPECT_EQ(store->approvalsNote(), OnboardingStrings::pt().approvalsRemoveFailed("~/.claude/settings.json"));
    EXPECT_EQ(store->claudeAgentState(), Agent::installed);
    EXPECT_TRUE(QFileInfo(claudeScript()).isExecutable());
    EXPECT_TRUE(test::TempHome::read(claudeSettings()).contains("wenlow-hook.py"));
    EXPECT_TRUE(store->approvalsInstalled());
    finishWizard(*store);
    EXPECT_TRUE(store->approvalsInstalled()) << "Done reports what is on disk";

    ASSERT_TRUE(test::restoreWritable(claudeSettings()));
    store->userSetApprovals(false);
    EXPECT_FALSE(store->approvalsOn());
    EXPECT_TRUE(store->approvalsNote().isEmpty());
    EXPECT_EQ(store->claudeAgentState(), Agent::found);
    EXPECT_FALSE(QFileInfo::exists(claudeScript()));
    EXPECT_EQ(QJsonDocument::fromJson(test::TempHome::read(claudeSettings())).object(), (QJsonObject{{"model", "opus"}}));
    EXPECT_FALSE(store->approvalsInstalled());
}

// The status line the same way: a removal that cannot write the settings leaves the switch on.
TEST_F(RealInstallersStoreTest, AStatusLineThatCannotBeRemovedKeepsItsSwitchOn) {
    QDir().mkpath(home.file(".claude"));
    fake->claudePath = "/bin/claude";
    auto store = make("statusline");
    detect(*store);
    store->userSetStatusLine(true);
    ASSERT_TRUE(store->statusLineInstalled());
    ASSERT_TRUE(test::makeUnwritable(claudeSettings()));
    store->userSetStatusLine(false);
    EXPECT_TRUE(store->statusLineOn());
    EXPECT_TRUE(store->statusLineInstalled());
    EXPECT_TRUE(test::TempHome::read(claudeSettings()).contains("statusline.sh"));
    ASSERT_TRUE(test::restoreWritable(claudeSettings()));
    store->userSetStatusLine(false);
    EXPECT_FALSE(store->statusLineOn());
    EXPECT_FALSE(store->statusLineInstalled());
    EXPECT_TRUE(store->statusLineNote().isEmpty());
}

// A turn of the status-line switch that cannot be done: the switch shows what is in place and says
// why, in the wizard's language, also after the last step has applied the switches; Done reports
// what is on disk, and the file is left as it was.
TEST_F(RealInstallersStoreTest, AStatusLineTurnThatFailsShowsWhatIsInPlaceAndWhy) {
    const QByteArray notJson = R"({"model": "opus",})";
    const QString file = "~/.claude/settings.json";
    using Note = std::function<QString(const OnboardingStrings &)>;
    struct Case {
        const char *name;
        bool onBefore;     // installed before the user turns the switch the other way
        bool claudeFolder; // Claude Code has run once
        std::function<void()> arrange;
        Note note;
    };
    const Case cases[] = {
        {"off, settings cannot be replaced", true, true, [&] { ASSERT_TRUE(test::makeUnwritable(claudeSettings())); },
         [&](const OnboardingStrings &t) { return t.statusLineOffFailed(file); }},
        {"off, settings broken after the install", true, true,
         [&] { home.write(".claude/settings.json", test::TempHome::read(claudeSettings()) + ","); },
         [&](const OnboardingStrings &t) { return t.statusLineOffNotJson(file); }},
        {"on, settings cannot be replaced", false, true,
         [&] {
             home.write(".claude/settings.json", "{}");
             ASSERT_TRUE(test::makeUnwritable(claudeSettings()));
         },
         [&](const OnboardingStrings &t) { return t.statusLineOnFailed(file); }},
        {"on, settings not JSON", false, true, [&] { home.write(".claude/settings.json", notJson); },
         [&](const OnboardingStrings &t) { return t.statusLineOnNotJson(file); }},
        {"on, Claude Code never run", false, false, [] {},
         [](const OnboardingStrings &t) { return t.statusLineNoClaude; }},
    };
    fake->claudePath = "/bin/claude";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.claudeFolder) QDir().mkpath(home.file(".claude"));
        auto store = make("statusline");
        detect(*store);
        store->userSetStatusLine(c.onBefore);
        ASSERT_EQ(store->statusLineInstalled(), c.onBefore);
        c.arrange();
        const QByteArray before = test::TempHome::read(claudeSettings());

        store->userSetStatusLine(!c.onBefore);
        EXPECT_EQ(store->statusLineOn(), c.onBefore) << "the switch shows what is in place";
        EXPECT_EQ(store->statusLineInstalled(), c.onBefore);
        for (OnboardingLanguage lang : {OnboardingLanguage::pt, OnboardingLanguage::en}) {
            store->setLang(lang);
            EXPECT_EQ(store->statusLineNote(), c.note(store->strings()));
        }
        EXPECT_EQ(test::TempHome::read(claudeSettings()), before);
        EXPECT_EQ(QFileInfo::exists(home.file(".claude")), c.claudeFolder) << "Claude Code's folder is its own";
        finishWizard(*store);
        EXPECT_EQ(store->statusLineInstalled(), c.onBefore) << "Done reports what is on disk";
        EXPECT_EQ(store->statusLineOn(), c.onBefore);
        EXPECT_EQ(store->statusLineNote(), c.note(store->strings()));
        // (Claude Code found but never run: the approvals hook, left on, makes its folder at Done.)
        if (c.claudeFolder) {
            EXPECT_EQ(test::TempHome::read(claudeSettings()), before);
        }
        EXPECT_EQ(test::TempHome::read(claudeSettings()).contains("statusline.sh"), c.onBefore);

        QDir(home.file(".claude")).removeRecursively();
        for (const char *k : {kStatusLineInstalledKey, kStatusLinePriorCommandKey, kStatusLinePriorEntryKey,
                              kApprovalsInstalledClaudeKey})
            home.settings().remove(QString::fromLatin1(k));
    }
}

// A lookup that ends after an install (a login shell taking its time) must not put the row back
// to "found": the flags are read when it ends.
TEST_F(RealInstallersStoreTest, ALateDetectionKeepsAHookInstalledMeanwhile) {
    QDir().mkpath(home.file(".claude"));
    fake->claudePath = "/bin/claude";
    fake->lookupDelayMs = 400;
    auto store = make("agents");
    bool done = false;
    store->detectAgents([&] { done = true; });
    store->installClaude();
    EXPECT_EQ(store->claudeAgentState(), Agent::installed);
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(store->claudeAgentState(), Agent::installed);
    EXPECT_TRUE(QFileInfo::exists(claudeScript()));
}

TEST_F(StoreTest, MicrophoneAnswers) {
    using M = OnboardingMicStatus;
    using P = OnboardingStore::PermissionState;
    const std::pair<M, P> cases[] = {{M::authorized, P::granted}, {M::denied, P::denied}, {M::restricted, P::denied}};
    for (const auto &[status, state] : cases) {
        fake->mic = status;
        auto store = make();
        store->enableMicrophone();
        EXPECT_EQ(store->micState(), state);
        EXPECT_EQ(fake->count("requestMic"), 0);
    }
    fake->mic = M::notDetermined;
    auto store = make();
    store->enableMicrophone();
    EXPECT_EQ(store->micState(), P::idle);
    fake->pendingMic(false);
    EXPECT_EQ(store->micState(), P::denied);
    // A microphone plugged in later: the step asks again when it appears.
    fake->mic = M::authorized;
    store->recheckMicrophone();
    EXPECT_EQ(store->micState(), P::idle);
}

TEST_F(StoreTest, AutomationAnswers) {
    using A = AutomationPermission;
    using P = OnboardingStore::PermissionState;
    struct Case {
        A answer;
        bool ask;
        P state;
        bool unavailable;
    };
    // Without asking, an undecided permission also reads as denied, so only an asked denial counts.
    const Case cases[] = {{A::granted, false, P::granted, false}, {A::denied, false, P::idle, false},
                          {A::unavailable, false, P::idle, true}, {A::granted, true, P::granted, false},
                          {A::denied, true, P::denied, false},    {A::unavailable, true, P::idle, true}};
    for (const Case &c : cases) {
        fake->automation = c.answer;
        auto store = make();
        bool done = false;
        store->checkAutomation(c.ask, [&] { done = true; });
        EXPECT_TRUE(store->automationChecking());
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_FALSE(store->automationChecking());
        EXPECT_EQ(store->automationState(), c.state) << int(c.answer) << c.ask;
        EXPECT_EQ(store->automationUnavailable(), c.unavailable) << int(c.answer) << c.ask;
    }
    // Here the answer is whether tmux, the way prompts reach Claude Code and Codex, is installed.
    EXPECT_EQ(makeSystemOnboardingServices()->automationPermission(true),
              tmuxExecutable() ? A::granted : A::unavailable);
}

TEST_F(StoreTest, OneModelPreparationAtATimeAndTheLatestPickWins) {
    auto store = make();
    store->prepareDictation("pt_BR");
    store->prepareDictation("pt_BR"); // the same one: nothing more
    store->prepareDictation("de_DE"); // superseded by the next pick
    store->prepareDictation("fr_FR");
    EXPECT_EQ(fake->calls().back(), "prepare [pt_BR]");
    ASSERT_EQ(fake->pendingPreparations.size(), 1u);
    fake->pendingPreparations[0]();
    ASSERT_EQ(fake->pendingPreparations.size(), 2u);
    EXPECT_EQ(fake->calls().back(), "prepare [fr_FR]");
    fake->pendingPreparations[1]();
    EXPECT_EQ(store->preparationsStarted(), 2);
}

} // namespace
} // namespace wenlow
