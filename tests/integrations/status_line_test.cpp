/*
 * Tests for installing and removing a status-line hook in a settings file under a throwaway home
 * folder, and for the shell script that hook runs. Install and uninstall edit the settings JSON
 * and the app's own settings, and they also write the script with one of two bodies depending on
 * whether an earlier user command exists. The tests check the exact script text and then run the
 * installed command through `/bin/sh`, with PATH and locale controlled by the test. Concurrency
 * tests check that the usage file is replaced atomically. Failure tests check which reason and
 * which file a failed turn reports.
 */
#include "integrations/status_line.h"
#include "platform/paths.h"
#include "support/temp_home.h"
#include "support/unwritable_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <vector>

using namespace wenlow;
using wenlow::test::TempHome;

namespace {

// Expected opening bytes of every generated script. It reads standard input once, then writes it
// to a temporary file suffixed with the shell's PID (`$$`) and `mv -f`s that over `usage.json`, so
// a reader sees either the old file or the whole new one.
constexpr const char *kHeader = R"(#!/bin/bash
# Wenlow — captura as janelas de uso do Claude (5h/7d) e as grava p/ o app ler.
# Gerado automaticamente. Remover via Wenlow (Preferências) ou apagando a chave
# "statusLine" em ~/.claude/settings.json.
input=$(cat)
dir="$HOME/.claude/wenlow"
mkdir -p "$dir"
printf '%s' "$input" > "$dir/usage.json.tmp.$$" && mv -f "$dir/usage.json.tmp.$$" "$dir/usage.json"
)";

// Tail used only when there is no earlier command. Without jq it prints nothing. `LC_ALL=C` makes
// `printf '%.0f'` accept a dot decimal even under a comma-decimal locale, so 41.6 prints as 42.
constexpr const char *kSummary = R"(if command -v jq >/dev/null 2>&1; then
  five=$(printf '%s' "$input" | jq -r '.rate_limits.five_hour.used_percentage // empty')
  week=$(printf '%s' "$input" | jq -r '.rate_limits.seven_day.used_percentage // empty')
  out=""
  [ -n "$five" ] && out="5h $(LC_ALL=C printf '%.0f' "$five")%"
  [ -n "$week" ] && { [ -n "$out" ] && out="$out · "; out="${out}7d $(LC_ALL=C printf '%.0f' "$week")%"; }
  printf '%s' "$out"
fi)";

// Both windows are present, so the summary is "5h 42% · 7d 18%". The resets_at fields are not read
// by the summary.
const QByteArray kBoth = R"({"model":{"display_name":"Opus"},"rate_limits":{"five_hour":{"used_percentage":41.6,"resets_at":1900000000},"seven_day":{"used_percentage":18.2,"resets_at":1900500000}}})";
// There is no five_hour window, so `five` is empty and the output starts with "7d 18%" with no
// separator.
const QByteArray kWeekly = R"({"model":{"display_name":"Opus"},"rate_limits":{"seven_day":{"used_percentage":18.2}}})";

// Returns an empty object when the file is not a JSON object, so comparisons fail instead of
// crashing.
QJsonObject readObject(const QString &path) { return QJsonDocument::fromJson(TempHome::read(path)).object(); }
QByteArray json(const QJsonObject &o) { return QJsonDocument(o).toJson(); }

// The settings entry the installer writes. Tests compare whole objects, so its `type` and
// `padding` must match exactly.
QJsonObject entry(const QString &command) {
    return QJsonObject{{"type", "command"}, {"command", command}, {"padding", 0}};
}

