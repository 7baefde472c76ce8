// The overlay store without a display: filing permission requests, waiting counts, decisions, the
// composer, navigation, restored settings, and the path from the real approval server through queued
// hand-offs to the store and back.
#include "model/demo_data.h"
#include "store/app_store.h"
#include "integrations/approval_server.h"
#include "integrations/approval_socket.h"
#include "monitoring/process_discovery.h"
#include "platform/settings.h"
#include "platform/sound.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>

#include <gtest/gtest.h>

using namespace wenlow;
using namespace std::chrono_literals;

namespace {

class CountingSound final : public SoundPlayer {
public:
    void play(const QString &name) override { played << name; }
    QStringList played;
};

Session live(std::string id, AgentKind agent, std::string project, SessionStatus status = SessionStatus::running,
             std::string sub = {}) {
    Session s;
    s.id = std::move(id);
    s.agent = agent;
    s.project = std::move(project);
    s.status = status;
    s.live = LiveState::thinking;
    s.sub = std::move(sub);
    return s;
}

PendingApproval request(std::string id, AgentKind source, std::string sessionKey, std::string cwd,
                        std::string tool = "Bash", std::string detail = "npm test") {
    return PendingApproval{std::move(id), source, std::move(sessionKey), std::move(tool), std::move(detail), std::move(cwd)};
}

ChatMessage action(std::string id, std::optional<std::string> requestId) {
    return ChatMessage{std::move(id), ChatMessage::Action{ActionKind::command, "ls", ActionStatus::pending},
                       std::move(requestId)};
}

const Session *find(const std::vector<Session> &list, const std::string &id) {
    for (const Session &s : list)
        if (s.id == id) return &s;
    return nullptr;
}

bool spin(const std::function<bool()> &done, int ms = 15000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

class AppStoreTest : public ::testing::Test {
protected:
    AppStoreTest() : store(&sound) {
        store.setLiveSessions({
            live("claude:a1", AgentKind::claude, "harness-web \u00B7 main"),
            live("codex:c1", AgentKind::codex, "webapp \u00B7 main"),
            live("claude:w", AgentKind::claude, "web", SessionStatus::idle, "Reading files"),
        });
    }
    test::TempHome home;
    CountingSound sound;
    AppStore store;
};

} // namespace

TEST_F(AppStoreTest, FilesARequestUnderItsSession) {
    store.setLiveSessions({
        live("claude:a1", AgentKind::claude, "harness-web \u00B7 main"),
        live("codex:c1", AgentKind::codex, "webapp \u00B7 main"),
        live("claude:w", AgentKind::claude, "web", SessionStatus::idle, "Reading files"),
        live("claude:t1", AgentKind::claude, "twin"),
        live("claude:t2", AgentKind::claude, "twin \u00B7 main"),
    });
    struct Case {
        const char *name;
        PendingApproval req;
        std::string expected;
    } cases[] = {
        {"same id", request("r", AgentKind::claude, "claude:a1", "/elsewhere"), "claude:a1"},
        // A new conversation of the folder (after /clear): its own key, never the folder's other session.
        {"names another session of the folder", request("r", AgentKind::claude, "claude:zz", "/src/Harness-Web"), "claude:zz"},
        {"names none, one session of the folder", request("r", AgentKind::claude, "claude:", "/src/Harness-Web"), "claude:a1"},
        {"names none, folder equals project", request("r", AgentKind::claude, "claude:", "/src/web/"), "claude:w"},
        {"names none, other agent", request("r", AgentKind::codex, "codex:", "/src/Harness-Web"), "codex:"},
        {"names none, folder only shares a prefix", request("r", AgentKind::codex, "codex:", "/src/web"), "codex:"},
        {"names none, two sessions of the folder", request("r", AgentKind::claude, "claude:", "/src/twin"), "claude:"},
        {"names none, empty cwd", request("r", AgentKind::claude, "claude:", ""), "claude:"},
        {"names none, root cwd", request("r", AgentKind::claude, "claude:", "/"), "claude:"},
    };
    for (const Case &c : cases) EXPECT_EQ(store.sessionId(c.req), c.expected) << c.name;
}

// The /clear and /new race: the request of a conversation that the monitor does not list yet is
// shown at once, under its own session, and answerable; the folder's old session leaving the list
// takes nothing with it.
TEST_F(AppStoreTest, ARequestThatIsItsSessionsFirstWordIsListedAtOnce) {
    Session old = live("claude:old", AgentKind::claude, "proj \u00B7 main");
    old.pid = 42;
    old.cwd = "/src/proj";
    store.setLiveSessions({old});
    std::vector<std::string> decided;
    store.onApprovalDecision = [&](const std::string &id, bool) { decided.push_back(id); };

    store.receiveApproval(request("R1", AgentKind::claude, "claude:new", "/src/proj", "Bash", "rm -rf build"));
    EXPECT_FALSE(store.chats().count("claude:old"));
    const std::vector<Session> listed0 = store.sessions();
    const Session *standIn = find(listed0, "claude:new");
    ASSERT_TRUE(standIn);
    EXPECT_EQ(standIn->agent, AgentKind::claude);
    EXPECT_EQ(standIn->name, "Claude Code");
    EXPECT_EQ(standIn->project, "proj");
    EXPECT_EQ(standIn->status, SessionStatus::waiting);
    EXPECT_TRUE(standIn->needsApproval);
    EXPECT_EQ(standIn->pid, 0) << "no process is known to hold it: nothing may be typed for it";
    EXPECT_TRUE(store.isStandIn("claude:new"));
    EXPECT_FALSE(store.canSendPromptCached(*standIn));
    EXPECT_FALSE(store.sendUnavailableReason("claude:new").empty());
    // Nothing is typed for it: the words stay in the field, with why.
    int sent = 0;
    store.onSendPrompt = [&](const Session &, const std::string &) { ++sent; };
    store.select("claude:new");
    store.setChatInput("carry on");
    store.sendChat();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(store.chatInput(), "carry on");
    EXPECT_EQ(store.deliveryNotice("claude:new"), store.sendUnavailableReason("claude:new"));

    // The old conversation leaves the list; the new one is not listed yet: the card stays.
    store.setLiveSessions({});
    ASSERT_TRUE(find(store.sessions(), "claude:new"));
    store.select("claude:new");
    const std::vector<ChatMessage> shown = store.messages("claude:new");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(store.canDecide("claude:new", shown[0].id));
    store.decide(shown[0].id, ActionStatus::approved);
    EXPECT_EQ(decided, std::vector<std::string>{"R1"});
    EXPECT_FALSE(find(store.sessions(), "claude:new")) << "a stand-in goes with its last request";

    // Once the monitor lists the conversation, the listed session takes the stand-in's place.
    store.receiveApproval(request("R2", AgentKind::claude, "claude:new", "/src/proj"));
    Session listed = live("claude:new", AgentKind::claude, "proj \u00B7 main");
    listed.pid = 42;
    store.setLiveSessions({listed});
    EXPECT_FALSE(store.isStandIn("claude:new"));
    const std::vector<Session> visible = store.sessions();
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible[0].pid, 42);
    EXPECT_EQ(visible[0].status, SessionStatus::waiting);
}

