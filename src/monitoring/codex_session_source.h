#pragma once
// Codex's live sessions. Codex writes each thread as a JSON-lines rollout file in a dated tree,
// ~/.codex/sessions/YYYY/MM/DD/rollout-<time>-<thread id>.jsonl, whose first line names the thread
// and its working folder. The hook script names a process's thread in
// ~/.wenlow/session-map/codex-<pid>.json (trusted while that very process lives); without it the
// rollout the process holds open is its thread. A process holding none has no thread yet and is a
// session of its own: the folder's newest rollout may be another live Codex's. Each thread keeps one record, fed only the lines appended since the previous pass.

#include "model/model.h"
#include "monitoring/jsonl_reader.h"
#include "monitoring/session_source.h"
#include "platform/clock.h"

#include <simdjson.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <time.h>

namespace wenlow {

class CodexSessionSource final : public SessionSource {
public:
    struct OpenTool {
        std::string callID;
        std::string name;
        std::optional<std::string> arg;
    };

    // The running state of one thread.
    struct Accum {
        Accum(std::string filePath, std::string threadID);

        std::string filePath;
        std::unique_ptr<JSONLReader> reader;
        const std::string threadID;
        std::string model;
        std::string cliVersion;
        int64_t ctxWindow = 0;
        TokenUsage total;
        TokenUsage lastUsage;
        bool taskRunning = false;
        TimePoint lastActivity = TimePoint::min(); // when this source last read a typed line
        std::optional<TimePoint> startTime;
        int64_t linesAdded = 0;
        int64_t linesRemoved = 0;
        std::set<std::string> files;
        std::vector<OpenTool> openTools;
        std::deque<ChatMessage> messages; // at most kMaxMessages, oldest first
        std::string firstPrompt;          // the thread's first user message

        // The working folder the rollout's header names.
        std::string cwd;

        // Codex records a message in one of two ways: older versions write "user_message" and
        // "agent_message" events, current ones "item_completed" items, and a rollout begun by one
        // version may be continued by another ("codex resume"). The messages of the current turn not
        // yet matched by the other way: a message is dropped only when it repeats one of these.
        struct TurnMessage {
            bool fromItem = false;
            bool fromUser = false;
            std::string text;
        };
        std::deque<TurnMessage> turnMessages; // at most kMaxMessages

        // The calls whose file changes were counted, so a patch recorded both as an event and as an
        // item counts once. At most kMaxCountedPatches, oldest dropped first.
        std::deque<std::string> countedPatches;

        // The monitor pass that last asked for this thread: the record of a thread that ended is
        // dropped after kForgetAfterPasses passes that did not ask for it.
        uint64_t lastAskedPass = 0;

        // Moves the record to another rollout of the same thread, read from its first line.
        void switchFile(const std::string &path);
        // Back to the values at creation; the file, the reader and the activity time stay.
        void reset();
        void appendMessage(ChatMessage message);
        SessionStatus status(TimePoint now) const;
        SessionAccount account() const;
    };

    struct Header {
        std::string cwd;
        std::string threadID;
        // A thread a Codex agent spawned to help it: never a process's own session.
        bool subagent = false;
    };

    // One rollout of the scanned day folders whose header could be read.
    struct Candidate {
        std::string path;
        std::string cwd;
        std::string threadID;
        timespec modified{};
    };

    static constexpr std::size_t kMaxMessages = 60;
    static constexpr std::size_t kMaxCountedPatches = 256;
    static constexpr std::chrono::seconds kQuietBeforeWaiting{8};
    // The record of a thread that this many passes in a row did not ask for is dropped (its process
    // ended); it is read again from its start should the thread come back. Counted in passes, not
    // time, so a suspended machine or a slow pass forgets nothing.
    static constexpr uint64_t kForgetAfterPasses = 24;
    // A thread the session map names but no scanned folder holds is looked for by its file name in
    // every day folder; a search that found nothing is tried again only after this many passes.
    static constexpr uint64_t kSearchAgainAfterPasses = 24;
    // A header line is read up to this many bytes; a longer first line makes no candidate.
    static constexpr std::size_t kHeaderReadLimit = 524288;

    // Reads Codex's files below `home` (default: the user's home folder) and the session map below
    // `appFolder` (default: ~/.wenlow). Touches no file until asked for a snapshot.
    explicit CodexSessionSource(const Clock &clock = Clock::system(), std::string home = {},
                                std::string appFolder = {});

    void beginPass() override;
    void endPass() override;
    std::optional<Session> snapshot(const LiveProcess &process, double rate, const PriceTable &prices) override;

