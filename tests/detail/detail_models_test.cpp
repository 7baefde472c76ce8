// The Metrics and Progress tabs' view models over a real store, with a pinned clock.
#include "detail/detail_clock.h"
#include "detail/metrics_model.h"
#include "detail/progress_model.h"
#include "model/demo_data.h"
#include "store/app_store.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

#include <QVariantMap>
#include <gtest/gtest.h>

using namespace wenlow;
using namespace std::chrono;

namespace {

// Each test gets a fresh store and a fake clock. Members are built in declaration order, so home
// and clock exist before store and are destroyed after it.
class DetailModels : public ::testing::Test {
protected:
    // Models read the time through the detail clock, so installing the fake one lets tests move
    // time with advance(); TearDown clears it because the clock member dies with the fixture.
    void SetUp() override { setDetailClock(&clock); }
    void TearDown() override { setDetailClock(nullptr); }

    // A Claude session with fixed figures the expectations are built on: 84200 of 200000 context
    // is 42% (lime), 1500 and 2000000 tokens read 1.5k / 2.0M, and 12000 cache tokens read 12k.
    Session session(const std::string &id, AgentKind agent = AgentKind::claude) {
        Session s;
        s.id = id;
        s.agent = agent;
        s.name = "Claude Code";
        s.project = "web";
        s.ctxWindow = 200000;
        s.ctxUsed = 84200;
        s.inTok = 1500;
        s.outTok = 2000000;
        s.cacheTok = 12000;
        s.costUsd = "$1.25";
        return s;
    }
    // Replacing the live list is how the tests change a session; a model already pointed at an id
    // picks up the new figures without another setSessionId.
    void publish(std::vector<Session> list) { store.setLiveSessions(list); }

