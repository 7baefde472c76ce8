// Claude Code starts a tool server afresh for every assistant request: the cost of a start is paid
// each time. Whole processes side by side with /bin/true, each run's processor time (user + system,
// the kernel's own accounting of the reaped child) and wall time; the paired benchmarks run the two
// in turn and take the ratio pair by pair, so a machine whose speed drifts still compares fairly.
// Aim: a tool-server start within a small multiple of /bin/true (below kTargetRatio in processor
// time), and the answer to `initialize` under 20 ms.
// WENLOW_BENCH_BINARY names another build's executable to measure instead of this build's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// Processor time of a tool-server start, as a multiple of /bin/true's.
constexpr double kTargetRatio = 8.0;

std::string wenlowBinary() {
    if (const char *other = std::getenv("WENLOW_BENCH_BINARY"); other && *other) return other;
    // bench/<program> beside src/wenlow in the same build folder.
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "wenlow").string();
}

struct RunCost {
    double cpuMs = -1; // negative: the run failed
    double wallMs = 0;
};

double milliseconds(const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; }

// Runs the command to its end with an empty standard input and its output thrown away.
RunCost runOnce(const std::vector<std::string> &command) {
    std::vector<char *> argv;
    for (const std::string &a : command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {};
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return {};
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return {milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime),
            std::chrono::duration<double, std::milli>(end - start).count()};
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One command alone: its processor and wall time per run (medians).
void startToExit(benchmark::State &state, const std::vector<std::string> &command) {
    std::vector<double> cpu, wall;
    for (auto _ : state) {
        const RunCost cost = runOnce(command);
        if (cost.cpuMs < 0) {
            state.SkipWithError(("cannot run " + command[0]).c_str());
            return;
        }
        cpu.push_back(cost.cpuMs);
        wall.push_back(cost.wallMs);
    }
    state.counters["cpu_ms"] = median(cpu);
    state.counters["wall_ms"] = median(wall);
}

// The tool server and /bin/true in turn: the medians of each and of the pairwise ratios.
void sideBySide(benchmark::State &state, const char *mode) {
    const std::vector<std::string> server{wenlowBinary(), mode};
    const std::vector<std::string> baseline{"/bin/true"};
    std::vector<double> cpu, wall, trueCpu, trueWall, cpuRatio, wallRatio;
    for (auto _ : state) {
        const RunCost a = runOnce(server);
        const RunCost b = runOnce(baseline);
        if (a.cpuMs < 0 || b.cpuMs < 0) {
            state.SkipWithError("cannot run the tool server or /bin/true");
            return;
        }
        cpu.push_back(a.cpuMs);
        wall.push_back(a.wallMs);
        trueCpu.push_back(b.cpuMs);
        trueWall.push_back(b.wallMs);
        // The kernel counts processor time in whole ticks for tiny processes: a floor keeps a ratio finite.
        cpuRatio.push_back(a.cpuMs / std::max(b.cpuMs, 0.1));
        wallRatio.push_back(a.wallMs / b.wallMs);
    }
    state.counters["cpu_ms"] = median(cpu);
    state.counters["wall_ms"] = median(wall);
    state.counters["true_cpu_ms"] = median(trueCpu);
    state.counters["true_wall_ms"] = median(trueWall);
    state.counters["cpu_x_true"] = median(cpuRatio);
    state.counters["wall_x_true"] = median(wallRatio);
    if (median(cpuRatio) > kTargetRatio && median(cpu) > 1.0) {
        const std::string message = "a tool-server start costs " + std::to_string(median(cpuRatio)) +
                                    " times /bin/true's processor time (" + std::to_string(median(cpu)) +
                                    " ms), above the aim of " + std::to_string(kTargetRatio);
        state.SkipWithError(message.c_str());
    }
}

// Process start to the answer of `initialize`: what the user waits for.
void startToInitialize(benchmark::State &state, const char *mode) {
    const std::string binary = wenlowBinary();
    const std::string request =
        "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}\n";
    for (auto _ : state) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char *argv[] = {const_cast<char *>(binary.c_str()), const_cast<char *>(mode), nullptr};
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) {
            state.SkipWithError("cannot start src/wenlow");
            return;
        }
        // Written before the server is up, as Claude Code does: the pipe holds it.
        (void)!::write(in[1], request.data(), request.size());
        std::string answer;
        char buf[4096];
        ssize_t n;
        while (answer.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0)
            answer.append(buf, size_t(n));
        state.PauseTiming(); // the answer is in: the rest is tearing down
        ::close(in[1]);
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (answer.find("\"protocolVersion\":\"2025-06-18\"") == std::string::npos)
            state.SkipWithError("no initialize answer");
        state.ResumeTiming();
    }
}

void BM_TrueStartToExit(benchmark::State &state) { startToExit(state, {"/bin/true"}); }
void BM_SessionsServerStartToExit(benchmark::State &state) {
    startToExit(state, {wenlowBinary(), "--pill-sessions-mcp"});
}
void BM_CalendarServerStartToExit(benchmark::State &state) {
    startToExit(state, {wenlowBinary(), "--pill-calendar-mcp"});
}
void BM_SessionsServerBesideTrue(benchmark::State &state) { sideBySide(state, "--pill-sessions-mcp"); }
void BM_CalendarServerBesideTrue(benchmark::State &state) { sideBySide(state, "--pill-calendar-mcp"); }
void BM_SessionsServerStartToInitialize(benchmark::State &state) { startToInitialize(state, "--pill-sessions-mcp"); }
void BM_CalendarServerStartToInitialize(benchmark::State &state) { startToInitialize(state, "--pill-calendar-mcp"); }

} // namespace

BENCHMARK(BM_TrueStartToExit)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_SessionsServerStartToExit)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_CalendarServerStartToExit)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_SessionsServerBesideTrue)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_CalendarServerBesideTrue)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_SessionsServerStartToInitialize)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CalendarServerStartToInitialize)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
