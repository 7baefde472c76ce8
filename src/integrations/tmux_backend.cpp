#include "integrations/tmux_backend.h"

#include "integrations/executable_lookup.h"
#include "integrations/pane_delivery.h"
#include "integrations/process_terminal.h"
#include "platform/log.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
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
        const ChildResult r = runChild(tmux, withServer({"list-panes", "-a", "-F", "#{pane_tty}\t#{pane_id}\t#{pane_dead}\t#{pane_pid}"}),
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

std::optional<std::string> paneHoldingProcess(std::string_view list, const std::string &tty,
                                              const std::vector<int32_t> &lineage) {
    std::optional<std::string> firstLive;
    while (!list.empty()) {
        const size_t eol = list.find('\n');
        std::string_view line = list.substr(0, eol);
        list = eol == std::string_view::npos ? std::string_view() : list.substr(eol + 1);
        std::vector<std::string_view> fields;
        for (size_t at = 0;;) {
            const size_t tab = line.find('\t', at);
            fields.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
            if (tab == std::string_view::npos) break;
            at = tab + 1;
        }
        if (fields.size() < 2 || fields[0] != tty || fields[1].empty()) continue;
        // A pane kept after its program ended (remain-on-exit) keeps its tty's name.
        if (fields.size() > 2 && fields[2] == "1") continue;
        if (fields.size() > 3) {
            const int32_t panePid = std::atoi(std::string(fields[3]).c_str());
            if (panePid > 0 && std::find(lineage.begin(), lineage.end(), panePid) != lineage.end())
                return std::string(fields[1]);
        }
        if (!firstLive) firstLive = std::string(fields[1]);
    }
    return firstLive;
}

namespace {
// `pid` and its ancestors, nearest first.
std::vector<int32_t> processLineage(int32_t pid) {
    std::vector<int32_t> lineage;
    for (int step = 0; pid > 1 && step < 64; ++step) {
        lineage.push_back(pid);
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The parent follows the state, after the command name's closing parenthesis.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) break;
        pid = std::atoi(stat.c_str() + close + 4);
    }
    return lineage;
}
} // namespace

std::optional<std::string> TmuxBackend::paneForProcess(const PaneList &list, const std::string &tty, int32_t pid) {
    return paneHoldingProcess(list.output, tty, processLineage(pid));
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
    return paneHoldingProcess(listPanes(tmux, SteadyClock::now() + m_limits.command).output, tty, {});
}

bool TmuxBackend::canHandle(int32_t pid) {
    AgentProcess process;
    process.pid = pid;
    process.tty = ttyPath(pid);
    return canReach(process);
}

bool TmuxBackend::canReach(const AgentProcess &process) {
    const int32_t pid = process.pid;
    const auto &tty = process.tty;
    if (!tty) return false;
    const auto tmux = tmuxExecutable();
    if (!tmux) return false;
    {
        std::lock_guard lock(m_stateMutex);
        const bool fresh = m_lastList && (SteadyClock::now() - m_lastList->at < m_limits.paneListReuse ||
                                          (m_roundStart && m_lastList->at >= *m_roundStart));
        if (fresh) return paneForProcess(*m_lastList, *tty, pid).has_value();
    }
    if (pausedAfterTimeout()) return false;
    return paneForProcess(listPanes(*tmux, SteadyClock::now() + m_limits.command), *tty, pid).has_value();
}

void TmuxBackend::beginQuestionRound() {
    std::lock_guard lock(m_stateMutex);
    m_roundStart = SteadyClock::now();
}

void TmuxBackend::endQuestionRound() {
    std::lock_guard lock(m_stateMutex);
    m_roundStart.reset();
}

namespace {
// Gone, or ended and not yet reaped by its parent.
bool processEnded(int32_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The state follows the command name's closing parenthesis.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return !f.is_open();
    return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}
} // namespace

namespace {
// The pane of one delivery, through tmux. Every command is bounded by the delivery's deadline as a
// whole, a bound for a tmux server that keeps answering slowly.
class TmuxPane final : public DeliveryPane {
public:
    using Run = std::function<ChildResult(std::vector<std::string>, const std::string &)>;
    TmuxPane(Run run, std::string pane, int32_t pid) : m_run(std::move(run)), m_pane(std::move(pane)), m_pid(pid) {}

    std::string name() const override { return "tmux"; }
    std::optional<std::string> look() override {
        const ChildResult shown = m_run({"capture-pane", "-p", "-e", "-t", m_pane}, {});
        if (shown.succeeded()) return shown.output;
        m_failure = "tmux: " + describeFailure(shown);
        return std::nullopt;
    }
    std::string lookFailure() const override { return m_failure; }
    // The text comes on standard input; -d deletes the buffer once pasted, -r keeps line feeds from
    // becoming Enter, and -p brackets it as a paste where the agent asked for that.
    bool paste(const std::string &text) override {
        const std::string buffer = uniqueBufferName();
        const ChildResult loaded = m_run({"load-buffer", "-b", buffer, "-"}, text);
        if (!loaded.succeeded()) {
            logLine("TmuxBackend: load-buffer falhou (" + describeFailure(loaded) + "); nada enviado");
            // A buffer whose command ran out of time is left to the server: asking a server that
            // does not answer would only hold the caller longer.
            if (!loaded.timedOut) m_run({"delete-buffer", "-b", buffer}, {});
            return false;
        }
        const ChildResult pasted = m_run({"paste-buffer", "-d", "-p", "-r", "-b", buffer, "-t", m_pane}, {});
        if (pasted.succeeded()) return true;
        logLine("TmuxBackend: paste-buffer em " + m_pane + " falhou (" + describeFailure(pasted) + ")");
        if (!pasted.timedOut) m_run({"delete-buffer", "-b", buffer}, {});
        return false;
    }
    // Keys as the terminal would send them, pasted, never sent with send-keys: send-keys would read
    // a text beginning with "-" as an option and a trailing ";" as a command separator, a pane
    // showing its scrollback would take the keys for itself, and with synchronize-panes on the keys
    // would go to every pane of the window. A paste goes to the one pane, as it is.
    bool press(const std::string &keys) override {
        const std::string buffer = uniqueBufferName();
        const ChildResult r =
            m_run({"set-buffer", "-b", buffer, keys, ";", "paste-buffer", "-d", "-r", "-b", buffer, "-t", m_pane}, {});
        if (r.succeeded()) return true;
        logLine("TmuxBackend: teclas em " + m_pane + " falharam (" + describeFailure(r) + ")");
        if (!r.timedOut) m_run({"delete-buffer", "-b", buffer}, {});
        return false;
    }
    bool agentEnded() override { return processEnded(m_pid); }
    std::optional<std::string> programInForeground() override { return programBesideInForeground(m_pid); }

private:
    Run m_run;
    std::string m_pane;
    int32_t m_pid;
    std::string m_failure;
};
} // namespace

DeliveryOutcome TmuxBackend::deliverRecorded(const std::string &text, int32_t pid, DeliveryRecord *record) {
    AgentProcess process;
    process.pid = pid;
    process.tty = ttyPath(pid);
    return deliverTo(text, process, record);
}

DeliveryOutcome TmuxBackend::deliverTo(const std::string &text, const AgentProcess &process, DeliveryRecord *record) {
    const auto deadline = SteadyClock::now() + m_limits.delivery;
    const int32_t pid = process.pid;
    const auto &tty = process.tty;
    const auto tmux = tty ? tmuxExecutable() : std::nullopt;
    // The pane list is taken afresh: the one canHandle used may be a second old.
    const auto pane = tmux ? paneForProcess(listPanes(*tmux, deadline), *tty, pid) : std::nullopt;
    if (!pane) {
        logLine("TmuxBackend: nenhum painel do tmux para o processo " + std::to_string(pid) + "; nada enviado");
        return DeliveryOutcome(DeliveryReason::notTyped, "tmux");
    }
    TmuxPane target(
        [&](std::vector<std::string> args, const std::string &input) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            if (left.count() <= 0) {
                ChildResult none;
                none.timedOut = true;
                return none;
            }
            ChildResult r = runChild(*tmux, withServer(std::move(args)), input, std::min(left, m_limits.command));
            if (r.timedOut) noteTimeout();
            return r;
        },
        *pane, pid);
    DeliveryBudgets budgets;
    budgets.pasteShown = m_limits.inputPasteWait;
    budgets.pasteSettled = m_limits.pasteSettled;
    budgets.enterDelay = m_limits.enterDelay;
    budgets.enterActedOn = m_limits.submitWait;
    budgets.recorded = m_limits.recordWait;
    budgets.takeBack = m_limits.takeBackWait;
    budgets.poll = m_limits.poll;
    return PaneDelivery(target, DeliveryClock::steady(), budgets, record).run(text);
}

} // namespace wenlow
