/*
 * Tests the session model's small, pure pieces: the cache-hit percentage with its rounding and
 * overflow cases, ClaudeUsage emptiness and field-by-field equality, the fixed English labels and
 * tab titles, and translation of the titles. It also covers the agent-word round trip and the
 * value semantics of Session copies. One test installs a translator on the application and removes
 * it before checking, so it leaves no translator behind for the other tests.
 */
#include "model/model.h"

#include <QCoreApplication>
#include <QTranslator>

#include <gtest/gtest.h>

using namespace wenlow;
using namespace std::chrono;

TEST(SessionModel, CacheHitPercent) {
    // Each case gives inTok, cacheTok, cacheReadTok and the expected result: read * 100 / (in +
    // cache), rounded half away from zero. For example, 800 read out of 100 + 900 gives 80. The
    // result is absent whenever in + cache is not positive; the last case sums to -1.
    struct Case {
        int64_t in, cache, read;
        std::optional<int64_t> expected;
    } cases[] = {
        {0, 0, 0, std::nullopt},
        {0, 0, 500, std::nullopt}, // no context tokens, whatever was read
        {100, 900, 800, 80},
        {1, 1, 1, 50},
        {1000, 0, 125, 13}, // 12.5 rounds away from zero
        {1000, 0, 124, 12},
        {1000, 0, 135, 14}, // 13.5 too, not to even
        {10, 0, 30, 300},   // not clamped
        {0, 1, 0, 0},
        {1000, 0, -125, -13}, // halves away from zero on the negative side as well
        // Saturated counts: the sum must not overflow.
        {INT64_MAX, INT64_MAX, INT64_MAX, 50},
        {INT64_MAX, 1, 0, 0},
        {INT64_MIN, INT64_MAX, 0, std::nullopt},
    };
    for (const auto &c : cases) {
        Session s;
        s.inTok = c.in;
        s.cacheTok = c.cache;
        s.cacheReadTok = c.read;
        // Streams the three inputs so that a failure names its case.
        EXPECT_EQ(s.cacheHitPercent(), c.expected) << c.in << " " << c.cache << " " << c.read;
    }
}

TEST(SessionModel, UsageEmptinessAndEquality) {
    // A fixed time point keeps the equality checks independent of the current time.
    const auto t0 = system_clock::time_point(seconds(1'800'000'000));
    ClaudeUsage u;
    u.capturedAt = system_clock::now();
    // A capture time alone does not count: with neither window set, the usage is empty.
    EXPECT_TRUE(u.isEmpty());
    u.sevenDay = ClaudeUsage::Window{18, std::nullopt};
    // One window is enough to make the usage non-empty.
    EXPECT_FALSE(u.isEmpty());

    const ClaudeUsage::Window w{42, t0 + hours(1)};
    ClaudeUsage a{w, ClaudeUsage::Window{18, std::nullopt}, t0};
    ClaudeUsage b = a;
    EXPECT_EQ(a, b);
    b.capturedAt = t0 + seconds(1);
    EXPECT_NE(a, b); // same figures, different capture
    b = a;
    b.fiveHour.reset();
    EXPECT_NE(a, b);
    b = a;
    b.sevenDay->resetsAt = t0; // a missing and a present reset time differ
    EXPECT_NE(a, b);
    b = a;
    b.fiveHour->usedPct = 43;
    EXPECT_NE(a, b);
    // Two usages with no windows compare equal when their capture times match.
    EXPECT_EQ((ClaudeUsage{std::nullopt, std::nullopt, t0}), (ClaudeUsage{std::nullopt, std::nullopt, t0}));
}

// Pins the English text of every enum value. kAllDetailTabs holds the four tabs, starting with
// metrics and ending with pill.
TEST(SessionModel, LabelsAndTitles) {
    EXPECT_EQ(title(DetailTab::metrics), "Metrics");
    EXPECT_EQ(title(DetailTab::progress), "Progress");
    EXPECT_EQ(title(DetailTab::chat), "Chat");
    EXPECT_EQ(title(DetailTab::pill), "Pill");
    EXPECT_EQ(label(SessionStatus::running), "Thinking\xE2\x80\xA6");
    EXPECT_EQ(label(SessionStatus::waiting), "Awaiting response");
    EXPECT_EQ(label(SessionStatus::done), "Completed");
    EXPECT_EQ(label(SessionStatus::idle), "Idle");
    EXPECT_EQ(label(LiveState::idle), "Inactive");
    EXPECT_EQ(label(LiveState::thinking), "Thinking");
    EXPECT_EQ(label(LiveState::awaiting), "Needs you");
    EXPECT_EQ(label(LiveState::limit), "Limit reached");
    EXPECT_EQ(label(LiveState::error), "Error");
    EXPECT_EQ(label(ActionKind::read), "Approve read");
    EXPECT_EQ(label(ActionKind::plan), "Approve plan");
    EXPECT_EQ(label(ActionKind::edit), "Approve edit");
    EXPECT_EQ(label(ActionKind::command), "Run command");
    EXPECT_EQ(std::size(kAllDetailTabs), 4u);
    EXPECT_EQ(kAllDetailTabs[0], DetailTab::metrics);
    EXPECT_EQ(kAllDetailTabs[3], DetailTab::pill);
}

// Marks every text it is asked for, so a label that went through the translator shows it.
class MarkingTranslator final : public QTranslator {
public:
    // Ignores the context and the disambiguation and wraps the source in brackets, so "Metrics"
    // comes back as "[Metrics]".
    QString translate(const char *, const char *source, const char *, int) const override {
        return QStringLiteral("[") + QString::fromUtf8(source) + QStringLiteral("]");
    }
    bool isEmpty() const override { return false; }
};

TEST(SessionModel, ThePillTabTitleIsNeverLookedUp) {
    MarkingTranslator marking;
    // ASSERT so that the lookups below really run with the marking translator installed.
    ASSERT_TRUE(QCoreApplication::installTranslator(&marking));
    const std::string metrics = title(DetailTab::metrics);
    const std::string pill = title(DetailTab::pill);
    // The titles are captured first and the translator is removed before any check, so the local
    // translator is no longer installed when the test returns.
    QCoreApplication::removeTranslator(&marking);
    EXPECT_EQ(metrics, "[Metrics]"); // the translator is in use
    // No brackets: the pill title bypasses translation.
    EXPECT_EQ(pill, "Pill");
}

TEST(SessionModel, AgentWordsRoundTrip) {
    for (auto k : {AgentKind::claude, AgentKind::opencode, AgentKind::cursor, AgentKind::codex})
        EXPECT_EQ(agentKindFromWord(agentWord(k)), k);
    // A capitalised word and an empty one map to no kind.
    EXPECT_FALSE(agentKindFromWord("Claude"));
    EXPECT_FALSE(agentKindFromWord(""));
}

// Session copies are independent: changing a copy's to-do or chat thread leaves the original
// untouched, and the empty() factories give records with nothing set.
TEST(SessionModel, ValuesAreIndependentCopies) {
    Session a;
    a.progress.todos.push_back(TodoItem{"id", false, "x"});
    Session b = a;
    b.progress.todos[0].done = true;
    b.thread.push_back(ChatMessage{"m", ChatMessage::User{"hi"}, std::nullopt});
    EXPECT_FALSE(a.progress.todos[0].done);
    EXPECT_TRUE(a.thread.empty());
    EXPECT_TRUE(SessionProgress::empty().todos.empty());
    EXPECT_FALSE(SessionAccount::empty().planBadge);
}
