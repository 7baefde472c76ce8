/*
 * Runs a program with standard input and error on /dev/null and standard output into a pipe, in
 * its own process group with default signal handling, and returns what it printed. Reading and
 * waiting for the exit share one deadline. A spawn failure or a missed deadline gives an empty
 * string, and a missed deadline also kills the group. Output that is not valid UTF-8 also gives an
 * empty string.
 */
#include "app/run_command.h"

#include "platform/text.h"

#include <QString>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace wenlow {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Output beyond this is read and dropped, so a flooding child cannot exhaust memory.
constexpr size_t kMaxOutput = 16 * 1024 * 1024;

// Owns one descriptor and closes it on reset or destruction; copying is deleted so two owners
// never close the same number.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// Poll timeout left before the deadline: 0 once it has passed, capped at 1,000,000 so it fits an
// int; a deadline 2.5 s away gives 2500.
int remainingMs(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

// Checks every 5 ms; a waitpid failure other than EINTR (such as ECHILD) also counts as exited, so
// the caller never waits on a child it cannot reap.
bool waitExited(pid_t pid, SteadyClock::time_point deadline) {
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void killAndReap(pid_t pid) {
    // The child leads its own process group; take its helpers down with it.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Blocks until the child is reaped, retrying on EINTR, so no zombie is left.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string decodeTrimmed(const std::string &bytes) {
    if (!isValidUtf8(bytes)) return {};
    return QString::fromStdString(bytes).trimmed().toStdString();
}

} // namespace

std::string runCommand(const std::string &path, const std::vector<std::string> &args,
                       std::chrono::milliseconds timeLimit) {
    const auto deadline = SteadyClock::now() + timeLimit;

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    Fd readEnd(pipeFds[0]);
    Fd writeEnd(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else of ours (sockets, lock files) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // An empty mask and default dispositions undo whatever this process blocks or ignores; group 0
    // makes the child a group leader, which kill(-pid) relies on.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char *> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Our copy of the write end must go before reading, or read would never see end of file.
    writeEnd.reset();
    if (rc != 0) return {};

    std::string out;
    char buf[65536];
    bool timedOut = false;
    while (true) {
        pollfd p{readEnd.get(), POLLIN, 0};
        const int left = remainingMs(deadline);
        const int n = ::poll(&p, 1, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) {
            timedOut = true;
            break;
        }
        const ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        // End of file: every holder of the pipe's write end, helpers included, has closed it.
        if (got == 0) break;
        // Past the cap the pipe is still drained, so the child never blocks on a full pipe.
        if (out.size() < kMaxOutput)
            out.append(buf, static_cast<size_t>(std::min<size_t>(got, kMaxOutput - out.size())));
    }
    readEnd.reset();

    if (timedOut || !waitExited(pid, deadline)) {
        killAndReap(pid);
        return {};
    }
    return decodeTrimmed(out);
}

} // namespace wenlow