// A flood of requests under made-up conversations lists a bounded number of stand-ins; the last one
// says how many requests wait unlisted. Every request still counts and still takes its answer.
TEST_F(AppStoreTest, AFloodOfUnlistedConversationsIsListedUpToACapThatSaysSo) {
    store.setLiveSessions({});
    const std::size_t cap = AppStore::kMaxStandIns;
    std::vector<PendingApproval> burst;
    for (std::size_t i = 0; i < cap + 4; ++i)
        burst.push_back(request("R" + std::to_string(i), AgentKind::claude, "claude:s" + std::to_string(100 + i), "/tmp/f"));
    store.receiveApprovals(burst);
    EXPECT_EQ(sound.played.size(), 1) << "one chime for a burst";
    const std::vector<Session> visible = store.sessions();
    ASSERT_EQ(visible.size(), cap);
    EXPECT_EQ(visible.back().sub, "Awaiting approval \u00B7 4 more requests not listed");
    EXPECT_EQ(store.pendingApprovals().size(), cap + 4);
    // Answering a listed one lets one of the others in.
    store.select(QString::fromStdString(visible.front().id));
    store.decide(store.chats().at(visible.front().id).back().id, ActionStatus::approved);
    EXPECT_EQ(store.sessions().back().sub, "Awaiting approval \u00B7 3 more requests not listed");
}

// A listed session whose request still waits stays in front of the user when the monitor stops
// listing it (its agent moved on to another conversation), until the request is answered or its hook
// gives up; it keeps its last figures but takes no prompt.
TEST_F(AppStoreTest, ASessionLeavingTheListKeepsItsWaitingRequestInView) {
    for (const bool hookGivesUp : {false, true}) {
        SCOPED_TRACE(hookGivesUp ? "hook gives up" : "answered");
        Session a = live("claude:a1", AgentKind::claude, "harness-web \u00B7 main");
        a.pid = 7;
        a.model = "claude-opus-4";
        store.setLiveSessions({a});
        const std::string requestId = hookGivesUp ? "G" : "A";
        store.receiveApproval(request(requestId, AgentKind::claude, "claude:a1", "/src/harness-web"));
        store.setLiveSessions({});
        const std::vector<Session> visible = store.sessions();
        const Session *kept = find(visible, "claude:a1");
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->model, "claude-opus-4");
        EXPECT_EQ(kept->pid, 0);
        EXPECT_TRUE(kept->needsApproval);
        if (hookGivesUp) {
            store.approvalDropped(requestId);
        } else {
            store.select("claude:a1");
            store.decide(store.chats().at("claude:a1").back().id, ActionStatus::rejected);
        }
        EXPECT_TRUE(store.sessions().empty());
    }
}

// The user answered in the agent's own terminal: the agent's records show the call the request asked
// about has its result. The card says so, takes no decision, and the hook is let go.
TEST_F(AppStoreTest, ARequestAnsweredInTheAgentsTerminalStopsTakingDecisions) {
    Session a = live("claude:a1", AgentKind::claude, "harness-web \u00B7 main");
    a.thread = {ChatMessage{"U1", ChatMessage::User{"build it"}, std::nullopt}};
    // Two calls of one tool wait at once; the requests come in the other order.
    a.openTools = {{"toolu_1", "Bash", "npm test"}, {"toolu_2", "Bash", "make all\n\u2026"}};
    store.setLiveSessions({a});
    std::vector<std::string> decided, withdrawn;
    store.onApprovalDecision = [&](const std::string &id, bool) { decided.push_back(id); };
    store.onApprovalWithdrawn = [&](const std::string &id) { withdrawn.push_back(id); };
    store.receiveApproval(request("R-make", AgentKind::claude, "claude:a1", "", "Bash", "make all\u2026"));
    store.receiveApproval(request("R-test", AgentKind::claude, "claude:a1", "", "Bash", "npm test"));
    // A request whose call never showed in the records stays live.
    store.receiveApproval(request("R-edit", AgentKind::claude, "claude:a1", "", "Edit", "/src/a.ts"));
    const std::vector<ChatMessage> cards = store.chats().at("claude:a1");
    ASSERT_EQ(cards.size(), 3u);

    // "npm test" ran (answered in the terminal); "make all" still waits.
    a.openTools = {{"toolu_2", "Bash", "make all\n\u2026"}};
    store.setLiveSessions({a});
    EXPECT_TRUE(store.wasAnsweredByAgent(cards[1].id));
    EXPECT_FALSE(store.canDecide("claude:a1", cards[1].id));
    EXPECT_FALSE(store.wasAnsweredByAgent(cards[0].id));
    EXPECT_TRUE(store.canDecide("claude:a1", cards[0].id));
    EXPECT_TRUE(store.canDecide("claude:a1", cards[2].id));
    EXPECT_EQ(withdrawn, std::vector<std::string>{"R-test"});
    EXPECT_EQ(store.pendingApprovals().at("claude:a1"), 2);

    // A click that comes late changes nothing and reaches nobody.
    store.select("claude:a1");
    store.decide(cards[1].id, ActionStatus::rejected);
    EXPECT_TRUE(decided.empty());
    EXPECT_EQ(store.chats().at("claude:a1")[1].action()->status, ActionStatus::pending);

    // The session leaving the list is no answer: the other cards stay live.
    store.setLiveSessions({});
    EXPECT_TRUE(store.canDecide("claude:a1", cards[0].id));
    EXPECT_EQ(withdrawn.size(), 1u);

    // An agent that reports the answer itself (the OpenCode plugin) settles its card the same way.
    store.approvalAnsweredByAgent("R-make");
    EXPECT_TRUE(store.wasAnsweredByAgent(cards[0].id));
    EXPECT_FALSE(store.canDecide("claude:a1", cards[0].id));
    EXPECT_EQ(store.pendingApprovals().at("claude:a1"), 1);
}

