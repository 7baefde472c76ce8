#include "integrations/tmux_backend.h"

#include "integrations/executable_lookup.h"
#include "integrations/pane_delivery.h"
#include "integrations/process_terminal.h"
#include "platform/log.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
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

#include <unicode/uchar.h>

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

// One line of a captured pane: its characters, and the same without the placeholder an agent
// draws dim in an empty input line (Claude Code draws its cursor over the placeholder's first
// character, in reverse video, so that one goes with it).
struct PaneLine {
    std::string plain;
    std::string shown;
};

struct DrawnChar {
    std::string bytes;
    bool dim = false;
    bool reverse = false;
};

// Reads the SGR parameters of one "ESC [ ... m" into the current attributes.
void applySgr(std::string_view params, DrawnChar &attributes) {
    std::vector<int> values;
    size_t at = 0;
    while (at <= params.size()) {
        const size_t end = std::min(params.find_first_of(";:", at), params.size());
        values.push_back(std::atoi(std::string(params.substr(at, end - at)).c_str()));
        at = end + 1;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        const int v = values[i];
        if (v == 0) attributes.dim = attributes.reverse = false;
        else if (v == 2) attributes.dim = true;
        else if (v == 22) attributes.dim = false;
        else if (v == 7) attributes.reverse = true;
        else if (v == 27) attributes.reverse = false;
        else if ((v == 38 || v == 48 || v == 58) && i + 1 < values.size())
            i += values[i + 1] == 5 ? 2 : values[i + 1] == 2 ? 4 : 1; // a colour's own numbers
    }
}

PaneLine shownLine(const std::vector<DrawnChar> &chars) {
    PaneLine line;
    for (size_t i = 0; i < chars.size(); ++i) {
        line.plain += chars[i].bytes;
        const bool placeholder = chars[i].dim || (chars[i].reverse && i + 1 < chars.size() && chars[i + 1].dim);
        if (!placeholder) line.shown += chars[i].bytes;
    }
    return line;
}

