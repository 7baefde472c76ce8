// The conversation's turns with a stand-in runner and a scheduler the test fires by hand.

#include "assistant/pill_agent.h"
#include "platform/settings.h"
#include "support/temp_home.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace wenlow {
namespace {

// Records each run with its Done callback without calling it, so the test decides when and how
// each run ends; findClaude answers at once with claudeFound, and cancel only counts.
class FakeRunner final : public PillRunner {
public:
    struct Call {
        PillRunRequest request;
        Done done;
    };
    // Set to false, findClaude reports failure, which ends the turn before any run.
    bool claudeFound = true;
    std::vector<Call> calls;
    int cancels = 0;

    void findClaude(std::function<void(bool)> done) override { done(claudeFound); }
    void run(const PillRunRequest &request, Done done) override { calls.push_back({request, std::move(done)}); }
    void cancel() override { ++cancels; }

    // Answers the latest run.
    void answer(const PillRunOutcome &outcome) {
        ASSERT_FALSE(calls.empty());
        calls.back().done(outcome);
    }
};

// Only the kind varies between cases; exit is fixed at 1.
PillRunnerError error(PillRunnerError::Kind kind) {
    PillRunnerError e;
    e.kind = kind;
    e.exit = 1;
    return e;
}

class PillAgentTest : public ::testing::Test {
protected:
    // Each call destroys the previous agent and runner, so only the reference from the latest make
    // may be used.
    PillAgent &make(bool mock = false, std::string cwd = "/home/ana/site.io") {
        auto runner = std::make_unique<FakeRunner>();
        fake = runner.get();
        agent = std::make_unique<PillAgent>(
            PillAgent::Scope{"claude:s1", std::move(cwd)}, mock, std::move(runner),
            [this](std::chrono::milliseconds delay, std::function<void()> fire) {
                delays.push_back(delay);
                pending.push_back(std::move(fire));
            });
        return *agent;
    }
    std::vector<QString> texts() const {
        std::vector<QString> out;
        for (const auto &t : agent->turns())
            out.push_back((t.who == PillAgent::Turn::Who::user ? "U:" : "P:") + t.text);
        return out;
    }
    std::optional<QString> stored() const { return agent->storedSessionId(); }
    // Writes the settings key "pillSessionID." + projectKey, which storedSessionId reads back and
    // the next run resumes from.
    void storeId(const QString &id) {
        home.settings().setValue(QStringLiteral("pillSessionID.") + QString::fromStdString(agent->projectKey()), id);
    }

    test::TempHome home;
    FakeRunner *fake = nullptr;
    std::unique_ptr<PillAgent> agent;
    std::vector<std::chrono::milliseconds> delays;
    std::vector<std::function<void()>> pending;
};

TEST_F(PillAgentTest, ATurnRunsInTheWorkspaceAndStoresTheConversationId) {
    PillAgent &a = make();
    // Whitespace-only text makes no turn and no run.
    a.send("  \n ");
    EXPECT_TRUE(a.turns().empty()) << "blank requests are ignored";
    a.send("  what's next?\n");
    EXPECT_EQ(a.mode(), PillAgent::Mode::thinking);
    // While a run is in progress further sends are dropped, so only one call is made.
    a.send("dropped while thinking");
    ASSERT_EQ(fake->calls.size(), 1u);
    const PillRunRequest &r = fake->calls[0].request;
    EXPECT_EQ(r.prompt, "what's next?");
    EXPECT_EQ(r.resume, std::nullopt);
    EXPECT_EQ(r.scopeSessionId, "claude:s1");
    EXPECT_EQ(r.timeout, 180s);
    EXPECT_EQ(r.workspaceDirectory, home.path() + "/.wenlow/pill/" + QString::fromStdString(a.projectKey()));
    EXPECT_TRUE(QFile::exists(r.workspaceDirectory + "/CLAUDE.md"));

    fake->answer(PillRunResult{"Review at 3.", QString("conv-1"), false});
    EXPECT_EQ(texts(), (std::vector<QString>{"U:what's next?", "P:Review at 3."}));
    // The turnList property exposes each turn as a map with who ("pill" for answers), text and the
    // turn's id.
    const QVariantList list = a.property("turnList").toList();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[1].toMap().value("who").toString(), "pill");
    EXPECT_EQ(list[1].toMap().value("text").toString(), "Review at 3.");
    EXPECT_EQ(list[1].toMap().value("id").toString(), a.turns()[1].id);
    EXPECT_EQ(a.mode(), PillAgent::Mode::idle);
    EXPECT_EQ(stored(), "conv-1");

