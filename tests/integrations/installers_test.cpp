/*
 * Exercises the approvals installers against a throwaway home folder. They write a hook script
 * plus hook groups into each agent's settings, or a plugin file plus a tui.json entry, and record
 * installed flags and script versions in the app settings. Each fixture test gets its own
 * TempHome, and SetUp resets the once-per-process legacy flag migration, so test order does not
 * matter. The small helpers build the exact hook groups the installers are expected to write, so
 * assertions compare whole arrays and objects. A separate group checks the config.toml feature
 * edit by feeding every edited text to Python's tomllib in one run.
 */
#include "integrations/hook_scripts.h"
#include "integrations/installers.h"
#include "integrations/opencode_plugin.h"
#include "integrations/status_line.h"
#include "platform/paths.h"
#include "support/temp_home.h"
#include "support/unwritable_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace wenlow;
using wenlow::test::TempHome;

namespace {

// The exact command strings expected in the settings; "~" stays unexpanded so the agent's shell
// resolves it, which HookCommandsRunFromAHomeWithASpaceAndAQuote depends on.
constexpr auto kClaudeCmd = "python3 ~/.claude/hooks/wenlow-hook.py";
constexpr auto kCodexCmd = "python3 ~/.codex/hooks/wenlow-codex-hook.py";

// A missing, unparsable or non-object file yields an empty QJsonObject, since fromJson gives a
// null document and object() on it is empty.
QJsonObject readObject(const QString &path) { return QJsonDocument::fromJson(TempHome::read(path)).object(); }

// toJson's default is indented output, which is fine for fixtures because the installers parse
// rather than compare bytes of their input.
QByteArray json(const QJsonObject &o) { return QJsonDocument(o).toJson(); }

// For example, group(kClaudeCmd, 320) gives
// {"hooks":[{"type":"command","command":kClaudeCmd,"timeout":320}],"matcher":"*"}. Pass
// matcher=false for the Codex shape and for groups written without one.
QJsonObject group(const QString &command, int timeout, bool matcher = true) {
    QJsonObject g{{"hooks", QJsonArray{QJsonObject{{"type", "command"}, {"command", command}, {"timeout", timeout}}}}};
    if (matcher) g.insert("matcher", "*");
    return g;
}

// Masks with 07777 to keep permission, setuid, setgid and sticky bits but drop the file-type bits,
// so the result compares directly with 0755 or 0640. If stat fails, st stays zeroed and the result
// is 0, which fails any mode check.
mode_t modeOf(const QString &path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

class InstallersTest : public ::testing::Test {
protected:
    // The migration runs only once per process, so without this reset a later test would not see
    // its legacy flag migrated.
    void SetUp() override { resetLegacyMigrationForTesting(); }
    // Members are constructed before SetUp runs, so every path helper below already resolves
    // inside this test's own home.
    TempHome home;
    QString claudeSettings() const { return home.file(".claude/settings.json"); }
    QString codexHooks() const { return home.file(".codex/hooks.json"); }
    QString codexConfig() const { return home.file(".codex/config.toml"); }
    // Returns nullopt when the key was never written. Tests use this to tell "left untouched"
    // apart from an explicit false.
    std::optional<bool> flag(const char *key) { return home.settings().boolValue(key); }
    std::optional<qint64> version(const char *key) { return home.settings().intValue(key); }
};

} // namespace

// ensure answers true only when it actually installed something. The second call further down
// answers false and leaves the file byte-for-byte the same.
TEST_F(InstallersTest, ClaudeFreshInstallWritesScriptAndThreeGroupsThenDoesNothing) {
    EXPECT_TRUE(ensureClaudeApprovals());

    const QString script = home.file(".claude/hooks/wenlow-hook.py");
    EXPECT_EQ(TempHome::read(script).toStdString(), claudeHookScript());
    // The agent runs the script through python3, but the mode must still be executable; the
    // uninstall test relies on that bit to see that the script is still in place.
    EXPECT_EQ(modeOf(script), 0755u);
    const QJsonObject hooks = readObject(claudeSettings()).value("hooks").toObject();
    // PermissionRequest gets a 320-second timeout, while SessionStart and UserPromptSubmit get 5.
    EXPECT_EQ(hooks.value("PermissionRequest").toArray(), QJsonArray{group(kClaudeCmd, 320)});
    EXPECT_EQ(hooks.value("SessionStart").toArray(), QJsonArray{group(kClaudeCmd, 5)});
    EXPECT_EQ(hooks.value("UserPromptSubmit").toArray(), QJsonArray{group(kClaudeCmd, 5)});
    // Exactly the three events, and nothing else is added under "hooks".
    EXPECT_EQ(hooks.size(), 3);
    EXPECT_EQ(flag(kApprovalsInstalledClaudeKey), true);
    EXPECT_EQ(version(kApprovalsScriptVersionClaudeKey), kApprovalsScriptVersion);
    // Slashes are written plainly, as Claude Code itself writes them.
    EXPECT_TRUE(TempHome::read(claudeSettings()).contains("~/.claude/hooks/wenlow-hook.py"));

    // Compared as raw bytes rather than parsed JSON, so even a reformatting rewrite would count as
    // a change.
    const QByteArray before = TempHome::read(claudeSettings());
    EXPECT_FALSE(ensureClaudeApprovals());
    EXPECT_EQ(TempHome::read(claudeSettings()), before);
    // Reads the Claude flag written by the first ensure call.
    EXPECT_TRUE(anyApprovalsInstalled());
}

// Starts from a file holding an unrelated key, another tool's group, an old group of ours (other
// path, timeout 99, no matcher), a non-list event value, and an event the installer never writes.
TEST_F(InstallersTest, ClaudeInstallKeepsOtherToolsAndExistingEntries) {
    const QJsonObject other = group("/usr/bin/other-tool --hook", 10);
    const QJsonObject oursOld = group("python3 /somewhere/wenlow-hook.py", 99, false);
    home.write(".claude/settings.json",
               json({{"model", "opus"},
                     {"hooks", QJsonObject{{"PermissionRequest", QJsonArray{other}},
                                           {"SessionStart", QJsonArray{oursOld}},
                                           {"UserPromptSubmit", "not a list"},
                                           {"Stop", QJsonArray{other}}}}}));

    installClaudeApprovals();
    // The second call checks idempotence: each event must still hold a single group of ours.
    installClaudeApprovals(); // a second install adds nothing

    const QJsonObject root = readObject(claudeSettings());
    EXPECT_EQ(root.value("model").toString(), "opus");
    const QJsonObject hooks = root.value("hooks").toObject();
    // Our group is appended after the other tool's group, keeping the existing order.
    EXPECT_EQ(hooks.value("PermissionRequest").toArray(), (QJsonArray{other, group(kClaudeCmd, 320)}));
    // A group whose command names wenlow-hook.py from another folder counts as already installed:
    // it is kept exactly as written and no second group joins it.
    EXPECT_EQ(hooks.value("SessionStart").toArray(), QJsonArray{oursOld});
    // A value that is not a list is replaced by a list holding only our group.
    EXPECT_EQ(hooks.value("UserPromptSubmit").toArray(), QJsonArray{group(kClaudeCmd, 5)});
    // Stop is not one of the Claude events, so it stays exactly as it was.
    EXPECT_EQ(hooks.value("Stop").toArray(), QJsonArray{other});
}

TEST_F(InstallersTest, ListHoldingSomethingElseKeepsOtherToolsGroups) {
    // One stray entry in an event's list must not cost the other tools their groups.
    const QJsonObject other = group("/usr/bin/other-tool", 10);
    // A list mixing a real group, a bare string and a number. Only the object is a hook group.
    const QJsonArray mixed{other, "stray", 3};
    home.write(".claude/settings.json", json({{"hooks", QJsonObject{{"PermissionRequest", mixed}}}}));
    // The Codex installer only acts when ~/.codex already exists.
    QDir().mkpath(home.file(".codex"));
    home.write(".codex/hooks.json", json({{"hooks", QJsonObject{{"Stop", mixed}}}}));

    installClaudeApprovals();
    installClaudeApprovals();
    // Codex writes Stop as well, appending its matcher-less group after the stray entries.
    installCodexApprovals();
    EXPECT_EQ(readObject(claudeSettings()).value("hooks").toObject().value("PermissionRequest").toArray(),
              (QJsonArray{other, "stray", 3, group(kClaudeCmd, 320)}));
    EXPECT_EQ(readObject(codexHooks()).value("hooks").toObject().value("Stop").toArray(),
              (QJsonArray{other, "stray", 3, group(kCodexCmd, 320, false)}));

    uninstallClaudeApprovals();
    uninstallCodexApprovals();
    // Uninstall removes only our groups, so each file returns exactly to its original object,
    // stray entries included.
    EXPECT_EQ(readObject(claudeSettings()), (QJsonObject{{"hooks", QJsonObject{{"PermissionRequest", mixed}}}}));
    EXPECT_EQ(readObject(codexHooks()), (QJsonObject{{"hooks", QJsonObject{{"Stop", mixed}}}}));
}

TEST_F(InstallersTest, HookCommandsRunFromAHomeWithASpaceAndAQuote) {
    // The agents hand the command to a shell; "~" must still reach the script when the home
    // folder's path has characters a shell would split or quote on.
    const QString awkward = home.file("Jo's home");
    QDir().mkpath(awkward + "/.codex");
    // HOME is used by the shell expanding "~" and by the script, while the override steers the
    // installers. Both must point at the same folder.
    qputenv("HOME", QFile::encodeName(awkward)); // TempHome puts both back
    paths::setHomeDirOverride(awkward);
    installClaudeApprovals();
    installCodexApprovals();

    // Takes the command of the first hook in the first SessionStart group, which is the group the
    // installer just wrote.
    const QString claudeCommand = readObject(awkward + "/.claude/settings.json")
                                      .value("hooks").toObject().value("SessionStart").toArray()[0].toObject()
                                      .value("hooks").toArray()[0].toObject().value("command").toString();
    const QString codexCommand = readObject(awkward + "/.codex/hooks.json")
                                     .value("hooks").toObject().value("SessionStart").toArray()[0].toObject()
                                     .value("hooks").toArray()[0].toObject().value("command").toString();
    // Each command runs as its agent runs it: the agent (a shell under the agent's name, which the
    // script checks its map's process by) hands it to /bin/sh -c.
    const QString bin = home.file("bin");
    QDir().mkpath(bin);
    // Symlinks to /bin/sh named after each agent, so the process the script inspects carries that
    // agent's name. ASSERT stops the test before anything runs if a link cannot be made.
    for (const char *agent : {"claude", "codex"}) ASSERT_TRUE(QFile::link("/bin/sh", bin + "/" + agent));
    for (const auto &[agent, command] : {std::pair{QString("claude"), claudeCommand}, std::pair{QString("codex"), codexCommand}}) {
        SCOPED_TRACE(command.toStdString());
        QProcess p;
        // The outer shell gets "agent" as $0 and the command as $1. The inner /bin/sh -c runs the
        // command unquoted, as the agent would, and the outer exit passes its status through.
        p.start(bin + "/" + agent, {"-c", "/bin/sh -c \"$1\"; status=$?; exit $status", "agent", command});
        // A minimal SessionStart payload. Closing the write channel sends EOF so the script does
        // not wait for more input.
        p.write(R"({"hook_event_name":"SessionStart","session_id":"ses-1","cwd":"/w"})");
        p.closeWriteChannel();
        // A generous limit, because starting python3 can be slow on a loaded machine.
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }
    // Each script wrote its session map inside the awkward home.
    const QStringList maps = QDir(awkward + "/.wenlow/session-map").entryList(QDir::Files);
    // One map file per agent. QDir sorts entries by name by default, so the claude- file comes
    // before the codex- one.
    ASSERT_EQ(maps.size(), 2) << maps.join(' ').toStdString();
    EXPECT_TRUE(maps[0].startsWith("claude-") && maps[1].startsWith("codex-")) << maps.join(' ').toStdString();
}

// A plain TEST with its own TempHome per case, because each case needs a fresh home and fresh
// settings.
TEST(Installers, UpgradeReinstallsOnlyOlderVersions) {
    struct Case {
        std::optional<bool> installed;
        int storedVersion;
        bool expectRewrite;
        bool expectAnswer;
    };
    // Traced through the cases: installed at now-1 gets the script rewritten and the version
    // bumped, yet ensure answers false. Installed at now changes nothing. A false or absent flag
    // installs fully and answers true. So the answer reflects turning approvals on, not an
    // upgrade.
    constexpr int now = kApprovalsScriptVersion;
    const Case cases[] = {{true, now - 1, true, false},
                          {true, now, false, false},
                          {false, now, true, true},
                          {std::nullopt, 0, true, true}};
    for (const Case &c : cases) {
        TempHome h;
        // Needed per case, since each case has its own home while the migration state lives for
        // the whole process.
        resetLegacyMigrationForTesting();
        if (c.installed) h.settings().setValue(kApprovalsInstalledClaudeKey, *c.installed);
        h.settings().setValue(kApprovalsScriptVersionClaudeKey, c.storedVersion);
        // A stale body that differs from claudeHookScript(), so a rewrite can be seen by comparing
        // contents.
        const QString script = h.write(".claude/hooks/wenlow-hook.py", "# version 3\n");
        SCOPED_TRACE(c.storedVersion);
        EXPECT_EQ(ensureClaudeApprovals(), c.expectAnswer);
        EXPECT_EQ(TempHome::read(script).toStdString() == claudeHookScript(), c.expectRewrite);
        // The stored version moves to now only when the script was rewritten; otherwise the old
        // value stays.
        EXPECT_EQ(h.settings().intValue(kApprovalsScriptVersionClaudeKey), c.expectRewrite ? now : c.storedVersion);
    }
}

TEST_F(InstallersTest, ClaudeUninstallRemovesOnlyOurGroups) {
    const QJsonObject other = group("/usr/bin/other-tool", 10);
    // One group holding our command and another tool's command side by side in the same hooks
    // array.
    QJsonObject mixed = group(kClaudeCmd, 320);
    QJsonArray mixedHooks = mixed.value("hooks").toArray();
    mixedHooks.append(QJsonObject{{"type", "command"}, {"command", "/usr/bin/other-tool"}});
    mixed.insert("hooks", mixedHooks);
    home.write(".claude/settings.json",
               json({{"theme", "dark"},
                     {"hooks", QJsonObject{{"PermissionRequest", QJsonArray{other, group(kClaudeCmd, 320)}},
                                           {"SessionStart", QJsonArray{mixed}},
                                           {"Notification", "kept as is"}}}}));
    home.write(".claude/hooks/wenlow-hook.py", "x");
    home.settings().setValue(kApprovalsInstalledClaudeKey, true);
    // Recorded as installed at the current version, as a real install would leave it.
    home.settings().setValue(kApprovalsScriptVersionClaudeKey, kApprovalsScriptVersion);

    uninstallClaudeApprovals();

    EXPECT_FALSE(QFile::exists(home.file(".claude/hooks/wenlow-hook.py")));
    const QJsonObject root = readObject(claudeSettings());
    EXPECT_EQ(root.value("theme").toString(), "dark");
    const QJsonObject hooks = root.value("hooks").toObject();
    EXPECT_EQ(hooks.value("PermissionRequest").toArray(), QJsonArray{other});
    // After that removal the event's list is empty, and the event key itself is dropped.
    EXPECT_FALSE(hooks.contains("SessionStart")); // the group with our command went whole
    EXPECT_EQ(hooks.value("Notification").toString(), "kept as is");
    EXPECT_EQ(flag(kApprovalsInstalledClaudeKey), false);
    // The flag turns false, but the script version is kept.
    EXPECT_EQ(version(kApprovalsScriptVersionClaudeKey), kApprovalsScriptVersion);

    // Install then uninstall into a file without hooks leaves no "hooks" key behind.
    home.write(".claude/settings.json", json({{"theme", "dark"}}));
    installClaudeApprovals();
    uninstallClaudeApprovals();
    // An emptied "hooks" object is dropped too, so the file matches what the user had before.
    EXPECT_EQ(readObject(claudeSettings()), (QJsonObject{{"theme", "dark"}}));
}

TEST_F(InstallersTest, CodexInstallAndUninstallCoverAllSixEvents) {
    EXPECT_FALSE(ensureCodexApprovals()); // no ~/.codex: nothing created
    EXPECT_FALSE(QFileInfo::exists(home.file(".codex")));

    // With the folder present, config.toml and hooks.json start out holding only the user's own
    // content.
    QDir().mkpath(home.file(".codex"));
    home.write(".codex/config.toml", "model = \"gpt\"\n");
    const QJsonObject other = group("/usr/bin/other", 5, false);
    home.write(".codex/hooks.json", json({{"hooks", QJsonObject{{"Stop", QJsonArray{other}}}}}));

    EXPECT_TRUE(ensureCodexApprovals());
    EXPECT_EQ(TempHome::read(home.file(".codex/hooks/wenlow-codex-hook.py")).toStdString(), codexHookScript());
    EXPECT_EQ(modeOf(home.file(".codex/hooks/wenlow-codex-hook.py")), 0755u);
    QJsonObject hooks = readObject(codexHooks()).value("hooks").toObject();
    // Five events get just our group, and Stop gets ours after the other tool's, which makes six
    // events in all.
    for (const char *ev : {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "PermissionRequest"})
        EXPECT_EQ(hooks.value(ev).toArray(), QJsonArray{group(kCodexCmd, 320, false)}) << ev;
    EXPECT_EQ(hooks.value("Stop").toArray(), (QJsonArray{other, group(kCodexCmd, 320, false)}));
    // A [features] table turning codex_hooks on is appended after a blank line, keeping the
    // existing text.
    EXPECT_EQ(TempHome::read(codexConfig()), "model = \"gpt\"\n\n[features]\ncodex_hooks = true\n");
    EXPECT_EQ(flag(kApprovalsInstalledCodexKey), true);
    // With everything current, a second ensure has nothing to do and answers false.
    EXPECT_FALSE(ensureCodexApprovals());

    // Our group under an event we never write is removed too.
    QJsonObject root = readObject(codexHooks());
    hooks = root.value("hooks").toObject();
    // Added by hand under an event the installer does not write, with a different timeout.
    hooks.insert("SubagentStop", QJsonArray{group(kCodexCmd, 1, false)});
    root.insert("hooks", hooks);
    home.write(".codex/hooks.json", json(root));

    uninstallCodexApprovals();
    // Uninstall finds our command under any event, so hooks.json returns exactly to the other
    // tool's Stop group.
    EXPECT_EQ(readObject(codexHooks()), (QJsonObject{{"hooks", QJsonObject{{"Stop", QJsonArray{other}}}}}));
    EXPECT_FALSE(QFile::exists(home.file(".codex/hooks/wenlow-codex-hook.py")));
    EXPECT_TRUE(TempHome::read(codexConfig()).contains("codex_hooks = true")); // never removed
    EXPECT_EQ(flag(kApprovalsInstalledCodexKey), false);
}

TEST_F(InstallersTest, OpenCodePluginNeedsItsFolder) {
    // Without ~/.config/opencode nothing is created, and the flag is not even written.
    EXPECT_FALSE(ensureOpenCodeApprovals());
    EXPECT_FALSE(QFileInfo::exists(home.file(".config/opencode")));
    EXPECT_FALSE(flag(kApprovalsInstalledOpenCodeKey).has_value());

    QDir().mkpath(home.file(".config/opencode"));
    EXPECT_TRUE(ensureOpenCodeApprovals());
    const QString plugin = home.file(".config/opencode/plugin/wenlow.js");
    EXPECT_EQ(TempHome::read(plugin).toStdString(), openCodePluginText());
    EXPECT_EQ(version(kApprovalsScriptVersionOpenCodeKey), kApprovalsScriptVersion);
    // Same version and same flag, so the second call does nothing.
    EXPECT_FALSE(ensureOpenCodeApprovals());

    uninstallOpenCodeApprovals();
    EXPECT_FALSE(QFile::exists(plugin));
    EXPECT_EQ(flag(kApprovalsInstalledOpenCodeKey), false);
    // All three agent flags are now false or absent.
    EXPECT_FALSE(anyApprovalsInstalled());
}

// The terminal interface's view plugin is listed in tui.json beside the user's own plugins and taken
// out again alone; a tui.json we cannot parse (OpenCode allows comments) is left as it was, the
// approvals plugin still installs, and it is no reason to refuse an uninstall unless it names ours.
TEST_F(InstallersTest, OpenCodeViewPluginIsListedInTuiJsonBesideTheUsersOwn) {
    const QString tui = home.file(".config/opencode/tui.json");
    const QString view = home.file(".config/opencode/wenlow-view.js");
    // The user's own plugin "mine" and an unrelated theme key must both survive install and
    // uninstall.
    home.write(".config/opencode/tui.json", json(QJsonObject{{"theme", "tokyonight"}, {"plugin", QJsonArray{"mine"}}}));
    EXPECT_TRUE(ensureOpenCodeApprovals());
    EXPECT_EQ(TempHome::read(view).toStdString(), openCodeViewPluginText());
    // Ours is added as a path relative to tui.json, after the user's entries.
    EXPECT_EQ(readObject(tui), (QJsonObject{{"theme", "tokyonight"}, {"plugin", QJsonArray{"mine", "./wenlow-view.js"}}}));
    // Installed again (a newer version): listed once.
    home.settings().setValue(kApprovalsScriptVersionOpenCodeKey, kApprovalsScriptVersion - 1);
    ensureOpenCodeApprovals();
    EXPECT_EQ(readObject(tui).value("plugin").toArray().size(), 2);

    EXPECT_TRUE(uninstallOpenCodeApprovals());
    EXPECT_EQ(readObject(tui), (QJsonObject{{"theme", "tokyonight"}, {"plugin", QJsonArray{"mine"}}}));
    EXPECT_FALSE(QFile::exists(view));

    // Without a tui.json one is made; our list alone goes with the uninstall.
    QFile::remove(tui);
    EXPECT_TRUE(ensureOpenCodeApprovals());
    // A new tui.json holds only our plugin list.
    EXPECT_EQ(readObject(tui), (QJsonObject{{"plugin", QJsonArray{"./wenlow-view.js"}}}));
    EXPECT_TRUE(uninstallOpenCodeApprovals());
    // Uninstall removes the list it added but leaves the file as an empty object instead of
    // deleting it.
    EXPECT_EQ(readObject(tui), QJsonObject{});

    // One text has a comment and a trailing comma, and one has "plugin" as a string rather than a
    // list. Neither names our view plugin.
    for (const QByteArray &bad : {QByteArray("{\n  // mine\n  \"plugin\": [\"mine\"],\n}\n"),
                                  QByteArray("{\"plugin\": \"mine\"}")}) {
        SCOPED_TRACE(bad.toStdString());
        home.write(".config/opencode/tui.json", bad);
        // Dropping the flag makes ensure install again and answer true in every round.
        home.settings().remove(kApprovalsInstalledOpenCodeKey);
        EXPECT_TRUE(ensureOpenCodeApprovals());
        EXPECT_TRUE(QFile::exists(home.file(".config/opencode/plugin/wenlow.js")));
        EXPECT_EQ(TempHome::read(tui), bad);
        EXPECT_TRUE(uninstallOpenCodeApprovals());
        // Neither install nor uninstall rewrites the file, yet the uninstall still succeeds.
        EXPECT_EQ(TempHome::read(tui), bad);
    }
    // One that names our view plugin but cannot be parsed blocks the uninstall, which changes nothing.
    const QByteArray named("{\n  // ours\n  \"plugin\": [\"./wenlow-view.js\"],\n}\n");
    home.write(".config/opencode/tui.json", named);
    EXPECT_TRUE(ensureOpenCodeApprovals());
    // blockedBy names the file that stopped it, while the plugin and the flag stay in place.
    const UninstallResult blocked = uninstallOpenCodeApprovals();
    EXPECT_FALSE(blocked);
    EXPECT_EQ(blocked.blockedBy, tui);
    EXPECT_EQ(TempHome::read(tui), named);
    EXPECT_TRUE(QFile::exists(home.file(".config/opencode/plugin/wenlow.js")));
    EXPECT_EQ(flag(kApprovalsInstalledOpenCodeKey), true);
}

TEST_F(InstallersTest, LegacyFlagMigratesOnceAndKeepsExplicitValues) {
    // A legacy true flag beside an explicit OpenCode false. anyApprovalsInstalled triggers the
    // migration.
    home.settings().setValue(kLegacyApprovalsInstalledKey, true);
    home.settings().setValue(kApprovalsInstalledOpenCodeKey, false);
    EXPECT_TRUE(anyApprovalsInstalled());
    // The legacy flag becomes the Claude flag only. The explicit OpenCode value is kept, the
    // legacy key is deleted and Codex stays unset.
    EXPECT_EQ(flag(kApprovalsInstalledClaudeKey), true);
    EXPECT_EQ(flag(kApprovalsInstalledOpenCodeKey), false);
    EXPECT_FALSE(home.settings().contains(kLegacyApprovalsInstalledKey));
    EXPECT_FALSE(flag(kApprovalsInstalledCodexKey).has_value());

    // Once per process: a legacy flag that turns up later is left alone.
    home.settings().setValue(kLegacyApprovalsInstalledKey, true);
    home.settings().remove(kApprovalsInstalledOpenCodeKey);
    // Already run in this process, so this call leaves the new legacy key and the missing OpenCode
    // key as they are.
    migrateLegacyApprovalsFlag();
    EXPECT_TRUE(home.settings().contains(kLegacyApprovalsInstalledKey));
    EXPECT_FALSE(home.settings().contains(kApprovalsInstalledOpenCodeKey));

    // A false legacy flag changes nothing, and is not removed.
    TempHome other;
    // Resets the migration so it runs against the second home's settings.
    resetLegacyMigrationForTesting();
    other.settings().setValue(kLegacyApprovalsInstalledKey, false);
    // A false legacy flag turns nothing on and stays in the settings.
    EXPECT_FALSE(anyApprovalsInstalled());
    EXPECT_TRUE(other.settings().contains(kLegacyApprovalsInstalledKey));
}

TEST_F(InstallersTest, UnparsableSettingsAreNeverOverwritten) {
    // In turn: a truncated object, a top-level array, a top-level string, an object followed by
    // trailing text, and a string holding a byte that is not valid UTF-8.
    const QByteArray contents[] = {"{\"hooks\": {", "[1, 2]", "\"text\"", "{\"a\":1} trailing", "{\"a\":\"\xff\"}"};
    for (const QByteArray &bad : contents) {
        SCOPED_TRACE(bad.toStdString());
        home.write(".claude/settings.json", bad);
        QDir().mkpath(home.file(".codex"));
        home.write(".codex/hooks.json", bad);
        // Removed each round, so the has_value checks below prove this round wrote no flag.
        home.settings().remove(kApprovalsInstalledCodexKey);
        home.settings().remove(kApprovalsInstalledClaudeKey);

        EXPECT_FALSE(ensureClaudeApprovals());
        EXPECT_FALSE(ensureCodexApprovals());
        // The same failure is an InstallError from install, while ensure answers false.
        EXPECT_THROW(installClaudeApprovals(), InstallError);
        EXPECT_EQ(TempHome::read(claudeSettings()), bad);
        EXPECT_EQ(TempHome::read(codexHooks()), bad);
        EXPECT_FALSE(flag(kApprovalsInstalledClaudeKey).has_value());
        EXPECT_FALSE(flag(kApprovalsInstalledCodexKey).has_value());

        uninstallClaudeApprovals();
        uninstallCodexApprovals();
        EXPECT_EQ(TempHome::read(claudeSettings()), bad);
        EXPECT_EQ(TempHome::read(codexHooks()), bad);
        // readClaudeSettings gives an empty object for a file it cannot parse.
        EXPECT_TRUE(readClaudeSettings().isEmpty());
    }
    // An empty file holds nothing to lose and is filled in.
    home.settings().remove(kApprovalsInstalledClaudeKey);
    // An empty file is read as an empty object and filled in, unlike the unparsable texts above.
    home.write(".claude/settings.json", "");
    EXPECT_TRUE(ensureClaudeApprovals());
    EXPECT_TRUE(readClaudeSettings().contains("hooks"));
}

// Another tool's configuration turned into a FIFO: installing neither waits on it nor replaces it.
TEST_F(InstallersTest, AFifoForAConfigFileIsReportedAndLeftAlone) {
    QDir().mkpath(home.file(".claude"));
    QDir().mkpath(home.file(".codex"));
    // With no writer, opening a FIFO for reading would block, so this test hangs if any of these
    // paths is opened as a plain file.
    for (const QString &path : {claudeSettings(), codexHooks(), home.file(".codex/config.toml")})
        ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    EXPECT_FALSE(ensureClaudeApprovals());
    EXPECT_FALSE(ensureCodexApprovals());
    // The status line installer also touches the Claude settings, and it refuses in the same way.
    EXPECT_FALSE(ensureStatusLineInstalled());
    EXPECT_TRUE(readClaudeSettings().isEmpty());
    for (const QString &path : {claudeSettings(), codexHooks(), home.file(".codex/config.toml")}) {
        struct stat st {};
        // lstat rather than stat, so a path replaced by a regular file or a link would fail the
        // check.
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << path.toStdString();
    }
}

TEST_F(InstallersTest, SymlinkedSettingsStayLinksAndKeepTheirMode) {
    const QString real = home.write("dotfiles/claude-settings.json", json({{"theme", "light"}}));
    ::chmod(QFile::encodeName(real).constData(), 0640);
    QDir().mkpath(home.file(".claude"));
    ASSERT_TRUE(QFile::link(real, claudeSettings()));

    installClaudeApprovals();
    EXPECT_TRUE(QFileInfo(claudeSettings()).isSymLink());
    // The link remains a link and the target keeps 0640, while the target's content gains our
    // hooks.
    EXPECT_EQ(modeOf(real), 0640u);
    EXPECT_TRUE(readObject(real).value("hooks").toObject().contains("PermissionRequest"));
    EXPECT_EQ(readObject(real).value("theme").toString(), "light");

    uninstallClaudeApprovals();
    EXPECT_TRUE(QFileInfo(claudeSettings()).isSymLink());
    // Uninstall returns the target to its original content, with no "hooks" key left.
    EXPECT_EQ(readObject(real), (QJsonObject{{"theme", "light"}}));
    // Only the settings link is left among the files in .claude. Hidden and System make dot-files
    // and broken links count.
    EXPECT_EQ(QDir(home.file(".claude")).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 1)
        << "no temporary file left behind";
}

// Turning approvals off must never leave the agent running a hook command whose script is gone (the
// command would fail, and Claude Code takes exit status 2 as a block): while the settings cannot be
// changed, the script, the flag and the entries all stay, and the caller hears which file held it.
TEST_F(InstallersTest, UninstallThatCannotChangeTheSettingsLeavesTheHookWhole) {
    QDir().mkpath(home.file(".claude"));
    QDir().mkpath(home.file(".codex"));
    // The same checks run once for Claude and once for Codex through these function pointers and
    // paths.
    struct Agent {
        const char *name;
        std::function<bool()> ensure;
        std::function<UninstallResult()> uninstall;
        QString settings, script;
        const char *flagKey, *scriptName;
    } agents[] = {
        {"claude", ensureClaudeApprovals, uninstallClaudeApprovals, claudeSettings(),
         home.file(".claude/hooks/wenlow-hook.py"), kApprovalsInstalledClaudeKey, "wenlow-hook.py"},
        {"codex", ensureCodexApprovals, uninstallCodexApprovals, codexHooks(),
         home.file(".codex/hooks/wenlow-codex-hook.py"), kApprovalsInstalledCodexKey, "wenlow-codex-hook.py"},
    };
    for (const Agent &a : agents) {
        SCOPED_TRACE(a.name);
        ASSERT_TRUE(a.ensure());
        // The support helper makes the settings file impossible to change, so the uninstall has to
        // fail there.
        ASSERT_TRUE(test::makeUnwritable(a.settings));
        const QByteArray before = TempHome::read(a.settings);

        const UninstallResult failed = a.uninstall();
        // The result names the blocking file, and the file, its reference to the script, the
        // executable script and the flag are all unchanged.
        EXPECT_FALSE(failed.removed);
        EXPECT_EQ(failed.blockedBy, a.settings);
        EXPECT_EQ(TempHome::read(a.settings), before);
        EXPECT_TRUE(before.contains(a.scriptName));
        EXPECT_TRUE(QFileInfo(a.script).isExecutable()) << "the settings still run it";
        EXPECT_EQ(flag(a.flagKey), true);

        // Once the file can be changed again, the same call takes everything out.
        ASSERT_TRUE(test::restoreWritable(a.settings));
        // Calling the same uninstall again now succeeds and takes out the entries, the script and
        // the flag together.
        EXPECT_TRUE(a.uninstall().removed);
        EXPECT_FALSE(TempHome::read(a.settings).contains(a.scriptName));
        EXPECT_FALSE(QFileInfo::exists(a.script));
        EXPECT_EQ(flag(a.flagKey), false);
    }

    // A file we cannot parse is never rewritten: it blocks only while it mentions our script.
    ASSERT_TRUE(ensureClaudeApprovals());
    // Unparsable JSON that still mentions our script path blocks the uninstall.
    const QByteArray broken = "{\"hooks\": {\"x\": \"python3 ~/.claude/hooks/wenlow-hook.py\"";
    home.write(".claude/settings.json", broken);
    EXPECT_FALSE(uninstallClaudeApprovals().removed);
    EXPECT_EQ(TempHome::read(claudeSettings()), broken);
    EXPECT_TRUE(QFileInfo::exists(home.file(".claude/hooks/wenlow-hook.py")));
    EXPECT_EQ(flag(kApprovalsInstalledClaudeKey), true);
    // Unparsable JSON that does not mention the script does not block the uninstall.
    home.write(".claude/settings.json", "{\"theme\": ");
    EXPECT_TRUE(uninstallClaudeApprovals().removed);
    EXPECT_EQ(flag(kApprovalsInstalledClaudeKey), false);

    // A settings file swapped for a FIFO is neither waited on nor taken as free of our script.
    home.write(".claude/settings.json", "{}");
    ASSERT_TRUE(ensureClaudeApprovals());
    QFile::remove(claudeSettings());
    ASSERT_EQ(::mkfifo(QFile::encodeName(claudeSettings()).constData(), 0600), 0);
    // A FIFO is neither read nor taken as free of our command, so the uninstall fails and the
    // script stays.
    EXPECT_FALSE(uninstallClaudeApprovals().removed);
    EXPECT_TRUE(QFileInfo::exists(home.file(".claude/hooks/wenlow-hook.py")));
    EXPECT_EQ(flag(kApprovalsInstalledClaudeKey), true);
    QFile::remove(claudeSettings());

    // OpenCode loads its plugin for as long as the file is there.
    QDir().mkpath(home.file(".config/opencode/plugin/wenlow.js/held"));
    home.settings().setValue(kApprovalsInstalledOpenCodeKey, true);
    const UninstallResult plugin = uninstallOpenCodeApprovals();
    EXPECT_FALSE(plugin.removed);
    EXPECT_EQ(plugin.blockedBy, home.file(".config/opencode/plugin/wenlow.js"));
    EXPECT_EQ(flag(kApprovalsInstalledOpenCodeKey), true);
}

TEST_F(InstallersTest, FailedWriteLeavesFlagsAsTheyWere) {
    // The script cannot be written over a folder, so the install fails.
    QDir().mkpath(home.file(".claude/hooks/wenlow-hook.py")); // a folder where the script should go
    EXPECT_FALSE(ensureClaudeApprovals());
    // A failed install writes no flag at all, so the next ensure tries again.
    EXPECT_FALSE(flag(kApprovalsInstalledClaudeKey).has_value());
}

// ---- config.toml ----

namespace {

// Parses with python3's tomllib and prints features.codex_hooks; "invalid" when it does not parse.
// What Python's own TOML reader makes of each text: the value of features.codex_hooks, or
// "invalid". One interpreter for all of them: starting one costs seconds on a busy machine.
QStringList tomlCodexHooks(const QStringList &tomls) {
    // Python's script reads a JSON list of texts from stdin and prints a JSON list: repr of the
    // value (True, False or None when the key is missing), or 'invalid'.
    QProcess p;
    // Prefers the system interpreter and otherwise falls back to whatever python3 is found on
    // PATH.
    const QString python = QFileInfo::exists("/usr/bin/python3") ? QStringLiteral("/usr/bin/python3") : QStringLiteral("python3");
    p.start(python, {"-c", "import sys, json, tomllib\n"
                           "out = []\n"
                           "for text in json.load(sys.stdin):\n"
                           " try:\n  d = tomllib.loads(text)\n"
                           " except Exception:\n  out.append('invalid'); continue\n"
                           " out.append(repr(d.get('features', {}).get('codex_hooks')))\n"
                           "print(json.dumps(out))\n"});
    p.write(QJsonDocument(QJsonArray::fromStringList(tomls)).toJson(QJsonDocument::Compact));
    p.closeWriteChannel();
    // If python3 or tomllib is missing, stdout holds no array and the list comes back short, which
    // the size check at the call site reports.
    p.waitForFinished(60000);
    QStringList out;
    for (const QJsonValue &v : QJsonDocument::fromJson(p.readAllStandardOutput()).array()) out << v.toString();
    return out;
}

} // namespace

TEST(CodexHooksFeature, EditsLeaveValidTomlWithTheFeatureOn) {
    using R = CodexFeatureEdit::Result;
    struct Case {
        const char *name;
        std::string input;
        R result;
        const char *expected; // exact output text when given
    };
    // Exact outputs show codex_hooks going right below an existing [features] header, before the
    // keys already there. With no table, one is appended after a blank line. "[features]" inside
    // comments, strings or arrays, and dotted or sub-table forms, must still come out as valid
    // TOML with the key on. Any mention of codex_hooks, even a false value or a comment, leaves
    // the text alone. Inline tables, arrays of tables and unterminated strings or arrays are
    // refused.
    const Case cases[] = {
        {"empty", "", R::Edited, "\n[features]\ncodex_hooks = true\n"},
        {"no table", "model = \"x\"\n", R::Edited, "model = \"x\"\n\n[features]\ncodex_hooks = true\n"},
        {"table", "a = 1\n[features]\nother = true\n[x]\n", R::Edited,
         "a = 1\n[features]\ncodex_hooks = true\nother = true\n[x]\n"},
        {"header with comment", "[features] # mine\nb = 1\n", R::Edited, "[features] # mine\ncodex_hooks = true\nb = 1\n"},
        {"header at end without newline", "[features]", R::Edited, "[features]\ncodex_hooks = true\n"},
        {"spaced header", "[ features ]\n", R::Edited, nullptr},
        {"quoted header", "[\"features\"]\nq = 1\n", R::Edited, nullptr},
        {"table in a comment", "# [features]\nmodel = 'm'\n", R::Edited, nullptr},
        {"table in a multi-line string", "s = \"\"\"\n[features]\n\"\"\"\n", R::Edited, nullptr},
        {"table in a literal string", "s = '''\n[features]\n'''\n", R::Edited, nullptr},
        {"table in an array", "a = [\n  [\"features\"],\n]\n", R::Edited, nullptr},
        {"dotted keys at the root", "features.web_search = true\nmodel = 'm'\n[p]\nq = 1\n", R::Edited, nullptr},
        {"sub-table only", "[features.sub]\nx = 1\n", R::Edited, nullptr},
        {"dotted keys inside another table", "[profiles.a]\nfeatures.x = true\n", R::Edited, nullptr},
        {"crlf", "model = 'm'\r\n[features]\r\nx = 1\r\n", R::Edited, nullptr},
        {"already on", "[features]\ncodex_hooks = true\n", R::Unchanged, nullptr},
        {"switched off", "[features]\ncodex_hooks = false\n", R::Unchanged, nullptr},
        {"mentioned anywhere", "# codex_hooks\n", R::Unchanged, nullptr},
        {"inline table", "features = { x = true }\n", R::Unsafe, nullptr},
        {"array of tables", "[[features]]\nx = 1\n", R::Unsafe, nullptr},
        {"unterminated string", "s = \"\"\"\nopen\n", R::Unsafe, nullptr},
        {"unterminated array", "a = [\n1,\n", R::Unsafe, nullptr},
    };
    QStringList edited, names;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CodexFeatureEdit e = addCodexHooksFeature(c.input);
        ASSERT_EQ(e.result, c.result);
        // Only edited texts are kept, and they are all checked together in one Python run after
        // the loop.
        if (c.result != R::Edited) continue;
        if (c.expected) {
            EXPECT_EQ(e.text, c.expected);
        }
        edited << QString::fromStdString(e.text);
        names << QString::fromLatin1(c.name);
    }
    const QStringList read = tomlCodexHooks(edited);
    // A short result means Python could not run or could not parse, not that a single case failed.
    ASSERT_EQ(read.size(), edited.size()) << "python3 with tomllib is needed";
    // Each edited text must read back with features.codex_hooks set to True.
    for (qsizetype i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], "True") << names[i].toStdString() << ": " << edited[i].toStdString();
}