std::vector<PaneLine> paneLines(std::string_view screen) {
    std::vector<PaneLine> lines;
    std::vector<DrawnChar> current;
    DrawnChar attributes;
    for (size_t i = 0; i < screen.size();) {
        const unsigned char c = static_cast<unsigned char>(screen[i]);
        if (c == '\n') {
            lines.push_back(shownLine(current));
            current.clear();
            ++i;
        } else if (c == 0x1b && i + 1 < screen.size() && screen[i + 1] == '[') {
            size_t j = i + 2;
            while (j < screen.size() && !(screen[j] >= 0x40 && screen[j] <= 0x7e)) ++j;
            if (j < screen.size() && screen[j] == 'm') applySgr(screen.substr(i + 2, j - i - 2), attributes);
            i = j + 1;
        } else if (c == 0x1b) {
            i += 2;
        } else if ((c & 0xc0) == 0x80 && !current.empty()) {
            current.back().bytes.push_back(static_cast<char>(c)); // the rest of a multi-byte character
            ++i;
        } else {
            DrawnChar drawn = attributes;
            drawn.bytes.assign(1, static_cast<char>(c));
            current.push_back(std::move(drawn));
            ++i;
        }
    }
    lines.push_back(shownLine(current));
    return lines;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A rule across the pane, as Claude Code draws above and below its input line.
bool isRule(std::string_view line) {
    static constexpr std::string_view kRule = "\u2500";
    size_t n = 0;
    while (startsWith(line, kRule)) {
        line.remove_prefix(kRule.size());
        ++n;
    }
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    return n >= 10 && line.empty();
}

// The length of the mark and the space after it that open an input line, 0 when `line` opens none.
size_t inputMarkLength(std::string_view line, bool underRule) {
    static constexpr std::string_view kSpaces[] = {" ", "\u00a0"};
    auto markThenSpace = [&](std::string_view mark) -> size_t {
        if (!startsWith(line, mark)) return 0;
        const std::string_view rest = line.substr(mark.size());
        if (rest.empty()) return mark.size();
        for (std::string_view space : kSpaces)
            if (startsWith(rest, space)) return mark.size() + space.size();
        return 0;
    };
    if (const size_t n = markThenSpace("\u203a")) return n; // Codex
    if (!underRule) return 0;
    for (std::string_view mark : {"\u276f", "!"})
        if (const size_t n = markThenSpace(mark)) return n; // Claude Code's prompt and its shell mode
    return 0;
}

std::string trimmedSpaces(std::string text) {
    auto isSpace = [](std::string_view t, bool front) -> size_t {
        for (std::string_view space : {std::string_view(" "), std::string_view("\u00a0"), std::string_view("\t")}) {
            if (front ? startsWith(t, space) : (t.size() >= space.size() && t.substr(t.size() - space.size()) == space))
                return space.size();
        }
        return 0;
    };
    std::string_view t = text;
    while (const size_t n = isSpace(t, true)) t.remove_prefix(n);
    while (const size_t n = isSpace(t, false)) t.remove_suffix(n);
    return std::string(t);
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

std::optional<std::string> agentInputText(const std::string &screen) {
    const std::vector<PaneLine> lines = paneLines(screen);
    std::optional<size_t> at;
    size_t markLength = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t n = inputMarkLength(lines[i].plain, i > 0 && isRule(lines[i - 1].plain));
        if (n == 0) continue;
        at = i;
        markLength = n;
    }
    if (!at) return std::nullopt;
    // The mark is drawn in full colour, so the shown text starts with it too, unless it was dim.
    const PaneLine &first = lines[*at];
    std::string text = startsWith(first.shown, first.plain.substr(0, markLength)) ? first.shown.substr(markLength)
                                                                                  : first.shown;
    // Claude Code's input line is boxed between two rules, its lines (empty ones too, from a
    // pasted line break) indented; a mark without the rule below is something else (a list drawn
    // under a rule). Codex's ends at its first empty line.
    const bool boxed = !startsWith(first.plain, "\u203a");
    size_t i = *at + 1;
    for (; i < lines.size(); ++i) {
        const std::string &plain = lines[i].plain;
        if (isRule(plain)) break;
        if (!boxed && trimmedSpaces(plain).empty()) break;
        if (!startsWith(plain, "  ") && !(boxed && plain.empty())) break;
        text += " " + lines[i].shown;
    }
    if (boxed && (i >= lines.size() || !isRule(lines[i].plain))) return std::nullopt;
    return trimmedSpaces(std::move(text));
}

namespace {

// "N." at the start of `text` (after `skip` bytes): a numbered option.
bool numberedOption(std::string_view text) {
    const size_t digits = text.find_first_not_of("0123456789");
    return digits > 0 && digits != std::string_view::npos && text[digits] == '.';
}

} // namespace

bool inputHoldsTyped(const std::string &shown, const std::string &typed) {
    // Compared without white space, which the agents draw their own way (a tab as spaces, a line
    // break or a wrap as an indented line), and without the invisible characters they drop.
    auto letters = [](const std::string &text) {
        std::u32string out;
        for (char32_t c : QString::fromStdString(text).toStdU32String()) {
            const auto u = static_cast<UChar32>(c);
            if (u_hasBinaryProperty(u, UCHAR_WHITE_SPACE) ||
                u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_charType(u) == U_FORMAT_CHAR)
                continue;
            out.push_back(c);
        }
        return QString::fromStdU32String(out);
    };
    const QString seen = letters(shown);
    const QString sent = letters(typed);
    // Claude Code takes a leading "!" as the mark of its shell mode, drawn in the mark's place.
    if (seen == sent || (sent.startsWith(u'!') && seen == sent.mid(1))) return true;
    // What the agent shows for a paste: Claude Code's "[Pasted text #1 +3 lines]", Codex's
    // "[Pasted Content 6000 chars]", nothing else beside them.
    static const QRegularExpression placeholders(
        QStringLiteral("^(\\[Pastedtext#\\d+(\\+\\d+lines?)?\\]|\\[PastedContent\\d+chars\\])+$"));
    return placeholders.match(seen).hasMatch();
}

bool agentChoiceOpen(const std::string &screen) {
    const std::vector<PaneLine> lines = paneLines(screen);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view text = lines[i].plain;
        const size_t indent = text.find_first_not_of(' ');
        if (indent == std::string_view::npos) continue;
        text.remove_prefix(indent);
        bool marked = false;
        for (std::string_view mark : {"\u276f ", "\u203a "})
            if (startsWith(text, mark)) {
                text.remove_prefix(mark.size());
                marked = indent > 0 || mark == "\u203a ";
            }
        if (!marked || !numberedOption(text)) continue;
        if (indent > 0) return true;
        // Codex draws its approval's cursor at column 0, where its input line's mark also stands:
        // a question has the next option below it, and no input line after it.
        bool nextOption = false;
        bool inputBelow = false;
        for (size_t j = i + 1; j < lines.size(); ++j) {
            std::string_view below = lines[j].plain;
            if (startsWith(below, "\u203a")) inputBelow = true;
            const size_t at = below.find_first_not_of(' ');
            if (j == i + 1 && at != std::string_view::npos && at > 0) nextOption = numberedOption(below.substr(at));
        }
        if (nextOption && !inputBelow) return true;
    }
    return false;
}

std::optional<std::string> agentScreenRefusal(const std::string &screen) {
    if (agentChoiceOpen(screen))
        return std::string("the agent is asking a question in its terminal; nothing was sent (answer it there first)");
    if (const auto input = agentInputText(screen)) {
        if (input->empty()) return std::nullopt;
        return std::string("the agent's input line already holds text (typed in its terminal, or a prompt it did not "
                           "take); nothing was sent, so the two are not sent as one (clear that line first)");
    }
    std::string plain;
    for (const PaneLine &line : paneLines(screen))
        plain += line.plain + "\n";
    if (plain.find("Showing detailed transcript") != std::string::npos)
        return std::string("the agent shows its transcript view, not its input line; nothing was typed (close the view "
                           "first, Ctrl+O)");
    if (plain.find("esc to close") != std::string::npos || plain.find("type to search") != std::string::npos)
        return std::string("the agent shows a list to pick from (such as /resume), not its input line; nothing was "
                           "typed, so nothing was picked (close it first)");
    return std::string("the agent's input line is not on its screen (a view of its own, or another program, is open "
                       "in its terminal); nothing was typed");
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

std::optional<std::string> TmuxBackend::deliverRecorded(const std::string &text, int32_t pid, DeliveryRecord *record) {
    const auto deadline = SteadyClock::now() + m_limits.delivery;
    const auto tty = ttyPath(pid);
    const auto tmux = tty ? tmuxExecutable() : std::nullopt;
    // The pane list is taken afresh: the one canHandle used may be a second old.
    const auto pane = tmux ? paneForTty(listPanes(*tmux, deadline), *tty) : std::nullopt;
    if (!pane) {
        logLine("TmuxBackend: nenhum painel do tmux para o processo " + std::to_string(pid) + "; nada enviado");
        return std::string("the prompt could not be typed into the session's terminal (tmux)");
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