// The stat result is ignored. The zero-initialised struct then yields 0, so a missing file fails
// the mode check instead of reading garbage. The 07777 mask drops the file-type bits.
mode_t modeOf(const QString &path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// `exitCode` stays -1 after a timeout or an abnormal exit.
struct ScriptRun {
    QByteArray out;
    int exitCode = -1;
};

// Runs `command` the way Claude Code does (through the shell) with `input` on standard input.
ScriptRun runStatusCommand(const QString &command, const QString &home, const QByteArray &input,
                           const QString &path = {}, const QString &locale = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    if (!path.isEmpty()) env.insert("PATH", path);
    if (!locale.isEmpty()) env.insert("LC_ALL", locale);
    p.setProcessEnvironment(env);
    p.start("/bin/sh", {"-c", command});
    // Closing the write channel right after writing delivers end-of-file, without which the
    // script's `$(cat)` would never return.
    p.write(input);
    p.closeWriteChannel();
    // On the 60-second timeout the process is killed and reaped before the QProcess is destroyed,
    // and an empty result with exit code -1 is returned.
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    // The exit code is reported only for a normal exit, because a crash's code is meaningless.
    return {p.readAllStandardOutput(), p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1};
}

// A PATH with only what the script needs besides jq.
QString pathWithoutJq(const QString &folder) {
    // Symlinks each tool found on the real PATH. `QFile::link` fails when the link already exists,
    // so calling again with the same folder reuses the earlier links. `sed` is there for the
    // chained user command.
    QDir().mkpath(folder);
    for (const char *tool : {"cat", "mkdir", "mv", "sh", "bash", "sed"}) {
        const QString real = QStandardPaths::findExecutable(tool);
        if (!real.isEmpty()) QFile::link(real, folder + "/" + tool);
    }
    return folder;
}

// A match here means a temporary file was never renamed over `usage.json`.
QStringList leftoverTemporaries(const QString &home) {
    return QDir(home + "/.claude/wenlow").entryList({"usage.json.tmp*"}, QDir::Files);
}

// Each test gets a fresh temporary home. SetUp creates `.claude` because the installer refuses to
// act when that folder is absent.
class StatusLineTest : public ::testing::Test {
protected:
    // Claude Code has run once: its folder is there.
    void SetUp() override { QDir().mkpath(home.file(".claude")); }
    TempHome home;
    QString settingsPath() const { return home.file(".claude/settings.json"); }
    QString script() const { return home.file(".claude/wenlow/statusline.sh"); }
    // The script path wrapped in single quotes, which is the command these tests expect the
    // installer to store for a path without quotes.
    QString ourCommand() const { return "'" + script() + "'"; }
    // Empty when nothing is saved, so `EXPECT_FALSE(prior())` checks for absence.
    std::optional<QString> prior() { return home.settings().stringValue(kStatusLinePriorCommandKey); }
    bool installedFlag() { return home.settings().boolValue(kStatusLineInstalledKey).value_or(false); }
};

} // namespace

