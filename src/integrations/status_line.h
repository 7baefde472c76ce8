#pragma once
// Claude Code's status line: a small bash script of ours that Claude Code runs with a JSON document
// describing the session (the plan's usage windows under "rate_limits"). The script saves that
// document as ~/.claude/wenlow/usage.json for the usage monitor and prints a status line: the user's
// own earlier one (chained) or a short usage summary.
//
// The installer owns only the "statusLine" key of ~/.claude/settings.json. A settings file that
// exists but is not a JSON object is never written over. Everything runs on the caller's thread.

#include <QJsonObject>
#include <QString>

#include <optional>
#include <string>
#include <string_view>

namespace wenlow {

// Settings keys.
inline constexpr auto kStatusLineInstalledKey = "statusLineInstalled";
inline constexpr auto kStatusLinePriorCommandKey = "statusLinePriorCommand";
// The user's whole earlier entry (compact JSON), so uninstalling puts back every key they had.
inline constexpr auto kStatusLinePriorEntryKey = "statusLinePriorEntry";

// A status-line command containing this is ours.
inline constexpr auto kStatusLineScriptMarker = "wenlow/statusline.sh";

// ~/.claude/wenlow, its script and the usage file the script writes.
QString statusLineFolder();
QString statusLineScriptPath();
QString usageFilePath();

// `text` as one POSIX shell word in single quotes ("'" becomes "'\''").
std::string shellSingleQuote(std::string_view text);

// The script's text: the summary variant without a prior command (or an empty one), else the
// variant that hands its input to the prior command.
std::string statusLineScriptText(const std::optional<std::string> &prior);

// The command Claude Code runs: the script's absolute path, quoted for the shell.
QString statusLineCommand();

// ~/.claude/settings.json as an object; empty when missing, unreadable, not JSON or not an object.
QJsonObject readStatusLineSettings();

// Write steps; throw InstallError (installers.h) on failure.
void writeStatusLineScript(const std::optional<std::string> &prior);
void writeStatusLineSettings(const QJsonObject &settings);
// Folder, prior command, script, "statusLine" entry, in that order; throws at the first failure
// (also when the settings file exists but is not a JSON object). Without ~/.claude there is no
// Claude Code to configure: it throws before creating anything.
void installStatusLine();

// Why the status line could not be put in or taken out, for the switch that was turned.
struct StatusLineFailure {
    enum class Reason {
        none,         // it worked
        noClaude,     // ~/.claude is missing: Claude Code has not been set up
        cannotChange, // `file` cannot be read, created or replaced
        notJson,      // `file` (the settings) is not a JSON object, so it is never written over
    };
    Reason reason = Reason::none;
    QString file; // absolute
    explicit operator bool() const { return reason != Reason::none; }
};

// Installs unless the installed flag is set; true only when it installed now. Failures are logged
// and, with `failure`, said there.
bool ensureStatusLineInstalled(StatusLineFailure *failure = nullptr);

// Takes our entry out: the user's earlier entry is put back as it was (every key) when our entry is
// still the one in place, and a status line set after ours stays. Clears both settings keys and answers true; when
// the settings file cannot be parsed or written it is left as it was, nothing is cleared, and the
// answer is false (logged, and said in `failure`). The script and the usage file stay on disk.
bool uninstallStatusLine(StatusLineFailure *failure = nullptr);

// The installed flag.
bool statusLineInstalled();

} // namespace wenlow