    // The next turn resumes; a flagged answer is shown but keeps the older id; an empty one is replaced.
    a.send("and then?");
    EXPECT_EQ(fake->calls[1].request.resume, "conv-1");
    // The third field flags the result: its text is shown but its id is not stored, so conv-1
    // stays.
    fake->answer(PillRunResult{"Rate limited.", QString("conv-2"), true});
    EXPECT_EQ(texts().back(), "P:Rate limited.");
    EXPECT_EQ(stored(), "conv-1");
    a.send("again");
    // Empty text is replaced by the generic error, yet the unflagged id conv-3 is stored.
    fake->answer(PillRunResult{"", QString("conv-3"), false});
    EXPECT_EQ(texts().back(), "P:Something went wrong. Try again.");
    EXPECT_EQ(stored(), "conv-3");
}

// A run that went without GitHub because the keyring did not give the token says so under its answer.
TEST_F(PillAgentTest, AnAnswerGivenWithoutGithubForALockedKeyringSaysSo) {
    PillAgent &a = make();
    a.send("open issues?");
    PillRunResult result{"No tools for that.", QString("conv-1"), false};
    result.githubKeyringUnavailable = true;
    fake->answer(result);
    // The keyring flag appends a note after a blank line to the runner's text.
    EXPECT_EQ(texts().back(), "P:No tools for that.\n\n(GitHub was left out of this answer: the keyring is locked or "
                              "unavailable. Unlock it and ask again.)");
    EXPECT_EQ(a.mode(), PillAgent::Mode::idle);
}