// A null or empty earlier command both give the summary variant. A real one is quoted with
// shellSingleQuote, run by `sh -c` with the input piped in, and followed by `exit 0`, so the user
// command's own status is discarded.
TEST(StatusLineScript, GoldenBytesOfBothVariants) {
    EXPECT_EQ(statusLineScriptText(std::nullopt), std::string(kHeader) + kSummary);
    EXPECT_EQ(statusLineScriptText(std::string()), std::string(kHeader) + kSummary);
    EXPECT_EQ(statusLineScriptText(std::string(R"(echo "it's" 'mine')")),
              std::string(kHeader) +
                  "# Encadeia o statusLine original, preservando a linha do CLI do usuário.\n"
                  R"(printf '%s' "$input" | sh -c 'echo "it'\''s" '\''mine'\''')" "\n"
                  "exit 0");
    EXPECT_EQ(shellSingleQuote("a b"), "'a b'");
    // A lone quote becomes: open quote, close it, an escaped quote `\'`, then reopen and close an
    // empty quoted string.
    EXPECT_EQ(shellSingleQuote("'"), R"(''\''')");
}

TEST_F(StatusLineTest, InstalledScriptPrintsSummaryOrChainsAndAlwaysWritesTheUsageFile) {
    const QString noJq = pathWithoutJq(home.file("bin-nojq"));
    const bool haveJq = !QStandardPaths::findExecutable("jq").isEmpty();
    // Checks whether a comma-decimal locale is installed. Without one, that case runs under the
    // default locale.
    const bool havePtBr = QProcess::execute("/bin/sh", {"-c", "locale -a 2>/dev/null | grep -qi '^pt_BR.utf'"}) == 0;
    struct Case {
        const char *name;
        std::optional<QString> prior; // the user's earlier status line
        QByteArray input;
        QString path, locale;
        QByteArray expected;
        bool needsJq = true;
    };
    // The cases without jq set `needsJq` false so they still run on machines lacking jq. The
    // failing earlier command exits 3, yet the run must exit 0 because the chained script ends
    // with `exit 0`.
    const std::vector<Case> cases = {
        {"both windows", std::nullopt, kBoth, {}, {}, "5h 42% · 7d 18%"},
        {"weekly alone", std::nullopt, kWeekly, {}, {}, "7d 18%"},
        {"no jq on PATH", std::nullopt, kBoth, noJq, {}, "", false},
        {"comma-decimal locale", std::nullopt, kBoth, {}, havePtBr ? "pt_BR.UTF-8" : "", "5h 42% · 7d 18%"},
        {"prior command with quotes", QString(R"(jq -r '.model.display_name' | sed "s/^/it's /")"), kBoth, {}, {},
         "it's Opus\n"},
        {"prior command failing", QString("cat >/dev/null; echo 'user line'; exit 3"), kWeekly, noJq, {},
         "user line\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsJq && !haveJq) continue;
        // Each case resets state: it removes the usage file, uninstalls, deletes the settings, and
        // writes the case's earlier entry, so a previous case cannot leak into the next one.
        QFile::remove(home.file(".claude/wenlow/usage.json"));
        ASSERT_TRUE(uninstallStatusLine());
        QFile::remove(settingsPath());
        if (c.prior) home.write(".claude/settings.json", json({{"statusLine", entry(*c.prior)}}));
        ASSERT_TRUE(ensureStatusLineInstalled());

        const QString command = readObject(settingsPath()).value("statusLine").toObject().value("command").toString();
        // Two line feeds are appended to the input. The `$(cat)` substitution strips trailing line
        // feeds, which is why the usage file must equal the bare input.
        const ScriptRun run = runStatusCommand(command, home.path(), c.input + "\n\n", c.path, c.locale);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, c.expected);
        // The document as Claude Code gave it, without the trailing line feeds.
        EXPECT_EQ(TempHome::read(home.file(".claude/wenlow/usage.json")), c.input);
        EXPECT_TRUE(leftoverTemporaries(home.path()).isEmpty());
    }
}

// Sixteen scripts are fed different documents of 2,000,000 − 50,000·i bytes, each filled with its
// own letter. The final usage file must equal exactly one of them, which fails if writes
// interleave or a rename exposes a partial file.
TEST_F(StatusLineTest, ConcurrentRunsNeverLeaveAHalfWrittenUsageFile) {
    ASSERT_TRUE(ensureStatusLineInstalled());
    std::vector<QByteArray> inputs;
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int i = 0; i < 16; ++i) {
        // Big enough that one write is not one system call.
        QByteArray doc = R"({"n":)" + QByteArray::number(i) + R"(,"pad":")" + QByteArray(2000000 - 50000 * i, char('a' + i)) + "\"}";
        inputs.push_back(doc);
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("PATH", pathWithoutJq(home.file("bin-nojq")));
        p->setProcessEnvironment(env);
        // Runs the script file directly with bash, bypassing the settings command, and uses a PATH
        // without jq, so only the write path runs.
        p->start("/bin/bash", {script()});
        p->write(doc);
        runs.push_back(std::move(p));
    }
    // Every run holds its whole input before any of them sees its end: they then write at once.
    for (auto &p : runs) {
        while (p->bytesToWrite() > 0) ASSERT_TRUE(p->waitForBytesWritten(60000));
    }
    for (auto &p : runs) p->closeWriteChannel();
    for (auto &p : runs) ASSERT_TRUE(p->waitForFinished(60000));
    const QByteArray written = TempHome::read(home.file(".claude/wenlow/usage.json"));
    // Prints the size on failure, which shows truncation or a mixture of inputs.
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), written), inputs.end()) << "size " << written.size();
    EXPECT_TRUE(leftoverTemporaries(home.path()).isEmpty());
}