// The agent that asked was killed while its request waited, and another process took the conversation
// up: the call's result is the newcomer's note (or, without one, comes from another process). Nobody
// answered the request, so the card says the agent ended, not that it was answered in the terminal.
TEST_F(AppStoreTest, ARequestWhoseAgentEndedUnansweredSaysSo) {
    for (const bool withNote : {true, false}) {
        SCOPED_TRACE(withNote ? "closed by the resuming process's note" : "closed under another process");
        AppStore fresh(&sound);
        Session asking = live("claude:k1", AgentKind::claude, "proj \u00B7 main");
        asking.pid = 100;
        asking.openTools = {{"toolu_1", "Bash", "npm test"}};
        fresh.setLiveSessions({asking});
        std::vector<std::string> withdrawn;
        fresh.onApprovalWithdrawn = [&](const std::string &id) { withdrawn.push_back(id); };
        fresh.receiveApproval(request("R1", AgentKind::claude, "claude:k1", "", "Bash", "npm test"));
        const std::string card = fresh.chats().at("claude:k1").back().id;

        fresh.setLiveSessions({}); // killed: the request still waits on its stand-in
        EXPECT_TRUE(fresh.canDecide("claude:k1", card));

        Session resumed = asking;
        resumed.pid = 200;
        resumed.openTools.clear();
        if (withNote) resumed.endedTools = {"toolu_1"};
        fresh.setLiveSessions({resumed});
        EXPECT_TRUE(fresh.agentEndedBeforeAnswer(card));
        EXPECT_FALSE(fresh.wasAnsweredByAgent(card));
        EXPECT_FALSE(fresh.canDecide("claude:k1", card));
        EXPECT_EQ(withdrawn, std::vector<std::string>{"R1"});
        EXPECT_TRUE(fresh.pendingApprovals().empty());
    }
}

// Two processes on one conversation take no prompt until the user picks one's terminal; the pick holds
// for that process alone and is forgotten once the conversation is no longer shared.
TEST_F(AppStoreTest, APickedTerminalOfASharedConversationTakesItsPrompts) {
    Session first = live("claude:x", AgentKind::claude, "shared \u00B7 main");
    first.pid = 10;
    first.sharedWith = {"pts/2"};
    Session second = first;
    second.id = "claude:x@20";
    second.pid = 20;
    second.sharedWith = {"pts/1"};
    Session other = live("claude:y", AgentKind::claude, "other");
    other.pid = 30;
    store.setLiveSessions({first, second, other});
    std::vector<std::string> asked;
    store.canSendPrompt = [&](const Session &s) {
        asked.push_back(s.id);
        return s.sharedWith.empty() || s.terminalPicked;
    };
    const auto picked = [&](const std::string &id) { return find(store.sessions(), id)->terminalPicked; };
    EXPECT_FALSE(store.canSendPromptCached(*find(store.sessions(), "claude:x@20")));

    store.pickTerminal("claude:y"); // shares nothing: nothing to pick
    EXPECT_FALSE(picked("claude:y"));
    store.pickTerminal("claude:x@20");
    EXPECT_TRUE(picked("claude:x@20"));
    EXPECT_FALSE(picked("claude:x"));
    EXPECT_TRUE(store.canSendPromptCached(*find(store.sessions(), "claude:x@20"))) << "asked again after the pick";
    EXPECT_FALSE(store.canSendPromptCached(*find(store.sessions(), "claude:x")));

    // The first process ended: the conversation is the second's alone, and the pick goes.
    Session alone = second;
    alone.id = "claude:x";
    alone.sharedWith.clear();
    store.setLiveSessions({alone, other});
    EXPECT_FALSE(picked("claude:x"));
    store.setLiveSessions({first, second, other});
    EXPECT_FALSE(picked("claude:x@20")) << "a new sharing asks again";
}

// A decision that finds no hook waiting any more (it gave up a moment before) is never shown as made.
TEST_F(AppStoreTest, ADecisionThatReachesNoHookIsNotShownAsMade) {
    store.onApprovalDecision = [&](const std::string &id, bool) { store.approvalDropped(id); };
    store.receiveApproval(request("R1", AgentKind::claude, "claude:a1", ""));
    const std::string card = store.chats().at("claude:a1").back().id;
    store.select("claude:a1");
    store.decide(card, ActionStatus::rejected);
    EXPECT_EQ(store.chats().at("claude:a1").back().action()->status, ActionStatus::pending);
    EXPECT_TRUE(store.isExpired(card));
    EXPECT_TRUE(store.pendingApprovals().empty());
}