// hadId seeds a stored id so the first run resumes "old"; a failed resume gets one fresh run, and
// every case ends with no id stored and a single error turn.
TEST_F(PillAgentTest, FailedResumeRunsOnceFreshAndErrorsBecomeTurns) {
    struct Case {
        const char *name;
        bool hadId;
        std::vector<PillRunnerError::Kind> failures; // one per run
        size_t runs;
        QString shown;
    };
    using K = PillRunnerError::Kind;
    const std::vector<Case> cases = {
        {"fresh timeout", false, {K::timeout}, 1, "That took too long and I gave up. Try again."},
        {"fresh failure", false, {K::processFailed}, 1, "Something went wrong. Try again."},
        {"resume then timeout twice", true, {K::timeout, K::timeout}, 2, "That took too long and I gave up. Try again."},
        {"resume fails, fresh fails", true, {K::badOutput, K::binaryNotFound}, 2, "Something went wrong. Try again."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PillAgent &a = make();
        if (c.hadId) storeId("old");
        a.send("hello");
        for (size_t i = 0; i < c.failures.size(); ++i) {
            ASSERT_EQ(fake->calls.size(), i + 1);
            // Only the first run of a case that had an id resumes; the retry starts fresh.
            EXPECT_EQ(fake->calls[i].request.resume, i == 0 && c.hadId ? std::optional<QString>("old") : std::nullopt);
            fake->answer(error(c.failures[i]));
        }
        EXPECT_EQ(fake->calls.size(), c.runs) << "never a third run";
        EXPECT_EQ(texts(), (std::vector<QString>{"U:hello", "P:" + c.shown}));
        EXPECT_EQ(stored(), std::nullopt);
        EXPECT_EQ(a.mode(), PillAgent::Mode::idle);
    }

    // A resume that fails and a fresh run that answers: the new id is stored.
    PillAgent &a = make();
    storeId("old");
    a.send("hello");
    fake->answer(error(K::processFailed));
    fake->answer(PillRunResult{"Hi!", QString("new"), false});
    EXPECT_EQ(texts().back(), "P:Hi!");
    EXPECT_EQ(stored(), "new");
}

TEST_F(PillAgentTest, WorkspaceOrClaudeMissingEndTheTurnWithoutARun) {
    // ~/.wenlow as a file: the workspace cannot be made.
    home.write(".wenlow", "not a folder");
    PillAgent &a = make();
    a.send("hi");
    EXPECT_EQ(texts().back(), "P:Couldn't prepare Pill's workspace. Check permissions for ~/.wenlow.");
    // The file is removed so later agents in this test can make their workspace.
    QFile::remove(home.file(".wenlow"));

    PillAgent &b = make();
    fake->claudeFound = false;
    b.send("hi");
    EXPECT_EQ(texts().back(), "P:Couldn't find Claude Code on this computer. Install it to use Pill.");
    EXPECT_TRUE(fake->calls.empty());
    EXPECT_EQ(b.mode(), PillAgent::Mode::idle);

    // A session without a known folder has no workspace and nothing to resume.
    PillAgent &c = make(false, "");
    c.send("hi");
    EXPECT_EQ(texts().back(), "P:Couldn't prepare Pill's workspace. Check permissions for ~/.wenlow.");
    EXPECT_EQ(c.storedSessionId(), std::nullopt);
}

TEST_F(PillAgentTest, ClearingDuringATurnStopsItAndDropsItsAnswer) {
    PillAgent &a = make();
    storeId("old");
    a.send("first");
    // Clearing during a run cancels the runner once, empties the turns and forgets the stored id.
    a.clearConversation();
    EXPECT_EQ(fake->cancels, 1);
    EXPECT_TRUE(a.turns().empty());
    EXPECT_EQ(a.mode(), PillAgent::Mode::idle);
    EXPECT_EQ(stored(), std::nullopt);
    // A late answer of the stopped run changes nothing.
    fake->calls[0].done(PillRunResult{"late", QString("resurrected"), false});
    EXPECT_TRUE(a.turns().empty());
    EXPECT_EQ(stored(), std::nullopt);

    a.send("second");
    EXPECT_EQ(fake->calls.back().request.resume, std::nullopt);
    fake->answer(PillRunResult{"fine", QString("c2"), false});
    EXPECT_EQ(texts(), (std::vector<QString>{"U:second", "P:fine"}));
    a.clearConversation();
    // Clearing an idle conversation does not call cancel, so the count stays at 1.
    EXPECT_EQ(fake->cancels, 1) << "an idle conversation has nothing to stop";
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(PillAgentTest, DemoConversationAnswersInOrderAfterTheDelay) {
    PillAgent &a = make(true);
    // The fourth reply equals the first, so the demo replies repeat after three.
    const std::vector<QString> replies = {"Pronto — reagendei a reunião para amanhã às 15h.",
                                          "Sim — reunião de review às 15h com o time de produto.",
                                          "Feito — removi a reunião das 15h da sua agenda e avisei o time no Slack.",
                                          "Pronto — reagendei a reunião para amanhã às 15h."};
    for (size_t i = 0; i < replies.size(); ++i) {
        a.send("request");
        EXPECT_EQ(a.mode(), PillAgent::Mode::thinking);
        ASSERT_EQ(pending.size(), i + 1);
        // Every demo reply is scheduled with the same 1400 ms delay.
        EXPECT_EQ(delays[i], 1400ms);
        pending[i]();
        EXPECT_EQ(texts().back(), "P:" + replies[i]);
    }
    EXPECT_TRUE(fake->calls.empty());
    EXPECT_FALSE(QFile::exists(home.file(".wenlow/pill"))) << "a demo never touches the workspace";

    // Cleared while waiting: no reply; the next one starts the order afresh.
    a.send("x");
    a.clearConversation();
    // The callback scheduled before the clear still fires here; it must add nothing, and the next
    // demo reply starts again from replies[0].
    pending.back()();
    EXPECT_TRUE(a.turns().empty());
    a.send("y");
    pending.back()();
    EXPECT_EQ(texts().back(), "P:" + replies[0]);
}

} // namespace
} // namespace wenlow
