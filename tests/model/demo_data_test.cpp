/*
 * Checks the built-in demo data against exact expected values. sampleSessions must return six
 * sessions whose fields match a literal table, row by row. sessionSamples must attach to-do and
 * subagent progress that is built once and keeps distinct ids. sampleUsage must hand back one
 * stored usage snapshot whose reset times lie a fixed offset after its capture time. sampleChats
 * must build fresh messages with new ids on every call. Because the tests pin every text and
 * number, any change to the demo content has to be mirrored here.
 */
#include "model/demo_data.h"

#include <gtest/gtest.h>

#include <set>

using namespace wenlow;

TEST(DemoData, SixSessionsInTableOrderWithTheirTexts) {
    const auto &s = sampleSessions();
    // ASSERT rather than EXPECT, so the loop below never indexes past the sessions actually
    // returned.
    ASSERT_EQ(s.size(), 6u);
    // One expected session per row, in the order sampleSessions returns them. The display names
    // live in a separate array further down because three rows share the same one.
    struct Row {
        const char *id, *project, *tokens, *model, *sub, *usd, *brl;
        AgentKind agent;
        SessionStatus status;
        LiveState live;
        int64_t window, used, turn, out;
    } rows[] = {
        {"mock:0", "harness-web \xC2\xB7 main", "128.4k", "claude-opus-4", "Editing NotchView", "$0.04", "R$ 0,21",
         AgentKind::claude, SessionStatus::running, LiveState::thinking, 200000, 148000, 25, 959},
        {"mock:1", "billing-service \xC2\xB7 fix/webhooks", "84.1k", "gpt-5", "Reading webhook_handler", "$0.06",
         "R$ 0,31", AgentKind::opencode, SessionStatus::running, LiveState::thinking, 128000, 71000, 12, 1240},
        {"mock:2", "mobile-app \xC2\xB7 feat/onboarding", "210.7k", "claude-sonnet-4-5", "Awaiting edit approval",
         "$0.02", "R$ 0,10", AgentKind::claude, SessionStatus::waiting, LiveState::awaiting, 200000, 181000, 65, 340},
        {"mock:3", "auth-gateway \xC2\xB7 main", "51.2k", "gpt-5-codex", "Running integration tests", "$0.11",
         "R$ 0,57", AgentKind::codex, SessionStatus::running, LiveState::thinking, 256000, 44000, 92, 2110},
        {"mock:4", "docs-site \xC2\xB7 main", "42.3k", "gpt-5", "Tests failed \xE2\x80\x94 2 of 48", "$0.01", "R$ 0,05",
         AgentKind::cursor, SessionStatus::done, LiveState::error, 128000, 39000, 8, 180},
        {"mock:5", "infra-terraform \xC2\xB7 staging", "15.8k", "claude-haiku-4", "", "$0.00", "R$ 0,00",
         AgentKind::claude, SessionStatus::idle, LiveState::limit, 200000, 12000, 0, 0},
    };
    // Parallel to rows: names[i] is the expected name of session i.
    const char *names[] = {"Claude Code", "OpenCode", "Claude Code", "Codex", "Cursor", "Claude Code"};
    for (size_t i = 0; i < 6; ++i) {
        // Labels every failure inside this iteration with the row's id, so a mismatch names its
        // session.
        SCOPED_TRACE(rows[i].id);
        const Session &x = s[i];
        EXPECT_EQ(x.id, rows[i].id);
        EXPECT_EQ(x.name, names[i]);
        EXPECT_EQ(x.project, rows[i].project);
        EXPECT_EQ(x.tokens, rows[i].tokens);
        EXPECT_EQ(x.model, rows[i].model);
        EXPECT_EQ(x.sub, rows[i].sub);
        EXPECT_EQ(x.costUsd, rows[i].usd);
        EXPECT_EQ(x.costBrl, rows[i].brl);
        EXPECT_EQ(x.agent, rows[i].agent);
        EXPECT_EQ(x.status, rows[i].status);
        EXPECT_EQ(x.live, rows[i].live);
        EXPECT_EQ(x.ctxWindow, rows[i].window);
        EXPECT_EQ(x.ctxUsed, rows[i].used);
        EXPECT_EQ(x.turnSec, rows[i].turn);
        EXPECT_EQ(x.outTok, rows[i].out);
        // Only the last sample, the one in the limit state, carries a reset time. Every other
        // session must have none.
        EXPECT_EQ(x.reset, i == 5 ? std::optional<std::string>("15:30") : std::nullopt);
        // The fields every sample shares.
        EXPECT_EQ(x.inTok, 0);
        EXPECT_EQ(x.cacheTok, 0);
        EXPECT_EQ(x.cacheReadTok, 0);
        EXPECT_FALSE(x.account.planBadge);
        EXPECT_TRUE(x.account.rows.empty());
        EXPECT_TRUE(x.thread.empty());
        EXPECT_EQ(x.pid, 0);
        EXPECT_TRUE(x.cwd.empty());
        EXPECT_FALSE(x.needsApproval);
        EXPECT_FALSE(x.startedAt);
        EXPECT_EQ(x.costUsdValue, 0);
        // One check covers all three diff counters: the expression is false only when each of them
        // is empty.
        EXPECT_FALSE(x.linesAdded || x.linesRemoved || x.filesChanged);
        // With inTok, cacheTok and cacheReadTok all zero there is no context to divide by, so the
        // percentage has no value (see the {0, 0, 0} case in model_test).
        EXPECT_FALSE(x.cacheHitPercent());
    }
}

