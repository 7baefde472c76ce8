#pragma once
// The vocabulary every subsystem shares: observed sessions and their companions.
// Plain values: copying copies everything. Texts are UTF-8 std::string.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace wenlow {

using TimePoint = std::chrono::system_clock::time_point;

enum class AgentKind { claude, opencode, cursor, codex };
enum class SessionStatus { running, waiting, done, idle };
enum class LiveState { idle, thinking, awaiting, limit, error };
enum class SubLiveState { thinking, reading, editing };
enum class ActionKind { read, plan, edit, command };
enum class ActionStatus { pending, approved, rejected };
enum class DetailTab { metrics, progress, chat, pill };
enum class DetailRoute { list, detail };
enum class SurfaceMode { pill, notch };

inline constexpr DetailTab kAllDetailTabs[] = {DetailTab::metrics, DetailTab::progress, DetailTab::chat,
                                               DetailTab::pill};

// The agent word used in session ids and session keys ("claude", "codex", ...).
const char *agentWord(AgentKind kind);
std::optional<AgentKind> agentKindFromWord(std::string_view word);

// Localized labels, looked up by their English wording (see model_labels.cpp).
std::string title(DetailTab tab);
std::string label(SessionStatus status);
std::string label(LiveState state);
std::string label(ActionKind kind);

struct TodoItem {
    std::string id; // UUID text, minted by the producer
    bool done = false;
    std::string text;
};

struct Subagent {
    std::string id; // UUID text
    std::string desc;
    std::string verb;
    SubLiveState live = SubLiveState::thinking;
};

struct SessionProgress {
    std::vector<TodoItem> todos;
    std::vector<Subagent> subs;
    static const SessionProgress &empty();
};

struct SessionAccount {
    struct Row {
        std::string label;
        std::string value;
    };
    std::optional<std::string> planBadge;
    std::vector<Row> rows;
    static const SessionAccount &empty();
};

struct ChatMessage {
    struct User {
        std::string text;
    };
    struct Assistant {
        std::string text;
    };
    struct Action {
        ActionKind kind = ActionKind::read;
        std::string detail;
        ActionStatus status = ActionStatus::pending;
    };
    using Kind = std::variant<User, Assistant, Action>;

    std::string id;
    Kind kind;
    std::optional<std::string> requestId;

    bool isUser() const { return std::holds_alternative<User>(kind); }
    bool isAssistant() const { return std::holds_alternative<Assistant>(kind); }
    bool isAction() const { return std::holds_alternative<Action>(kind); }
    const Action *action() const { return std::get_if<Action>(&kind); }
    Action *action() { return std::get_if<Action>(&kind); }
    // The text of a user or assistant message; empty for an action.
    std::string text() const;
};

// A tool call the agent made that has no result yet (it runs, or waits for the user's permission).
struct OpenToolCall {
    std::string id;   // the agent's own id of the call
    std::string name; // the tool, as the agent names it ("Bash", "Edit", ...)
    // What the call is about: the first non-empty text among the input's "command", "file_path",
    // "filePath", "description", "pattern" and "url", cut to its first line ("\n…" added when more
    // lines follow) and to about a kilobyte. Enough to tell calls of one tool apart.
    std::string subject;
    bool operator==(const OpenToolCall &) const = default;
};

// Why a session shows what was read earlier: the agent has written since and that is not read yet;
// its files could not be read since (damaged, locked, or too slow to read); or the reading of them
// again has not come back yet.
enum class StaleCause { writtenSince, unreadable, readingLate };

struct Session {
    std::string id;
    AgentKind agent = AgentKind::claude;
    std::string name;
    std::string project;
    std::string tokens;
    SessionStatus status = SessionStatus::idle;
    std::string model;
    int64_t ctxWindow = 0;
    int64_t ctxUsed = 0;
    LiveState live = LiveState::idle;
    std::string sub;
    int64_t turnSec = 0;
    int64_t outTok = 0;
    int64_t inTok = 0;
    int64_t cacheTok = 0;
    std::string costUsd;
    std::string costBrl;
    std::optional<std::string> reset;
    SessionAccount account;
    SessionProgress progress;
    std::vector<ChatMessage> thread;
    int32_t pid = 0;
    std::string cwd;
    bool needsApproval = false;
    std::optional<TimePoint> startedAt;
    double costUsdValue = 0;
    int64_t cacheReadTok = 0;
    std::optional<int64_t> linesAdded;
    std::optional<int64_t> linesRemoved;
    std::optional<int64_t> filesChanged;
    // Set while what is shown is older than what the agent has: the moment it was read, for the views to
    // say how old it is, and why it is that old.
    std::optional<TimePoint> asOf;
    StaleCause asOfCause = StaleCause::writtenSince;
    // Empty for agents whose source does not follow their tool calls.
    std::vector<OpenToolCall> openTools;
    // Nothing the agent offers tells which conversation the process holds: the session stands for the
    // process alone, and no prompt is typed into it (it might land in a conversation the user did not
    // mean).
    bool conversationUnknown = false;
    // Calls of openTools' kind that the agent closed itself because its process ended first (a later
    // process that took the conversation up wrote so): nobody answered them.
    std::vector<std::string> endedTools;
    // What tells the session apart from others of one folder: the terminal its process runs in, as
    // `tty` names it ("pts/3"; empty without one), and the conversation's title or first prompt (one
    // line, cut; empty before the first prompt).
    std::string terminal;
    std::string title;
    // Other processes of the agent hold this very conversation too (a second Claude Code that resumed
    // it): each as the terminal it runs in, or "pid N" without one. A prompt would land in whichever
    // process reads it, so none is sent until the user picks this session's terminal.
    std::vector<std::string> sharedWith;
    // When this process took up the conversation, as the agent itself records it (milliseconds since
    // the epoch; none when it does not say): of processes sharing a conversation, the one that held it
    // first keeps its id.
    std::optional<int64_t> conversationSince;
    bool terminalPicked = false; // the user picked this session's terminal for its shared conversation
    // The file the agent records the conversation in (Claude Code's transcript, Codex's rollout,
    // OpenCode's database): a prompt counts as delivered once it is there. Empty for agents without one.
    std::string recordPath;

    // Share of cache-read tokens among the context tokens, rounded half away from zero; none below 1 token.
    std::optional<int64_t> cacheHitPercent() const;
};

// What a session shown from an earlier read says of itself ("As read at 14:03:07 …", the time in the
// local zone); empty while it is current.
std::string asOfLabel(const Session &session);

struct ClaudeUsage {
    struct Window {
        int64_t usedPct = 0;
        std::optional<TimePoint> resetsAt;
        bool operator==(const Window &) const = default;
    };
    std::optional<Window> fiveHour;
    std::optional<Window> sevenDay;
    TimePoint capturedAt{};

    bool isEmpty() const { return !fiveHour && !sevenDay; }
    bool operator==(const ClaudeUsage &) const = default;
};

// Whether a session can take a prompt now and, when it cannot, why: a sentence for the user in
// lower case, as the sender words it ("the agent is not in the foreground of its terminal"), empty
// when nobody said.
struct SendCheck {
    bool can = false;
    std::string why;
    SendCheck(bool can = false, std::string why = {}) : can(can), why(std::move(why)) {}
    explicit operator bool() const { return can; }
    bool operator==(const SendCheck &) const = default;
};
// By session id.
using SendChecks = std::map<std::string, SendCheck>;

} // namespace wenlow