// A card stands where the agent asked, not after whatever the agent wrote once it was answered.
TEST_F(AppStoreTest, ACardStandsWhereTheAgentAsked) {
    auto msg = [](const char *id, bool user) {
        return ChatMessage{id, user ? ChatMessage::Kind{ChatMessage::User{id}} : ChatMessage::Kind{ChatMessage::Assistant{id}},
                           std::nullopt};
    };
    auto order = [&](const std::string &session) {
        std::vector<std::string> out;
        for (const ChatMessage &m : store.messages(session)) out.push_back(m.isAction() ? "card" : m.text());
        return out;
    };
    Session a = live("claude:a1", AgentKind::claude, "harness-web \u00B7 main");
    a.thread = {msg("u1", true), msg("a1", false)};
    store.setLiveSessions({a});
    store.receiveApproval(request("R1", AgentKind::claude, "claude:a1", ""));
    store.select("claude:a1");
    store.decide(store.chats().at("claude:a1").back().id, ActionStatus::approved);
    a.thread.push_back(msg("a2", false));
    a.thread.push_back(msg("u2", true));
    store.setLiveSessions({a});
    EXPECT_EQ(order("claude:a1"), (std::vector<std::string>{"u1", "a1", "card", "a2", "u2"}));

    // The thread's window moved past where it asked: the card comes before all of it.
    a.thread = {msg("a2", false), msg("u2", true)};
    store.setLiveSessions({a});
    EXPECT_EQ(order("claude:a1"), (std::vector<std::string>{"card", "a2", "u2"}));
}

TEST_F(AppStoreTest, CountsWaitingRequestsAndSettlesThemOneByOne) {
    std::vector<std::pair<std::string, bool>> decisions;
    store.onApprovalDecision = [&](const std::string &id, bool allow) { decisions.emplace_back(id, allow); };
    int pendingSignals = 0;
    QObject::connect(&store, &AppStore::pendingApprovalsChanged, [&] { ++pendingSignals; });

    store.receiveApproval(request("R1", AgentKind::claude, "claude:a1", "", "Edit", "/src/a.ts"));
    store.receiveApproval(request("R2", AgentKind::claude, "claude:a1", "", "Bash", "make"));
    EXPECT_EQ(store.pendingApprovals().at("claude:a1"), 2);
    EXPECT_EQ(pendingSignals, 2);
    EXPECT_EQ(sound.played, QStringList({"Glass", "Glass"}));

    const auto &msgs = store.chats().at("claude:a1");
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].action()->kind, ActionKind::edit);
    EXPECT_EQ(msgs[0].action()->detail, "/src/a.ts");
    EXPECT_EQ(msgs[0].action()->status, ActionStatus::pending);
    EXPECT_EQ(msgs[0].requestId, "R1");
    EXPECT_EQ(msgs[1].action()->kind, ActionKind::command);
    const std::string first = msgs[0].id, second = msgs[1].id;

    auto visible = [&] { return *find(store.sessions(), "claude:a1"); };
    EXPECT_EQ(visible().status, SessionStatus::waiting);
    EXPECT_EQ(visible().live, LiveState::awaiting);
    EXPECT_TRUE(visible().needsApproval);
    EXPECT_EQ(visible().sub, "Awaiting approval");
    EXPECT_EQ(store.runningCount(), 1); // codex:c1 still running; claude:a1 now waiting

    store.select("claude:a1");
    store.decide(first, ActionStatus::approved);
    EXPECT_EQ(store.pendingApprovals().at("claude:a1"), 1);
    EXPECT_EQ(visible().status, SessionStatus::waiting);
    store.decide(second, ActionStatus::rejected);
    EXPECT_EQ(store.pendingApprovals().count("claude:a1"), 0u);
    EXPECT_EQ(visible().status, SessionStatus::running);
    EXPECT_EQ(visible().live, LiveState::thinking);
    EXPECT_FALSE(visible().needsApproval);
    EXPECT_EQ(store.sessions().size(), store.liveSessions().size());

    EXPECT_EQ(decisions, (std::vector<std::pair<std::string, bool>>{{"R1", true}, {"R2", false}}));
    const auto &after = store.chats().at("claude:a1");
    EXPECT_EQ(after[0].action()->status, ActionStatus::approved);
    EXPECT_EQ(after[1].action()->status, ActionStatus::rejected);
    EXPECT_FALSE(after[0].requestId);
    EXPECT_EQ(after.size(), 2u); // a real request gets no canned reply

    // A settled card stays as decided: no relabel, no second call, no canned reply.
    store.decide(first, ActionStatus::rejected);
    EXPECT_EQ(store.chats().at("claude:a1")[0].action()->status, ActionStatus::approved);
    EXPECT_EQ(store.chats().at("claude:a1").size(), 2u);
    EXPECT_EQ(decisions.size(), 2u);

    // A waiting session keeps a sub-line of its own.
    store.receiveApproval(request("R3", AgentKind::claude, "claude:w", ""));
    EXPECT_EQ(find(store.sessions(), "claude:w")->sub, "Reading files");
}

TEST_F(AppStoreTest, PlaysGlassOnlyWhileCollapsed) {
    store.openPanel();
    store.receiveApproval(request("R1", AgentKind::claude, "claude:a1", ""));
    EXPECT_TRUE(sound.played.isEmpty());
    EXPECT_EQ(store.pendingApprovals().at("claude:a1"), 1);
    EXPECT_EQ(store.chats().at("claude:a1").size(), 1u);
}

