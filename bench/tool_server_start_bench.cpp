// Claude Code starts a tool server for every assistant request: process start to the answer of
// `initialize` is what the user waits for. Aim: under 20 ms.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

std::string wenlowBinary() {
    // bench/<program> beside src/wenlow in the same build folder.
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "wenlow").string();
}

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
        while (answer.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0) answer.append(buf, size_t(n));
        state.PauseTiming(); // the answer is in: the rest is tearing down
        ::close(in[1]);
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (answer.find("\"protocolVersion\":\"2025-06-18\"") == std::string::npos) state.SkipWithError("no initialize answer");
        state.ResumeTiming();
    }
}

void BM_SessionsServerStartToInitialize(benchmark::State &state) { startToInitialize(state, "--pill-sessions-mcp"); }
void BM_CalendarServerStartToInitialize(benchmark::State &state) { startToInitialize(state, "--pill-calendar-mcp"); }

} // namespace

BENCHMARK(BM_SessionsServerStartToInitialize)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CalendarServerStartToInitialize)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
