// Thousands of random and mutated buffers through the request parser and the summary built from
// what it accepts. Run under the sanitizer build to catch memory and undefined-behaviour faults.
#include "integrations/approval_server.h"

#include <gtest/gtest.h>

#include <random>

using namespace wenlow;

namespace {

const QByteArray kSeeds[] = {
    R"({"source":"claude","event":"PermissionRequest","status":"waiting_for_approval","session_id":"s1","cwd":"/home/u/web","tool":"Bash","tool_input":{"command":"ls -la\nrm -rf x"}})",
    R"({"_source":"opencode","event":"PermissionRequest","status":"waiting_for_approval","tool":"edit","tool_input":{"patterns":["*.cpp","*.h","\u00e9\ud83d\ude00"]}})",
    R"({"event":"PermissionRequest","status":"waiting_for_approval","tool_input":{"file_path":"\u0000\ud800","url":"https://x"}})",
    R"([1,2,{"a":[null,true,false,1e309,-0.0,"x"]}])",
};

QByteArray mutate(QByteArray data, std::mt19937 &rng) {
    std::uniform_int_distribution<int> op(0, 5), byte(0, 255);
    const int rounds = 1 + int(rng() % 8);
    for (int r = 0; r < rounds; ++r) {
        const qsizetype pos = data.isEmpty() ? 0 : qsizetype(rng() % size_t(data.size()));
        switch (op(rng)) {
        case 0: if (!data.isEmpty()) data[pos] = char(byte(rng)); break;
        case 1: data.insert(pos, char(byte(rng))); break;
        case 2: if (!data.isEmpty()) data.remove(pos, 1 + qsizetype(rng() % 8)); break;
        case 3: data.truncate(pos); break;
        case 4: data.insert(pos, data.mid(pos, qsizetype(rng() % 64))); break; // duplicate a slice
        case 5: if (!data.isEmpty()) data[pos] = "{}[]\":,\\"[rng() % 8]; break;
        }
    }
    return data;
}

void feed(const QByteArray &buffer) {
    const ParsedRequest parsed = parseApprovalRequest(buffer);
    if (parsed.outcome == RequestParse::accepted) {
        const PendingApproval p = makePendingApproval(parsed.request, "ID");
        EXPECT_FALSE(p.sessionKey.empty());
    }
}

} // namespace

TEST(RequestParserFuzz, RandomAndMutatedBuffersNeverCrash) {
    std::mt19937 rng(20261212);
    int accepted = 0;
    for (int i = 0; i < 4000; ++i) {
        QByteArray random(qsizetype(rng() % 512), '\0');
        for (char &c : random) c = char(rng());
        feed(random);
        const QByteArray mutated = mutate(kSeeds[rng() % std::size(kSeeds)], rng);
        feed(mutated);
        if (parseApprovalRequest(mutated).outcome == RequestParse::accepted) ++accepted;
        // What arrives over several reads is parsed again at every prefix.
        const qsizetype cut = mutated.isEmpty() ? 0 : qsizetype(rng() % size_t(mutated.size()));
        feed(mutated.left(cut));
    }
    EXPECT_GT(accepted, 0); // the mutations keep some requests valid, so the accepted path is exercised

    // Pathological shapes: deep nesting, a huge string, a long first line.
    feed(QByteArray(100000, '[') + QByteArray(100000, ']'));
    feed(QByteArray(100000, '{'));
    feed(R"({"status":"waiting_for_approval","event":"PermissionRequest","tool_input":{"command":")" +
         QByteArray(200000, 'x') + "\"}}");
    feed(R"({"status":"waiting_for_approval","event":"PermissionRequest","tool_input":{"command":")" +
         QByteArray(5000, '\n') + "\"}}");
}
