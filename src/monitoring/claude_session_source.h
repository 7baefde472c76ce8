#pragma once
// Claude Code's live sessions: finds the transcript of each Claude Code process, reads it
// incrementally and builds the Session shown in the overlay.
//
// Transcripts live in ~/.claude/projects/<project folder>/<session id>.jsonl. A process is tied to
// its session only by evidence: the entry Claude Code keeps for each running process in
// ~/.claude/sessions/<pid>.json, else the hook script's ~/.wenlow/session-map/claude-<pid>.json,
// else the session folder the process holds open. A process nothing ties is a session of its own
// without a conversation, never the folder's newest transcript (another Claude Code's, perhaps).

#include "model/model.h"
#include "monitoring/jsonl_reader.h"
#include "monitoring/prices.h"
#include "monitoring/session_source.h"
#include "platform/clock.h"

#include <simdjson.h>

#include <QJsonObject>
#include <QJsonValue>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wenlow {

class ClaudeSessionSource final : public SessionSource {
public:
    struct ClaudeAccount {
        std::optional<std::string> planBadge;
        std::optional<std::string> email;
    };

    struct Task {
        std::string id; // minted once, when the task is created: views compare sessions by it
        std::string subject;
        std::string status;
    };

    struct OpenTool {
        std::string id;
        std::string name;
        std::optional<std::string> arg;
        std::string subject; // see OpenToolCall::subject
    };

    // Everything read so far from one transcript.
    struct Accum {
        explicit Accum(const std::string &path);

        JSONLReader reader;
        std::string uuid;    // the session id: the file name without ".jsonl"
        TokenUsage total;     // each assistant response counted once
        TokenUsage lastUsage; // the latest response's usage
        std::string model;
        std::string gitBranch;
        std::string version;
        std::string lastLineType;
        TimePoint lastActivity = TimePoint::min(); // when this source last read a typed line
        std::optional<TimePoint> startTime;
        int64_t linesAdded = 0;
        int64_t linesRemoved = 0;
        std::set<std::string> files;
        std::vector<TodoItem> todoWrite;
        std::vector<Task> tasks;
        std::vector<OpenTool> openTools;
        // The latest calls closed because their process ended unanswered (kMaxEndedTools at most).
        std::deque<std::string> endedTools;
        // What names the conversation: the title the user gave it (/rename), the one Claude Code made
        // up, and the first prompt.
        std::string customTitle;
        std::string aiTitle;
        std::string firstPrompt;
        std::deque<ChatMessage> messages; // at most kMaxMessages, oldest first

        // The monitor pass that last asked for this transcript: the state of a session that ended is
        // dropped after kForgetAfterPasses passes that did not ask for it.
        uint64_t lastAskedPass = 0;

        // Claude Code writes one line per content block of a response, each repeating the
        // response's id and usage; the usage of every response is remembered by id so a repeat,
        // however late, replaces what it counted instead of adding to it (one entry per response).
        std::unordered_map<std::string, TokenUsage> countedResponses;

        // Forgets everything read; the reader, the session id and the activity time stay.
        void reset();
        void appendMessage(ChatMessage message);
        void noteEndedTool(std::string id);
    };

    static constexpr std::size_t kMaxMessages = 60;
    static constexpr std::size_t kMaxEndedTools = 16;
    // The state of a transcript that this many passes in a row did not ask for is dropped (its
    // session ended); it is read again from its start should the session come back. Counted in
    // passes, not time, so a suspended machine, a clock that jumps or a slow pass forgets nothing.
    static constexpr uint64_t kForgetAfterPasses = 24;
    // A session whose last line was not a user line is waiting after this long without new lines.
    static constexpr std::chrono::seconds kQuietBeforeWaiting{8};

    // Reads Claude Code's files below `home` (default: the user's home folder) and the session
    // map below `appFolder` (default: ~/.wenlow). Touches no file until asked for a snapshot.
    explicit ClaudeSessionSource(const Clock &clock = Clock::system(), std::string home = {},
                                 std::string appFolder = {});