TEST(DemoData, SamplesCarryTheirProgress) {
    const auto &samples = sessionSamples();
    ASSERT_EQ(samples.size(), 6u);
    // Counts the finished to-dos of one progress record.
    auto doneCount = [](const SessionProgress &p) {
        return std::count_if(p.todos.begin(), p.todos.end(), [](const TodoItem &t) { return t.done; });
    };
    // The first sample carries the richest progress: five to-dos, two of them done, and two
    // subagents in different live states.
    const auto &p0 = samples[0].progress;
    ASSERT_EQ(p0.todos.size(), 5u);
    EXPECT_EQ(doneCount(p0), 2);
    EXPECT_EQ(p0.todos[4].text, "Test at 200k and 1M tokens");
    ASSERT_EQ(p0.subs.size(), 2u);
    EXPECT_EQ(p0.subs[0].desc, "Explore the codebase");
    EXPECT_EQ(p0.subs[0].verb, "Reading SessionMonitor");
    EXPECT_EQ(p0.subs[0].live, SubLiveState::reading);
    EXPECT_EQ(p0.subs[1].live, SubLiveState::editing);

    EXPECT_EQ(samples[1].progress.todos.size(), 3u);
    EXPECT_EQ(doneCount(samples[1].progress), 1);
    EXPECT_TRUE(samples[1].progress.subs.empty());

    EXPECT_TRUE(samples[3].progress.todos.empty());
    ASSERT_EQ(samples[3].progress.subs.size(), 2u);
    EXPECT_EQ(samples[3].progress.subs[0].verb, "Running integration_test");
    EXPECT_EQ(samples[3].progress.subs[0].live, SubLiveState::thinking);
    EXPECT_EQ(samples[3].progress.subs[1].desc, "Audit dependencies");

    // The waiting, errored and idle samples carry no progress at all.
    for (size_t i : {2u, 4u, 5u}) {
        EXPECT_TRUE(samples[i].progress.todos.empty()) << i;
        EXPECT_TRUE(samples[i].progress.subs.empty()) << i;
    }
    // Built once: the same items (and ids) on every read, all ids distinct.
    EXPECT_EQ(sessionSamples()[0].progress.todos[0].id, p0.todos[0].id);
    std::set<std::string> ids;
    for (const auto &s : samples) {
        for (const auto &t : s.progress.todos)
            ids.insert(t.id);
        for (const auto &a : s.progress.subs)
            ids.insert(a.id);
    }
    // A set drops duplicates, so twelve entries mean every id is distinct: 5 to-dos and 2
    // subagents in sample 0, 3 to-dos in sample 1, and 2 subagents in sample 3.
    EXPECT_EQ(ids.size(), 5u + 2u + 3u + 2u);
    // Only the length of one id is pinned, leaving its content free.
    EXPECT_EQ(p0.todos[0].id.size(), 36u);
}