    test::TempHome home;
    test::FakeClock clock;
    AppStore store;
};

TEST_F(DetailModels, MetricsCardsContextAndHiddenOptionalParts) {
    publish({session("claude:a")});
    MetricsModel m;
    m.setStore(&store);
    m.setSessionId(QStringLiteral("claude:a"));
    ASSERT_TRUE(m.valid());
    EXPECT_EQ(m.ioText(), QStringLiteral("1.5k / 2.0M"));
    EXPECT_EQ(m.cacheText(), QStringLiteral("12k"));
    EXPECT_EQ(m.costText(), QStringLiteral("$1.25"));
    EXPECT_EQ(m.contextPercent(), 42);
    EXPECT_EQ(m.contextTone(), QStringLiteral("lime"));
    EXPECT_EQ(m.contextFooter(), QStringLiteral("84.2k / 200k tokens"));
    // No start time: no active row; input and cache tokens give a cache-hit value.
    EXPECT_FALSE(m.hasActive());
    EXPECT_TRUE(m.hasCacheHit());
    EXPECT_EQ(m.cacheHitText(), QStringLiteral("0%"));
    EXPECT_FALSE(m.hasCodeChanges());
    EXPECT_FALSE(m.showAccount());
    EXPECT_FALSE(m.showUsage()); // the store has no usage yet
    EXPECT_FALSE(m.showCompact()); // canSendPrompt unset

    // A session with nothing for the activity section leaves it out entirely.
    Session bare = session("claude:a");
    // With input and cache tokens both zero there is no cache-hit value, and with no start time or
    // code changes either the whole activity section goes.
    bare.inTok = bare.cacheTok = 0;
    publish({bare});
    EXPECT_FALSE(m.hasCacheHit());
    EXPECT_FALSE(m.showActivity());

    // An unknown id shows nothing rather than stale figures.
    m.setSessionId(QStringLiteral("claude:gone"));
    EXPECT_FALSE(m.valid());
}

// The page of a session that ended under it keeps the session's last figures; there is nothing to
// compact any more.
TEST_F(DetailModels, MetricsOfAnEndedPageKeepTheLastFigures) {
    // Prompts can always be sent here, so the live page offers compacting until the session ends.
    store.canSendPrompt = [](const Session &) { return true; };
    publish({session("claude:a"), session("claude:b")});
    // Opening the panel and selecting the session makes it the page being shown, which is what
    // keeps its figures once it leaves the live list.
    store.openPanel();
    store.select(QStringLiteral("claude:a"));
    MetricsModel m;
    m.setStore(&store);
    m.setSessionId(QStringLiteral("claude:a"));
    EXPECT_TRUE(m.showCompact());
    // Republishing without claude:a ends it; the model still answers from the last figures the
    // store kept, but compacting is no longer offered.
    publish({session("claude:b")});
    ASSERT_TRUE(store.hasEnded("claude:a"));
    ASSERT_TRUE(m.valid());
    EXPECT_EQ(m.contextPercent(), 42);
    EXPECT_EQ(m.ioText(), QStringLiteral("1.5k / 2.0M"));
    EXPECT_EQ(m.costText(), QStringLiteral("$1.25"));
    EXPECT_FALSE(m.showCompact());
    // Leaving the page lets the figures go.
    store.back();
    EXPECT_FALSE(m.valid());
}

TEST_F(DetailModels, MetricsActivityRowsFollowTheClock) {
    Session s = session("claude:a");
    // Started 30 s before the fake now with a cost of 1.0: the burn rate stays hidden under two
    // minutes until the clock moves 90 s to reach 120 s, where 1.0 × 3600 / 120 gives $30.00/h.
    s.startedAt = clock.now() - seconds(30);
    s.costUsdValue = 1.0;
    // A known file count of zero is enough for the row; the unset line counts read 0, the removed
    // one with a U+2212 minus sign.
    s.filesChanged = 0;
    publish({s});
    MetricsModel m;
    m.setStore(&store);
    m.setSessionId(QStringLiteral("claude:a"));
    EXPECT_EQ(m.activeText(), QStringLiteral("Active 30s"));
    EXPECT_EQ(m.burnRate(), QString());
    // Files known without line counts: both counts read 0.
    ASSERT_TRUE(m.hasCodeChanges());
    EXPECT_EQ(m.linesAddedText(), QStringLiteral("+0"));
    EXPECT_EQ(m.linesRemovedText(), QStringLiteral("\u22120"));
    EXPECT_EQ(m.filesText(), QStringLiteral("\u00B7 0 files"));

    // The page refreshes on a timer: the time and the rate move on with the clock.
    clock.advance(milliseconds(90'000));
    // refresh(), as the page timer would call it, recomputes the texts from the moved clock.
    m.refresh();
    EXPECT_EQ(m.activeText(), QStringLiteral("Active 2m"));
    EXPECT_EQ(m.burnRate(), QStringLiteral("$30.00/h"));

    // Line counts without a file count show no row.
    s.filesChanged.reset();
    s.linesAdded = 10;
    s.linesRemoved = 2;
    publish({s});
    EXPECT_FALSE(m.hasCodeChanges());
}

TEST_F(DetailModels, MetricsAccountCard) {
    Session s = session("claude:a");
    // planBadge is optional: an empty string is still a present badge and shows the account card
    // even with no rows.
    s.account.planBadge = "";
    publish({s});
    MetricsModel m;
    m.setStore(&store);
    m.setSessionId(QStringLiteral("claude:a"));
    EXPECT_TRUE(m.showAccount()); // an empty badge still counts
    EXPECT_TRUE(m.hasPlanBadge());
    EXPECT_TRUE(m.accountRows().isEmpty());

    s.account.planBadge.reset();
    // With the badge unset, rows alone keep the card; each pair becomes a map whose value key
    // holds its second string.
    s.account.rows = {{"Account", "me@example.com"}, {"Org", "Acme"}};
    publish({s});
    EXPECT_TRUE(m.showAccount());
    EXPECT_FALSE(m.hasPlanBadge());
    ASSERT_EQ(m.accountRows().size(), 2);
    EXPECT_EQ(m.accountRows()[1].toMap()[QStringLiteral("value")].toString(), QStringLiteral("Acme"));
}

TEST_F(DetailModels, UsageRowOnlyForClaudeWithAWindow) {
    ClaudeUsage usage;
    // 9600 s is exactly 160 minutes, so the five-hour row reads 2h 40m at capture; 42% is lime,
    // the weekly 90% is salmon, and the weekly window without a reset time shows a dash.
    usage.fiveHour = ClaudeUsage::Window{42, clock.now() + seconds(9600)};
    usage.sevenDay = ClaudeUsage::Window{90, std::nullopt};
    store.setClaudeUsage(usage);
    publish({session("claude:a"), session("codex:b", AgentKind::codex), session("opencode:c", AgentKind::opencode)});

    MetricsModel m;
    m.setStore(&store);
    m.setSessionId(QStringLiteral("claude:a"));
    ASSERT_TRUE(m.showUsage());
    ASSERT_EQ(m.usageCells().size(), 2);
    const QVariantMap five = m.usageCells()[0].toMap(), seven = m.usageCells()[1].toMap();
    EXPECT_EQ(five[QStringLiteral("label")].toString(), QStringLiteral("5H"));
    EXPECT_EQ(five[QStringLiteral("text")].toString(), QStringLiteral("42%"));
    EXPECT_EQ(five[QStringLiteral("tone")].toString(), QStringLiteral("lime"));
    EXPECT_EQ(seven[QStringLiteral("label")].toString(), QStringLiteral("7D"));
    EXPECT_EQ(seven[QStringLiteral("tone")].toString(), QStringLiteral("salmon"));
    ASSERT_EQ(m.usageRows().size(), 2);
    EXPECT_EQ(m.usageRows()[0].toMap()[QStringLiteral("label")].toString(), QStringLiteral("5-hour window"));
    EXPECT_EQ(m.usageRows()[0].toMap()[QStringLiteral("reset")].toString(), QStringLiteral("resets in 2h 40m"));
    EXPECT_EQ(m.usageRows()[1].toMap()[QStringLiteral("label")].toString(), QStringLiteral("Weekly window"));
    EXPECT_EQ(m.usageRows()[1].toMap()[QStringLiteral("reset")].toString(), QStringLiteral("\u2014"));

    // The reset text moves with the clock (a moment after capture cuts to 2h 39m).
    clock.advance(milliseconds(500));
    // After 500 ms the reset is 9599.5 s away, 159.99 minutes, which truncates to 2h 39m once
    // refresh recomputes the rows.
    m.refresh();
    EXPECT_EQ(m.usageRows()[0].toMap()[QStringLiteral("reset")].toString(), QStringLiteral("resets in 2h 39m"));

    // Only the weekly window: one cell, one row.
    usage.fiveHour.reset();
    // New usage reaches the cells without a refresh call, and a missing five-hour window drops
    // both its cell and its row.
    store.setClaudeUsage(usage);
    ASSERT_EQ(m.usageCells().size(), 1);
    EXPECT_EQ(m.usageCells()[0].toMap()[QStringLiteral("label")].toString(), QStringLiteral("7D"));
    EXPECT_EQ(m.usageRows().size(), 1);

    // Codex and OpenCode never show it.
    for (const char *id : {"codex:b", "opencode:c"}) {
        // Switching the id on the same model keeps it valid for Codex and OpenCode sessions, yet
        // the usage row stays hidden for them although the store holds usage.
        m.setSessionId(QString::fromLatin1(id));
        EXPECT_TRUE(m.valid());
        EXPECT_FALSE(m.showUsage()) << id;
    }
    // No window at all hides it for Claude too.
    m.setSessionId(QStringLiteral("claude:a"));
    // A default ClaudeUsage has neither window, which hides the row for Claude as well.
    store.setClaudeUsage(ClaudeUsage{});
    EXPECT_FALSE(m.showUsage());
}

TEST_F(DetailModels, CompactButtonAsksOncePerPublishedList) {
    int asked = 0;
    bool reachable = true;
    // Counts each reachability question and answers from reachable, so the test can see when the
    // store asks and steer the answer.
    store.canSendPrompt = [&](const Session &) {
        ++asked;
        return reachable;
    };
    int compacted = 0;
    // Checks that the compact action reaches the store callback with the session the model shows.
    store.onCompactContext = [&](const Session &s) {
        EXPECT_EQ(s.id, "claude:a");
        ++compacted;
    };
    Session s = session("claude:a");
    publish({s, session("mock:0")});

    MetricsModel m;
    m.setStore(&store);
    m.setSessionId(QStringLiteral("claude:a"));
    EXPECT_TRUE(m.showCompact());
    // Five refreshes and a usage update within one published list still leave a single question:
    // the answer is reused until the list changes.
    for (int i = 0; i < 5; ++i) m.refresh(); // timer refreshes and redraws
    store.setClaudeUsage(sampleUsage());
    EXPECT_EQ(asked, 1);

    // A changed list is a new monitor pass: asked again, and the answer is followed.
    reachable = false;
    // Changing a figure makes the republished list differ from the last one, so the store asks
    // again and the false answer hides the button.
    s.ctxUsed += 10;
    publish({s, session("mock:0")});
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(m.showCompact());

    // Demo sessions always have the button, without asking.
    m.setSessionId(QStringLiteral("mock:0"));
    EXPECT_TRUE(m.showCompact());
    EXPECT_EQ(asked, 2);

    m.setSessionId(QStringLiteral("claude:a"));
    // compact() hands onCompactContext the session currently shown, claude:a again after switching
    // back from the demo one.
    m.compact();
    EXPECT_EQ(compacted, 1);
    store.onCompactContext = nullptr;
    m.compact(); // unset: nothing happens
}

// Builds n items with ids t0, t1, … and titles item 0, item 1, …; the first done of them carry the
// flag that the plan counts read as done.
std::vector<TodoItem> todos(int n, int done) {
    std::vector<TodoItem> out;
    for (int i = 0; i < n; ++i) out.push_back({"t" + std::to_string(i), i < done, "item " + std::to_string(i)});
    return out;
}

TEST_F(DetailModels, ProgressPlanCountsAndMoreItems) {
    struct Case {
        int n, done;
        int shown, pct;
        const char *doneText, *more;
    };
    // At most eight items are listed and the rest become a count (20 items leave 12), while the
    // percent and done text cover every item: 5 of 20 is 25%, and 1 of 8 is 12.5, rounded to 13.
    for (const Case c : {Case{3, 1, 3, 33, "1/3", ""}, {3, 2, 3, 67, "2/3", ""}, {8, 1, 8, 13, "1/8", ""},
                         {9, 0, 8, 0, "0/9", "and 1 more items"}, {20, 5, 8, 25, "5/20", "and 12 more items"},
                         {4, 4, 4, 100, "4/4", ""}}) {
        SCOPED_TRACE(c.n);
        Session s = session("claude:a");
        s.progress.todos = todos(c.n, c.done);
        publish({s});
        ProgressModel p;
        p.setStore(&store);
        p.setSessionId(QStringLiteral("claude:a"));
        EXPECT_TRUE(p.showPlan());
        EXPECT_EQ(p.todos().size(), c.shown);
        EXPECT_EQ(p.todoPercent(), c.pct);
        EXPECT_EQ(p.doneText(), QString::fromLatin1(c.doneText));
        EXPECT_EQ(p.moreText(), QString::fromLatin1(c.more));
        EXPECT_FALSE(p.showEmpty());
    }
}

TEST_F(DetailModels, ProgressStatusCardAndSubagents) {
    Session s = session("claude:a");
    ProgressModel p;
    p.setStore(&store);
    p.setSessionId(QStringLiteral("claude:a"));

    struct Case {
        LiveState live;
        std::optional<std::string> reset;
        const char *label, *tone, *indicator, *text;
        bool blink;
    };
    // Only thinking blinks; limit and error add an indicator glyph, and a limit card replaces the
    // subtitle with its reset time, leaving Resets at with nothing after it when no time is known.
    for (const Case &c : {Case{LiveState::thinking, std::nullopt, "Thinking", "amber", "", "Editing main.cpp", true},
                         {LiveState::awaiting, std::nullopt, "Needs you", "blue", "", "Editing main.cpp", false},
                         {LiveState::idle, std::nullopt, "Inactive", "grey", "", "Editing main.cpp", false},
                         {LiveState::limit, std::string("15:30"), "Limit reached", "salmon", "!", "Resets at 15:30", false},
                         {LiveState::limit, std::nullopt, "Limit reached", "salmon", "!", "Resets at ", false},
                         {LiveState::error, std::nullopt, "Error", "salmon", "\u2715", "Editing main.cpp", false}}) {
        SCOPED_TRACE(c.label);
        s.live = c.live;
        s.reset = c.reset;
        s.sub = "Editing main.cpp";
        // The model was pointed at the id before the session was first published, and still
        // follows each new list.
        publish({s});
        EXPECT_EQ(p.stateLabel(), QString::fromUtf8(c.label));
        EXPECT_EQ(p.stateTone(), QString::fromLatin1(c.tone));
        EXPECT_EQ(p.indicator(), QString::fromUtf8(c.indicator));
        EXPECT_EQ(p.cardText(), QString::fromUtf8(c.text));
        EXPECT_EQ(p.blinking(), c.blink);
    }

    // Nothing planned and no subagents: the empty text.
    EXPECT_TRUE(p.showEmpty());
    EXPECT_FALSE(p.showPlan());
    EXPECT_FALSE(p.showAgents());

    // One subagent in a reading state: the caption keeps the plural form even for one, and reading
    // shows in blue.
    s.progress.subs = {{"s1", "Explore", "Reading a.cpp", SubLiveState::reading}};
    publish({s});
    EXPECT_FALSE(p.showEmpty());
    EXPECT_EQ(p.agentsCaption(), QStringLiteral("1 Agents"));
    ASSERT_EQ(p.subagents().size(), 1);
    EXPECT_EQ(p.subagents()[0].toMap()[QStringLiteral("tone")].toString(), QStringLiteral("blue"));

    // A pending approval turns the visible session to awaiting: the card follows the store.
    PendingApproval request;
    request.id = "r1";
    request.source = AgentKind::claude;
    request.sessionKey = "claude:a";
    request.tool = "Bash";
    // Receiving an approval for claude:a changes the live state the model reports without any
    // republished list.
    store.receiveApproval(request);
    EXPECT_EQ(p.live(), QStringLiteral("awaiting"));
}

} // namespace
