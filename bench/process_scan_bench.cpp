// One full pass over /proc as the session monitor runs it every 2.5 seconds.
#include "monitoring/process_discovery.h"

#include <benchmark/benchmark.h>

namespace {

// Times one scan per iteration; found keeps only the last pass's agent count, which is reported
// once after the loop.
void BM_ScanLiveAgentProcesses(benchmark::State &state) {
    size_t found = 0;
    for (auto _ : state) {
        auto processes = wenlow::scanLiveAgentProcesses();
        found = processes.size();
        // DoNotOptimize keeps the result observable, so the scan cannot be optimised away.
        benchmark::DoNotOptimize(processes);
    }
    // Listed in a separate pass after timing, so this count may differ from what the timed scans
    // saw.
    state.counters["processes"] = double(wenlow::listAllProcessIDs().size());
    state.counters["agents"] = double(found);
}
BENCHMARK(BM_ScanLiveAgentProcesses)->Unit(benchmark::kMicrosecond);

void BM_ClassifyAgentCommand(benchmark::State &state) {
    const std::string lines[] = {"/usr/bin/bash -l", "/usr/bin/node /usr/lib/node_modules/opencode-ai/bin/opencode",
                                 "/home/me/.local/share/claude/versions/2.1.346 --resume", "npx -y opencode-ai@1.0"};
    // Each iteration classifies all four lines, so the reported time covers four calls.
    for (auto _ : state) {
        for (const auto &line : lines) benchmark::DoNotOptimize(wenlow::classifyAgentCommand(line));
    }
}
BENCHMARK(BM_ClassifyAgentCommand);

} // namespace

BENCHMARK_MAIN();
