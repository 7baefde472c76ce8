#include "integrations/tmux_backend.h"

#include "integrations/executable_lookup.h"
#include "integrations/process_terminal.h"
#include "platform/log.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace wenlow {
namespace {

std::mutex g_tmuxMutex;
std::optional<std::string> g_tmuxPath;

bool isExecutableFile(const std::string &path) {
    if (path.empty()) return false;
    const QFileInfo info(QString::fromStdString(path));
    return info.isFile() && info.isExecutable();
}

std::optional<std::string> findTmux() {
    for (const char *candidate : {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"}) {
        if (isExecutableFile(candidate)) return std::string(candidate);
    }
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("tmux"));
    if (!onPath.isEmpty()) return onPath.toStdString();
    // Installed only where the login shell's profile puts it on the search path.
    if (const auto fromShell = lookUpInLoginShell(QStringLiteral("tmux"))) return fromShell->toStdString();
    return std::nullopt;
}

// A buffer name no other delivery (ours or another instance's) uses at the same moment.
std::string uniqueBufferName() {
    static std::atomic<unsigned> counter{0};
    return "wenlow-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
           std::to_string(QRandomGenerator::system()->generate());
}

std::string describeFailure(const ChildResult &r) {
    if (!r.started) return "não iniciou";
    if (r.timedOut) return "tempo esgotado";
    std::string detail = "status " + std::to_string(r.exitStatus);
    std::string err = QString::fromStdString(r.errors).trimmed().toStdString();
    if (!err.empty()) detail += ": " + err;
    return detail;
}

} // namespace

std::optional<std::string> tmuxExecutable() {
    {
        std::lock_guard lock(g_tmuxMutex);
        if (g_tmuxPath) return g_tmuxPath;
    }
    // The search may start a login shell; the lock is held only to read or store the path.
    auto found = findTmux();
    if (found) {
        std::lock_guard lock(g_tmuxMutex);
        g_tmuxPath = found;
    }
    return found;
}

std::vector<std::string> defaultTmuxServerArgs() {
    const char *socket = std::getenv("WENLOW_TMUX_SOCKET");
    if (socket && *socket) return {"-S", socket};
    return {};
}

TmuxBackend::TmuxBackend() : m_serverArgs(defaultTmuxServerArgs()) {}

TmuxBackend::TmuxBackend(std::vector<std::string> serverArgs) : m_serverArgs(std::move(serverArgs)) {}

std::vector<std::string> TmuxBackend::withServer(std::vector<std::string> args) const {
    args.insert(args.begin(), m_serverArgs.begin(), m_serverArgs.end());
    return args;
}

std::optional<std::string> TmuxBackend::tmuxPane(const std::string &tty, const std::string &tmux) const {
    const ChildResult r =
        runChild(tmux, withServer({"list-panes", "-a", "-F", "#{pane_tty}\t#{session_name}:#{window_index}.#{pane_index}"}),
                 {}, kCommandTimeLimit);
    if (!r.succeeded()) return std::nullopt; // no server running is the usual case
    std::string_view out = r.output;
    while (!out.empty()) {
        const size_t eol = out.find('\n');
        std::string_view line = out.substr(0, eol);
        out = eol == std::string_view::npos ? std::string_view() : out.substr(eol + 1);
        if (line.empty()) continue;
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        if (line.substr(0, tab) == tty) return std::string(line.substr(tab + 1));
    }
    return std::nullopt;
}

bool TmuxBackend::canHandle(int32_t pid) {
    const auto tty = ttyPath(pid);
    if (!tty) return false;
    const auto tmux = tmuxExecutable();
    if (!tmux) return false;
    return tmuxPane(*tty, *tmux).has_value();
}

void TmuxBackend::send(const std::string &text, int32_t pid) {
    const auto tty = ttyPath(pid);
    const auto tmux = tty ? tmuxExecutable() : std::nullopt;
    const auto pane = tmux ? tmuxPane(*tty, *tmux) : std::nullopt;
    if (!pane) {
        logLine("TmuxBackend: nenhum painel do tmux para o processo " + std::to_string(pid) + "; nada enviado");
        return;
    }

    // The text travels through a buffer fed on standard input, never as an argument: tmux would
    // read a leading "-" as an option and a trailing ";" as a command separator.
    const std::string typed = promptTextForTyping(text);
    if (!typed.empty()) {
        const std::string buffer = uniqueBufferName();
        const ChildResult loaded = runChild(*tmux, withServer({"load-buffer", "-b", buffer, "-"}), typed, kCommandTimeLimit);
        if (!loaded.succeeded()) {
            logLine("TmuxBackend: load-buffer falhou (" + describeFailure(loaded) + "); nada enviado");
            runChild(*tmux, withServer({"delete-buffer", "-b", buffer}), {}, kCommandTimeLimit);
            return;
        }
        // -d deletes the buffer once pasted; -r keeps tmux from turning line feeds into Enter.
        const ChildResult pasted =
            runChild(*tmux, withServer({"paste-buffer", "-d", "-r", "-b", buffer, "-t", *pane}), {}, kCommandTimeLimit);
        if (!pasted.succeeded()) {
            logLine("TmuxBackend: paste-buffer em " + *pane + " falhou (" + describeFailure(pasted) + ")");
            runChild(*tmux, withServer({"delete-buffer", "-b", buffer}), {}, kCommandTimeLimit);
            return;
        }
    }
    const ChildResult entered = runChild(*tmux, withServer({"send-keys", "-t", *pane, "Enter"}), {}, kCommandTimeLimit);
    if (!entered.succeeded()) logLine("TmuxBackend: send-keys Enter em " + *pane + " falhou (" + describeFailure(entered) + ")");
}

} // namespace wenlow
