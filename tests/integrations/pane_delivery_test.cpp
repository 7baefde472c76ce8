#include "integrations/pane_delivery.h"

#include "integrations/agent_record.h"
#include "integrations/terminal_backends.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

using namespace wenlow;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// A clock the test owns: a sleep moves it on at once.
class TestClock final : public DeliveryClock {
public:
    std::chrono::steady_clock::time_point now() override { return at; }
    void sleep(milliseconds pause) override { at += pause; }
    std::chrono::steady_clock::time_point at{std::chrono::hours(1)};
};

std::string rule() {
    std::string r;
    for (int i = 0; i < 40; ++i)
        r += "\u2500";
    return r + "\n";
}

// A stand-in agent behind a pane, driven by the test clock: it shows a paste `showAfter` it came,
// acts on an Enter `actAfter` it was pressed (empties its line and records the prompt `recordAfter`
// later, or keeps the text, as Claude Code keeps a command), and may show another screen instead of
// its input line.
class StandInAgent final : public DeliveryPane, public DeliveryRecord {
public:
    explicit StandInAgent(TestClock &clock) : m_clock(clock) {}

    milliseconds showAfter{0};
    milliseconds actAfter{0};
    milliseconds recordAfter{0};
    bool keepsText = false;                      // acts on the Enter by keeping the line
    bool recordsPrompts = true;                  // false: as an agent without a readable record
    std::optional<std::string> screen;           // another screen in place of the input line
    std::string typedByUser;                     // typed into the pane while the paste comes
    std::optional<std::string> program;          // in the agent's terminal's foreground
    std::optional<milliseconds> blindAfterEnter; // looks fail from this long after the Enter on
    bool shellMode = false;                      // its line is in its shell mode ("!" for its mark)
    std::string keysLater;                       // typed by the user `keysAfter` after the paste showed
    milliseconds keysAfter{0};
    std::function<std::string(std::string)> rewrites; // what the agent makes of a paste as it shows it
    std::string offersFor;      // a word it offers to complete (an emoji list above its line) while its line holds it
    bool ignoresEscape = false; // its list stays open on Escape
    bool turnRunning = false;   // shows a turn under way (its spinner row, hidden under an open list)

    // What reached the agent.
    int pastes = 0;
    int enters = 0;
    int erases = 0;
    int escapes = 0;
    int recordedCount = 0;
    std::string line;
    std::string entered; // the line as the Enter took it

    std::string name() const override { return "stand-in"; }
    std::optional<std::string> look() override {
        advance();
        if (m_enteredAt && blindAfterEnter && m_clock.now() >= *m_enteredAt + *blindAfterEnter) return std::nullopt;
        if (screen) return *screen;
        std::string above;
        if (listOpen())
            above = "    \U0001F604   :smile:\n";
        else if (turnRunning)
            above = "\u2736 Elucidating\u2026\n";
        return above + rule() + (shellMode ? "!" : "\u276f") + "\u00a0" + line + "\n" + rule();
    }
    std::string lookFailure() const override { return "stand-in: no screen"; }
    bool paste(const std::string &text) override {
        ++pastes;
        m_paste = text;
        m_pasteAt = m_clock.now();
        return true;
    }
    bool press(const std::string &keys) override {
        advance();
        if (keys == "\x1b") {
            ++escapes;
            if (!ignoresEscape && listOpen()) m_listClosed = true;
            return true;
        }
        if (keys == "\r") {
            ++enters;
            // An open list's completion is what the Enter takes.
            if (listOpen()) line = "say \U0001F604";
            if (!m_enteredAt) m_enteredAt = m_clock.now();
            // An Enter before the paste shows waits behind it, as a terminal's input does.
            m_actAt = std::max(m_clock.now(), m_pasteAt ? *m_pasteAt + showAfter : m_clock.now()) + actAfter;
        } else {
            // Keys are read in order: an erase behind an Enter the agent has not acted on waits for it.
            ++erases;
            if (m_actAt)
                m_eraseAfterEnter = true;
            else
                line.clear();
        }
        return true;
    }
    bool agentEnded() override { return false; }
    std::optional<std::string> programInForeground() override { return program; }

