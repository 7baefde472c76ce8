/*
 * Builds the fixed demo content: six sample sessions, their to-do and subagent progress, a Claude
 * usage reading and a few chats. The tables are linked only by session id ("mock:0" to "mock:5").
 * Every accessor except sampleChats builds its value once, in a function-local static, and then
 * hands back that same object. sessionSamples depends on both sampleSessions and sampleProgress,
 * so it sees whatever those two tables hold.
 */
#include "model/demo_data.h"

#include "platform/uuid.h"

namespace wenlow {
namespace {

// Copies each argument into its Session field unchanged. Tokens and costs stay as preformatted
// text ("128.4k", "R$ 0,21"). `reset` is left empty unless given, and only mock:5 gives one.
Session makeSample(const char *id, AgentKind agent, const char *name, const char *project, const char *tokens,
                   SessionStatus status, const char *model, int64_t ctxWindow, int64_t ctxUsed, LiveState live,
                   const char *sub, int64_t turnSec, int64_t outTok, const char *costUsd, const char *costBrl,
                   std::optional<std::string> reset = std::nullopt) {
    Session s;
    s.id = id;
    s.agent = agent;
    s.name = name;
    s.project = project;
    s.tokens = tokens;
    s.status = status;
    s.model = model;
    s.ctxWindow = ctxWindow;
    s.ctxUsed = ctxUsed;
    s.live = live;
    s.sub = sub;
    s.turnSec = turnSec;
    s.outTok = outTok;
    s.costUsd = costUsd;
    s.costBrl = costBrl;
    s.reset = std::move(reset);
    return s;
}

// Each helper calls newUuidText once per item it builds. Inside the cached tables that happens
// only on the first call.
TodoItem todo(bool done, const char *text) { return TodoItem{newUuidText(), done, text}; }
Subagent subagent(const char *desc, const char *verb, SubLiveState live) {
    return Subagent{newUuidText(), desc, verb, live};
}

// The message's last member is always left empty.
ChatMessage user(const char *text) { return ChatMessage{newUuidText(), ChatMessage::User{text}, std::nullopt}; }
ChatMessage assistant(const char *text) {
    return ChatMessage{newUuidText(), ChatMessage::Assistant{text}, std::nullopt};
}
ChatMessage action(ActionKind kind, const char *detail, ActionStatus status) {
    return ChatMessage{newUuidText(), ChatMessage::Action{kind, detail, status}, std::nullopt};
}

} // namespace

// Agents of four kinds, in running, waiting, done and idle states. The ids are the keys that
// sampleProgress and sampleChats use.
const std::vector<Session> &sampleSessions() {
    static const std::vector<Session> sessions = {
        makeSample("mock:0", AgentKind::claude, "Claude Code", "harness-web \u00B7 main", "128.4k",
                   SessionStatus::running, "claude-opus-4", 200000, 148000, LiveState::thinking, "Editing NotchView",
                   25, 959, "$0.04", "R$ 0,21"),
        makeSample("mock:1", AgentKind::opencode, "OpenCode", "billing-service \u00B7 fix/webhooks", "84.1k",
                   SessionStatus::running, "gpt-5", 128000, 71000, LiveState::thinking, "Reading webhook_handler", 12,
                   1240, "$0.06", "R$ 0,31"),
        makeSample("mock:2", AgentKind::claude, "Claude Code", "mobile-app \u00B7 feat/onboarding", "210.7k",
                   SessionStatus::waiting, "claude-sonnet-4-5", 200000, 181000, LiveState::awaiting,
                   "Awaiting edit approval", 65, 340, "$0.02", "R$ 0,10"),
        makeSample("mock:3", AgentKind::codex, "Codex", "auth-gateway \u00B7 main", "51.2k", SessionStatus::running,
                   "gpt-5-codex", 256000, 44000, LiveState::thinking, "Running integration tests", 92, 2110, "$0.11",
                   "R$ 0,57"),
        makeSample("mock:4", AgentKind::cursor, "Cursor", "docs-site \u00B7 main", "42.3k", SessionStatus::done,
                   "gpt-5", 128000, 39000, LiveState::error, "Tests failed \u2014 2 of 48", 8, 180, "$0.01", "R$ 0,05"),
        makeSample("mock:5", AgentKind::claude, "Claude Code", "infra-terraform \u00B7 staging", "15.8k",
                   SessionStatus::idle, "claude-haiku-4", 200000, 12000, LiveState::limit, "", 0, 0, "$0.00", "R$ 0,00",
                   std::string("15:30")),
    };
    return sessions;
}

// Keyed by session id. mock:0 has both to-dos and subagents, mock:1 only to-dos, and mock:3 only
// subagents. mock:2, mock:4 and mock:5 have no entry.
const std::map<std::string, SessionProgress> &sampleProgress() {
    static const std::map<std::string, SessionProgress> progress = [] {
        std::map<std::string, SessionProgress> m;
        m["mock:0"] =
            SessionProgress{{todo(true, "Read NotchView structure"), todo(true, "Map session states"),
                             todo(false, "Implement context ring"), todo(false, "Add usage meters"),
                             todo(false, "Test at 200k and 1M tokens")},
                            {subagent("Explore the codebase", "Reading SessionMonitor", SubLiveState::reading),
                             subagent("Write tests", "Editing NotchViewTests", SubLiveState::editing)}};
        m["mock:1"] = SessionProgress{{todo(true, "Reproduce the webhook bug"), todo(false, "Fix the retry handler"),
                                       todo(false, "Add regression test")},
                                      {}};
        m["mock:3"] = SessionProgress{{},
                                      {subagent("Run test suite", "Running integration_test", SubLiveState::thinking),
                                       subagent("Audit dependencies", "Reading go.mod", SubLiveState::reading)}};
        return m;
    }();
    return progress;
}

const std::vector<Session> &sessionSamples() {
    static const std::vector<Session> samples = [] {
        std::vector<Session> list = sampleSessions();
        const auto &progress = sampleProgress();
        for (auto &s : list) {
            const auto it = progress.find(s.id);
            // A session with no entry, such as mock:4, gets SessionProgress::empty() rather than
            // keeping a default. Each entry is copied into the session.
            s.progress = it != progress.end() ? it->second : SessionProgress::empty();
        }
        return list;
    }();
    return samples;
}

const ClaudeUsage &sampleUsage() {
    static const ClaudeUsage usage = [] {
        // `now` is read only on the first call, because the result is cached. The two time points
        // are therefore 9,600 s (2 h 40 min) and 259,200 s (3 days) after that first call. They
        // stay fixed while the process keeps running.
        const TimePoint now = std::chrono::system_clock::now();
        ClaudeUsage u;
        u.fiveHour = ClaudeUsage::Window{42, now + std::chrono::seconds(9600)};
        u.sevenDay = ClaudeUsage::Window{18, now + std::chrono::seconds(259200)};
        u.capturedAt = now;
        return u;
    }();
    return usage;
}

// Unlike the tables above, this map is rebuilt on every call, so newUuidText runs again for each
// message. Only mock:0, mock:2 and mock:3 have chats, and each ends on a pending action.
std::map<std::string, std::vector<ChatMessage>> sampleChats() {
    std::map<std::string, std::vector<ChatMessage>> chats;
    chats["mock:0"] = {
        user("Add the context meter to the notch."),
        assistant("Got it. I'll review the current structure before editing."),
        action(ActionKind::read, "NotchView \u00B7 SessionMonitor", ActionStatus::approved),
        assistant("Found the right component. Here's my plan:"),
        action(ActionKind::plan, "3 steps \u2014 edit NotchView, add RingGauge, cover with tests",
               ActionStatus::pending),
    };
    chats["mock:2"] = {
        user("Finish the onboarding flow."),
        assistant("I'll apply the edit to OnboardingCoordinator to wire up the last step."),
        action(ActionKind::edit, "OnboardingCoordinator \u00B7 +42 \u22128", ActionStatus::pending),
    };
    chats["mock:3"] = {
        assistant("Integration tests are running. I need to run a command to migrate the staging database."),
        action(ActionKind::command, "make db-migrate ENV=staging", ActionStatus::pending),
    };
    return chats;
}

} // namespace wenlow
