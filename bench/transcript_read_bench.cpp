// The first read of a long Claude Code transcript into a Session (what a pass costs when the
// application starts next to a session that has run for days), against simdjson parsing the same
// bytes with nothing else to do, and the memory that first read needs.
#include "monitoring/claude_session_source.h"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace wenlow;

constexpr std::size_t kTargetBytes = 100u << 20;

// A transcript of real shape: the lines Claude Code 2.1.346 wrote for one conversation (prompt,
// attachments, request records, responses of several blocks, tool results), repeated with fresh
// response ids until it reaches 100 MB.
const std::string &transcriptPath() {
    static const std::string path = [] {
        std::ifstream sample(WENLOW_SOURCE_DIR "/tests/monitoring/data/claude-print-session.jsonl");
        std::vector<std::string> lines;
        for (std::string line; std::getline(sample, line);)
            lines.push_back(line);
        const std::string file = "/tmp/wenlow-bench-transcript-" + std::to_string(::getpid()) + ".jsonl";
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        std::size_t written = 0;
        for (int round = 0; written < kTargetBytes; ++round) {
            const std::string tag = "\"id\":\"msg_" + std::to_string(round) + "_";
            for (std::string line : lines) {
                for (std::size_t at = line.find("\"id\":\"msg_"); at != std::string::npos;
                     at = line.find("\"id\":\"msg_", at + tag.size()))
                    line.replace(at, 10, tag);
                out << line << '\n';
                written += line.size() + 1;
            }
        }
        std::atexit([] { std::remove(transcriptPath().c_str()); });
        return file;
    }();
    return path;
}

std::size_t fileSize(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<std::size_t>(in.tellg());
}

// Resident set size fields of /proc/self/status, in kB.
long statusKb(const char *field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

Session readIntoSession(ClaudeSessionSource &source, const std::string &path) {
    ClaudeSessionSource::Accum accum(path);
    source.ingestNewLines(accum);
    return source.buildSession(accum, LiveProcess{1, AgentKind::claude, "/tmp/peers-work/proj"}, 5.4, PriceTable{});
}

// (c) Peak memory of one first read: the high-water mark is reset first (Linux clear_refs 5), so
// what is reported is what the read itself added on top of the process as it was.
void BM_TranscriptFirstReadPeakMemory(benchmark::State &state) {
    const std::string &path = transcriptPath();
    ClaudeSessionSource source(Clock::system(), "/nonexistent-home", "/nonexistent-app");
    for (auto _ : state) {
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long before = statusKb("VmRSS:");
        Session s = readIntoSession(source, path);
        benchmark::DoNotOptimize(s);
        const long peak = statusKb("VmHWM:");
        state.counters["peak_added_MB"] = double(peak - before) / 1024.0;
        state.counters["file_MB"] = double(fileSize(path)) / (1024.0 * 1024.0);
    }
}
BENCHMARK(BM_TranscriptFirstReadPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// (a) Throughput of the first read, and its ratio to simdjson's bare parse of the same bytes
// timed in the same iterations (above 1 would mean faster than the bare parse).
void BM_TranscriptFirstRead(benchmark::State &state) {
    const std::string &path = transcriptPath();
    const std::size_t bytes = fileSize(path);
    const simdjson::padded_string whole = simdjson::padded_string::load(path).value();
    simdjson::dom::parser bare;
    ClaudeSessionSource source(Clock::system(), "/nonexistent-home", "/nonexistent-app");
    double readSeconds = 0, bareSeconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        Session s = readIntoSession(source, path);
        benchmark::DoNotOptimize(s);
        const auto t1 = std::chrono::steady_clock::now();
        std::size_t docs = 0;
        for (auto doc : bare.parse_many(whole)) {
            simdjson::dom::element e;
            if (doc.get(e) == simdjson::SUCCESS)
                ++docs;
        }
        benchmark::DoNotOptimize(docs);
        const auto t2 = std::chrono::steady_clock::now();
        readSeconds += std::chrono::duration<double>(t1 - t0).count();
        bareSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["bare_parse_GBps"] = double(bytes) * double(state.iterations()) / bareSeconds / 1e9;
    state.counters["ratio_to_bare_parse"] = bareSeconds / readSeconds;
}
BENCHMARK(BM_TranscriptFirstRead)->UseManualTime()->MinTime(3.0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