    std::optional<int> promptsSinceStart(const std::string &) override {
        advance();
        if (!recordsPrompts) return std::nullopt;
        return m_recordAt && m_clock.now() >= *m_recordAt ? recordedCount : 0;
    }

private:
    bool listOpen() const {
        return !offersFor.empty() && !m_listClosed && line.find(offersFor) != std::string::npos;
    }
    void advance() {
        const auto now = m_clock.now();
        if (m_pasteAt && now >= *m_pasteAt + showAfter) {
            line += typedByUser + (rewrites ? rewrites(m_paste) : m_paste);
            m_shownAt = *m_pasteAt + showAfter;
            m_pasteAt.reset();
        }
        if (m_shownAt && !keysLater.empty() && now >= *m_shownAt + keysAfter) {
            line += keysLater;
            keysLater.clear();
        }
        if (m_actAt && now >= *m_actAt && !m_pasteAt) {
            m_actAt.reset();
            if (!keepsText && !line.empty()) {
                entered = line;
                line.clear();
                ++recordedCount;
                m_recordAt = now + recordAfter;
            }
            if (m_eraseAfterEnter) line.clear();
            m_eraseAfterEnter = false;
        }
    }

    TestClock &m_clock;
    std::string m_paste;
    std::optional<std::chrono::steady_clock::time_point> m_pasteAt;
    std::optional<std::chrono::steady_clock::time_point> m_shownAt;
    std::optional<std::chrono::steady_clock::time_point> m_actAt;
    std::optional<std::chrono::steady_clock::time_point> m_enteredAt;
    std::optional<std::chrono::steady_clock::time_point> m_recordAt;
    bool m_eraseAfterEnter = false;
    bool m_listClosed = false;
};

DeliveryOutcome deliverOutcome(StandInAgent &agent, TestClock &clock, const std::string &text = "summarise the diff",
                               bool withRecord = true) {
    return PaneDelivery(agent, clock, DeliveryBudgets{}, withRecord ? &agent : nullptr).run(text);
}

std::optional<std::string> deliver(StandInAgent &agent, TestClock &clock,
                                   const std::string &text = "summarise the diff", bool withRecord = true) {
    return deliverOutcome(agent, clock, text, withRecord).answer();
}

bool says(const std::optional<std::string> &answer, const std::string &words) {
    return answer && answer->find(words) != std::string::npos;
}

} // namespace

// However late (within its budgets) a busy agent shows the paste and acts on the Enter, the prompt is
// entered once and answered delivered: no second Enter into a line the agent took, no erase.
TEST(PaneDelivery, AnAgentSlowToShowThePasteOrToActOnTheEnterGetsThePromptOnce) {
    for (int show = 0; show <= 4; ++show) {
        for (int act = 0; act <= 4; ++act) {
            for (const bool withRecord : {true, false}) {
                SCOPED_TRACE("shows after " + std::to_string(show) + " s, acts after " + std::to_string(act) +
                             " s, record " + (withRecord ? "read" : "not read"));
                TestClock clock;
                StandInAgent agent(clock);
                agent.showAfter = std::chrono::seconds(show);
                agent.actAfter = std::chrono::seconds(act);
                EXPECT_EQ(deliver(agent, clock, "summarise the diff", withRecord), std::nullopt);
                EXPECT_EQ(agent.recordedCount, 1);
                EXPECT_EQ(agent.enters, 1);
                EXPECT_EQ(agent.erases, 0);
            }
        }
    }
}

