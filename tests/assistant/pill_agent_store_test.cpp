#include "assistant/pill_agent_store.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace wenlow {
namespace {

// A runner whose runs never end: its conversation stays busy.
class SilentRunner final : public PillRunner {
public:
    void findClaude(std::function<void(bool)> done) override { done(true); }
    void run(const PillRunRequest &, Done) override {}
    void cancel() override {}
};

Session session(std::string id, std::string cwd) {
    Session s;
    s.id = std::move(id);
    s.cwd = std::move(cwd);
    return s;
}

class PillAgentStoreTest : public ::testing::Test {
protected:
    test::TempHome home;
    test::FakeClock clock;
    PillAgentStore store{clock, PillAgentStore::kDefaultGraceWindow, [](PillAgent::Scope scope, bool mock) {
                             return std::make_unique<PillAgent>(std::move(scope), mock,
                                                                std::make_unique<SilentRunner>());
                         }};
};

// A runner that records each run's request and answers it at once.
class RecordingRunner final : public PillRunner {
public:
    explicit RecordingRunner(std::vector<PillRunRequest> *requests) : m_requests(requests) {}
    void findClaude(std::function<void(bool)> done) override { done(true); }
    void run(const PillRunRequest &request, Done done) override {
        m_requests->push_back(request);
        done(PillRunResult{"ok", std::nullopt, false});
    }
    void cancel() override {}

private:
    std::vector<PillRunRequest> *m_requests;
};

TEST_F(PillAgentStoreTest, OneConversationPerFolderEachTurnForTheSessionThatAsked) {
    PillAgent *a = store.agent(session("claude:1", "/w/site.io"));
    EXPECT_EQ(store.agent(session("codex:2", "/w/site.io")), a);
    EXPECT_NE(store.agent(session("claude:3", "/w/site/io")), a) << "folders whose plain keys collide stay apart";
    EXPECT_EQ(store.existingAgent(pillPathSlug("/w/site.io")), a);
    // The views' way in reaches the same conversation, which stays the store's own.
    EXPECT_EQ(store.agentFor("claude:9", "/w/site.io"), a);
    EXPECT_EQ(a->parent(), &store);
    EXPECT_EQ(PillAgentStore().graceWindow(), 60s);
}

// Two sessions in one folder: the conversation is shared, the relays are not. Session B's tab
// asking "tell this session to run the tests" reaches B, also after A asked first or has ended.
TEST(PillAgentStoreScope, TwoSessionsInOneFolderEachGetTheirOwnRelays) {
    test::TempHome home;
    test::FakeClock clock;
    std::vector<PillRunRequest> requests;
    PillAgentStore store{clock, PillAgentStore::kDefaultGraceWindow, [&](PillAgent::Scope scope, bool mock) {
                             return std::make_unique<PillAgent>(std::move(scope), mock,
                                                                std::make_unique<RecordingRunner>(&requests));
                         }};
    PillAgent *shared = store.agentFor("claude:A", "/w/app");
    ASSERT_EQ(store.agentFor("codex:B", "/w/app"), shared);
    shared->send("tell this session to run the tests", "codex:B");
    shared->send("and this one", "claude:A");
    shared->send("from B again", "codex:B");
    shared->send("no asker: the first session");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].scopeSessionId, "codex:B");
    EXPECT_EQ(requests[1].scopeSessionId, "claude:A");
    EXPECT_EQ(requests[2].scopeSessionId, "codex:B");
    EXPECT_EQ(requests[3].scopeSessionId, "claude:A");
    EXPECT_EQ(requests[0].workspaceDirectory, requests[1].workspaceDirectory) << "one workspace per folder";
}

TEST_F(PillAgentStoreTest, PruneKeepsLiveRecentAndBusyConversations) {
    const std::string liveKey = pillPathSlug("/w/live"), goneKey = pillPathSlug("/w/gone"),
                      busyKey = pillPathSlug("/w/busy");
    PillAgent *live = store.agent(session("l", "/w/live"));
    store.agent(session("g", "/w/gone"));
    PillAgent *busy = store.agent(session("b", "/w/busy"));
    busy->send("still answering");
    ASSERT_TRUE(busy->isBusy());

    clock.advance(60s);
    store.agent(session("g2", "/w/gone")); // asking is not seeing it live
    store.prune({liveKey});
    EXPECT_EQ(store.count(), 3u) << "exactly the grace window is not yet past";

    clock.advance(1s);
    store.prune({liveKey});
    EXPECT_EQ(store.existingAgent(goneKey), nullptr);
    EXPECT_EQ(store.existingAgent(liveKey), live);
    EXPECT_EQ(store.existingAgent(busyKey), busy) << "a busy conversation is never dropped";

    // Once idle it goes at the next prune; "live" counts from the last prune that saw it.
    busy->clearConversation();
    clock.advance(30s);
    store.prune({});
    EXPECT_EQ(store.existingAgent(busyKey), nullptr);
    EXPECT_NE(store.existingAgent(liveKey), nullptr);
    clock.advance(31s);
    store.prune({});
    EXPECT_EQ(store.count(), 0u);

    // Asked again, the folder gets a new, empty conversation.
    PillAgent *again = store.agent(session("l", "/w/live"));
    EXPECT_TRUE(again->turns().empty());
}

TEST_F(PillAgentStoreTest, DemoFlagIsExactlyOne) {
    for (const auto &[value, mock] : std::vector<std::pair<const char *, bool>>{
             {"1", true}, {"true", false}, {"01", false}, {nullptr, false}}) {
        if (value) qputenv("WENLOW_MOCK", value);
        else qunsetenv("WENLOW_MOCK");
        PillAgentStore fresh;
        EXPECT_EQ(fresh.agent(session("s", "/w/p"))->isMock(), mock) << (value ? value : "(unset)");
    }
    qunsetenv("WENLOW_MOCK");
}

} // namespace
} // namespace wenlow
