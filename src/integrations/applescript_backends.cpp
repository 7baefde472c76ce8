/*
 * Sends a prompt to an agent running in iTerm2, Terminal.app or Ghostty by building an AppleScript
 * and handing it to a runner, by default osascript with a ten-second limit. Each script walks the
 * app's windows and tabs for the session whose tty matches the process's (for Ghostty, whose
 * working directory contains the process's folder), types the text, presses Enter and answers
 * "ok", or "notfound" when nothing matched. runScript counts a send only when the script ran and
 * did not answer "notfound", logging any failure to run. canHandle checks the app and the tty or
 * folder, and send looks them up again.
 */
#include "integrations/applescript_backends.h"

#include "integrations/process_terminal.h"
#include "monitoring/process_discovery.h"
#include "platform/log.h"

#include <QStandardPaths>
#include <QString>

namespace wenlow {
namespace {

// No escaping is done here: the prompt and folder reach it already escaped by
// appleScriptEscapedText or appleScriptEscapedPath.
std::string quoted(const std::string &s) { return "\"" + s + "\""; }

// Joins the lines of a script; each line carries its own indentation.
std::string joinLines(std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto &l : lines) {
        if (!out.empty()) out.push_back('\n');
        out += l;
    }
    return out;
}

} // namespace

bool OsascriptRunner::isApplicationRunning(const std::string &) { return false; }

AppleScriptOutcome OsascriptRunner::run(const std::string &script) {
    AppleScriptOutcome outcome;
    // osascript is looked up on PATH at each run; without it the outcome fails with its own
    // message rather than waiting for a timeout.
    const QString osascript = QStandardPaths::findExecutable(QStringLiteral("osascript"));
    if (osascript.isEmpty()) {
        outcome.kind = AppleScriptOutcome::Kind::failed;
        outcome.error = "osascript não encontrado";
        return outcome;
    }
    // The "-" argument makes osascript read the script from standard input, so the script never
    // appears in the command's arguments.
    const ChildResult r = runChild(osascript.toStdString(), {"-"}, script, std::chrono::seconds(10));
    if (r.succeeded()) {
        outcome.kind = AppleScriptOutcome::Kind::ran;
        // Trimmed so the line break osascript prints after a result does not keep runScript from
        // matching "notfound".
        outcome.result = QString::fromStdString(r.output).trimmed().toStdString();
    } else {
        outcome.kind = AppleScriptOutcome::Kind::failed;
        // A timeout gets its own message; any other failure carries what osascript wrote to its
        // error stream.
        outcome.error = r.timedOut ? "tempo esgotado" : QString::fromStdString(r.errors).trimmed().toStdString();
    }
    return outcome;
}

std::shared_ptr<AppleScriptRunner> defaultAppleScriptRunner() {
    // A function-local static, made on the first call and shared by every backend built without a
    // runner of its own.
    static const auto runner = std::make_shared<OsascriptRunner>();
    return runner;
}

// The text goes without a newline, then, 0.15 s later, a carriage return alone, so Enter arrives
// as its own keypress after the text is in.
std::string iTermScript(const std::string &tty, const std::string &text) {
    return joinLines({
        "tell application \"iTerm2\"",
        "    repeat with w in windows",
        "        repeat with t in tabs of w",
        "            repeat with s in sessions of t",
        "                if tty of s is equal to " + quoted(tty) + " then",
        "                    tell s to write text " + quoted(appleScriptEscapedText(text)) + " newline NO",
        "                    delay 0.15",
        "                    tell s to write text (character id 13) newline NO",
        "                    return \"ok\"",
        "                end if",
        "            end repeat",
        "        end repeat",
        "    end repeat",
        "end tell",
        "return \"notfound\"",
    });
}

// Terminal's do script types the text into the tab whose tty matches and runs it, so no separate
// Enter is sent.
std::string terminalAppScript(const std::string &tty, const std::string &text) {
    return joinLines({
        "tell application \"Terminal\"",
        "    repeat with w in windows",
        "        repeat with t in tabs of w",
        "            if tty of t is equal to " + quoted(tty) + " then",
        "                do script " + quoted(appleScriptEscapedText(text)) + " in t",
        "                return \"ok\"",
        "            end if",
        "        end repeat",
        "    end repeat",
        "end tell",
        "return \"notfound\"",
    });
}

// The match is by containment, so a terminal in a subfolder of `folder` matches too, and the first
// one in window order takes the text.
std::string ghosttyScript(const std::string &folder, const std::string &text) {
    return joinLines({
        "tell application \"Ghostty\"",
        "    repeat with w in windows",
        "        repeat with t in tabs of w",
        "            repeat with term in terminals of t",
        "                if (working directory of term as text) contains " + quoted(appleScriptEscapedPath(folder)) + " then",
        "                    input text " + quoted(appleScriptEscapedText(text)) + " to term",
        "                    send key \"enter\" to term",
        "                    return \"ok\"",
        "                end if",
        "            end repeat",
        "        end repeat",
        "    end repeat",
        "end tell",
        "return \"notfound\"",
    });
}

AppleScriptBackend::AppleScriptBackend(std::shared_ptr<AppleScriptRunner> runner)
    : m_runner(runner ? std::move(runner) : defaultAppleScriptRunner()) {}

bool AppleScriptBackend::runScript(const std::string &script, const char *logPrefix) {
    const AppleScriptOutcome outcome = m_runner->run(script);
    if (outcome.kind == AppleScriptOutcome::Kind::failed) logLine(std::string(logPrefix) + outcome.error);
    // A "notfound" answer is a clean run with no session matched: the send fails but nothing is
    // logged for it.
    return outcome.kind == AppleScriptOutcome::Kind::ran && outcome.result != "notfound";
}

// The prompt is cleaned of control characters before escaping, as for tmux: a carriage return in
// it would press Enter early in any terminal.

bool ITermBackend::canHandle(int32_t pid) { return m_runner->isApplicationRunning(kITermBundleID) && ttyPath(pid); }

bool ITermBackend::send(const std::string &text, int32_t pid) {
    const auto tty = ttyPath(pid);
    if (!tty) return false;
    return runScript(iTermScript(*tty, promptTextForTyping(text)), "Wenlow: envio iTerm2 falhou: ");
}

bool TerminalAppBackend::canHandle(int32_t pid) {
    return m_runner->isApplicationRunning(kTerminalBundleID) && ttyPath(pid);
}

bool TerminalAppBackend::send(const std::string &text, int32_t pid) {
    const auto tty = ttyPath(pid);
    if (!tty) return false;
    return runScript(terminalAppScript(*tty, promptTextForTyping(text)), "Wenlow: envio Terminal.app falhou: ");
}

bool GhosttyBackend::canHandle(int32_t pid) {
    return m_runner->isApplicationRunning(kGhosttyBundleID) && processWorkingFolder(pid);
}

bool GhosttyBackend::send(const std::string &text, int32_t pid) {
    const auto folder = processWorkingFolder(pid);
    if (!folder) return false;
    return runScript(ghosttyScript(*folder, promptTextForTyping(text)), "Wenlow: envio Ghostty falhou: ");
}

} // namespace wenlow