// The record is the verdict: a line emptied without the record showing the prompt in time is
// "not confirmed yet", never "delivered" nor "not sent"; a record that shows it late is delivered.
TEST(PaneDelivery, TheVerdictComesFromTheAgentsRecord) {
    struct Case {
        const char *what;
        milliseconds recordAfter;
        std::optional<milliseconds> blindAfterEnter;
        bool delivered;
    } cases[] = {
        {"recorded at once", 0ms, std::nullopt, true},
        {"recorded 4 s after the line emptied", 4s, std::nullopt, true},
        {"not recorded within its budget", 30s, std::nullopt, false},
        {"screen unreadable after the Enter, recorded later", 3s, 0ms, true},
        {"screen unreadable after the Enter, never recorded", 300s, 0ms, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestClock clock;
        StandInAgent agent(clock);
        agent.actAfter = 1s;
        agent.recordAfter = c.recordAfter;
        agent.blindAfterEnter = c.blindAfterEnter;
        const DeliveryOutcome outcome = deliverOutcome(agent, clock);
        EXPECT_EQ(outcome.state(), c.delivered ? DeliveryState::delivered : DeliveryState::unconfirmed)
            << outcome.words();
        EXPECT_EQ(agent.enters, 1);
        EXPECT_EQ(agent.erases, 0) << "a prompt the agent took is never taken back";
    }
}

// A prompt the agent keeps in its line is taken back once and answered "not sent"; one it takes
// just as the erase comes is in the record and answered delivered.
TEST(PaneDelivery, OnlyAPromptTheAgentKeptIsTakenBack) {
    {
        TestClock clock;
        StandInAgent agent(clock);
        agent.keepsText = true;
        const auto answer = deliver(agent, clock);
        EXPECT_TRUE(says(answer, "removed there and nothing was sent")) << answer.value_or("delivered");
        EXPECT_EQ(agent.erases, 1);
        EXPECT_EQ(agent.line, "");
    }
    {
        // Acts just after the Enter's whole budget: the erase comes behind the Enter and meets the line
        // the agent has just emptied; the record shows the prompt taken.
        for (const milliseconds recordAfter : {0ms, 500ms}) {
            SCOPED_TRACE("recorded " + std::to_string(recordAfter.count()) + " ms after it acted");
            TestClock clock;
            StandInAgent agent(clock);
            agent.actAfter = DeliveryBudgets{}.enterActedOn + 10ms;
            agent.recordAfter = recordAfter;
            EXPECT_EQ(deliver(agent, clock), std::nullopt);
            EXPECT_EQ(agent.recordedCount, 1);
        }
    }
}

// The Enter goes only on a look taken just before it that shows exactly the prompt: keys the user
// types after the paste showed, at any moment up to the Enter, keep it from being pressed, and the
// user's words are left where they are.
TEST(PaneDelivery, KeysTypedBeforeTheEnterKeepItFromBeingPressed) {
    for (int after = 0; after <= 400; after += 25) { // the Enter comes about 400 ms after
        SCOPED_TRACE("keys " + std::to_string(after) + " ms after the paste showed");
        TestClock clock;
        StandInAgent agent(clock);
        agent.keysLater = "rrr";
        agent.keysAfter = milliseconds(after);
        const auto answer = deliver(agent, clock);
        EXPECT_TRUE(says(answer, "no Enter was pressed")) << answer.value_or("delivered");
        EXPECT_EQ(agent.enters, 0);
        EXPECT_EQ(agent.erases, 0);
        EXPECT_EQ(agent.line, "summarise the diffrrr");
    }
}

// An agent that changes the pasted text as it shows it (an emoji completed, a file picked): nothing
// is entered, and our own changed text is taken out of the line, which held nothing before.
TEST(PaneDelivery, APasteTheAgentRewritesIsTakenBackAndSaidSo) {
    struct Case {
        const char *what;
        const char *text;
        std::function<std::string(std::string)> rewrites;
    } cases[] = {
        {"an emoji completed", "say :smile", [](std::string) { return std::string("say \U0001F604"); }},
        {"a file picked", "look at @READ", [](std::string) { return std::string("look at .git/logs/refs/heads"); }},
        {"a character dropped", "thumbs \U0001F44D\U0001F3FD", [](std::string) { return std::string("thumbs \U0001F44D"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestClock clock;
        StandInAgent agent(clock);
        agent.rewrites = c.rewrites;
        const auto answer = deliver(agent, clock, c.text);
        EXPECT_TRUE(says(answer, "the agent changed the prompt")) << answer.value_or("delivered");
        EXPECT_TRUE(says(answer, "taken out of its input line again")) << answer.value_or("delivered");
        EXPECT_EQ(agent.enters, 0);
        EXPECT_EQ(agent.erases, 1);
        EXPECT_EQ(agent.line, "");
    }
}

// A word the agent offers to complete: Escape closes its list and the prompt goes as written, only
// when the screen before the paste showed no turn under way (an Escape that missed the list would
// interrupt it); otherwise, or when the list stays open, no Enter is pressed and the prompt is taken
// out again.
TEST(PaneDelivery, ACompletionListIsClosedOnlyOutsideATurn) {
    struct Case {
        const char *what;
        bool turnRunning;
        bool ignoresEscape;
        int escapes;
        bool delivered;
    } cases[] = {
        {"no turn under way", false, false, 1, true},
        {"a turn under way", true, false, 0, false},
        {"the list stays open", false, true, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestClock clock;
        StandInAgent agent(clock);
        agent.offersFor = ":smile";
        agent.turnRunning = c.turnRunning;
        agent.ignoresEscape = c.ignoresEscape;
        const auto answer = deliver(agent, clock, "say :smile");
        EXPECT_EQ(agent.escapes, c.escapes);
        if (c.delivered) {
            EXPECT_EQ(answer, std::nullopt);
            EXPECT_EQ(agent.enters, 1);
            EXPECT_EQ(agent.entered, "say :smile") << "sent as written, not completed";
            EXPECT_EQ(agent.erases, 0);
        } else {
            EXPECT_TRUE(says(answer, "offered to complete part of the prompt")) << answer.value_or("delivered");
            EXPECT_TRUE(says(answer, "taken out of its input line again")) << answer.value_or("delivered");
            EXPECT_EQ(agent.enters, 0);
            EXPECT_EQ(agent.line, "");
        }
    }
}

// Nothing is typed into a screen that is not the agent's own empty input line, and text the user
// typed into the pane during the paste gets no Enter and is left where it is.
TEST(PaneDelivery, ScreensThatAreNotTheInputLineAndAUserTypingMeanwhile) {
    struct Case {
        const char *what;
        std::optional<std::string> screen;
        std::optional<std::string> program;
        std::string typedByUser;
        const char *reason;
        int pastes;
    } cases[] = {
        {"an editor the agent opened", "~\n~\n\"/tmp/claude-prompt.md\" 0L, 0B\n", "vim", "",
         "vim is open in the agent's terminal", 0},
        {"a picker", "\u2594\u2594\u2594\u2594\n  Resume session\n  \u2315 type to search\n    proj\n", std::nullopt,
         "", "list to pick from", 0},
        {"a screen not recognised", "$ \n", std::nullopt, "", "input line is not on its screen", 0},
        {"the user types during the paste", std::nullopt, std::nullopt, "git push --force ", "no Enter was pressed", 1},
        {"its shell mode", rule() + "!\u00a0\n" + rule(), std::nullopt, "", "shell mode", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestClock clock;
        StandInAgent agent(clock);
        agent.screen = c.screen;
        agent.program = c.program;
        agent.typedByUser = c.typedByUser;
        agent.showAfter = 1s;
        const auto answer = deliver(agent, clock);
        EXPECT_TRUE(says(answer, c.reason)) << answer.value_or("delivered");
        EXPECT_TRUE(says(answer, "nothing was")) << answer.value_or("delivered");
        EXPECT_EQ(agent.pastes, c.pastes);
        EXPECT_EQ(agent.enters, 0);
        EXPECT_EQ(agent.erases, 0);
        EXPECT_EQ(agent.line, c.typedByUser.empty() ? "" : c.typedByUser + "summarise the diff");
    }
}

namespace {
void append(const QString &path, const std::string &lines) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(QByteArray::fromStdString(lines));
}
} // namespace

// Only entries appended since the delivery began count, so an earlier prompt with the same words is
// not taken for this one; answers, tool results and a line still being written are not prompts.
TEST(AgentRecord, CountsOnlyThePromptsAppendedSinceItWasOpened) {
    QTemporaryDir dir;
    struct Case {
        AgentKind agent;
        std::string prompt; // the prompt as recorded
        std::string other;  // a line of the same record that is not a prompt
    } cases[] = {
        {AgentKind::claude, R"({"type":"user","message":{"role":"user","content":"fix the\ntests"}})",
         R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"fix the tests"}]}})"},
        {AgentKind::claude,
         R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"fix the tests"}]}})",
         R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"fix the tests"}]}})"},
        {AgentKind::codex, R"({"type":"event_msg","payload":{"type":"user_message","message":"fix the tests"}})",
         R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"fix the tests"}]}})"},
        {AgentKind::codex,
         R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage","content":[{"type":"text","text":"fix the tests"}]}}})",
         R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"AgentMessage","content":[{"type":"text","text":"fix the tests"}]}}})"},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString path = dir.filePath(QString::number(n++) + QStringLiteral(".jsonl"));
        append(path, c.prompt + "\n" + c.other + "\n");
        AgentRecord record(c.agent, path.toStdString());
        EXPECT_EQ(record.promptsSinceStart("fix the tests"), 0) << "the earlier identical prompt counted";
        append(path, c.other + "\n" + c.prompt); // the line is not finished yet
        EXPECT_EQ(record.promptsSinceStart("fix the tests"), 0);
        append(path, "\n");
        EXPECT_EQ(record.promptsSinceStart("  fix the tests "), 1);
        EXPECT_EQ(record.promptsSinceStart("fix the"), 0);
        // Commands are not recorded as prompts: the record cannot tell.
        EXPECT_EQ(record.promptsSinceStart("/compact"), std::nullopt);
    }
    // A record not written yet is read from its start once it is; one rewritten shorter cannot tell.
    const QString fresh = dir.filePath(QStringLiteral("fresh.jsonl"));
    AgentRecord record(AgentKind::codex, fresh.toStdString());
    EXPECT_EQ(record.promptsSinceStart("fix the tests"), 0);
    append(fresh, std::string(cases[2].prompt) + "\n");
    EXPECT_EQ(record.promptsSinceStart("fix the tests"), 1);
    AgentRecord later(AgentKind::codex, fresh.toStdString());
    QFile(fresh).resize(0);
    EXPECT_EQ(later.promptsSinceStart("fix the tests"), std::nullopt);
    // Polled again and again as the agent appends: each prompt counted once, whatever the polls.
    const QString polled = dir.filePath(QStringLiteral("polled.jsonl"));
    append(polled, std::string(cases[0].other) + "\n");
    AgentRecord growing(AgentKind::claude, polled.toStdString());
    for (int i = 1; i <= 3; ++i) {
        append(polled, std::string(cases[0].other) + "\n" + cases[0].prompt + "\n");
        EXPECT_EQ(growing.promptsSinceStart("fix the tests"), i);
        EXPECT_EQ(growing.promptsSinceStart("fix the tests"), i);
    }
    // A FIFO put under the record's name is not opened for reading: the record cannot tell, at once.
    const QString fifo = dir.filePath(QStringLiteral("fifo.jsonl"));
    append(fifo, "");
    AgentRecord swapped(AgentKind::claude, fifo.toStdString());
    QFile::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    EXPECT_EQ(swapped.promptsSinceStart("fix the tests"), std::nullopt);
}

