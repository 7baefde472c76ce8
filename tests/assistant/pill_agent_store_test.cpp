#include "assistant/pill_agent_store.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace wenlow {
namespace {

TEST(PillPathSlugTest, SlashesAndDotsBecomeDashes) {
    EXPECT_EQ(pillPathSlug("/home/ana/my.app/src"), "-home-ana-my-app-src");
    EXPECT_EQ(pillPathSlug("/tmp/ação_x"), "-tmp-ação_x");
    EXPECT_EQ(pillPathSlug(""), "");
}

TEST(PillAgentStoreTest, PruneKeepsLiveAndRecentAndBusyAndDropsTheRest) {
    test::FakeClock clock;
    PillAgentStore store(clock);
    EXPECT_EQ(store.graceWindow(), 60s);
    PillAgent *live = store.agent("live");
    store.agent("gone");
    PillAgent *busy = store.agent("busy");
    busy->setMode(PillAgent::Mode::thinking);
    EXPECT_EQ(store.agent("live"), live);

    clock.advance(60s);
    store.prune({"live"});
    EXPECT_EQ(store.count(), 3u) << "exactly the grace window is not yet past";

    clock.advance(1s);
    store.prune({"live"});
    EXPECT_EQ(store.existingAgent("gone"), nullptr);
    EXPECT_EQ(store.existingAgent("live"), live);
    EXPECT_EQ(store.existingAgent("busy"), busy);

    // The busy one goes once it is idle; "live" counts from the last prune that saw it.
    busy->setMode(PillAgent::Mode::idle);
    clock.advance(30s);
    store.prune({});
    EXPECT_EQ(store.existingAgent("busy"), nullptr);
    EXPECT_NE(store.existingAgent("live"), nullptr);
    clock.advance(31s);
    store.prune({});
    EXPECT_EQ(store.count(), 0u);
}

} // namespace
} // namespace wenlow