TEST_F(InstallersTest, ConfigTomlFileHandling) {
    // With no config.toml there is nothing to enable, so it answers true and creates nothing.
    EXPECT_TRUE(enableCodexHooksFeature()); // no file: nothing to do, nothing created
    EXPECT_FALSE(QFileInfo::exists(codexConfig()));

    home.write(".codex/config.toml", "features = { x = true }\n");
    QDir().mkpath(home.file(".codex"));
    // An inline features table is one the edit refuses, so the call fails and the file keeps its
    // bytes.
    EXPECT_FALSE(enableCodexHooksFeature());
    EXPECT_EQ(TempHome::read(codexConfig()), "features = { x = true }\n");
    // The hooks are written, but the install reports failure and is tried again next time.
    EXPECT_FALSE(ensureCodexApprovals());
    // The flag stays unset, so a later ensure tries the whole install again.
    EXPECT_FALSE(flag(kApprovalsInstalledCodexKey).has_value());

    // The real file is reached only through a symlink and has mode 0600. The edit must keep the
    // link and the mode, and change only the text.
    const QString real = home.write("dotfiles/codex.toml", "[features]\n");
    ::chmod(QFile::encodeName(real).constData(), 0600);
    QFile::remove(codexConfig());
    ASSERT_TRUE(QFile::link(real, codexConfig()));
    EXPECT_TRUE(enableCodexHooksFeature());
    EXPECT_TRUE(QFileInfo(codexConfig()).isSymLink());
    EXPECT_EQ(TempHome::read(real), "[features]\ncodex_hooks = true\n");
    EXPECT_EQ(modeOf(real), 0600u);
}
