/*
 * Checks how a project folder becomes a file-name-safe key, and how PillWorkspace::install builds
 * the per-folder workspace under ~/.wenlow/pill with 0700 folders and the persona file while
 * refusing links. It also checks how PillIntegrations turns settings switches and the keyring
 * token into the allowed tool list and the MCP configuration, where the Claude binary is looked up
 * and cached, and which workspace root the session monitor hides. TempHome points the home folder
 * at a scratch folder for each test. The workspace fixture clears the record of what install has
 * already written, so the "once per run" behaviour starts fresh in every test.
 */
#include "assistant/pill_workspace.h"
#include "monitoring/session_monitor.h"
#include "platform/keychain/keychain.h"
#include "platform/paths.h"
#include "support/agents.h"
#include "support/fake_keychain.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace wenlow {
namespace {

// Keeps only the permission bits; if stat fails, the zeroed struct makes the result 0.
mode_t modeOf(const QString &path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 0777;
}

TEST(PillPathSlugTest, ReplacesSlashesAndDotsAndKeepsCollidingFoldersApart) {
    // "/a/b.c" and "/a/b/c" both flatten to "-a-b-c", so the trailing "-" plus 8 hash characters
    // (7 + 8 = 15) is what keeps them apart.
    const std::string a = pillPathSlug("/a/b.c"), b = pillPathSlug("/a/b/c");
    EXPECT_EQ(a.substr(0, 7), "-a-b-c-");
    EXPECT_EQ(a.size(), 7u + 8u);
    EXPECT_NE(a, b);
    EXPECT_EQ(pillPathSlug("/a/b.c"), a) << "stable";
    // The trailing slash becomes a second "-" after "my-project".
    EXPECT_EQ(pillPathSlug("/Users/me/my.project/").substr(0, 22), "-Users-me-my-project--");
    // Non-ASCII bytes are kept as they are: "-tmp-" (5) + "ação" (6 bytes) + " x" (2) + "-" (1)
    // makes 14 bytes.
    EXPECT_EQ(pillPathSlug("/tmp/ação x").substr(0, 14), "-tmp-ação x-"); // bytes
    EXPECT_EQ(pillPathSlug(""), "");
    // An empty folder gives an empty slug, and then no session key at all.
    EXPECT_EQ(pillSessionIdKey(""), std::nullopt);
    EXPECT_EQ(pillSessionIdKey(a), "pillSessionID." + QString::fromStdString(a));
}

TEST(PillPathSlugTest, DeepFoldersGetKeysThatAreValidFileNames) {
    // Both paths are 286 bytes, past the 255-byte file-name limit, and contain a two-byte é that a
    // byte-based cut could split.
    const std::string deep = "/home/me/" + std::string(230, 'd') + "/é" + std::string(40, 'x') + "/app";
    const std::string other = "/srv/" + std::string(234, 'd') + "/é" + std::string(40, 'x') + "/app";
    for (const std::string &cwd : {deep, other}) {
        const std::string key = pillPathSlug(cwd);
        EXPECT_LE(key.size(), 255u);
        EXPECT_TRUE(QString::fromStdString(key).toUtf8().toStdString() == key) << "cut at a character boundary";
        // The last 9 characters are the "-" and hash suffix; the 4 before them must still be
        // "-app".
        EXPECT_EQ(key.substr(key.size() - 9 - 4, 4), "-app") << "the end of the path stays readable";
    }
    EXPECT_NE(pillPathSlug(deep), pillPathSlug(other)) << "the hash of the whole path keeps them apart";
    const std::string short200 = "/" + std::string(199, 's');
    // A 200-byte path fits, so its slug starts with the full readable form.
    EXPECT_EQ(pillPathSlug(short200).substr(0, 200), "-" + std::string(199, 's')) << "shorter paths keep their keys";
}

class PillWorkspaceTest : public ::testing::Test {
protected:
    // Clears the record of what install already wrote in this run, both before and after, so one
    // test's installs do not change what another sees.
    void SetUp() override { PillWorkspace::resetInstalledForTesting(); }
    void TearDown() override { PillWorkspace::resetInstalledForTesting(); }
    test::TempHome home;
};

TEST_F(PillWorkspaceTest, InstallWritesThePersonaOncePerRunAndAgainWhenItGoes) {
    const QString folder = PillWorkspace::workspacePath("/w/site.io");
    const QString persona = folder + "/CLAUDE.md";
    EXPECT_EQ(QFileInfo(folder).absolutePath(), home.path() + "/.wenlow/pill");
    // A persona edited before the first install of the run must be overwritten.
    home.write(".wenlow/pill/" + QFileInfo(folder).fileName() + "/CLAUDE.md", "edited by the user");

    ASSERT_TRUE(PillWorkspace::install("/w/site.io"));
    const QByteArray written = test::TempHome::read(persona);
    EXPECT_EQ(written, QByteArray(PillWorkspace::kPersona)) << "the first turn of a run rewrites it";
    EXPECT_TRUE(written.startsWith("# Pill — assistente pessoal do Wenlow\n\nVocê é o Pill"));
    EXPECT_FALSE(written.endsWith('\n'));
    // The persona has 10 newlines and none at the end.
    EXPECT_EQ(written.count('\n'), 10);
    // Each level from ~/.wenlow down to the workspace is made owner-only.
    EXPECT_EQ(modeOf(home.path() + "/.wenlow"), 0700u);
    EXPECT_EQ(modeOf(home.path() + "/.wenlow/pill"), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);

    home.write(".wenlow/pill/" + QFileInfo(folder).fileName() + "/CLAUDE.md", "edited again");
    ASSERT_TRUE(PillWorkspace::install("/w/site.io"));
    // Later installs in the same run leave an existing persona alone, but write it again once it
    // is gone.
    EXPECT_EQ(test::TempHome::read(persona), "edited again") << "left alone later in the run";
    QFile::remove(persona);
    ASSERT_TRUE(PillWorkspace::install("/w/site.io"));
    EXPECT_EQ(test::TempHome::read(persona), QByteArray(PillWorkspace::kPersona));

    // An empty folder gives no workspace, and nothing is written at the pill root.
    EXPECT_FALSE(PillWorkspace::install("")) << "no folder, no workspace";
    EXPECT_FALSE(QFileInfo::exists(home.path() + "/.wenlow/pill/CLAUDE.md"));
}

TEST_F(PillWorkspaceTest, InstallFailsWhenTheAppFolderIsNotAFolder) {
    // ~/.wenlow as a plain file makes the workspace impossible to create.
    home.write(".wenlow", "a file");
    EXPECT_FALSE(PillWorkspace::install("/w/p"));
}

TEST_F(PillWorkspaceTest, DeepFolderGetsAWorkspace) {
    // A 253-character folder only gets a workspace because its slug is shortened to a valid file
    // name.
    const std::string cwd = "/w/" + std::string(250, 'p');
    ASSERT_TRUE(PillWorkspace::install(cwd));
    EXPECT_TRUE(QFileInfo::exists(PillWorkspace::workspacePath(cwd) + "/CLAUDE.md"));
}

// A link made beforehand in a workspace's place (or the folder above) is never followed: nothing
// is written, chmod-ed or run outside ~/.wenlow/pill.
TEST_F(PillWorkspaceTest, LinksInPlaceOfWorkspaceFoldersAreRefused) {
    test::ScopedFakeKeychain keychain;
    PillIntegrations::setToolServerExecutableForTesting("/opt/wenlow/bin/wenlow");
    QTemporaryDir outside;
    // Setting 0755 on the target lets the test see whether install chmod-ed through the link to
    // 0700.
    ASSERT_TRUE(::chmod(QFile::encodeName(outside.path()).constData(), 0755) == 0);
    const QString folder = PillWorkspace::workspacePath("/w/site");
    ASSERT_TRUE(QDir().mkpath(home.path() + "/.wenlow/pill"));
    ASSERT_TRUE(QFile::link(outside.path(), folder));

    EXPECT_FALSE(PillWorkspace::install("/w/site"));
    EXPECT_FALSE(PillWorkspace::isOwnFolder(folder));
    // MCP configuration writing goes through the same check and writes nothing into a linked
    // folder.
    EXPECT_EQ(PillIntegrations::writeMCPConfig(folder, "claude:1", PillIntegrations::readSwitches()), std::nullopt);
    EXPECT_TRUE(QDir(outside.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    EXPECT_EQ(modeOf(outside.path()), 0755u) << "the link's target is not chmod-ed";

    // Installed once, then swapped for a link: the next turn notices.
    QFile::remove(folder);
    ASSERT_TRUE(PillWorkspace::install("/w/site"));
    // The swap happens after a successful install, so install has to check again rather than trust
    // its earlier result.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(QFile::link(outside.path(), folder));
    EXPECT_FALSE(PillWorkspace::install("/w/site"));

    // The root itself as a link.
    QFile::remove(folder);
    // A link at ~/.wenlow/pill itself is refused as well, even for a folder never installed
    // before.
    ASSERT_TRUE(QDir(home.path() + "/.wenlow/pill").removeRecursively());
    ASSERT_TRUE(QFile::link(outside.path(), home.path() + "/.wenlow/pill"));
    EXPECT_FALSE(PillWorkspace::install("/w/other"));
    EXPECT_TRUE(QDir(outside.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    EXPECT_EQ(modeOf(outside.path()), 0755u);
    // This test set the override itself, so it clears it too.
    PillIntegrations::setToolServerExecutableForTesting({});
}

TEST_F(PillWorkspaceTest, SwitchesChooseAllowedToolsAndConfigurationTogether) {
    test::ScopedFakeKeychain keychain;
    PillIntegrations::setToolServerExecutableForTesting("/opt/wenlow/bin/wenlow");
    const QString ws = home.path() + "/.wenlow/pill/ws";
    const QString file = ws + "/pill-mcp.json";
    // The expected JSON has slashes escaped as "\/" and keys in sorted order, which is why "all"
    // lists calendar, github, sessions, while the tool list keeps the order sessions, calendar,
    // github.
    const QByteArray sessions =
        R"("sessions":{"args":["--pill-sessions-mcp","--scope-session-id","claude:1"],)"
        R"("command":"\/opt\/wenlow\/bin\/wenlow","type":"stdio"})";
    const QByteArray calendar =
        R"("calendar":{"args":["--pill-calendar-mcp"],"command":"\/opt\/wenlow\/bin\/wenlow","type":"stdio"})";
    const QByteArray github = R"("github":{"headers":{"Authorization":"Bearer ${PILL_GITHUB_PAT}"},"type":"http",)"
                              R"("url":"https:\/\/api.githubcopilot.com\/mcp\/"})";
    struct Case {
        const char *name;
        std::optional<bool> sessions, calendar, githubKey;
        const char *token; // in the keyring, or none
        std::string tools;
        QByteArray servers; // none: no file
    };
    // Absent keys mean sessions on and the others off. GitHub switched on without a token, or with
    // an empty one, is dropped; with nothing left, no file is written at all.
    const std::vector<Case> cases = {
        {"keys absent: sessions only", {}, {}, {}, nullptr, "mcp__sessions", sessions},
        {"github key without token", false, false, true, nullptr, "", {}},
        {"github key with empty token", false, false, true, "", "", {}},
        {"calendar only", false, true, false, "tok", "mcp__calendar", calendar},
        {"all", true, true, true, "tok", "mcp__sessions,mcp__calendar,mcp__github",
         calendar + "," + github + "," + sessions},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto set = [&](const char *key, std::optional<bool> v) {
            if (v) home.settings().setValue(key, *v);
            else home.settings().remove(key);
        };
        set("pillSessionsEnabled", c.sessions);
        set("pillCalendarEnabled", c.calendar);
        set("pillGithubEnabled", c.githubKey);
        // The keyring is emptied for each case, so only this case's token counts.
        keychain->items.clear();
        if (c.token) keychain->items[kGithubTokenAccount] = c.token;
        QFile::remove(file);

        const PillIntegrations::Switches switches = PillIntegrations::readSwitches();
        EXPECT_EQ(PillIntegrations::allowedTools(switches), c.tools);
        const std::optional<QString> written = PillIntegrations::writeMCPConfig(ws, "claude:1", switches);
        if (c.servers.isEmpty()) {
            EXPECT_EQ(written, std::nullopt);
            EXPECT_FALSE(QFileInfo::exists(file));
        } else {
            ASSERT_EQ(written, file);
            EXPECT_EQ(test::TempHome::read(file), R"({"mcpServers":{)" + c.servers + "}}");
            // The token "tok" must never appear in the file; only the variable reference does.
            EXPECT_FALSE(test::TempHome::read(file).contains("tok\""));
        }
    }

    // A Pill outside any session gets an unscoped sessions server, never an empty scope.
    home.settings().setValue("pillSessionsEnabled", true);
    // An empty session id must leave out --scope-session-id altogether, not pass it with an empty
    // value.
    ASSERT_EQ(PillIntegrations::writeMCPConfig(ws, "", PillIntegrations::readSwitches()), file);
    EXPECT_TRUE(test::TempHome::read(file).contains(R"("args":["--pill-sessions-mcp"])")) << test::TempHome::read(file).toStdString();

    // Without the override the servers' command is this very executable.
    PillIntegrations::setToolServerExecutableForTesting({});
    // Both sides are resolved, so a link to the running executable still compares equal.
    EXPECT_EQ(QFileInfo(PillIntegrations::toolServerExecutable()).canonicalFilePath(),
              QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
}

TEST_F(PillWorkspaceTest, ClaudeLookupPrefersTheSettingThenInstallPlacesInOrder) {
    // The lookup result is cached, so the cache is cleared first.
    clearCachedClaudePath();
    auto makeExe = [&](const QString &relative) {
        const QString p = home.write(relative, "#!/bin/sh\n");
        QFile::setPermissions(p, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        return p;
    };
    home.settings().setValue("pillClaudePath", "/nowhere/claude");
    // A configured path is returned without checking that it exists, by both the synchronous and
    // the async lookup.
    EXPECT_EQ(locateClaudeBinary(), "/nowhere/claude") << "the setting is taken unchecked";
    {
        QObject context;
        std::optional<std::optional<QString>> got;
        locateClaudeBinaryAsync(&context, [&](std::optional<QString> path) { got = path; });
        ASSERT_TRUE(test::waitFor([&] { return got.has_value(); }, std::chrono::seconds(30)));
        EXPECT_EQ(*got, "/nowhere/claude");
    }
    home.settings().remove("pillClaudePath");

    const QString v20 = makeExe(".nvm/versions/node/v20/bin/claude");
    makeExe(".nvm/versions/node/v22/bin/claude");
    // The npm-global file is not executable and so must be skipped.
    home.write(".npm-global/bin/claude", "not executable");
    const std::optional<QString> found = locateClaudeBinary();
    ASSERT_TRUE(found.has_value());
    // One of the nvm versions, in folder order (not by version), unless the machine has its own.
    if (found->startsWith(home.path())) {
        EXPECT_TRUE(found->contains("/.nvm/versions/node/"));
    }

    const QString local = makeExe(".local/bin/claude");
    // A newly created .local/bin/claude is ignored until the cache is cleared.
    EXPECT_EQ(locateClaudeBinary(), found) << "a hit is cached";
    clearCachedClaudePath();
    EXPECT_EQ(locateClaudeBinary(), local);
    clearCachedClaudePath();
}

// Claude Code on the PATH the application was started with (set in ~/.bashrc, which a login shell
// does not read) is found too.
TEST_F(PillWorkspaceTest, ClaudeOnTheApplicationsPathIsFound) {
    // A claude installed system-wide would be found before the one on PATH, so the test cannot run
    // on such a machine.
    for (const char *fixed : {"/usr/local/bin/claude", "/usr/bin/claude"})
        if (QFileInfo(fixed).isExecutable()) GTEST_SKIP() << "this machine has " << fixed;
    clearCachedClaudePath();
    const QString claude = home.write("npm-global/bin/claude", "#!/bin/sh\n");
    QFile::setPermissions(claude, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // Each login profile resets PATH, so the binary can only be found through the PATH the
    // application itself was started with.
    for (const char *name : {".profile", ".bash_profile", ".zprofile"}) home.write(name, "export PATH=/usr/bin:/bin\n");
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(home.file("npm-global/bin")) + ":" + oldPath);
    EXPECT_EQ(locateClaudeBinary(), claude);
    qputenv("PATH", oldPath);
    clearCachedClaudePath();
}

TEST(AssistantRunsHiddenFromMonitorTest, WorkspaceRootIsComparedResolved) {
    test::TempHome home;
    QTemporaryDir linkDir;
    const QString link = linkDir.path() + "/home-link";
    ASSERT_TRUE(QFile::link(home.path(), link));
    // Home is reached through a link, so the root must come back resolved, both before and after
    // the folder exists.
    paths::setHomeDirOverride(link);
    const QString resolvedWorkspace = QFileInfo(home.path()).canonicalFilePath() + "/.wenlow/pill";
    EXPECT_EQ(SessionMonitor::assistantWorkspaceRoot(), resolvedWorkspace.toStdString());
    QDir().mkpath(home.path() + "/.wenlow/pill");
    EXPECT_EQ(SessionMonitor::assistantWorkspaceRoot(), resolvedWorkspace.toStdString());
    // Points home back at the real scratch folder before the link's temporary folder is deleted.
    paths::setHomeDirOverride(home.path());
}

} // namespace
} // namespace wenlow