    // --- Where the rollout is
    struct Located {
        std::string path;
        std::string threadID;
        std::string cwd;
    };
    // `descriptorsRead`, when given, tells whether the process's own evidence could be read at all
    // (its map, or its open descriptors and the header of the rollout it holds): without it nothing
    // can be said of its thread.
    std::optional<Located> locateRollout(const LiveProcess &process, bool *descriptorsRead = nullptr);
    // The session of a Codex without a thread (`unknown`: its descriptors could not be read).
    static Session withoutConversation(const LiveProcess &process, bool unknown);
    // The rollouts of the scanned day folders with a readable header, subagents' threads left out,
    // newest folders first. Within
    // a monitor pass the scan is made once and shared by every Codex process.
    const std::vector<Candidate> &candidates();
    // The "jsonl" files of the 2 newest years × 2 newest months × 3 newest days.
    std::vector<std::string> recentRolloutFiles() const;
    // The subfolders of `folder`, greatest name first, at most `limit`.
    static std::vector<std::string> newestSubfolders(const std::string &folder, std::size_t limit);
    // The first line's working folder and thread id; cached by path, failures remembered by path,
    // size and modification time so an unreadable header is not read again until the file changes.
    std::optional<Header> readRolloutHeader(const std::string &path);
    // The thread id the session map names for this process.
    std::optional<std::string> readCodexSessionMap(int32_t pid, const std::string &cwd) const;
    // Drops the records of other threads whose rollout no longer exists.
    void pruneAccums(const std::string &keeping);
    // The rollout of a thread anywhere below the sessions root, found by its file name
    // ("rollout-<time>-<thread id>.jsonl") and checked against its header; newest folders first.
    std::optional<Located> findRolloutByName(const std::string &threadID);
    // The rollout the process itself holds open (Codex keeps its thread's file open while it runs),
    // from /proc/<pid>/fd; of several, the one written last. Subagents' threads are left out. One
    // outside the sessions root counts too: a Codex started with another HOME writes its own tree.
    std::optional<Located> openRollout(int32_t pid, bool *descriptorsRead = nullptr);
    // Whether the process went on to a thread with no rollout yet after it last wrote `located`:
    // Codex takes a thread's writer lock (thread-writer-locks/<id>.lock) when it starts the thread,
    // at /new too, and writes the rollout only at the first prompt.
    bool switchedToUnwrittenThread(int32_t pid, const Located &located);
    // The threads whose writer lock the process holds.
    static std::vector<std::string> heldThreadLocks(int32_t pid);

    // --- Reading and building
    void ingestNewLines(Accum &accum);
    Session buildSession(const Accum &accum, const LiveProcess &process) const;
    static std::optional<std::string> codexToolArgument(std::string_view name,
                                                        std::optional<std::string_view> arguments);
    static TokenUsage codexTokenUsage(simdjson::dom::object usage);

    const std::string &sessionsRoot() const { return m_sessionsRoot; }
    Accum *accum(const std::string &threadID);
    std::size_t accumCount() const { return m_accums.size(); }
    std::size_t headerCacheSize() const { return m_headerCache.size(); }
    // How many times a header line was read from disk (tests, benchmarks).
    std::size_t headerReads() const { return m_headerReads; }
    // How many times every day folder was searched for a thread's rollout (tests).
    std::size_t nameSearches() const { return m_nameSearches; }

private:
    struct FileStamp {
        off_t size = 0;
        timespec modified{};
        bool operator==(const FileStamp &o) const {
            return size == o.size && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
        }
    };
    std::vector<Candidate> scanCandidates();
    // Calls onFile(path, day folder descriptor, name) for each rollout file of the scanned folders.
    template <typename OnFile> void forEachRecentRollout(OnFile onFile) const;
    std::optional<Header> readHeaderUncached(const std::string &path, const FileStamp &stamp);
    // The rollouts of known threads that lie outside the scanned folders and still exist.
    std::vector<Candidate> keptCandidates();
    void forgetUnasked();
    void ingestLine(Accum &accum, simdjson::dom::object line, TimePoint now);

    const Clock &m_clock;
    std::string m_sessionsRoot;
    std::string m_sessionMapFolder;
    std::map<std::string, std::unique_ptr<Accum>> m_accums;
    std::map<std::string, Header> m_headerCache;
    std::map<std::string, FileStamp> m_failedHeaders;
    bool m_inPass = false;
    std::optional<std::vector<Candidate>> m_passCandidates;
    std::unordered_set<std::string> m_scannedPaths; // of m_passCandidates
    std::size_t m_headerReads = 0;
    // Passes counted from 1; a snapshot outside a pass counts as a pass of its own.
    uint64_t m_pass = 0;
    // Rollouts found by name, and the pass of each search that found nothing.
    std::map<std::string, Located> m_foundByName;
    std::map<std::string, uint64_t> m_failedSearches;
    std::size_t m_nameSearches = 0;
};

} // namespace wenlow