    std::optional<Session> snapshot(const LiveProcess &process, double rate, const PriceTable &prices) override;
    // Every pass, with or without Claude Code processes, is counted; at its end the state of
    // transcripts the last kForgetAfterPasses passes did not ask for is dropped.
    void beginPass() override;
    void endPass() override;

    // --- Where the transcript is

    // Claude Code's folder name for a working folder: every UTF-16 code unit that is not an ASCII
    // letter or digit becomes "-". A name longer than 200 is cut to 200 and followed by "-" (Claude
    // Code then appends a hash of its own, found by projectFolder()).
    static std::string projectDirectoryName(std::string_view cwd);
    // The project folder of a working folder, when it can be named or found.
    std::optional<std::string> projectFolder(const std::string &cwd) const;
    // The session this process holds, by evidence alone (see above); none when nothing tells.
    std::optional<std::string> ownSessionId(const LiveProcess &process) const;
    // The session Claude Code's own entry for the process names, when the entry was written by this
    // process (same id and start time) in this working folder.
    std::optional<std::string> registeredSessionId(int32_t pid, const std::string &cwd) const;
    // When the process took up `sessionId`, from that same entry: "sessionSince" once it switched
    // (/resume, /clear), else "startedAt" (it has held it since it started). None when the entry
    // names another session or was not written by this process.
    std::optional<int64_t> registeredSince(int32_t pid, const std::string &cwd, const std::string &sessionId) const;
    // The session the hook script's map names, when the map was written for this process.
    std::optional<std::string> mappedSessionId(int32_t pid, const std::string &cwd) const;
    // The session whose temporary folder the process holds open, when it holds exactly one.
    std::optional<std::string> heldTasksSessionId(int32_t pid, const std::string &cwd) const;
    // The session of a process nothing ties to a conversation: listed, marked, never typed into.
    static Session unknownConversation(const LiveProcess &process);
    // Drops the state of deleted transcripts of the same project folder.
    void pruneAccums(const std::string &current, const std::string &cwd);

    // --- The account, read once from ~/.claude.json
    const ClaudeAccount &account();
    static std::string planBadge(std::string_view organizationType);
    SessionAccount accountSummary(const std::string &version);

    // --- Reading and building
    void ingestNewLines(Accum &accum);
    bool isWaiting(const Accum &accum) const;
    struct ProgressAndActivity {
        std::vector<TodoItem> todos;
        std::vector<Subagent> subagents;
        std::string activity;
    };
    static ProgressAndActivity progressAndActivity(const Accum &accum);
    Session buildSession(const Accum &accum, const LiveProcess &process, double rate, const PriceTable &prices);
    static std::string projectLabel(const std::string &cwd, const std::string &branch);
    // The session's title as a list row shows it: the first of the custom title, Claude Code's own
    // and the first prompt, on one line and cut to kTitleCharacters.
    static std::string sessionTitle(const Accum &accum);
    static constexpr qsizetype kTitleCharacters = 60;
    static std::optional<std::string> toolArgument(std::string_view name, simdjson::dom::object input);

    const std::string &projectsRoot() const { return m_projectsRoot; }
    // The state kept for a transcript path (tests and benchmarks look inside).
    Accum *accum(const std::string &path);
    std::size_t accumCount() const { return m_accums.size(); }

private:
    static std::optional<std::string> checkedSessionId(const QJsonObject &object, const char *key,
                                                       const std::string &cwd);
    void ingestLine(Accum &accum, simdjson::dom::object line, TimePoint now);
    void forgetUnaskedAccums();

    const Clock &m_clock;
    std::string m_home;
    std::string m_projectsRoot;
    std::string m_sessionMapFolder;
    std::map<std::string, std::unique_ptr<Accum>> m_accums;
    std::optional<ClaudeAccount> m_cachedAccount;
    // Passes counted from 1; a snapshot outside a pass counts as a pass of its own.
    uint64_t m_pass = 0;
    bool m_inPass = false;
};

} // namespace wenlow