TEST_F(AppStoreTest, DecideEdgeCases) {
    int calls = 0;
    store.onApprovalDecision = [&](const std::string &, bool) { ++calls; };
    auto chats = store.chats();
    chats["claude:a1"] = {action("M1", std::string("REQ")), ChatMessage{"U1", ChatMessage::User{"hi"}, std::nullopt}};
    chats["mock:9"] = {action("D1", std::nullopt), action("D2", std::nullopt)};
    store.setChats(chats);

    // Nothing selected, an unknown message, a message that is not an action: no change, no call.
    store.decide("M1", ActionStatus::approved);
    store.select("claude:a1");
    store.decide("nope", ActionStatus::approved);
    store.decide("U1", ActionStatus::approved);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(store.chats().at("claude:a1")[0].action()->status, ActionStatus::pending);

    // "pending" is no decision: nothing reaches the server and the card still takes one.
    store.decide("M1", ActionStatus::pending);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(store.canDecide("claude:a1", "M1"));

    // A request with no count still reaches the server once and leaves no count behind.
    store.decide("M1", ActionStatus::approved);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(store.pendingApprovals().empty());

    // Demo actions get a canned reply.
    store.select("mock:9");
    store.decide("D1", ActionStatus::approved);
    store.decide(QStringLiteral("D2"), QStringLiteral("rejected"));
    const auto &demo = store.chats().at("mock:9");
    ASSERT_EQ(demo.size(), 4u);
    EXPECT_EQ(demo[2].text(), "Approved. Proceeding with the action\u2026");
    EXPECT_EQ(demo[3].text(), "Okay, I won't go ahead with that action.");
    EXPECT_TRUE(demo[2].isAssistant());
    EXPECT_EQ(calls, 1);
    store.decide("D1", ActionStatus::rejected);
    EXPECT_EQ(store.chats().at("mock:9").size(), 4u);
}

TEST_F(AppStoreTest, UsesTheSharedSoundPlayerByDefault) {
    CountingSound shared;
    SoundPlayer::setShared(&shared);
    {
        AppStore plain;
        plain.receiveApproval(request("R1", AgentKind::claude, "claude:a1", ""));
    }
    SoundPlayer::setShared(nullptr);
    EXPECT_EQ(shared.played, QStringList{"Glass"});
}

TEST_F(AppStoreTest, DroppedRequestsStopWaitingAndTakeNoDecision) {
    int calls = 0;
    store.onApprovalDecision = [&](const std::string &, bool) { ++calls; };
    store.receiveApproval(request("R1", AgentKind::claude, "claude:a1", ""));
    store.receiveApproval(request("R2", AgentKind::claude, "claude:a1", ""));
    const std::string dropped = store.chats().at("claude:a1")[0].id;

    store.approvalDropped("R1");
    store.approvalDropped("R1"); // told twice: counted once
    store.approvalDropped("unknown");
    EXPECT_EQ(store.pendingApprovals().at("claude:a1"), 1);
    EXPECT_FALSE(store.canDecide("claude:a1", dropped));
    EXPECT_TRUE(store.canDecide("claude:a1", store.chats().at("claude:a1")[1].id));

    store.select("claude:a1");
    const QVariantList shown = store.messagesFor("claude:a1");
    ASSERT_EQ(shown.size(), 2);
    EXPECT_FALSE(shown[0].toMap().value("decidable").toBool());
    EXPECT_TRUE(shown[1].toMap().value("decidable").toBool());

    store.decide(dropped, ActionStatus::approved);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(store.chats().at("claude:a1")[0].action()->status, ActionStatus::pending);
    EXPECT_EQ(store.pendingApprovals().at("claude:a1"), 1);

    store.approvalDropped("R2");
    EXPECT_TRUE(store.pendingApprovals().empty());
    EXPECT_EQ(find(store.sessions(), "claude:a1")->status, SessionStatus::running);
}

// The agent that asked ended: told by its hook, or found gone when the user clicks (before the hook
// noticed), the card says so, takes no decision, and nothing is sent as if it had been answered.
TEST_F(AppStoreTest, ACardWhoseAgentEndedSaysSoAndNoDecisionIsSent) {
    std::vector<std::pair<std::string, bool>> sent;
    std::vector<std::string> withdrawn;
    store.onApprovalDecision = [&](const std::string &id, bool allow) { sent.emplace_back(id, allow); };
    store.onApprovalWithdrawn = [&](const std::string &id) { withdrawn.push_back(id); };

    QProcess live, gone;
    for (QProcess *p : {&live, &gone}) {
        p->start("sleep", {"600"});
        ASSERT_TRUE(p->waitForStarted());
    }
    auto askedBy = [](PendingApproval r, const QProcess &p) {
        r.agentPid = int32_t(p.processId());
        r.agentStart = std::to_string(processStartTime(r.agentPid).value_or(0));
        return r;
    };
    store.receiveApproval(askedBy(request("R1", AgentKind::claude, "claude:a1", ""), live));
    store.receiveApproval(askedBy(request("R2", AgentKind::claude, "claude:a1", ""), gone));
    store.receiveApproval(request("R3", AgentKind::claude, "claude:a1", ""));
    const auto &chat = store.chats().at("claude:a1");
    const std::string first = chat[0].id, second = chat[1].id, third = chat[2].id;
    gone.kill();
    gone.waitForFinished();

    store.approvalAgentEnded("R3");
    store.approvalAgentEnded("R3"); // told twice: counted once
    EXPECT_TRUE(store.agentEndedBeforeAnswer(third));
    EXPECT_FALSE(store.canDecide("claude:a1", third));
    EXPECT_EQ(store.pendingApprovals().at("claude:a1"), 2);

    store.select("claude:a1");
    store.decide(second, ActionStatus::approved);
    EXPECT_TRUE(sent.empty()) << "an answer for an agent that ended was sent";
    EXPECT_EQ(withdrawn, std::vector<std::string>{"R2"});
    EXPECT_TRUE(store.agentEndedBeforeAnswer(second));
    EXPECT_EQ(store.chats().at("claude:a1")[1].action()->status, ActionStatus::pending);
    EXPECT_EQ(store.pendingApprovals().at("claude:a1"), 1);

    store.decide(first, ActionStatus::approved);
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, bool>>{{"R1", true}}));
    EXPECT_TRUE(store.pendingApprovals().empty());
    live.kill();
    live.waitForFinished();
}