TEST(DemoData, SampleUsageResetsAfterFixedDelaysAndDoesNotMove) {
    const ClaudeUsage &u = sampleUsage();
    ASSERT_TRUE(u.fiveHour && u.sevenDay);
    // The five-hour window stands at 42% and the seven-day window at 18%. Each resets a fixed
    // delay after capturedAt: 2h40m and 72h.
    EXPECT_EQ(u.fiveHour->usedPct, 42);
    EXPECT_EQ(u.sevenDay->usedPct, 18);
    EXPECT_EQ(*u.fiveHour->resetsAt - u.capturedAt, std::chrono::hours(2) + std::chrono::minutes(40));
    EXPECT_EQ(*u.sevenDay->resetsAt - u.capturedAt, std::chrono::hours(72));
    // The capture time is taken while the program runs, not fixed in the data, so it lies within a
    // minute of now.
    EXPECT_LE(std::chrono::system_clock::now() - u.capturedAt, std::chrono::minutes(1));
    // Equal by value and at the same address: every call returns a reference to one stored object
    // that does not change.
    EXPECT_EQ(sampleUsage(), u);
    EXPECT_EQ(&sampleUsage(), &u);
}

TEST(DemoData, SampleChatsAreBuiltAnewWithTheirTexts) {
    const auto chats = sampleChats();
    // Only three of the six sessions have a chat, keyed by session id.
    ASSERT_EQ(chats.size(), 3u);
    const auto &c0 = chats.at("mock:0");
    ASSERT_EQ(c0.size(), 5u);
    EXPECT_TRUE(c0[0].isUser());
    EXPECT_EQ(c0[0].text(), "Add the context meter to the notch.");
    EXPECT_EQ(c0[1].text(), "Got it. I'll review the current structure before editing.");
    ASSERT_TRUE(c0[2].action());
    EXPECT_EQ(c0[2].action()->kind, ActionKind::read);
    EXPECT_EQ(c0[2].action()->detail, "NotchView \xC2\xB7 SessionMonitor");
    EXPECT_EQ(c0[2].action()->status, ActionStatus::approved);
    EXPECT_EQ(c0[3].text(), "Found the right component. Here's my plan:");
    ASSERT_TRUE(c0[4].action());
    EXPECT_EQ(c0[4].action()->kind, ActionKind::plan);
    EXPECT_EQ(c0[4].action()->detail, "3 steps \xE2\x80\x94 edit NotchView, add RingGauge, cover with tests");
    EXPECT_EQ(c0[4].action()->status, ActionStatus::pending);

    const auto &c2 = chats.at("mock:2");
    ASSERT_EQ(c2.size(), 3u);
    EXPECT_EQ(c2[0].text(), "Finish the onboarding flow.");
    EXPECT_EQ(c2[1].text(), "I'll apply the edit to OnboardingCoordinator to wire up the last step.");
    ASSERT_TRUE(c2[2].action());
    EXPECT_EQ(c2[2].action()->kind, ActionKind::edit);
    // The literal is split into two adjacent strings because a hex escape keeps consuming hex
    // digits; written as one string, the following '8' would become part of the escape.
    EXPECT_EQ(c2[2].action()->detail, "OnboardingCoordinator \xC2\xB7 +42 \xE2\x88\x92"
                                      "8");

    const auto &c3 = chats.at("mock:3");
    ASSERT_EQ(c3.size(), 2u);
    EXPECT_TRUE(c3[0].isAssistant());
    EXPECT_EQ(c3[0].text(), "Integration tests are running. I need to run a command to migrate the staging database.");
    ASSERT_TRUE(c3[1].action());
    EXPECT_EQ(c3[1].action()->kind, ActionKind::command);
    EXPECT_EQ(c3[1].action()->detail, "make db-migrate ENV=staging");

    // Checks every message of every chat: none carries a request id, and all ten ids (5 + 3 + 2)
    // are distinct.
    std::set<std::string> ids;
    for (const auto &[id, list] : chats)
        for (const auto &m : list) {
            EXPECT_FALSE(m.requestId);
            ids.insert(m.id);
        }
    EXPECT_EQ(ids.size(), 10u);
    // A second call mints new ids.
    EXPECT_NE(sampleChats().at("mock:0")[0].id, c0[0].id);
}