TEST_F(StatusLineTest, FreshInstallWritesOnlyOurEntryAndTheSummaryScriptOnce) {
    EXPECT_TRUE(ensureStatusLineInstalled());
    const QJsonObject root = readObject(settingsPath());
    EXPECT_EQ(root, (QJsonObject{{"statusLine", entry(ourCommand())}}));
    EXPECT_EQ(TempHome::read(script()).toStdString(), statusLineScriptText(std::nullopt));
    // The script must be executable by the shell command stored in the settings.
    EXPECT_EQ(modeOf(script()), 0755u);
    EXPECT_TRUE(installedFlag());
    EXPECT_FALSE(prior());

    // Already installed: nothing is touched.
    home.write(".claude/settings.json", json({{"statusLine", entry("user-later")}}));
    const QByteArray before = TempHome::read(settingsPath());
    // A second install returns false and leaves the settings bytes identical, even though the
    // entry now holds someone else's command.
    EXPECT_FALSE(ensureStatusLineInstalled());
    EXPECT_EQ(TempHome::read(settingsPath()), before);
}

// A user's entry with fields the installer does not write must come back byte-for-byte equal as an
// object after uninstall, while other top-level keys such as `model` survive both steps.
TEST_F(StatusLineTest, UsersEntryIsChainedKeptAndPutBackWhole) {
    const QString user = R"(~/bin/my-line --sep ' | ')";
    // The user's entry as they wrote it: no "type", their own padding and a key we do not know.
    const QJsonObject theirs{{"command", user}, {"padding", 2}, {"refreshInterval", 5}};
    home.write(".claude/settings.json", json({{"model", "opus"}, {"statusLine", theirs}}));
    ASSERT_TRUE(ensureStatusLineInstalled());
    EXPECT_EQ(prior(), user);
    EXPECT_EQ(TempHome::read(script()).toStdString(), statusLineScriptText(user.toStdString()));
    EXPECT_EQ(readObject(settingsPath()), (QJsonObject{{"model", "opus"}, {"statusLine", entry(ourCommand())}}));

    EXPECT_TRUE(uninstallStatusLine());
    EXPECT_EQ(readObject(settingsPath()), (QJsonObject{{"model", "opus"}, {"statusLine", theirs}}));
    EXPECT_FALSE(prior());
    EXPECT_FALSE(home.settings().contains(kStatusLinePriorEntryKey));
    EXPECT_FALSE(installedFlag());
    // The script and the usage file's folder stay.
    EXPECT_TRUE(QFileInfo::exists(script()));

    // A command saved by an earlier release, without its entry, comes back as a plain entry.
    ASSERT_TRUE(ensureStatusLineInstalled());
    // Only a saved command with a non-matching saved entry: uninstall restores a plain entry built
    // from the command and ignores the saved entry's contents.
    home.settings().setValue(kStatusLinePriorCommandKey, "older-line");
    home.settings().setValue(kStatusLinePriorEntryKey, R"({"command":"not the saved one","padding":9})");
    EXPECT_TRUE(uninstallStatusLine());
    EXPECT_EQ(readObject(settingsPath()).value("statusLine").toObject(), entry("older-line"));
}

// Claude Code's folder is its own to create: a home without it gets nothing, and the switch stays off.
TEST_F(StatusLineTest, NoClaudeFolderNoInstall) {
    // With no `.claude` folder, install fails and must not create that folder.
    ASSERT_TRUE(QDir(home.file(".claude")).removeRecursively());
    EXPECT_FALSE(ensureStatusLineInstalled());
    EXPECT_FALSE(QFileInfo::exists(home.file(".claude")));
    EXPECT_FALSE(installedFlag());
}