// A long stream of requests keeps a session's messages at the cap: the oldest settled or given-up
// cards go first, a card that still waits for the user never does, and the counts stay right.
TEST_F(AppStoreTest, AStreamOfRequestsKeepsTheChatAtItsCap) {
    store.select("claude:a1");
    const std::size_t cap = AppStore::kMaxChatMessages;
    // Five that stay waiting, then many that are settled, given up or left waiting.
    for (int i = 0; i < 5; ++i)
        store.receiveApproval(request("W" + std::to_string(i), AgentKind::claude, "claude:a1", ""));
    for (std::size_t i = 0; i < 3 * (cap / 2); ++i) {
        const std::string id = "R" + std::to_string(i);
        store.receiveApproval(request(id, AgentKind::claude, "claude:a1", ""));
        if (i % 3 == 0) store.decide(store.chats().at("claude:a1").back().id, ActionStatus::approved);
        if (i % 3 == 1) store.approvalDropped(id);
    }
    const std::vector<ChatMessage> &list = store.chats().at("claude:a1");
    EXPECT_EQ(list.size(), cap);
    int waiting = 0;
    for (const ChatMessage &m : list) waiting += store.canDecide("claude:a1", m.id) ? 1 : 0;
    EXPECT_EQ(waiting, store.pendingApprovals().at("claude:a1"));
    EXPECT_EQ(waiting, int(5 + cap / 2));
    // The first five are still there and still take a decision.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(list[size_t(i)].requestId, "W" + std::to_string(i));
        EXPECT_TRUE(store.canDecide("claude:a1", list[size_t(i)].id));
    }
}

// Every request names its own session key: made-up keys must not add chats without end. Chats that
// still hold a waiting card, the live sessions' and the shown one stay.
TEST_F(AppStoreTest, RequestsUnderEverNewSessionKeysKeepTheChatsBounded) {
    store.select("claude:a1");
    store.receiveApproval(request("keep", AgentKind::claude, "made-up-waiting", ""));
    for (int i = 0; i < 500; ++i) {
        const std::string id = "R" + std::to_string(i);
        store.receiveApproval(request(id, AgentKind::claude, "made-up-" + std::to_string(i), ""));
        store.approvalDropped(id);
    }
    EXPECT_LE(store.chats().size(), AppStore::kMaxChatSessions);
    ASSERT_TRUE(store.chats().count("made-up-waiting"));
    EXPECT_TRUE(store.canDecide("made-up-waiting", store.chats().at("made-up-waiting").back().id));
    EXPECT_TRUE(store.chats().count("made-up-499")) << "the newest request's chat is kept";
}

TEST_F(AppStoreTest, SendChat) {
    std::vector<std::pair<std::string, std::string>> sent;
    store.onSendPrompt = [&](const Session &s, const std::string &text) { sent.emplace_back(s.id, text); };

    // Only white space: nothing happens, the composer keeps it.
    store.select("claude:a1");
    store.setChatInput(" \n\t ");
    store.sendChat();
    EXPECT_EQ(store.chatInput(), " \n\t ");
    EXPECT_TRUE(sent.empty());

    // A real session gets the trimmed prompt through the closure.
    store.setChatInput("  run the tests\n");
    store.sendChat();
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"claude:a1", "run the tests"}}));
    EXPECT_EQ(store.chatInput(), "");

    // A session that is no longer visible, or no selection: the text stays.
    store.setChatInput("hello");
    store.setNoSessions(true);
    store.sendChat();
    EXPECT_EQ(store.chatInput(), "hello");
    store.setNoSessions(false);
    store.setSelected(std::nullopt);
    store.sendChat();
    EXPECT_EQ(store.chatInput(), "hello");
    EXPECT_EQ(sent.size(), 1u);

    // A demo session answers in place.
    store.setLiveSessions(sampleSessions());
    store.select("mock:1");
    store.sendChat();
    const auto &chat = store.chats().at("mock:1");
    ASSERT_GE(chat.size(), 2u);
    EXPECT_TRUE(chat[chat.size() - 2].isUser());
    EXPECT_EQ(chat[chat.size() - 2].text(), "hello");
    EXPECT_EQ(chat.back().text(), "Got it. Processing your request\u2026");
    EXPECT_EQ(store.chatInput(), "");
    EXPECT_EQ(sent.size(), 1u);

    // Without a prompt closure the composer is still emptied.
    store.onSendPrompt = nullptr;
    store.select("claude:a1");
    store.setLiveSessions({live("claude:a1", AgentKind::claude, "x")});
    store.setChatInput("again");
    store.sendChat();
    EXPECT_EQ(store.chatInput(), "");
}

TEST_F(AppStoreTest, AnUnchangedSessionListEmitsNothing) {
    Session first = live("claude:a1", AgentKind::claude, "web");
    first.thread = {{"m1", ChatMessage::User{"hi"}, std::nullopt},
                    {"m2", ChatMessage::Action{ActionKind::edit, "a.cpp", ActionStatus::pending}, "req-1"}};
    store.setLiveSessions({first, live("codex:b2", AgentKind::codex, "api")});
    int liveChanged = 0, sessions = 0, selected = 0;
    QObject::connect(&store, &AppStore::liveSessionsChanged, [&] { ++liveChanged; });
    QObject::connect(&store, &AppStore::sessionsChanged, [&] { ++sessions; });
    QObject::connect(&store, &AppStore::selectedSessionChanged, [&] { ++selected; });

    store.setLiveSessions({first, live("codex:b2", AgentKind::codex, "api")});
    EXPECT_EQ(liveChanged + sessions + selected, 0);

    // A change deep in the recent thread is still a change.
    Session answered = first;
    answered.thread[1].action()->status = ActionStatus::approved;
    store.setLiveSessions({answered, live("codex:b2", AgentKind::codex, "api")});
    EXPECT_EQ(liveChanged, 1);
    EXPECT_EQ(sessions, 1);
    EXPECT_EQ(selected, 1);
    ASSERT_EQ(store.liveSessions().size(), 2u);
    EXPECT_EQ(store.liveSessions()[0].thread[1].action()->status, ActionStatus::approved);

    // So is the same sessions in another order, and an empty list.
    store.setLiveSessions({live("codex:b2", AgentKind::codex, "api"), answered});
    EXPECT_EQ(liveChanged, 2);
    store.setLiveSessions({});
    EXPECT_EQ(liveChanged, 3);
    EXPECT_TRUE(store.liveSessions().empty());
    store.setLiveSessions({});
    EXPECT_EQ(liveChanged, 3);
}