// After Codex's /new its terminal shows a thread that the session's rollout is not: a prompt typed
// there lands in the rollout the process opens next, which confirms it; a rollout the process
// already held (another thread it keeps loaded) does not, nor does one opened by another process.
TEST(AgentRecord, ACodexPromptCountsInARolloutItsProcessOpenedSince) {
    QTemporaryDir dir;
    const std::string prompt = R"({"type":"event_msg","payload":{"type":"user_message","message":"after new"}})";
    const QString old = dir.filePath(QStringLiteral("rollout-old.jsonl"));
    const QString other = dir.filePath(QStringLiteral("rollout-other.jsonl"));
    append(old, "");
    append(other, "");
    // This test's process stands for Codex: it holds what it opens.
    QFile heldOld(old), heldOther(other);
    ASSERT_TRUE(heldOld.open(QIODevice::ReadOnly) && heldOther.open(QIODevice::ReadOnly));
    AgentRecord record(AgentKind::codex, old.toStdString(), ::getpid());
    AgentRecord withoutThread(AgentKind::codex, {}, ::getpid());
    AgentRecord anotherProcess(AgentKind::codex, old.toStdString(), 1);
    EXPECT_EQ(record.promptsSinceStart("after new"), 0);
    EXPECT_EQ(withoutThread.promptsSinceStart("after new"), std::nullopt) << "no record to tell";
    append(other, prompt + "\n");
    EXPECT_EQ(record.promptsSinceStart("after new"), 0) << "held before: not the new thread";

    const QString fresh = dir.filePath(QStringLiteral("rollout-new.jsonl"));
    append(fresh, R"({"type":"session_meta","payload":{"id":"t2","cwd":"/p"}})" "\n" + prompt + "\n");
    QFile heldFresh(fresh);
    ASSERT_TRUE(heldFresh.open(QIODevice::ReadOnly));
    EXPECT_EQ(record.promptsSinceStart("after new"), 1);
    EXPECT_EQ(record.promptsSinceStart("after new"), 1) << "counted once, however often polled";
    EXPECT_EQ(withoutThread.promptsSinceStart("after new"), 1);
    EXPECT_EQ(anotherProcess.promptsSinceStart("after new"), 0);
    EXPECT_EQ(record.promptsSinceStart("something else"), 0);
    // The session's own rollout still counts beside it.
    append(old, prompt + "\n");
    EXPECT_EQ(record.promptsSinceStart("after new"), 2);
    // Claude Code's record is its transcript alone.
    AgentRecord claude(AgentKind::claude, {}, ::getpid());
    append(fresh, prompt + "\n");
    EXPECT_EQ(claude.promptsSinceStart("after new"), std::nullopt);
}