TEST_F(StatusLineTest, UninstallTouchesOnlyOurOwnEntry) {
    // Our entry with no saved command: removed, the rest kept.
    home.write(".claude/settings.json", json({{"theme", "dark"}, {"statusLine", entry("/x/.claude/wenlow/statusline.sh")}}));
    home.settings().setValue(kStatusLineInstalledKey, true);
    EXPECT_TRUE(uninstallStatusLine());
    EXPECT_EQ(readObject(settingsPath()), (QJsonObject{{"theme", "dark"}}));
    EXPECT_FALSE(installedFlag());

    // A status line the user set after our install stays, and the saved one is not put over it.
    ASSERT_TRUE(QFile::remove(settingsPath()));
    home.write(".claude/settings.json", json({{"statusLine", entry("first-user-line")}}));
    ASSERT_TRUE(ensureStatusLineInstalled());
    const QByteArray theirs = json({{"statusLine", entry("newer-user-line")}});
    // The user replaces our entry after install. Uninstall must leave their bytes untouched and
    // must not write the saved first line over theirs.
    home.write(".claude/settings.json", theirs);
    EXPECT_TRUE(uninstallStatusLine());
    EXPECT_EQ(TempHome::read(settingsPath()), theirs);
    EXPECT_FALSE(prior());
    EXPECT_FALSE(installedFlag());

    // No settings file at all: none is created.
    ASSERT_TRUE(QFile::remove(settingsPath()));
    // Uninstall with no settings file succeeds and does not create one.
    EXPECT_TRUE(uninstallStatusLine());
    EXPECT_FALSE(QFileInfo::exists(settingsPath()));
}

// If the settings already hold our own command, it must not be saved as the earlier command, or
// the script would chain to itself.
TEST_F(StatusLineTest, ReinstallOverOurOwnEntryTakesNoPriorCommand) {
    home.write(".claude/settings.json", json({{"statusLine", entry(ourCommand())}}));
    ASSERT_TRUE(ensureStatusLineInstalled());
    EXPECT_FALSE(prior());
    EXPECT_EQ(TempHome::read(script()).toStdString(), statusLineScriptText(std::nullopt));
}

TEST_F(StatusLineTest, SettingsThatAreNotAnObjectAreNeverWrittenOver) {
    // An array, a truncated object and a bare string: none parse to an object, so install fails
    // and the file keeps its exact bytes.
    for (const QByteArray &foreign : {QByteArray("[1, 2]"), QByteArray("{\"statusLine\": "), QByteArray("\"text\"")}) {
        SCOPED_TRACE(foreign.toStdString());
        home.write(".claude/settings.json", foreign);
        EXPECT_FALSE(ensureStatusLineInstalled());
        EXPECT_EQ(TempHome::read(settingsPath()), foreign);
        EXPECT_FALSE(installedFlag());
        EXPECT_TRUE(readStatusLineSettings().isEmpty());

        // Uninstalling cannot take our entry out either: it says so and changes nothing.
        home.settings().setValue(kStatusLineInstalledKey, true);
        home.settings().setValue(kStatusLinePriorCommandKey, "saved");
        // Uninstall also fails here and keeps the installed flag and saved command, so they still
        // describe what is in place.
        EXPECT_FALSE(uninstallStatusLine());
        EXPECT_EQ(TempHome::read(settingsPath()), foreign);
        EXPECT_TRUE(installedFlag());
        EXPECT_EQ(prior(), "saved");
        // Clears both keys so the next foreign file starts from the same state.
        home.settings().remove(kStatusLineInstalledKey);
        home.settings().remove(kStatusLinePriorCommandKey);
    }
}

TEST_F(StatusLineTest, InstallFailureIsReportedAndRetriedNextTime) {
    // A file where the script's folder should be.
    home.write(".claude/wenlow", "not a folder");
    // A plain file where the script folder should be blocks the install before any settings file
    // is written. Once it is removed, the next call succeeds.
    EXPECT_FALSE(ensureStatusLineInstalled());
    EXPECT_FALSE(installedFlag());
    EXPECT_FALSE(QFileInfo::exists(settingsPath()));
    ASSERT_TRUE(QFile::remove(home.file(".claude/wenlow")));
    EXPECT_TRUE(ensureStatusLineInstalled());
}