TEST_F(AppStoreTest, NavigationAndDerivedValues) {
    store.setTab(DetailTab::chat);
    store.openPanel();
    store.select("claude:a1");
    EXPECT_EQ(store.route(), DetailRoute::detail);
    EXPECT_EQ(store.tab(), DetailTab::metrics);
    EXPECT_EQ(store.selectedName(), "claude:a1");
    EXPECT_TRUE(store.expanded());
    ASSERT_TRUE(store.selectedSession());
    EXPECT_EQ(store.selectedSessionVariant().toMap().value("project").toString(), "harness-web \u00B7 main");

    store.back();
    EXPECT_EQ(store.route(), DetailRoute::list);
    EXPECT_TRUE(store.expanded());
    store.back();
    EXPECT_EQ(store.route(), DetailRoute::list);
    EXPECT_FALSE(store.expanded());

    Session withProgress = live("claude:p", AgentKind::claude, "p");
    withProgress.progress.todos.push_back({"T1", false, "write tests"});
    withProgress.thread.push_back(ChatMessage{"X1", ChatMessage::User{"own"}, std::nullopt});
    store.setLiveSessions({withProgress});
    store.setChats({{"claude:p", {ChatMessage{"X2", ChatMessage::Assistant{"added"}, std::nullopt}}}});
    store.select("claude:p");
    EXPECT_EQ(store.progress("claude:p").todos.size(), 1u);
    ASSERT_EQ(store.messages("claude:p").size(), 2u);
    EXPECT_EQ(store.messages("claude:p")[0].id, "X1");
    EXPECT_EQ(store.messages("claude:p")[1].id, "X2");

    // The debug switch hides every session from every derived value.
    store.setNoSessions(true);
    EXPECT_TRUE(store.sessions().empty());
    EXPECT_EQ(store.runningCount(), 0);
    EXPECT_FALSE(store.selectedSession());
    EXPECT_TRUE(store.progress("claude:p").todos.empty());
    EXPECT_EQ(store.messages("claude:p").size(), 1u); // only what the app added
}

