#include "integrations/tmux_backend.h"

#include "integrations/executable_lookup.h"
#include "integrations/process_terminal.h"
#include "platform/log.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThreadPool>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace wenlow {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool isExecutableFile(const std::string &path) {
    if (path.empty()) return false;
    const QFileInfo info(QString::fromStdString(path));
    return info.isFile() && info.isExecutable();
}

std::optional<std::string> findTmuxQuickly() {
    for (const char *candidate : {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"}) {
        if (isExecutableFile(candidate)) return std::string(candidate);
    }
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("tmux"));
    if (!onPath.isEmpty()) return onPath.toStdString();
    return std::nullopt;
}

std::optional<std::string> findTmuxInLoginShell() {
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
    if (r.timedOut) return "tempo esgotado";
    if (!r.started) return "não iniciou";
    std::string detail = "status " + std::to_string(r.exitStatus);
    std::string err = QString::fromStdString(r.errors).trimmed().toStdString();
    if (!err.empty()) detail += ": " + err;
    return detail;
}

} // namespace

TmuxLocator::TmuxLocator(Lookup quickLookup, Lookup shellLookup, std::chrono::milliseconds shellPause)
    : m_state(std::make_shared<State>()) {
    m_state->quick = std::move(quickLookup);
    m_state->shell = std::move(shellLookup);
    m_state->shellPause = shellPause;
}

std::optional<std::string> TmuxLocator::find() {
    const std::shared_ptr<State> state = m_state;
    {
        std::lock_guard lock(state->mutex);
        if (state->path) return state->path;
    }
    // The lock is held only to read or store, never while a lookup runs.
    std::optional<std::string> found = state->quick();
    bool askNow = false;
    bool askLater = false;
    if (!found) {
        std::lock_guard lock(state->mutex);
        if (state->path) return state->path;
        if (!state->shellAsked) {
            askNow = true;
        } else if (!state->shellRunning && SteadyClock::now() - state->shellMissAt >= state->shellPause) {
            askLater = true;
        }
        if (askNow || askLater) {
            state->shellAsked = true;
            state->shellRunning = true;
        }
    }
    auto askShell = [](const std::shared_ptr<State> &state) {
        std::optional<std::string> fromShell = state->shell();
        std::lock_guard lock(state->mutex);
        state->shellRunning = false;
        if (fromShell) {
            if (!state->path) state->path = fromShell;
        } else {
            state->shellMissAt = SteadyClock::now();
        }
        return fromShell;
    };
    if (askNow) found = askShell(state);
    if (askLater) QThreadPool::globalInstance()->start([state, askShell] { askShell(state); });
    if (!found) return std::nullopt;
    std::lock_guard lock(state->mutex);
    if (!state->path) state->path = found;
    return state->path;
}

std::optional<std::string> tmuxExecutable() {
    static TmuxLocator locator(findTmuxQuickly, findTmuxInLoginShell);
    return locator.find();
}

TmuxBackend::TmuxBackend() = default;

TmuxBackend::TmuxBackend(std::vector<std::string> serverArgs, TmuxTimeLimits limits)
    : m_serverArgs(std::move(serverArgs)), m_limits(limits) {}

std::vector<std::string> TmuxBackend::withServer(std::vector<std::string> args) const {
    args.insert(args.begin(), m_serverArgs.begin(), m_serverArgs.end());
    return args;
}

TmuxBackend::PaneList TmuxBackend::listPanes(const std::string &tmux, SteadyClock::time_point deadline) {
    PaneList list;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() > 0) {
        // The pane id names one pane for good; a session name can read as a target of its own
        // ("=x:0.0" is session "x").
        const ChildResult r = runChild(tmux, withServer({"list-panes", "-a", "-F", "#{pane_tty}\t#{pane_id}"}),
                                       {}, std::min(left, m_limits.command));
        if (r.timedOut) {
            noteTimeout();
            logLine("TmuxBackend: list-panes " + describeFailure(r));
        }
        list.answered = r.succeeded(); // no server running is the usual failure
        if (list.answered) list.output = r.output;
    }
    list.at = SteadyClock::now();
    std::lock_guard lock(m_stateMutex);
    m_lastList = list;
    return list;
}