// A turn that fails says why and which file, so the switch can tell the user; the file is left as
// it was.
TEST_F(StatusLineTest, AFailedTurnSaysWhyAndWhichFile) {
    using Reason = StatusLineFailure::Reason;
    // Settings holding our entry, used for the failing uninstall case.
    const QByteArray ours = json({{"model", "opus"}, {"statusLine", entry(ourCommand())}});
    struct Case {
        const char *name;
        bool install;
        std::function<void()> arrange;
        Reason reason;
        const char *file; // under the home
    };
    const Case cases[] = {
        {"no Claude Code folder", true, [&] { QDir(home.file(".claude")).removeRecursively(); }, Reason::noClaude, ".claude"},
        {"a file where our folder goes", true, [&] { home.write(".claude/wenlow", "x"); }, Reason::cannotChange,
         ".claude/wenlow"},
        {"settings not JSON, on", true, [&] { home.write(".claude/settings.json", "{\"a\": 1,}"); }, Reason::notJson,
         ".claude/settings.json"},
        {"settings not JSON, off", false, [&] { home.write(".claude/settings.json", "[1, 2]"); }, Reason::notJson,
         ".claude/settings.json"},
        {"settings cannot be replaced, on", true,
         [&] {
             home.write(".claude/settings.json", "{}");
             ASSERT_TRUE(test::makeUnwritable(settingsPath()));
         },
         Reason::cannotChange, ".claude/settings.json"},
        {"settings cannot be replaced, off", false,
         [&] {
             home.write(".claude/settings.json", ours);
             ASSERT_TRUE(test::makeUnwritable(settingsPath()));
         },
         Reason::cannotChange, ".claude/settings.json"},
        {"settings are a FIFO, off", false, [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(settingsPath()), 0600), 0); },
         Reason::cannotChange, ".claude/settings.json"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir().mkpath(home.file(".claude"));
        // The flag is set to the opposite of the attempted turn, so uninstall cases start as
        // installed and install cases start as not installed.
        home.settings().setValue(kStatusLineInstalledKey, !c.install);
        c.arrange();
        // Reads the settings only when they are a regular file. Reading the FIFO would block.
        const QByteArray before = QFileInfo(settingsPath()).isFile() ? TempHome::read(settingsPath()) : QByteArray();
        StatusLineFailure failure;
        EXPECT_FALSE(c.install ? ensureStatusLineInstalled(&failure) : uninstallStatusLine(&failure));
        EXPECT_EQ(failure.reason, c.reason);
        EXPECT_EQ(failure.file, home.file(c.file));
        // A failed turn must leave the flag unchanged.
        EXPECT_EQ(installedFlag(), !c.install) << "the flag still says what is in place";
        if (QFileInfo(settingsPath()).isFile()) {
            EXPECT_EQ(TempHome::read(settingsPath()), before);
        }
        // Removes everything so each case arranges its own folder from scratch.
        QDir(home.file(".claude")).removeRecursively();
    }
    // Done: nothing to say.
    QDir().mkpath(home.file(".claude"));
    home.settings().setValue(kStatusLineInstalledKey, false);
    // A pre-filled failure checks that success clears it, since its boolean test must be false
    // afterwards.
    StatusLineFailure failure{Reason::notJson, "stale"};
    EXPECT_TRUE(ensureStatusLineInstalled(&failure));
    EXPECT_TRUE(uninstallStatusLine(&failure));
    EXPECT_FALSE(failure) << "a success leaves no failure behind";
}

TEST_F(StatusLineTest, HomeFolderWithSpacesWorks) {
    // The home path holds a space and a single quote, so the stored command must quote the script
    // path for the shell.
    const QString spaced = home.file("the user's home");
    ASSERT_TRUE(QDir().mkpath(spaced + "/.claude"));
    paths::setHomeDirOverride(spaced);
    ASSERT_TRUE(ensureStatusLineInstalled());
    const QString command =
        readObject(spaced + "/.claude/settings.json").value("statusLine").toObject().value("command").toString();
    // Only the suffix is checked, because the quoting of a path containing a quote differs from
    // the naive `ourCommand()` form.
    EXPECT_TRUE(command.contains("wenlow/statusline.sh"));
    // The override is restored before running. The run still uses the spaced home through HOME,
    // and must write that home's usage file.
    paths::setHomeDirOverride(home.path());
    const ScriptRun run = runStatusCommand(command, spaced, kWeekly, pathWithoutJq(home.file("bin-nojq")));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(TempHome::read(spaced + "/.claude/wenlow/usage.json"), kWeekly);
}
