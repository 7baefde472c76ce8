// The permission requests on their own, over a conversation map and a session list the test holds:
// where a request is filed, the stand-ins of sessions nobody lists, and the binding of a card to the
// agent's open tool call (answered in the terminal, or its agent ended before an answer).
#include "store/approvals.h"

#include <QJsonObject>

#include <gtest/gtest.h>

using namespace wenlow;

namespace {

Session listed(std::string id, AgentKind agent, std::string project, std::string cwd = {}, int32_t pid = 0) {
    Session s;
    s.id = std::move(id);
    s.agent = agent;
    s.project = std::move(project);
    s.cwd = std::move(cwd);
    s.pid = pid;
    return s;
}

PendingApproval request(std::string id, AgentKind source, std::string sessionKey, std::string cwd,
                        std::string command = "npm test") {
    const std::string detail =
        approvalDetail("Bash", QJsonObject{{QStringLiteral("command"), QString::fromStdString(command)}});
    return PendingApproval{std::move(id), source, std::move(sessionKey), "Bash", detail, std::move(cwd)};
}

ChatMessage said(std::string id) { return ChatMessage{std::move(id), ChatMessage::Assistant{"working"}, std::nullopt}; }

struct ApprovalsTest : testing::Test {
    Approvals::Chats chats;
    std::vector<Session> live;
    std::optional<std::string> selected;
    Approvals approvals{chats, live, selected};

    // The id of the card carrying `requestId`.
    std::string card(const std::string &requestId) {
        for (const auto &[key, list] : chats)
            for (const ChatMessage &m : list)
                if (m.requestId == requestId) return m.id;
        return {};
    }
};

} // namespace