std::optional<std::string> TmuxBackend::paneForTty(const PaneList &list, const std::string &tty) {
    std::string_view out = list.output;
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

bool TmuxBackend::pausedAfterTimeout() const {
    std::lock_guard lock(m_stateMutex);
    return m_timedOutAt && SteadyClock::now() - *m_timedOutAt < m_limits.unresponsivePause;
}

void TmuxBackend::noteTimeout() {
    std::lock_guard lock(m_stateMutex);
    m_timedOutAt = SteadyClock::now();
}

std::optional<std::string> TmuxBackend::tmuxPane(const std::string &tty, const std::string &tmux) {
    return paneForTty(listPanes(tmux, SteadyClock::now() + m_limits.command), tty);
}

bool TmuxBackend::canHandle(int32_t pid) {
    const auto tty = ttyPath(pid);
    if (!tty) return false;
    const auto tmux = tmuxExecutable();
    if (!tmux) return false;
    {
        std::lock_guard lock(m_stateMutex);
        const bool fresh = m_lastList && (SteadyClock::now() - m_lastList->at < m_limits.paneListReuse ||
                                          (m_roundStart && m_lastList->at >= *m_roundStart));
        if (fresh) return paneForTty(*m_lastList, *tty).has_value();
    }
    if (pausedAfterTimeout()) return false;
    return tmuxPane(*tty, *tmux).has_value();
}

void TmuxBackend::beginQuestionRound() {
    std::lock_guard lock(m_stateMutex);
    m_roundStart = SteadyClock::now();
}

void TmuxBackend::endQuestionRound() {
    std::lock_guard lock(m_stateMutex);
    m_roundStart.reset();
}

bool TmuxBackend::send(const std::string &text, int32_t pid) {
    const auto deadline = SteadyClock::now() + m_limits.delivery;
    const auto tty = ttyPath(pid);
    const auto tmux = tty ? tmuxExecutable() : std::nullopt;
    // The pane list is taken afresh: the one canHandle used may be a second old.
    const auto pane = tmux ? paneForTty(listPanes(*tmux, deadline), *tty) : std::nullopt;
    if (!pane) {
        logLine("TmuxBackend: nenhum painel do tmux para o processo " + std::to_string(pid) + "; nada enviado");
        return false;
    }

    auto run = [&](std::vector<std::string> args, const std::string &input) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
            ChildResult none;
            none.timedOut = true;
            return none;
        }
        ChildResult r = runChild(*tmux, withServer(std::move(args)), input, std::min(left, m_limits.command));
        if (r.timedOut) noteTimeout();
        return r;
    };

    // Both the text and the Enter after it are pasted, never sent as keys: send-keys would read a
    // text beginning with "-" as an option and a trailing ";" as a command separator, a pane
    // showing its scrollback would take the keys for itself, and with synchronize-panes on the
    // keys would go to every pane of the window. A paste goes to the one pane, as it is.
    // The text comes on standard input; -d deletes the buffer once pasted, -r keeps line feeds
    // (there are none left) from becoming Enter.
    const std::string typed = promptTextForTyping(text);
    // What the pane shows before the paste: the Enter waits until the agent has redrawn it.
    auto screen = [&] {
        const ChildResult shown = run({"capture-pane", "-p", "-t", *pane}, {});
        return shown.succeeded() ? std::optional<std::string>(shown.output) : std::nullopt;
    };
    const auto before = typed.empty() ? std::nullopt : screen();
    if (!typed.empty()) {
        const std::string buffer = uniqueBufferName();
        const ChildResult loaded = run({"load-buffer", "-b", buffer, "-"}, typed);
        if (!loaded.succeeded()) {
            logLine("TmuxBackend: load-buffer falhou (" + describeFailure(loaded) + "); nada enviado");
            // A buffer whose command ran out of time is left to the server: asking a server that
            // does not answer would only hold the main thread longer.
            if (!loaded.timedOut) run({"delete-buffer", "-b", buffer}, {});
            return false;
        }
        const ChildResult pasted = run({"paste-buffer", "-d", "-r", "-b", buffer, "-t", *pane}, {});
        if (!pasted.succeeded()) {
            logLine("TmuxBackend: paste-buffer em " + *pane + " falhou (" + describeFailure(pasted) + ")");
            if (!pasted.timedOut) run({"delete-buffer", "-b", buffer}, {});
            return false;
        }
    }
    // Enter is its own later write, as a key press would be, so the agent does not take it for
    // a line break inside a pasted text: it comes once the agent has shown the paste (or after a
    // bounded wait), and a pause after that.
    if (before) {
        const auto shownBy = std::min(deadline - m_limits.command, SteadyClock::now() + m_limits.pasteShownWait);
        while (SteadyClock::now() < shownBy) {
            const auto now = screen();
            if (!now || *now != *before) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!typed.empty()) std::this_thread::sleep_for(m_limits.enterDelay);
    const std::string enterBuffer = uniqueBufferName();
    const ChildResult entered =
        run({"set-buffer", "-b", enterBuffer, "\r", ";", "paste-buffer", "-d", "-r", "-b", enterBuffer, "-t", *pane}, {});
    if (!entered.succeeded()) {
        logLine("TmuxBackend: Enter em " + *pane + " falhou (" + describeFailure(entered) + ")");
        if (!entered.timedOut) run({"delete-buffer", "-b", enterBuffer}, {});
        return false;
    }
    return true;
}

} // namespace wenlow
