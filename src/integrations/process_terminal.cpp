#include "integrations/process_terminal.h"

#include "monitoring/process_discovery.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace wenlow {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Output beyond this is read and dropped; tmux and osascript print a few lines at most.
constexpr size_t kMaxChildOutput = 1024 * 1024;

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

bool makePipe(Fd &readEnd, Fd &writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

int remainingMs(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

// A pipe whose reader has gone raises SIGPIPE, which would end the whole application; block it for
// this thread while writing and swallow the one the write raised.
ssize_t writeWithoutSigpipe(int fd, const char *data, size_t n) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    const ssize_t w = ::write(fd, data, n);
    const int savedErrno = errno;
    if (w < 0 && errno == EPIPE) {
        const timespec zero{0, 0};
        while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = savedErrno;
    return w;
}

void appendCapped(std::string &out, const char *data, size_t n) {
    if (out.size() < kMaxChildOutput) out.append(data, std::min(n, kMaxChildOutput - out.size()));
}

} // namespace

std::optional<std::string> ttyPathForDevice(uint64_t ttyNr) {
    if (ttyNr == 0) return std::nullopt;
    // The kernel's encoding of dev_t in /proc/P/stat: major in bits 8-19, minor split around it.
    const uint64_t major = (ttyNr >> 8) & 0xfff;
    const uint64_t minor = (ttyNr & 0xff) | ((ttyNr >> 12) & 0xfff00);
    if (major >= 136 && major <= 143) return "/dev/pts/" + std::to_string((major - 136) * 256 + minor);
    if (major == 4 && minor < 64) return "/dev/tty" + std::to_string(minor);
    return std::nullopt;
}

namespace {

struct TerminalFields {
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
    bool ok1 = false, ok2 = false, ok3 = false;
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

bool processRunsAgent(int32_t pid, AgentKind agent) {
    if (pid <= 0) return false;
    // The executable path first, then the argument vector, as the session monitor classifies it.
    auto texts = processArguments(pid);
    if (!texts || texts->empty()) return false;
    const std::string executable = texts->front();
    texts->erase(texts->begin());
    return classifyAgentProcess(executable, texts) == agent;
}

ChildResult runChild(const std::string &path, const std::vector<std::string> &args, const std::string &input,
                     std::chrono::milliseconds timeLimit) {
    ChildResult result;
    const auto deadline = SteadyClock::now() + timeLimit;

    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char *> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    if (rc != 0) return result;
    result.started = true;

    ::fcntl(inWrite.get(), F_SETFL, ::fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
    size_t written = 0;
    if (input.empty()) inWrite.reset();

    char buf[16384];
    while (outRead.get() >= 0 || errRead.get() >= 0) {
        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outRead.get() >= 0) {
            outIdx = n;
            fds[n++] = {outRead.get(), POLLIN, 0};
        }
        if (errRead.get() >= 0) {
            errIdx = n;
            fds[n++] = {errRead.get(), POLLIN, 0};
        }
        if (inWrite.get() >= 0) {
            inIdx = n;
            fds[n++] = {inWrite.get(), POLLOUT, 0};
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(n), remainingMs(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            result.timedOut = true;
            break;
        }
        if (inIdx >= 0 && fds[inIdx].revents) {
            if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
                inWrite.reset(); // the child closed its input early; what it read is its business
            } else {
                const ssize_t w = writeWithoutSigpipe(inWrite.get(), input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                else if (w < 0 && errno != EINTR && errno != EAGAIN) inWrite.reset();
                if (written == input.size()) inWrite.reset();
            }
        }
        auto drain = [&](int idx, Fd &fd, std::string &out) {
            if (idx < 0 || !fds[idx].revents) return;
            const ssize_t got = ::read(fd.get(), buf, sizeof buf);
            if (got > 0) appendCapped(out, buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
        };
        drain(outIdx, outRead, result.output);
        drain(errIdx, errRead, result.errors);
    }
    inWrite.reset();
    outRead.reset();
    errRead.reset();

    // Outputs are closed; the child is normally gone too, but wait for it within the time limit.
    while (!result.timedOut) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return result;
        }
        if (r < 0 && errno != EINTR) return result;
        if (SteadyClock::now() >= deadline) {
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

} // namespace wenlow