TEST_F(ApprovalsTest, ARequestIsFiledUnderTheSessionItNamesOrTheOneSessionOfItsFolder) {
    live = {listed("claude:a1", AgentKind::claude, "web \u00B7 main", "/src/web"),
            listed("codex:c1", AgentKind::codex, "webapp", "/src/webapp"),
            listed("codex:c2", AgentKind::codex, "api", "/src/api"),
            listed("codex:c3", AgentKind::codex, "api", "/src/api")};
    struct Case {
        const char *name;
        PendingApproval request;
        std::string filedUnder;
    } cases[] = {
        {"names its session", request("r", AgentKind::claude, "claude:a1", "/src/web"), "claude:a1"},
        {"names one nobody lists yet", request("r", AgentKind::claude, "claude:new", "/src/web"), "claude:new"},
        {"names none: the one of its agent in its folder", request("r", AgentKind::claude, "claude:", "/src/web"),
         "claude:a1"},
        {"a folder that only shares a prefix is another", request("r", AgentKind::codex, "codex:", "/src/web"),
         "codex:"},
        {"two in the folder: no guessing", request("r", AgentKind::codex, "codex:", "/src/api"), "codex:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(approvals.sessionId(c.request), c.filedUnder);
    }

    // One conversation open in two terminals: the card goes on the row of the process that asked.
    {
        const std::vector<Session> before = live;
        live.push_back(listed("opencode:ses_1", AgentKind::opencode, "web", "/src/web", 401));
        live.push_back(listed("opencode:ses_1@402", AgentKind::opencode, "web", "/src/web", 402));
        live.push_back(listed("opencode:ses_12", AgentKind::opencode, "web", "/src/web", 403));
        for (std::size_t i = live.size() - 3; i < live.size() - 1; ++i) live[i].sharedWith = {"pts/9"};
        auto askedBy = [](int32_t pid) {
            PendingApproval r = request("r", AgentKind::opencode, "opencode:ses_1", "/src/web");
            r.agentPid = pid;
            r.agentStart = "1";
            return r;
        };
        EXPECT_EQ(approvals.sessionId(askedBy(402)), "opencode:ses_1@402");
        EXPECT_EQ(approvals.sessionId(askedBy(401)), "opencode:ses_1");
        EXPECT_EQ(approvals.sessionId(askedBy(403)), "opencode:ses_1") << "another conversation's process";
        EXPECT_EQ(approvals.sessionId(askedBy(0)), "opencode:ses_1");
        live = before;
    }

    approvals.file(request("r1", AgentKind::claude, "claude:", "/src/web"));
    approvals.file(request("r2", AgentKind::claude, "claude:a1", "/src/web", "ls"));
    EXPECT_EQ(approvals.pending(), (std::map<std::string, int>{{"claude:a1", 2}}));
    ASSERT_EQ(chats["claude:a1"].size(), 2u);
    EXPECT_TRUE(approvals.canDecide("claude:a1", card("r1")));
    EXPECT_EQ(approvals.decidableIds("claude:a1"), (std::set<std::string>{card("r1"), card("r2")}));
    EXPECT_FALSE(approvals.isStandIn("claude:a1"));
}

// A request whose session nobody lists stands in for it (told by what the request said, and taking no
// prompt); one whose session left the list keeps its last listed copy. A flood of them is capped.
TEST_F(ApprovalsTest, UnlistedSessionsWithWaitingRequestsAreStoodInFor) {
    approvals.file(request("r1", AgentKind::codex, "codex:fresh", "/home/u/shop"));
    ASSERT_TRUE(approvals.isStandIn("codex:fresh"));
    std::vector<Session> standIns = approvals.standIns();
    ASSERT_EQ(standIns.size(), 1u);
    EXPECT_EQ(standIns[0].id, "codex:fresh");
    EXPECT_EQ(standIns[0].agent, AgentKind::codex);
    EXPECT_EQ(standIns[0].name, "Codex");
    EXPECT_EQ(standIns[0].project, "shop");
    EXPECT_EQ(standIns[0].pid, 0);

    Session shown = listed("claude:b", AgentKind::claude, "docs \u00B7 main", "/src/docs", 42);
    shown.openTools = {OpenToolCall{"call-1", "Bash", "npm test"}};
    live = {shown};
    approvals.file(request("r2", AgentKind::claude, "claude:b", "/src/docs"));
    EXPECT_FALSE(approvals.isStandIn("claude:b"));
    approvals.noteListed();
    live.clear(); // its agent moved to another conversation while the request waits
    ASSERT_TRUE(approvals.isStandIn("claude:b"));
    standIns = approvals.standIns();
    ASSERT_EQ(standIns.size(), 2u);
    const Session &kept = standIns[0].id == "claude:b" ? standIns[0] : standIns[1];
    EXPECT_EQ(kept.project, "docs \u00B7 main") << "its last listed copy";
    EXPECT_EQ(kept.pid, 0) << "no process is known to hold it";
    EXPECT_TRUE(kept.openTools.empty());

    approvals.setPendingCount("claude:b", 0);
    approvals.setPendingCount("codex:fresh", 0);
    EXPECT_TRUE(approvals.standIns().empty());
    for (std::size_t i = 0; i < Approvals::kMaxStandIns + 3; ++i)
        approvals.file(
            request("f" + std::to_string(i), AgentKind::claude, "claude:made-up-" + std::to_string(100 + i), "/x"));
    standIns = approvals.standIns();
    ASSERT_EQ(standIns.size(), Approvals::kMaxStandIns);
    EXPECT_NE(standIns.back().sub.find('3'), std::string::npos) << standIns.back().sub;
}

// A waiting card is bound to the agent's open call of the same tool and subject (two alike, to two
// calls), and stands after the message the agent's thread ended with. A call that closes without us
// was answered in the terminal; one closed because its process ended (or the conversation is now
// another process's) was answered by nobody.
TEST_F(ApprovalsTest, ACardFollowsItsToolCallToWhoeverSettledIt) {
    struct Case {
        const char *name;
        std::function<void(Session &)> close;
        bool agentEnded;
    } cases[] = {
        {"answered in the terminal", [](Session &s) { s.openTools.erase(s.openTools.begin()); }, false},
        {"the process ended",
         [](Session &s) {
             s.endedTools.push_back(s.openTools.front().id);
             s.openTools.erase(s.openTools.begin());
         },
         true},
        {"another process took the conversation up",
         [](Session &s) {
             s.openTools.erase(s.openTools.begin());
             s.pid = 77;
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        chats.clear();
        Session s = listed("claude:a", AgentKind::claude, "web", "/src/web", 42);
        s.thread = {said("m1"), said("m2")};
        s.openTools = {OpenToolCall{"call-1", "Bash", "npm test"}, OpenToolCall{"call-2", "Bash", "npm test"},
                       OpenToolCall{"call-3", "Read", "npm test"}};
        live = {s};
        Approvals fresh(chats, live, selected);
        fresh.file(request("r1", AgentKind::claude, "claude:a", "/src/web"));
        fresh.file(request("r2", AgentKind::claude, "claude:a", "/src/web"));
        EXPECT_TRUE(fresh.followAgents().bySession.empty()) << "bound, nothing settled";
        const Approvals::RequestInfo *first = fresh.requestInfo(card("r1"));
        const Approvals::RequestInfo *second = fresh.requestInfo(card("r2"));
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->toolCall, "call-1");
        EXPECT_EQ(second->toolCall, "call-2") << "two alike go to two calls";
        EXPECT_EQ(first->askedBy, 42);
        EXPECT_EQ(first->anchor, "m2");

        c.close(live[0]);
        const Approvals::Settled settled = fresh.followAgents();
        EXPECT_EQ(settled.bySession, (std::map<std::string, int>{{"claude:a", 1}}));
        EXPECT_EQ(settled.withdrawn, std::vector<std::string>{"r1"});
        const std::string settledCard = chats["claude:a"][0].id;
        EXPECT_EQ(fresh.agentEndedBeforeAnswer(settledCard), c.agentEnded);
        EXPECT_EQ(fresh.wasAnsweredByAgent(settledCard), !c.agentEnded);
        EXPECT_FALSE(fresh.canDecide("claude:a", settledCard));
        EXPECT_TRUE(fresh.canDecide("claude:a", card("r2"))) << "the other still waits";
        EXPECT_TRUE(fresh.followAgents().bySession.empty()) << "settled once";
    }
}

// The server gave up on a request, or the agent said it settled it: its card stops waiting and says
// which; unknown ids touch nothing.
TEST_F(ApprovalsTest, AWaitEndsOnceAndSaysHow) {
    approvals.file(request("r1", AgentKind::claude, "claude:a", "/src"));
    approvals.file(request("r2", AgentKind::claude, "claude:a", "/src"));
    const std::string dropped = card("r1"), answered = card("r2");
    EXPECT_EQ(approvals.endWait("r1", Approvals::Ending::dropped), "claude:a");
    EXPECT_EQ(approvals.endWait("r2", Approvals::Ending::answeredByAgent), "claude:a");
    EXPECT_EQ(approvals.endWait("r1", Approvals::Ending::dropped), std::nullopt) << "ended already";
    EXPECT_EQ(approvals.endWait("unknown", Approvals::Ending::dropped), std::nullopt);
    EXPECT_EQ(approvals.endWait("", Approvals::Ending::dropped), std::nullopt);
    EXPECT_TRUE(approvals.isExpired(dropped));
    EXPECT_FALSE(approvals.isExpired(answered));
    EXPECT_TRUE(approvals.wasAnsweredByAgent(answered));
    EXPECT_TRUE(approvals.settledWithoutUs(dropped) && approvals.settledWithoutUs(answered));
    EXPECT_TRUE(approvals.decidableIds("claude:a").empty());
}

// A stream of requests keeps each conversation and the number of conversations bounded, and never
// drops a card that still waits for the user (nor the selected or a listed session's conversation).
TEST_F(ApprovalsTest, TheConversationsStayBoundedWithoutLosingAWaitingCard) {
    live = {listed("claude:listed", AgentKind::claude, "web")};
    selected = "claude:shown";
    chats["claude:listed"] = {said("l")};
    chats["claude:shown"] = {said("s")};
    approvals.file(request("keep", AgentKind::claude, "claude:a", "/src"));
    for (std::size_t i = 0; i < Approvals::kMaxChatMessages + 10; ++i) {
        approvals.file(request("r" + std::to_string(i), AgentKind::claude, "claude:a", "/src"));
        approvals.endWait("r" + std::to_string(i), Approvals::Ending::dropped);
    }
    EXPECT_EQ(chats["claude:a"].size(), Approvals::kMaxChatMessages);
    EXPECT_FALSE(card("keep").empty()) << "the waiting card stays";
    for (std::size_t i = 0; i < Approvals::kMaxChatSessions + 10; ++i) {
        const std::string key = "claude:k" + std::to_string(i);
        approvals.file(request("k" + std::to_string(i), AgentKind::claude, key, "/src"));
        approvals.endWait("k" + std::to_string(i), Approvals::Ending::dropped);
    }
    EXPECT_LE(chats.size(), Approvals::kMaxChatSessions);
    EXPECT_TRUE(chats.count("claude:a") && chats.count("claude:listed") && chats.count("claude:shown"));
}
