#include "integrations/process_terminal.h"

#include "monitoring/process_discovery.h"
#include "platform/child_process.h"

#include <QDir>
#include <QFile>

#include <set>

namespace wenlow {

std::optional<std::string> ttyPathForDevice(uint64_t ttyNr) {
    const auto name = terminalNameForDevice(ttyNr);
    if (!name) return std::nullopt;
    return "/dev/" + *name;
}

namespace {

struct TerminalFields {
    char state = '?';
    qlonglong ppid = 0;
    qlonglong pgrp = 0;
    qlonglong ttyNr = 0;
    qlonglong tpgid = -1; // the terminal's foreground process group, -1 without a terminal
};

std::optional<TerminalFields> terminalFields(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray stat = f.readAll();
    // The command name in parentheses may itself hold spaces and ')'; the fields follow the last ')'.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    // state, ppid, pgrp, session, tty_nr, tpgid
    if (fields.size() < 6) return std::nullopt;
    TerminalFields out;
    if (!fields[0].isEmpty()) out.state = fields[0].at(0);
    bool ok1 = false, ok2 = false, ok3 = false;
    out.ppid = fields[1].toLongLong();
    out.pgrp = fields[2].toLongLong(&ok1);
    out.ttyNr = fields[4].toLongLong(&ok2);
    out.tpgid = fields[5].toLongLong(&ok3);
    if (!ok1 || !ok2 || !ok3) return std::nullopt;
    return out;
}

} // namespace

std::optional<std::string> ttyPath(int32_t pid) {
    const auto fields = terminalFields(pid);
    if (!fields || fields->ttyNr <= 0) return std::nullopt;
    return ttyPathForDevice(static_cast<uint64_t>(fields->ttyNr));
}

bool terminalForegroundIsElsewhere(int32_t pid) {
    const auto fields = terminalFields(pid);
    if (!fields || fields->ttyNr <= 0) return false;
    return fields->tpgid != fields->pgrp;
}

std::optional<std::string> programBesideInForeground(int32_t pid) {
    const auto agent = terminalFields(pid);
    if (!agent || agent->ttyNr <= 0 || agent->tpgid != agent->pgrp) return std::nullopt;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    int newest = 0;
    std::optional<std::string> name;
    for (const QString &entry : entries) {
        bool number = false;
        const int other = entry.toInt(&number);
        if (!number || other == pid) continue;
        const auto fields = terminalFields(other);
        if (!fields || fields->ttyNr != agent->ttyNr || fields->pgrp != agent->pgrp || fields->state == 'Z') continue;
        // One the agent started (an agent's own wrapper, such as Codex's, is its parent).
        qlonglong parent = fields->ppid;
        for (int depth = 0; depth < 32 && parent > 1 && parent != pid; ++depth) {
            const auto up = terminalFields(int32_t(parent));
            parent = up ? up->ppid : 0;
        }
        if (parent != pid) continue;
        // The newest one: an agent runs short helpers (git) beside the program it opened.
        QFile comm(QStringLiteral("/proc/%1/comm").arg(other));
        if (other > newest && comm.open(QIODevice::ReadOnly)) {
            newest = other;
            name = comm.readAll().trimmed().toStdString();
        }
    }
    return name;
}

bool processIsStopped(int32_t pid) {
    const auto fields = terminalFields(pid);
    return fields && (fields->state == 'T' || fields->state == 't');
}

bool processRunsAgent(int32_t pid, AgentKind agent) {
    if (pid <= 0) return false;
    // The executable path first, then the argument vector, as the session monitor classifies it.
    auto texts = processArguments(pid);
    if (!texts || texts->empty()) return false;
    const std::string executable = texts->front();
    texts->erase(texts->begin());
    return classifyAgentProcess(executable, texts) == agent;
}

std::optional<std::string> headlessRunReason(const std::vector<std::string> &argv, AgentKind agent) {
    if (argv.size() < 2) return std::nullopt;
    if (agent == AgentKind::claude) {
        for (std::size_t i = 1; i < argv.size(); ++i) {
            const std::string &a = argv[i];
            if (a == "--") break; // what follows is the prompt, not options
            if (a == "-p" || a == "--print" || a.rfind("--print=", 0) == 0)
                return std::string(
                    "this Claude Code runs in print mode (claude -p), which takes no prompt once started");
        }
    } else if (agent == AgentKind::codex) {
        // Codex's own options may come before its subcommand ("codex -c model=o3 exec ..."): the
        // subcommand is the first word that is neither an option nor an option's value.
        static const std::set<std::string> withValue = {
            "-c", "--config", "--enable", "--disable", "--remote", "--remote-auth-token-env", "-i", "--image",
            "-m", "--model", "--local-provider", "-p", "--profile", "-s", "--sandbox", "-C", "--cd", "--add-dir",
            "-a", "--ask-for-approval"};
        for (std::size_t i = 1; i < argv.size(); ++i) {
            const std::string &a = argv[i];
            if (a == "--") break; // a prompt follows
            if (a.size() > 1 && a[0] == '-') {
                if (withValue.count(a)) ++i; // "--model=x" and "-cx" carry their value
                continue;
            }
            if (a == "exec" || a == "e")
                return std::string("this Codex runs \"codex exec\", which takes no prompt once started");
            break;
        }
    }
    return std::nullopt;
}

std::optional<std::string> headlessRunReason(int32_t pid, AgentKind agent) {
    if (pid <= 0) return std::nullopt;
    auto texts = processArguments(pid);
    if (!texts || texts->size() < 2) return std::nullopt;
    texts->erase(texts->begin()); // the executable; argv[0] follows
    return headlessRunReason(*texts, agent);
}

AgentProcess readAgentProcess(int32_t pid, AgentKind agent) {
    AgentProcess p;
    p.pid = pid;
    if (pid <= 0) return p;
    // The arguments first: a process whose id went to another program is not asked more.
    auto texts = processArguments(pid);
    if (!texts || texts->empty()) return p;
    const std::string executable = texts->front();
    texts->erase(texts->begin());
    p.runsAgent = classifyAgentProcess(executable, texts) == agent;
    if (!p.runsAgent) return p;
    p.headlessReason = headlessRunReason(*texts, agent);
    if (const auto fields = terminalFields(pid)) {
        p.stopped = fields->state == 'T' || fields->state == 't';
        if (fields->ttyNr > 0) {
            p.foregroundElsewhere = fields->tpgid != fields->pgrp;
            p.tty = ttyPathForDevice(static_cast<uint64_t>(fields->ttyNr));
        }
    }
    return p;
}

ChildResult runChild(const std::string &path, const std::vector<std::string> &args, const std::string &input,
                     std::chrono::milliseconds timeLimit) {
    ChildProcessOptions options;
    options.input = input;
    options.captureErrors = true;
    // tmux and osascript print a few lines at most.
    options.maxOutput = 1024 * 1024;
    options.timeLimit = timeLimit;
    ChildProcessResult r = runChildProcess(path, args, options);
    ChildResult result;
    result.started = r.started;
    result.timedOut = r.timedOut;
    result.exitStatus = r.exitStatus;
    result.output = std::move(r.output);
    result.errors = std::move(r.errors);
    return result;
}

} // namespace wenlow