// A session that ends while its page is open leaves the page showing it (with its conversation)
// until the user leaves: back, collapse or another selection. Ending elsewhere keeps nothing.
TEST_F(AppStoreTest, ASessionEndingUnderItsOpenPageKeepsThePageUntilLeft) {
    Session a = live("claude:p", AgentKind::claude, "p");
    a.thread.push_back(ChatMessage{"X1", ChatMessage::User{"own"}, std::nullopt});
    a.progress.todos.push_back({"T1", false, "write tests"});
    const Session b = live("claude:q", AgentKind::claude, "q");
    struct Case {
        const char *name;
        std::function<void()> leave;
    } cases[] = {
        {"back", [&] { store.back(); }},
        {"collapse", [&] { store.setExpanded(false); }},
        {"another session", [&] { store.select("claude:q"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        store.setLiveSessions({a, b});
        store.openPanel();
        store.select("claude:p");
        int changed = 0;
        QMetaObject::Connection counting =
            QObject::connect(&store, &AppStore::selectedSessionChanged, [&] { ++changed; });
        store.setLiveSessions({b});
        EXPECT_FALSE(store.selectedSession());
        ASSERT_TRUE(store.pageSession());
        EXPECT_EQ(store.pageSession()->id, "claude:p");
        EXPECT_TRUE(store.hasEnded("claude:p"));
        EXPECT_TRUE(store.pageSessionVariant().toMap().value("ended").toBool());
        ASSERT_EQ(store.messages("claude:p").size(), 1u);
        EXPECT_EQ(store.progress("claude:p").todos.size(), 1u);
        EXPECT_GE(changed, 1);
        store.setLiveSessions({b, live("claude:r", AgentKind::claude, "r")}); // later passes keep it
        EXPECT_TRUE(store.hasEnded("claude:p"));
        changed = 0;
        c.leave();
        QObject::disconnect(counting);
        EXPECT_GE(changed, 1);
        EXPECT_FALSE(store.hasEnded("claude:p"));
        EXPECT_TRUE(store.messages("claude:p").empty());
        EXPECT_TRUE(store.progress("claude:p").todos.empty());
        if (store.selected() == std::optional<std::string>("claude:p")) {
            EXPECT_FALSE(store.pageSession());
        }
    }

    // Back while it runs again: the live session, not the snapshot.
    store.setLiveSessions({a, b});
    store.openPanel();
    store.select("claude:p");
    store.setLiveSessions({b});
    Session again = a;
    again.name = "again";
    store.setLiveSessions({again, b});
    EXPECT_FALSE(store.hasEnded("claude:p"));
    EXPECT_EQ(store.pageSession()->name, "again");
    EXPECT_FALSE(store.pageSessionVariant().toMap().value("ended").toBool());

    // Ending while the list shows, or the panel is collapsed, keeps no page.
    store.back();
    store.setLiveSessions({b});
    EXPECT_FALSE(store.pageSession());
    store.setLiveSessions({a, b});
    store.select("claude:p");
    store.setExpanded(false);
    store.setLiveSessions({b});
    EXPECT_FALSE(store.pageSession());
}

// /clear, /new, /resume or a first prompt give the agent's process another conversation id: its open
// page follows the process instead of saying it ended.
TEST_F(AppStoreTest, AnOpenPageFollowsItsAgentIntoItsNextConversation) {
    const auto of = [](std::string id, int32_t pid, std::string cwd = "/w/p") {
        Session s = live(std::move(id), AgentKind::claude, "p");
        s.pid = pid;
        s.cwd = std::move(cwd);
        return s;
    };
    store.setLiveSessions({of("claude:old", 7), of("claude:neighbour", 8)});
    store.openPanel();
    store.select("claude:old");
    store.setLiveSessions({of("claude:cleared", 7), of("claude:neighbour", 8)});
    ASSERT_TRUE(store.selectedSession());
    EXPECT_EQ(store.selectedSession()->id, "claude:cleared");
    EXPECT_FALSE(store.hasEnded("claude:old"));

    // Another process (the nested run of another agent, a process of another folder) is not followed.
    store.setLiveSessions({of("claude:nested", 9), of("claude:elsewhere", 7, "/w/q"), of("claude:neighbour", 8)});
    EXPECT_FALSE(store.selectedSession());
    EXPECT_TRUE(store.hasEnded("claude:cleared"));
}

TEST(AppStoreSettings, RestoresShapeAndOffsetAndWritesThemBack) {
    struct Case {
        const char *name;
        std::optional<QJsonValue> mode, offset;
        SurfaceMode expectedMode;
        QSizeF expectedOffset;
    } cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, SurfaceMode::pill, {0, 0}},
        {"notch and a pair", QJsonValue("notch"), QJsonValue(QJsonArray{12.5, -40}), SurfaceMode::notch, {12.5, -40}},
        {"letter case differs", QJsonValue("Notch"), QJsonValue(QJsonArray{1, 2, 3}), SurfaceMode::pill, {0, 0}},
        {"text element", QJsonValue("pill"), QJsonValue(QJsonArray{1, "2"}), SurfaceMode::pill, {0, 0}},
        {"not a list", QJsonValue(5), QJsonValue("1,2"), SurfaceMode::pill, {0, 0}},
    };
    for (const Case &c : cases) {
        test::TempHome home;
        if (c.mode) home.settings().setValue("surfaceMode", *c.mode);
        if (c.offset) home.settings().setValue("pillOffset", *c.offset);
        CountingSound sound;
        AppStore store(&sound);
        EXPECT_EQ(store.mode(), c.expectedMode) << c.name;
        EXPECT_EQ(store.pillOffset(), c.expectedOffset) << c.name;
        EXPECT_EQ(home.settings().stringValue("surfaceMode"), c.expectedMode == SurfaceMode::notch ? "notch" : "pill")
            << c.name;
        EXPECT_EQ(home.settings().value("pillOffset"),
                  QJsonValue(QJsonArray{c.expectedOffset.width(), c.expectedOffset.height()}))
            << c.name;
        EXPECT_TRUE(store.chats().count("mock:0")) << c.name; // the demo chats are there from the start
    }

    test::TempHome home;
    CountingSound sound;
    AppStore store(&sound);
    int modeSignals = 0;
    QObject::connect(&store, &AppStore::modeChanged, [&] { ++modeSignals; });
    store.setModeName("notch");
    store.setModeName("bogus");
    store.setPillOffset({3, 4});
    store.setPillDragTranslation({9, 9});
    EXPECT_EQ(modeSignals, 1);
    EXPECT_EQ(home.settings().stringValue("surfaceMode"), "notch");
    EXPECT_EQ(home.settings().value("pillOffset"), QJsonValue(QJsonArray{3, 4}));
    EXPECT_FALSE(home.settings().contains("pillDragTranslation"));
}

TEST(AppStoreWithServer, RequestReachesTheStoreAndTheDecisionReachesTheHook) {
    test::TempHome home;
    CountingSound sound;
    AppStore store(&sound);
    store.setLiveSessions({live("claude:s-1", AgentKind::claude, "web \u00B7 main")});

    ApprovalSocketServer::Options o;
    o.ownsSocketFile = true;
    ApprovalSocketServer server(o);
    // The server's callbacks run on its thread; the store is touched only on this one.
    server.onApproval = [&store](const PendingApproval &p) {
        QMetaObject::invokeMethod(&store, [&store, p] { store.receiveApproval(p); }, Qt::QueuedConnection);
    };
    server.onApprovalDropped = [&store](const std::string &id) {
        QMetaObject::invokeMethod(&store, [&store, id] { store.approvalDropped(id); }, Qt::QueuedConnection);
    };
    store.onApprovalDecision = [&server](const std::string &id, bool allow) { server.respond(id, allow); };
    ASSERT_TRUE(server.start());

    const QByteArray req = R"({"source":"claude","event":"PermissionRequest","status":"waiting_for_approval",)"
                           R"("session_id":"s-1","cwd":"/home/u/web","tool":"Write","tool_input":{"file_path":"/a"}})";
    test::SocketClient hook(server.socketPath());
    ASSERT_TRUE(hook.send(req));
    ASSERT_TRUE(spin([&] { return store.pendingApprovals().count("claude:s-1") == 1; }));
    const ChatMessage card = store.chats().at("claude:s-1").back();
    EXPECT_EQ(card.action()->kind, ActionKind::edit);
    EXPECT_EQ(card.action()->detail, "/a");

    store.select("claude:s-1");
    store.decide(QString::fromStdString(card.id), QStringLiteral("approved"));
    const auto reply = hook.read(2000ms);
    EXPECT_EQ(reply.data, R"({"decision":"allow"})");
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(store.pendingApprovals().empty());

    // A hook that gives up while waiting takes its count with it.
    test::SocketClient quitter(server.socketPath());
    ASSERT_TRUE(quitter.send(req));
    ASSERT_TRUE(spin([&] { return store.pendingApprovals().count("claude:s-1") == 1; }));
    const std::string quitterCard = store.chats().at("claude:s-1").back().id;
    quitter.close();
    ASSERT_TRUE(spin([&] { return store.pendingApprovals().empty(); }));
    EXPECT_FALSE(store.canDecide("claude:s-1", quitterCard));
}