// Claude Code writes a prompt it took as a paste inside its paste wrapper (tabs as spaces, a
// decomposed accent composed), and one sent during a turn as the queue's entry and then as a
// "queued_command" attachment: each is the prompt, counted once; a queued shell command is not.
TEST(AgentRecord, ReadsThePromptAsClaudeCodeWritesAPasteOrAQueuedPrompt) {
    QTemporaryDir dir;
    const std::string prompt = "first\tparagraph caf\u0065\u0301\n\nsecond paragraph";
    struct Case {
        const char *what;
        std::string lines;
        int count;
    } cases[] = {
        {"wrapped as a paste",
         R"({"type":"user","message":{"role":"user","content":"\n\n<pasted_content id=\"2d0d\">\nfirst    paragraph caf\u00e9\n\nsecond paragraph\n</pasted_content id=\"2d0d\">\n"}})"
         "\n",
         1},
        {"queued during a turn, then taken into it",
         R"({"type":"queue-operation","operation":"enqueue","content":"first\tparagraph café\n\nsecond paragraph"})"
         "\n"
         R"({"type":"queue-operation","operation":"remove","content":"first\tparagraph café\n\nsecond paragraph"})"
         "\n"
         R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"first\tparagraph café\n\nsecond paragraph","commandMode":"prompt"}})"
         "\n",
         1},
        {"taken into a turn without its queue entry",
         R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"first paragraph café second paragraph","commandMode":"prompt"}})"
         "\n",
         1},
        {"a queued shell command",
         R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"first paragraph café second paragraph","commandMode":"bash"}})"
         "\n",
         0},
        {"another text in the wrapper",
         R"({"type":"user","message":{"role":"user","content":"<pasted_content id=\"1\">\nfirst paragraph\n</pasted_content id=\"1\">"}})"
         "\n",
         0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = dir.filePath(QString::number(n++) + QStringLiteral(".jsonl"));
        append(path, "");
        AgentRecord record(AgentKind::claude, path.toStdString());
        append(path, c.lines);
        EXPECT_EQ(record.promptsSinceStart(prompt), c.count);
    }
}
