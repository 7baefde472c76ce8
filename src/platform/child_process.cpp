#include "platform/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace wenlow {
namespace {

using SteadyClock = std::chrono::steady_clock;

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    bool open() const { return m_fd >= 0; }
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

// What each standard descriptor of the child becomes.
struct Channel {
    enum Kind { DevNull, Descriptor, Inherit } kind = DevNull;
    int fd = -1;
};

struct SpawnPlan {
    Channel in, out, err;
    bool newSession = false; // else a process group of its own
    const std::string *workingDirectory = nullptr;
    char *const *envp = nullptr; // ours when null
};

void addChannel(posix_spawn_file_actions_t *actions, const Channel &c, int target, int devNullFlags) {
    switch (c.kind) {
    case Channel::DevNull: posix_spawn_file_actions_addopen(actions, target, "/dev/null", devNullFlags, 0); break;
    case Channel::Descriptor: posix_spawn_file_actions_adddup2(actions, c.fd, target); break;
    case Channel::Inherit: break;
    }
}

// Answers the child's id, or -1 when it could not be started.
pid_t spawn(const std::string &path, const std::vector<std::string> &args, const SpawnPlan &plan) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    addChannel(&actions, plan.in, STDIN_FILENO, O_RDONLY);
    addChannel(&actions, plan.out, STDOUT_FILENO, O_WRONLY);
    addChannel(&actions, plan.err, STDERR_FILENO, O_WRONLY);
    // Nothing else of ours (sockets, lock files, other children's pipes) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (plan.workingDirectory) posix_spawn_file_actions_addchdir_np(&actions, plan.workingDirectory->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (plan.newSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char *> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                                  plan.envp ? plan.envp : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

int remainingMs(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

// A pipe whose reader has gone raises SIGPIPE, which ends a process that has not chosen to ignore
// it; block it for this thread while writing and swallow the one the write raised.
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

// Asks the child's process group to end, waits up to `grace` for the child, then kills what is left.
void terminateAndReap(pid_t pid, std::chrono::milliseconds grace) {
    ::kill(-pid, SIGTERM);
    const auto until = SteadyClock::now() + grace;
    while (SteadyClock::now() < until) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            // The leader is gone; its group id stays reserved while helpers remain, so this reaches
            // only them.
            ::kill(-pid, SIGKILL);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void killAndReap(pid_t pid) {
    // The child leads its own process group; take its helpers down with it.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

ChildProcessResult runChildProcess(const std::string &path, const std::vector<std::string> &args,
                                   const ChildProcessOptions &options) {
    ChildProcessResult result;
    const auto deadline = SteadyClock::now() + options.timeLimit;

    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    SpawnPlan plan;
    if (options.input) {
        if (!makePipe(inRead, inWrite)) return result;
        plan.in = {Channel::Descriptor, inRead.get()};
    }
    if (!makePipe(outRead, outWrite)) return result;
    plan.out = {Channel::Descriptor, outWrite.get()};
    if (options.captureErrors) {
        if (!makePipe(errRead, errWrite)) return result;
        plan.err = {Channel::Descriptor, errWrite.get()};
    }

    std::vector<char *> envp;
    if (options.environment) {
        for (const std::string &entry : *options.environment) envp.push_back(const_cast<char *>(entry.c_str()));
        envp.push_back(nullptr);
        plan.envp = envp.data();
    }
    if (options.workingDirectory) plan.workingDirectory = &*options.workingDirectory;
    auto cancelled = [&] { return options.cancel && options.cancel->load(); };

    const pid_t pid = spawn(path, args, plan);
    // Only the child holds these ends now, so end of file on ours means the child closed them.
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    if (pid < 0) return result;
    result.started = true;
    result.pid = pid;

    size_t written = 0;
    if (inWrite.open()) {
        if (options.input->empty()) inWrite.reset();
        else ::fcntl(inWrite.get(), F_SETFL, ::fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
    }

    std::string buf(64 * 1024, '\0');
    auto drain = [&](const pollfd &p, Fd &fd, std::string &out) {
        if (!p.revents) return;
        const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
        if (got > 0) {
            if (out.size() < options.maxOutput)
                out.append(buf.data(), std::min(static_cast<size_t>(got), options.maxOutput - out.size()));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            fd.reset();
        }
    };

    // Feed the input and read both outputs in one loop: a child that writes a lot before it has
    // read all its input would otherwise block on a full pipe while we block on its input.
    while (outRead.open() || errRead.open()) {
        pollfd fds[3];
        nfds_t n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outRead.open()) {
            outIdx = static_cast<int>(n);
            fds[n++] = {outRead.get(), POLLIN, 0};
        }
        if (errRead.open()) {
            errIdx = static_cast<int>(n);
            fds[n++] = {errRead.get(), POLLIN, 0};
        }
        if (inWrite.open()) {
            inIdx = static_cast<int>(n);
            fds[n++] = {inWrite.get(), POLLOUT, 0};
        }
        const int left = remainingMs(deadline);
        const int ready = ::poll(fds, n, options.cancel ? std::min(left, 50) : left);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (cancelled()) {
            result.cancelled = true;
            break;
        }
        if (ready == 0) {
            if (remainingMs(deadline) > 0) continue; // a short wait to look at `cancel`
            result.timedOut = true;
            break;
        }
        if (inIdx >= 0 && fds[inIdx].revents) {
            if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
                inWrite.reset(); // the child closed its input early; what it read is its business
            } else {
                const std::string &input = *options.input;
                const ssize_t w = writeWithoutSigpipe(inWrite.get(), input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                else if (w < 0 && errno != EINTR && errno != EAGAIN) inWrite.reset();
                if (written == input.size()) inWrite.reset();
            }
        }
        if (outIdx >= 0) drain(fds[outIdx], outRead, result.output);
        if (errIdx >= 0) drain(fds[errIdx], errRead, result.errors);
    }
    inWrite.reset();
    outRead.reset();
    errRead.reset();

    // Outputs are closed; the child is normally gone too, but wait for it within the time limit.
    while (!result.timedOut && !result.cancelled) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            result.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            return result;
        }
        if (r < 0 && errno != EINTR) return result; // reaped elsewhere: nothing left to wait for
        if (cancelled()) {
            result.cancelled = true;
            break;
        }
        if (SteadyClock::now() >= deadline) {
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (options.terminateGrace.count() > 0) terminateAndReap(pid, options.terminateGrace);
    else killAndReap(pid);
    return result;
}

int startDetachedChildProcess(const std::string &path, const std::vector<std::string> &args) {
    SpawnPlan plan;
    plan.err.kind = Channel::Inherit;
    plan.newSession = true;
    const pid_t pid = spawn(path, args, plan);
    if (pid < 0) return -1;
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

TiedChildProcess startTiedChildProcess(const std::string &path, const std::vector<std::string> &args) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
    Fd theirs(ends[0]);
    SpawnPlan plan;
    plan.in = {Channel::Descriptor, theirs.get()};
    plan.err.kind = Channel::Inherit;
    plan.newSession = true;
    const pid_t pid = spawn(path, args, plan);
    if (pid < 0) {
        ::close(ends[1]);
        return {};
    }
    // The child got its end as standard input; the other is the caller's alone.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {pid, ends[1]};
}

} // namespace wenlow
