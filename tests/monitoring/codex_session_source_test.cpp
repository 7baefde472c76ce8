/*
 * Drives CodexSessionSource against a temporary home. The home holds a sessions tree of JSON-lines
 * rollout files, a per-process session-map folder and a folder of thread writer locks, and the
 * test advances the clock itself. The fixture writes rollout lines, sets file times, writes
 * session maps carrying a pid and its start time, and turns a LiveProcess into a Session. The
 * tests cover which day folders are scanned, how a header is accepted and cached, and how a
 * process is tied to a thread through its map, a rollout it holds open, a writer lock, or nothing.
 * They also cover how per-thread records build status, activity, tokens, diffs and messages, and
 * are forgotten. beginPass and endPass bracket a pass that shares one scan.
 */
#include "monitoring/codex_session_source.h"

#include "support/agents.h"
#include "support/holding_process.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDateTime>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/time.h>

namespace wenlow {
namespace {

using namespace std::chrono_literals;

// A session_meta header line using the id as both "id" and "session_id". The default cwd is the
// folder snap asks for.
std::string meta(const std::string &id, const std::string &cwd = "/work/proj", const std::string &version = "0.171.0") {
    return R"({"timestamp":"2026-03-04T05:06:07.250Z","type":"session_meta","payload":{"id":")" + id +
           R"(","session_id":")" + id + R"(","cwd":")" + cwd + R"(","cli_version":")" + version + R"("}})";
}
// A turn_context line naming the model; a thread shows a model only after one of these.
std::string turnContext(const std::string &model = "gpt-5-codex") {
    return R"({"timestamp":"2026-03-04T05:06:08Z","type":"turn_context","payload":{"model":")" + model + R"("}})";
}
std::string event(const std::string &payload) { return R"({"type":"event_msg","payload":)" + payload + "}"; }
std::string item(const std::string &payload) { return R"({"type":"response_item","payload":)" + payload + "}"; }
// A function_call item. The arguments are pasted in raw, so callers pass a JSON string literal or
// any other JSON value. An empty callId leaves out "call_id" entirely, giving a call that no
// output can answer.
std::string call(const std::string &name, const std::string &arguments, const std::string &callId) {
    const std::string id = callId.empty() ? "" : R"(,"call_id":")" + callId + R"(")";
    return item(R"({"type":"function_call","name":")" + name + R"(","arguments":)" + arguments + id + "}");
}
// Answers the call whose id is callId.
std::string output(const std::string &callId) {
    return item(R"({"type":"function_call_output","call_id":")" + callId + R"(","output":"ok"})");
}

class CodexSourceTest : public ::testing::Test {
protected:
    // The source reads the temporary home and keeps its own state under .wenlow, the same folder
    // the session maps are written into.
    CodexSourceTest()
        : root(home.path().toStdString() + "/.codex/sessions"),
          source(clock, home.path().toStdString(), home.path().toStdString() + "/.wenlow") {}

    // Writes (or appends to) a rollout below the sessions root; answers its path.
    std::string write(const std::string &relative, std::initializer_list<std::string> lines, bool append = true,
                      bool finalNewline = true) const {
        // Appends by default. Passing finalNewline = false leaves the last line without its line
        // feed, like a line still being written; the counter compares with lines.size(), so only
        // that last line loses it.
        const std::string path = root + "/" + relative;
        QDir().mkpath(QFileInfo(QString::fromStdString(path)).path());
        std::ofstream out(path, (append ? std::ios::app : std::ios::trunc) | std::ios::binary);
        std::size_t i = 0;
        for (const std::string &l : lines)
            out << l << (++i < lines.size() || finalNewline ? "\n" : "");
        return path;
    }
    // Sets both the access and the modification time to whole seconds before now. A negative
    // secondsAgo moves the file into the future, which makes it the newest.
    static void setAge(const std::string &path, int secondsAgo) {
        timeval now{};
        gettimeofday(&now, nullptr);
        const timeval t{now.tv_sec - secondsAgo, 0};
        const timeval times[2] = {t, t};
        utimes(path.c_str(), times);
    }
    void writeSessionMap(int pid, const std::string &json) const {
        // The map of a process is the file codex-<pid>.json under .wenlow/session-map.
        home.write(QString(".wenlow/session-map/codex-%1.json").arg(pid), QByteArray::fromStdString(json));
    }
    // A map written for this very test process, as the hook script writes one for Codex.
    void mapOwnThread(const std::string &threadID) const {
        // The map carries this process's pid and start time, both of which the source checks
        // against the running process. It dereferences processStartTime, so it assumes the test's
        // own start time can be read.
        writeSessionMap(int(::getpid()), QJsonDocument(QJsonObject{{"session_id", QString::fromStdString(threadID)},
                                                                   {"pid", int(::getpid())},
                                                                   {"proc_start", QString::number(*processStartTime(::getpid()))}})
                                             .toJson()
                                             .toStdString());
    }
    // The session of a process. Without a pid, the process is this test's, whose map names the thread
    // of the folder written last (what a test of reading needs), or nothing when the folder has none.
    std::optional<Session> snap(const std::string &cwd = "/work/proj", int32_t pid = 0) {
        // A pid of 0 means this test process. Its old map is removed first so that the previous
        // snap's map cannot linger; then the newest main thread of cwd, if there is one, is mapped
        // to it.
        if (pid == 0) {
            pid = int32_t(::getpid());
            QFile::remove(home.file(QString(".wenlow/session-map/codex-%1.json").arg(pid)));
            const std::optional<std::string> own = newestThreadOf(cwd);
            if (own) mapOwnThread(*own);
        }
        return source.snapshot(LiveProcess{pid, AgentKind::codex, cwd}, 5.0, PriceTable{});
    }
    // Reads the first line of every .jsonl file below the root. It skips headers of other folders
    // and those with a parent_thread_id, and keeps the id of the file modified last.
    std::optional<std::string> newestThreadOf(const std::string &cwd) const {
        std::optional<std::string> best;
        QDateTime bestTime;
        QDirIterator it(QString::fromStdString(root), {"*.jsonl"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (!f.open(QIODevice::ReadOnly)) continue;
            const QJsonObject payload = QJsonDocument::fromJson(f.readLine()).object().value("payload").toObject();
            if (payload.value("cwd").toString().toStdString() != cwd || payload.contains("parent_thread_id")) continue;
            const QDateTime modified = it.fileInfo().lastModified();
            if (!best || modified > bestTime) {
                best = payload.value("id").toString().toStdString();
                bestTime = modified;
            }
        }
        return best;
    }
    // The id a session of this process gets when no thread is tied to it.
    std::string untied() const { return "codex:process-" + std::to_string(::getpid()); }
    // A thread with a model, so it shows as a session.
    std::string thread(const std::string &relative, const std::string &id, const std::string &cwd = "/work/proj") {
        return write(relative, {meta(id, cwd), turnContext()});
    }

    // Declared before source, so home and clock exist when the source's constructor receives them,
    // and root can be built from home.
    test::TempHome home;
    test::FakeClock clock;
    std::string root;
    CodexSessionSource source;
};

TEST_F(CodexSourceTest, ScansOnlyTheNewestYearsMonthsAndDays) {
    for (const char *day : {"2024/12/31", "2025/01/01", "2025/11/30", "2025/12/01", "2026/09/01", "2026/10/01",
                            "2026/10/02", "2026/10/03", "2026/10/10"})
        write(std::string(day) + "/r.jsonl", {meta(day)});
    // None of these three files in the newest day folder, nor anything in the .cache tree, may
    // appear in the list below.
    write("2026/10/10/.hidden.jsonl", {meta("h")});
    write("2026/10/10/upper.JSONL", {meta("u")});
    write("2026/10/10/notes.txt", {meta("t")});
    write(".cache/01/01/r.jsonl", {meta("c")});

    std::vector<std::string> days;
    // substr keeps the year/month/day part of each path, right after the root and its slash.
    for (const std::string &file : source.recentRolloutFiles())
        days.push_back(file.substr(root.size() + 1, 10));
    // 2026 before 2025; 10 before 09; the three greatest days of each month ("10" ranks above "03").
    EXPECT_EQ(days, (std::vector<std::string>{"2026/10/10", "2026/10/03", "2026/10/02", "2026/09/01", "2025/12/01",
                                              "2025/11/30"}));
    // A missing root gives an empty list rather than a failure.
    EXPECT_TRUE(CodexSessionSource::newestSubfolders(root + "/missing", 2).empty());
}

TEST_F(CodexSourceTest, HeadersMustBeFinishedSessionMetaLinesWithCwdAndThread) {
    const std::string partial = write("2026/03/04/a.jsonl", {meta("T-a")}, true, false);
    EXPECT_FALSE(source.readRolloutHeader(partial)) << "a first line still being written";
    // Appending one empty line adds only the line feed, which completes the header.
    write("2026/03/04/a.jsonl", {""}); // the line feed arrives
    ASSERT_TRUE(source.readRolloutHeader(partial));
    EXPECT_EQ(source.readRolloutHeader(partial)->threadID, "T-a");

    const struct {
        const char *line;
    } rejected[] = {
        {R"({"type":"turn_context","payload":{"id":"x","cwd":"/work/proj"}})"},
        {R"({"type":"session_meta","payload":{"id":"x","cwd":""}})"},
        {R"({"type":"session_meta","payload":{"cwd":"/work/proj"}})"},
        {R"({"type":"session_meta","payload":"x"})"},
        {R"(not json)"},
    };
    int n = 0;
    for (const auto &c : rejected)
        EXPECT_FALSE(source.readRolloutHeader(write("2026/03/04/bad" + std::to_string(n++) + ".jsonl", {c.line})))
            << c.line;

    // A header with only "session_id" still names its thread.
    EXPECT_EQ(source
                  .readRolloutHeader(write("2026/03/04/old.jsonl",
                                           {R"({"type":"session_meta","payload":{"session_id":"S","cwd":"/p"}})"}))
                  ->threadID,
              "S");

    // A first line longer than the read limit is no candidate.
    const std::string huge =
        write("2026/03/04/huge.jsonl", {R"({"type":"session_meta","payload":{"id":"H","cwd":"/p","pad":")" +
                                        std::string(CodexSessionSource::kHeaderReadLimit, 'x') + "\"}}"});
    EXPECT_FALSE(source.readRolloutHeader(huge));
}

TEST_F(CodexSourceTest, HeadersAreReadOnceAndFailuresOnlyAgainWhenTheFileChanges) {
    thread("2026/03/04/good.jsonl", "T-good");
    const std::string pending = write("2026/03/04/pending.jsonl", {meta("T-pending")}, true, false);
    ASSERT_TRUE(snap());
    // The first snap reads each of the two headers once; the pending one fails because its line is
    // unfinished.
    const std::size_t reads = source.headerReads();
    EXPECT_EQ(reads, 2u);
    for (int i = 0; i < 3; ++i)
        snap();
    EXPECT_EQ(source.headerReads(), reads) << "neither the cached header nor the unchanged failure is read again";

    // Completes the pending header and adds a turn context, which changes the file.
    write("2026/03/04/pending.jsonl", {"", turnContext()});
    // Five seconds in the future, so the changed file is newer than good.jsonl and snap maps it as
    // the newest thread.
    setAge(pending, -5); // modified after the other one
    EXPECT_EQ(snap()->id, "codex:T-pending");
    EXPECT_EQ(source.headerReads(), reads + 1);
}

// Codex writes no rollout before its first prompt (nor for a while after /new): a Codex holding none
// is a session of its own without a conversation, never the folder's newest thread, which may be
// another live Codex's.
TEST_F(CodexSourceTest, ACodexHoldingNoRolloutIsASessionWithoutAConversation) {
    setAge(thread("2026/03/04/rollout-2026-03-04T05-00-00-T-other.jsonl", "T-other"), 1);
    test::HoldingProcess fresh({});
    ASSERT_TRUE(fresh.holding());
    // A process holding no rollout, even with another thread of its folder written a second ago.
    std::optional<Session> s = snap("/work/proj", fresh.pid());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "codex:process-" + std::to_string(fresh.pid()));
    EXPECT_EQ(s->pid, fresh.pid());
    EXPECT_EQ(s->project, "proj");
    EXPECT_TRUE(s->thread.empty());
    EXPECT_EQ(s->sub, "No conversation yet");
    EXPECT_FALSE(s->conversationUnknown) << "it holds no rollout: it has no thread yet, and takes its first prompt";

    // A process whose descriptors cannot be read tells nothing: its conversation is unknown.
    int32_t gone = 0;
    {
        test::HoldingProcess ended({});
        ASSERT_TRUE(ended.holding());
        gone = ended.pid();
    }
    // Polls every 5 ms for up to 60 s until the ended process's descriptor folder is gone, so the
    // snap below really finds none.
    ASSERT_TRUE(test::waitFor([&] { return !QFileInfo::exists(QString("/proc/%1/fd").arg(gone)); }, 60s, 5ms));
    s = snap("/work/proj", gone);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "codex:process-" + std::to_string(gone));
    EXPECT_TRUE(s->conversationUnknown);
}

// Codex takes a thread's writer lock when the thread starts, at /new too, and writes its rollout only
// at the first prompt, while it keeps the old thread's rollout open a while: a lock of a thread with
// no rollout anywhere, taken after the held rollout was last written, is the conversation the
// terminal shows. A lock taken before that write, or of a thread written somewhere, changes nothing.
TEST_F(CodexSourceTest, ALockOfAnUnwrittenThreadTakenAfterTheRolloutIsANewConversation) {
    const std::string old = thread("2026/03/04/rollout-2026-03-04T05-00-00-T-old.jsonl", "T-old");
    setAge(thread("2026/03/04/rollout-2026-03-04T04-00-00-T-written.jsonl", "T-written"), 100);
    const QString locks = home.file(".codex/thread-writer-locks");
    QDir().mkpath(locks);
    // This process's own lock of T-old, 200 s old, is older than the rollout, so on its own it
    // never signals a new conversation.
    const std::string ownLock = (locks + "/T-old.lock").toStdString();
    std::ofstream{ownLock};
    setAge(ownLock, 200);
    const struct {
        const char *name;
        std::string thread;
        int lockAge, rolloutAge;
        bool newConversation;
    } cases[] = {
        {"after /new", "T-new", 1, 30, true},
        {"taken before the rollout's last write", "T-new", 30, 1, false},
        {"a thread with a rollout", "T-written", 1, 30, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string lock = (locks + "/").toStdString() + c.thread + ".lock";
        // Lock files persist between cases: the second case reuses the first case's lock with a
        // new age.
        std::ofstream{lock};
        setAge(lock, c.lockAge);
        setAge(old, c.rolloutAge);
        // The process exists only for this iteration and ends when the loop body ends.
        test::HoldingProcess codex({ownLock, old, lock});
        ASSERT_TRUE(codex.holding());
        const std::optional<Session> s = snap("/work/proj", codex.pid());
        ASSERT_TRUE(s);
        if (c.newConversation) {
            EXPECT_EQ(s->id, "codex:process-" + std::to_string(codex.pid()));
            EXPECT_EQ(s->sub, "No conversation yet");
            EXPECT_FALSE(s->conversationUnknown);
        } else {
            EXPECT_EQ(s->id, "codex:T-old");
        }
    }
}

// A Codex waiting to reconnect to its model may let its rollout go while it keeps the thread: the one
// writer lock it holds names its conversation when that thread is written. Two locks tell nothing.
TEST_F(CodexSourceTest, TheOneThreadLockACodexHoldsNamesItsConversationWithoutTheRollout) {
    const std::string rollout = thread("2026/03/04/rollout-2026-03-04T05-00-00-T-kept.jsonl", "T-kept");
    setAge(thread("2026/03/04/rollout-2026-03-04T05-10-00-T-other.jsonl", "T-other"), 1);
    // The kept rollout is made older than T-other, so only the lock can point at it.
    setAge(rollout, 100);
    const QString locks = home.file(".codex/thread-writer-locks");
    QDir().mkpath(locks);
    const std::string kept = (locks + "/T-kept.lock").toStdString(), fresh = (locks + "/T-fresh.lock").toStdString();
    std::ofstream{kept};
    std::ofstream{fresh};
    {
        test::HoldingProcess codex({kept});
        ASSERT_TRUE(codex.holding());
        const std::optional<Session> s = snap("/work/proj", codex.pid());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->id, "codex:T-kept");
        EXPECT_EQ(s->recordPath, rollout);
    }
    {
        // With two locks held, neither one decides.
        test::HoldingProcess codex({kept, fresh});
        ASSERT_TRUE(codex.holding());
        const std::optional<Session> s = snap("/work/proj", codex.pid());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->id, "codex:process-" + std::to_string(codex.pid()));
    }
    {
        // A thread not written yet (before the first prompt): no conversation yet.
        test::HoldingProcess codex({fresh});
        ASSERT_TRUE(codex.holding());
        const std::optional<Session> s = snap("/work/proj", codex.pid());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->id, "codex:process-" + std::to_string(codex.pid()));
        EXPECT_EQ(s->sub, "No conversation yet");
    }
}

// A Codex started with another HOME writes its rollouts into that home's tree, which no scan of ours
// reaches: the rollout it holds open is still its thread. Held before Codex wrote its header, the
// rollout tells nothing yet, and the conversation is not known (never "no conversation").
TEST_F(CodexSourceTest, ARolloutHeldOutsideOurSessionsTreeIsTheProcesssThread) {
    // The folder name holds a space, and the tree is not below the scanned root.
    const std::string elsewhere = home.file("other home/.codex/sessions/2026/03/04").toStdString();
    QDir().mkpath(QString::fromStdString(elsewhere));
    const std::string own = elsewhere + "/rollout-2026-03-04T05-00-00-T-away.jsonl";
    std::ofstream(own) << meta("T-away") << "\n"
                       << turnContext() << "\n"
                       << event(R"({"type":"user_message","message":"from another home"})") << "\n";
    setAge(thread("2026/03/04/rollout-2026-03-04T05-10-00-T-here.jsonl", "T-here"), 1);
    test::HoldingProcess codex({own});
    ASSERT_TRUE(codex.holding());
    std::optional<Session> s = snap("/work/proj", codex.pid());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "codex:T-away");
    EXPECT_EQ(s->recordPath, own); // the rollout the process holds, where its prompts are confirmed
    EXPECT_FALSE(s->conversationUnknown);
    ASSERT_EQ(s->thread.size(), 1u);
    EXPECT_EQ(s->thread[0].text(), "from another home");

    const std::string blank = elsewhere + "/rollout-2026-03-04T06-00-00-T-blank.jsonl";
    // An empty file, held before any header is in it.
    std::ofstream{blank};
    test::HoldingProcess starting({blank});
    ASSERT_TRUE(starting.holding());
    s = snap("/work/proj", starting.pid());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "codex:process-" + std::to_string(starting.pid()));
    EXPECT_TRUE(s->conversationUnknown) << "it holds a rollout, so it has a thread; which one is not known yet";
    EXPECT_EQ(s->sub, "Conversation not known yet");
}

TEST_F(CodexSourceTest, TheSessionMapCountsOnlyForTheProcessThatWroteIt) {
    const std::string mapped = thread("2026/03/04/mapped.jsonl", "T-mapped");
    const std::string newer = thread("2026/03/04/newer.jsonl", "T-newer");
    setAge(mapped, 60);
    setAge(newer, 1);
    const int pid = int(::getpid());
    const QString start = QString::number(*processStartTime(pid));

    // The first two cases are accepted; a string or a number proc_start and an empty cwd all pass.
    // A mismatched start time, pid, cwd or a missing pid all leave the process untied. So does an
    // unknown or empty thread id. It is never tied to T-newer, the folder's newest thread.
    const struct {
        QJsonObject map;
        std::string expected;
    } cases[] = {
        {{{"session_id", "T-mapped"}, {"cwd", "/work/proj"}, {"pid", pid}, {"proc_start", start}}, "codex:T-mapped"},
        {{{"session_id", "T-mapped"}, {"cwd", ""}, {"pid", pid}, {"proc_start", start.toLongLong()}}, "codex:T-mapped"},
        {{{"session_id", "T-mapped"}, {"cwd", "/work/proj"}}, untied()},
        {{{"session_id", "T-mapped"}, {"pid", pid}, {"proc_start", start + "1"}}, untied()},
        {{{"session_id", "T-mapped"}, {"pid", pid + 1}, {"proc_start", start}}, untied()},
        {{{"session_id", "T-mapped"}, {"cwd", "/work/elsewhere"}, {"pid", pid}, {"proc_start", start}}, untied()},
        {{{"session_id", "T-unknown"}, {"pid", pid}, {"proc_start", start}}, untied()},
        {{{"session_id", ""}, {"pid", pid}, {"proc_start", start}}, untied()},
    };
    for (const auto &c : cases) {
        // Every case overwrites the same map file before the snap reads it.
        writeSessionMap(pid, QJsonDocument(c.map).toJson().toStdString());
        EXPECT_EQ(snap("/work/proj", pid)->id, c.expected) << QJsonDocument(c.map).toJson().toStdString();
    }

    // A mapped thread with two rollouts: the one modified last.
    mapOwnThread("T-mapped");
    const std::string second = thread("2026/03/05/mapped-2.jsonl", "T-mapped");
    // Thirty seconds old against the first rollout's sixty, so this one was modified last.
    setAge(second, 30);
    EXPECT_EQ(source.locateRollout({pid, AgentKind::codex, "/work/proj"})->path, second);
}

TEST_F(CodexSourceTest, ASubagentsThreadIsNeverTheProcesssSession) {
    const std::string parent =
        write("2026/03/04/parent.jsonl",
              {meta("T-root"), turnContext(), event(R"({"type":"user_message","message":"delegate"})")});
    // As Codex writes it: the parent's id as "session_id", its own as "id", in the parent's folder.
    const std::string child = write(
        "2026/03/04/child.jsonl",
        {R"({"type":"session_meta","payload":{"id":"T-child","session_id":"T-root","parent_thread_id":"T-root","cwd":"/work/proj","thread_source":"subagent","source":{"subagent":{}}}})",
         turnContext(), event(R"({"type":"user_message","message":"say hi"})")});
    setAge(parent, 30);
    setAge(child, 1);
    const std::optional<Session> s = snap();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "codex:T-root");
    ASSERT_EQ(s->thread.size(), 1u) << "the parent's rollout alone, read once";
    EXPECT_EQ(s->thread[0].text(), "delegate");
    EXPECT_TRUE(source.readRolloutHeader(child)->subagent);
    // Not even a map that names it makes a subagent's thread the process's session.
    mapOwnThread("T-child");
    // Calls snapshot directly, because snap would replace the map with the folder's newest main
    // thread.
    EXPECT_EQ(source.snapshot(LiveProcess{int32_t(::getpid()), AgentKind::codex, "/work/proj"}, 5.0, PriceTable{})->id,
              untied());
}

// Without hooks there is no session map; the thread whose rollout the process holds open is its own,
// however recently another thread of the same folder wrote.
// After /new Codex keeps the thread it left loaded a while, its rollout still open; at the new
// thread's first prompt its hook names that thread before its rollout is written: the session has no
// conversation yet, never the thread the terminal no longer shows. Once the rollout is written, it is that.
TEST_F(CodexSourceTest, ThreadMappedButNotWrittenYetIsNoConversationEvenWhileTheOldOneIsHeld) {
    const std::string left = thread("2026/03/04/rollout-2026-03-04T05-00-00-T-left.jsonl", "T-left");
    test::HoldingProcess codex({left});
    ASSERT_TRUE(codex.holding());
    const QString start = QString::number(*processStartTime(codex.pid()));
    // Rewrites the held process's map to name another thread, keeping its pid and start time.
    const auto mapTo = [&](const char *id) {
        writeSessionMap(codex.pid(), QJsonDocument(QJsonObject{{"session_id", id}, {"pid", codex.pid()}, {"proc_start", start}})
                                         .toJson()
                                         .toStdString());
    };
    mapTo("T-left");
    EXPECT_EQ(snap("/work/proj", codex.pid())->id, "codex:T-left");
    // The map now names a thread with no rollout yet, while T-left is still held: the session has
    // no conversation.
    mapTo("T-fresh");
    std::optional<Session> s = snap("/work/proj", codex.pid());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "codex:process-" + std::to_string(codex.pid()));
    EXPECT_EQ(s->sub, "No conversation yet");
    EXPECT_FALSE(s->conversationUnknown);
    // Once the new thread's rollout exists, the map ties the process to it.
    thread("2026/03/04/rollout-2026-03-04T05-30-00-T-fresh.jsonl", "T-fresh");
    EXPECT_EQ(snap("/work/proj", codex.pid())->id, "codex:T-fresh");
}

TEST_F(CodexSourceTest, TheRolloutTheProcessHoldsOpenIsItsThread) {
    const std::string own = thread("2026/03/04/rollout-2026-03-04T05-00-00-T-own.jsonl", "T-own");
    const std::string other = "2026/03/04/rollout-2026-03-04T05-10-00-T-other.jsonl";
    setAge(thread(other, "T-other"), 1);
    setAge(own, 60);
    // A subagent's thread the process also holds open, written last of all.
    const std::string child = write(
        "2026/03/04/rollout-2026-03-04T05-20-00-T-child.jsonl",
        {R"({"type":"session_meta","payload":{"id":"T-child","session_id":"T-own","parent_thread_id":"T-own","cwd":"/work/proj","thread_source":"subagent"}})",
         turnContext()});
    // Held through a pointer so that reset() can end the process partway through the test.
    auto codex = std::make_unique<test::HoldingProcess>(std::vector<std::string>{own, child});
    ASSERT_TRUE(codex->holding());
    home.write("notes.txt", "not a rollout\n");
    test::HoldingProcess nothingOpen({home.file("notes.txt").toStdString()});
    ASSERT_TRUE(nothingOpen.holding());
    for (int pass = 0; pass < 3; ++pass) {
        // Each pass makes the other thread the most recently written file of the folder.
        write(other, {event(R"({"type":"user_message","message":"busy elsewhere"})")});
        EXPECT_EQ(snap("/work/proj", codex->pid())->id, "codex:T-own") << pass;
        // Holding no rollout, a process has no thread yet: never the folder's newest.
        EXPECT_EQ(snap("/work/proj", nothingOpen.pid())->id, "codex:process-" + std::to_string(nothingOpen.pid()))
            << pass;
    }

    // Restarted, Codex resumes a thread of long ago, whose folder is no longer among the scanned
    // ones; yesterday's finished thread of the folder stays behind.
    codex.reset();
    setAge(thread("2026/03/03/rollout-2026-03-03T09-00-00-T-yesterday.jsonl", "T-yesterday"), 1);
    thread("2025/06/01/rollout-2025-06-01T00-00-00-T-elsewhere.jsonl", "T-elsewhere", "/work/elsewhere");
    // Its year folder is older than the two newest years scanned, so only the held file can lead
    // to this thread.
    const std::string resumed = thread("2024/02/01/rollout-2024-02-01T00-00-00-T-resumed.jsonl", "T-resumed");
    setAge(resumed, 86400 * 30);
    test::HoldingProcess restarted({resumed});
    ASSERT_TRUE(restarted.holding());
    std::optional<Session> s = snap("/work/proj", restarted.pid());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "codex:T-resumed");
    write("2024/02/01/rollout-2024-02-01T00-00-00-T-resumed.jsonl", {event(R"({"type":"user_message","message":"again"})")});
    s = snap("/work/proj", restarted.pid());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "codex:T-resumed");
    ASSERT_FALSE(s->thread.empty());
    EXPECT_EQ(s->thread.back().text(), "again");
}

TEST_F(CodexSourceTest, SwitchingFilesKeepsTheCountsAndReadsTheNewFileFromItsStart) {
    const std::string first =
        write("2026/03/04/first.jsonl", {meta("T"), turnContext(), event(R"({"type":"user_message","message":"one"})"),
                                         event(R"({"type":"task_started"})"), call("shell", R"("{}")", "c1")});
    setAge(first, 30);
    ASSERT_TRUE(snap());
    const std::string second =
        write("2026/03/05/second.jsonl", {meta("T"), event(R"({"type":"user_message","message":"two"})")});
    setAge(second, 1);
    const std::optional<Session> s = snap();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->thread.size(), 2u);
    EXPECT_EQ(s->thread[1].text(), "two");
    // The model comes from the first file, but the open task and the open call c1 are cleared with
    // the switch.
    EXPECT_EQ(s->model, "gpt-5-codex") << "carried over";
    const CodexSessionSource::Accum *record = source.accum("T");
    EXPECT_EQ(record->filePath, second);
    EXPECT_TRUE(record->openTools.empty());
    EXPECT_FALSE(record->taskRunning);
}

TEST_F(CodexSourceTest, ARecordOfADeletedRolloutStaysUntilAnotherThreadIsFirstMet) {
    const std::string gone = thread("2026/03/04/gone.jsonl", "T-gone", "/work/a");
    const std::string kept = thread("2026/03/04/kept.jsonl", "T-kept", "/work/b");
    ASSERT_TRUE(snap("/work/a"));
    ASSERT_TRUE(snap("/work/b"));
    QFile::remove(QString::fromStdString(gone));
    // With the file gone, no thread of /work/a is mapped, yet T-gone's record is still kept.
    EXPECT_EQ(snap("/work/a")->id, untied());
    EXPECT_TRUE(source.accum("T-gone"));
    thread("2026/03/04/new.jsonl", "T-new", "/work/c");
    ASSERT_TRUE(snap("/work/c"));
    // Meeting T-new for the first time drops the record of the deleted rollout but keeps T-kept.
    EXPECT_FALSE(source.accum("T-gone"));
    EXPECT_TRUE(source.accum("T-kept"));
    (void)kept;
}

TEST_F(CodexSourceTest, TheRecordOfAThreadNoLongerAskedForIsDropped) {
    write("2026/03/04/a.jsonl",
          {meta("T-a", "/work/a"), turnContext(), event(R"({"type":"user_message","message":"hi"})")});
    thread("2026/03/04/b.jsonl", "T-b", "/work/b");
    const auto pass = [&](std::initializer_list<const char *> folders) {
        source.beginPass();
        for (const char *folder : folders)
            snap(folder);
        source.endPass();
    };
    pass({"/work/a", "/work/b"});
    // kForgetAfterPasses passes without T-a still keep its record; the pass after that drops it.
    for (uint64_t i = 0; i < CodexSessionSource::kForgetAfterPasses; ++i)
        pass({"/work/b"});
    EXPECT_TRUE(source.accum("T-a")) << "not asked for in as many passes as are allowed";
    pass({"/work/b"});
    EXPECT_FALSE(source.accum("T-a"));
    // Should the thread come back, its rollout is read again from the start, nothing twice.
    EXPECT_EQ(snap("/work/a")->thread.size(), 1u);
}

TEST_F(CodexSourceTest, ALongPauseForgetsNothingOfIdleThreads) {
    // A suspended machine, or a pass that took minutes: the clock jumps between two passes.
    for (const char *name : {"a", "b"})
        write(std::string("2026/03/04/") + name + ".jsonl",
              {meta(std::string("T-") + name, std::string("/work/") + name), turnContext(),
               event(R"({"type":"task_started"})"), event(R"({"type":"user_message","message":"hi"})"),
               event(R"({"type":"agent_message","message":"hello"})"), event(R"({"type":"task_complete"})")});
    const auto pass = [&] {
        source.beginPass();
        std::vector<Session> out{*snap("/work/a"), *snap("/work/b")};
        source.endPass();
        return out;
    };
    const std::vector<Session> before = pass();
    // Ten minutes pass between the two passes.
    clock.advance(10min);
    const std::vector<Session> after = pass();
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(after[i].id);
        // Both tasks were completed and no new lines were read, so the sessions wait. Their
        // message ids are unchanged, so nothing was read again or forgotten.
        EXPECT_EQ(after[i].status, SessionStatus::waiting) << "nothing was read again";
        ASSERT_EQ(after[i].thread.size(), 2u);
        EXPECT_EQ(after[i].thread[0].id, before[i].thread[0].id);
        EXPECT_EQ(after[i].thread[1].id, before[i].thread[1].id);
    }
}

TEST_F(CodexSourceTest, AWindowOpenForDaysKeepsItsThreadOnceNewerDayFoldersExist) {
    // The live thread was started on the 1st; finished threads of the same folder fill the three
    // days after it, so its day folder is no longer scanned.
    const std::string live =
        write("2026/03/01/rollout-2026-03-01T09-00-00-T-live.jsonl",
              {meta("T-live"), turnContext(), event(R"({"type":"user_message","message":"one"})")});
    const int32_t pid = int32_t(::getpid());
    mapOwnThread("T-live");
    ASSERT_EQ(snap("/work/proj", pid)->id, "codex:T-live");
    // Three newer day folders push the live thread's own folder out of the three newest days
    // scanned.
    for (const char *day : {"02", "03", "04"}) {
        const std::string id = std::string("T-done-") + day;
        setAge(thread("2026/03/" + std::string(day) + "/rollout-2026-03-" + day + "T09-00-00-" + id + ".jsonl", id),
               100);
    }
    setAge(live, 200);
    write("2026/03/01/rollout-2026-03-01T09-00-00-T-live.jsonl", {event(R"({"type":"user_message","message":"two"})")});
    // 300 s against 100 s, so the finished threads look newer than the live one after its append.
    setAge(live, 300); // the finished threads were modified later
    std::optional<Session> s = snap("/work/proj", pid);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "codex:T-live") << "the mapped thread, not the newest of the folder";
    ASSERT_EQ(s->thread.size(), 2u);
    EXPECT_EQ(s->thread[1].text(), "two");

    // After a restart nothing is known of the thread: the session map's thread is found by its name.
    CodexSessionSource restarted(clock, home.path().toStdString(), home.path().toStdString() + "/.wenlow");
    const auto snapRestarted = [&] {
        return restarted.snapshot(LiveProcess{pid, AgentKind::codex, "/work/proj"}, 5.0, PriceTable{});
    };
    s = snapRestarted();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "codex:T-live");
    EXPECT_EQ(s->thread.size(), 2u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(snapRestarted()->id, "codex:T-live");
    // Four snaps but one name search: the thread found by name is kept.
    EXPECT_EQ(restarted.nameSearches(), 1u) << "found once, then kept";

    // A mapped thread with no rollout anywhere: the process holds none either, so it has no thread
    // yet; the folders are not searched again on every pass.
    mapOwnThread("T-nowhere");
    // A named thread with no rollout anywhere is searched for once, then remembered as absent.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(snapRestarted()->id, untied());
    EXPECT_EQ(restarted.nameSearches(), 2u);
    // Names that are no thread id are never looked for.
    mapOwnThread("../../x");
    snapRestarted();
    // No search is made for a name that is not a thread id.
    EXPECT_EQ(restarted.nameSearches(), 2u);
}

TEST_F(CodexSourceTest, WithinAPassTheFilesAreScannedOnce) {
    thread("2026/03/04/a.jsonl", "T-a", "/work/a");
    source.beginPass();
    ASSERT_EQ(snap("/work/a")->id, "codex:T-a");
    thread("2026/03/04/b.jsonl", "T-b", "/work/b");
    // The pass's scan happened before b.jsonl was written, so b stays untied until endPass.
    EXPECT_EQ(snap("/work/b")->id, untied()) << "the pass's scan is shared";
    source.endPass();
    EXPECT_EQ(snap("/work/b")->id, "codex:T-b");
}

TEST_F(CodexSourceTest, ARealRolloutOfTheInteractiveApp) {
    // WENLOW_SOURCE_DIR must be defined by the build as a string literal so that it joins this
    // path. The expectations below depend on the fixture's contents.
    QFile fixture(WENLOW_SOURCE_DIR "/tests/monitoring/data/codex-tui-rollout.jsonl");
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    home.write(".codex/sessions/2026/12/12/rollout-2026-12-12T23-54-11-01a26cad-af11-7fb2-a052-d0747c238b0e.jsonl",
               fixture.readAll());

    const std::optional<Session> s = snap();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "codex:01a26cad-af11-7fb2-a052-d0747c238b0e");
    EXPECT_EQ(s->name, "Codex");
    EXPECT_EQ(s->project, "proj");
    EXPECT_EQ(s->model, "gpt-fake");
    EXPECT_EQ(s->ctxWindow, 258400);
    EXPECT_EQ(s->inTok, 2400);
    EXPECT_EQ(s->outTok, 84);
    EXPECT_EQ(s->cacheReadTok, 8000);
    EXPECT_EQ(s->ctxUsed, 5200); // the last call: 1200 input + 4000 cached
    EXPECT_EQ(s->tokens, "5.2k");
    EXPECT_EQ(s->costUsd, "\u2014");
    ASSERT_EQ(s->account.rows.size(), 1u);
    EXPECT_EQ(s->account.rows[0].value, "v0.171.0");
    ASSERT_TRUE(s->startedAt);
    std::vector<std::string> texts;
    for (const ChatMessage &m : s->thread)
        texts.push_back((m.isUser() ? "U:" : "A:") + m.text());
    EXPECT_EQ(texts, (std::vector<std::string>{"U:write it please", "A:Let me take care of that.",
                                               "A:Done: the file is written."}));

    // The task completed: running while lines were just read, waiting 8 seconds later.
    EXPECT_EQ(s->status, SessionStatus::running);
    EXPECT_EQ(s->sub, "");
    clock.advance(7999ms);
    EXPECT_EQ(snap()->status, SessionStatus::running);
    clock.advance(1ms);
    const std::optional<Session> later = snap();
    EXPECT_EQ(later->status, SessionStatus::waiting);
    EXPECT_EQ(later->live, LiveState::awaiting);
    EXPECT_EQ(later->thread.size(), 3u) << "nothing is read twice";
}

TEST_F(CodexSourceTest, AThreadIsListedBeforeItsModelIsNamed) {
    write("2026/03/04/a.jsonl", {meta("T"), event(R"({"type":"task_started"})")});
    std::optional<Session> s = snap();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "codex:T");
    EXPECT_EQ(s->model, "");
    // A later turn context with an empty model leaves m1 in place.
    write("2026/03/04/a.jsonl", {turnContext("m1"), turnContext("")});
    EXPECT_EQ(snap()->model, "m1");
    // A folder with no thread leaves the process untied.
    EXPECT_EQ(snap("/work/nothing")->id, untied());
}

TEST_F(CodexSourceTest, OpenTasksAndToolCallsKeepTheSessionRunning) {
    const std::string path =
        write("2026/03/04/a.jsonl", {meta("T"), turnContext(), event(R"({"type":"task_started"})")});
    // An hour passes with the task never ended.
    clock.advance(1h);
    EXPECT_EQ(snap()->status, SessionStatus::running) << "a task without an end";

    write("2026/03/04/a.jsonl",
          {event(R"({"type":"task_complete"})"), call("shell", R"("{\"command\":\"make\"}")", "")});
    clock.advance(1h);
    std::optional<Session> s = snap();
    EXPECT_EQ(s->status, SessionStatus::running) << "a call without an id stays open";
    EXPECT_EQ(s->sub, "Running make");

    // Aborting the turn clears the activity. The session still shows running only because a line
    // was just read, and it waits once 8 s have passed.
    write("2026/03/04/a.jsonl", {event(R"({"type":"turn_aborted"})")});
    s = snap();
    EXPECT_EQ(s->status, SessionStatus::running) << "a line was just read";
    EXPECT_EQ(s->sub, "");
    clock.advance(8s);
    EXPECT_EQ(snap()->status, SessionStatus::waiting);
    (void)path;
}

TEST_F(CodexSourceTest, TheActivityNamesTheCallOpenedLast) {
    const struct {
        std::string name, arguments, label;
    } cases[] = {
        {"exec_command", R"("{\"cmd\":\"npm test\",\"workdir\":\"/w\"}")", "exec_command: npm test"},
        {"shell", R"("{\"command\":\"ls -la\"}")", "Running ls -la"},
        {"shell", R"("{\"command\":[\"bash\",\"-lc\",\"ls\"]}")", "Running command"},
        {"apply_patch", R"("{\"input\":\"*** Begin Patch\"}")", "apply_patch"},
        {"apply_patch", R"("{\"path\":\"/w/src/main.cpp\"}")", "apply_patch: main.cpp"},
        {"read_file", R"("{\"path\":\"/w/a.txt\"}")", "read_file: a.txt"},
        {"web_search", R"("{\"query\":\"codex rollout\"}")", "web_search: codex rollout"},
        {"exec_command", R"("not json")", "exec_command"},
        {"exec_command", R"(7)", "exec_command"},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string id = "T" + std::to_string(n++);
        // Each case gets its own thread and folder, so earlier cases cannot affect the label.
        const std::string cwd = "/work/" + id;
        write("2026/03/04/" + id + ".jsonl",
              {meta(id, cwd), turnContext(), call("edit_file", R"("{\"path\":\"x\"}")", "early"),
               call(c.name, c.arguments, "late")});
        EXPECT_EQ(snap(cwd)->sub, c.label) << c.name << " " << c.arguments;
        // The earlier call's output leaves the later one named; the later one's output the earlier.
        write("2026/03/04/" + id + ".jsonl", {output("late")});
        EXPECT_EQ(snap(cwd)->sub, "edit_file: x");
    }
}

TEST_F(CodexSourceTest, TokenCountsAreReplacedPieceByPiece) {
    write("2026/03/04/a.jsonl", {meta("T"), turnContext(), event(R"({"type":"token_count","info":null})")});
    std::optional<Session> s = snap();
    // With info null no window is known, so the window reads as 1 and nothing is counted.
    EXPECT_EQ(s->ctxWindow, 1) << "no window known";
    EXPECT_EQ(s->tokens, "0");

    write(
        "2026/03/04/a.jsonl",
        {event(
            R"({"type":"token_count","info":{"model_context_window":1000,"total_token_usage":{"input_tokens":500,"cached_input_tokens":300,"cache_write_input_tokens":20,"output_tokens":70},"last_token_usage":{"input_tokens":900,"cached_input_tokens":200,"output_tokens":5}}})")});
    s = snap();
    // Codex's input count includes the cached tokens; the input shown leaves them out.
    EXPECT_EQ(s->inTok, 200);
    EXPECT_EQ(s->outTok, 70);
    EXPECT_EQ(s->cacheTok, 320);
    EXPECT_EQ(s->cacheReadTok, 300);
    EXPECT_EQ(s->ctxUsed, 900) << "the last call's 900 input tokens, cached ones counted once";
    EXPECT_EQ(s->tokens, "900");

    write(
        "2026/03/04/a.jsonl",
        {event(
            R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":1900,"cached_input_tokens":2500}}})")});
    s = snap();
    EXPECT_EQ(s->ctxUsed, 1000) << "capped by the window";
    EXPECT_EQ(s->tokens, "1k");
    EXPECT_EQ(s->inTok, 200) << "the total stays";

    write("2026/03/04/a.jsonl",
          {event(R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":600,"output_tokens":1.5}}})"),
           event(R"({"type":"task_started","model_context_window":"big"})")});
    s = snap();
    EXPECT_EQ(s->inTok, 600);
    EXPECT_EQ(s->outTok, 0) << "a fraction counts as missing";
    EXPECT_EQ(s->ctxWindow, 1000);
    EXPECT_EQ(s->ctxUsed, 1000) << "the last usage stays";
}

TEST_F(CodexSourceTest, AppliedPatchesCountLinesAndFiles) {
    write("2026/03/04/a.jsonl", {meta("T"), turnContext()});
    std::optional<Session> s = snap();
    EXPECT_FALSE(s->linesAdded);
    EXPECT_FALSE(s->filesChanged);

    write(
        "2026/03/04/a.jsonl",
        {event(
             R"({"type":"patch_apply_end","changes":{"/w/a.txt":{"unified_diff":"--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,3 @@\n-old\n+new\n++plus\n--minus\n context"},"/w/b.txt":{"add":{}},"/w/c.txt":"not an object"}})"),
         event(R"({"type":"patch_apply_end","changes":{"/w/a.txt":{"unified_diff":"+again"}}})"),
         event(R"({"type":"patch_apply_end","changes":"nothing"})")});
    s = snap();
    EXPECT_EQ(s->linesAdded, 3);
    EXPECT_EQ(s->linesRemoved, 2);
    EXPECT_EQ(s->filesChanged, 2);
}

TEST_F(CodexSourceTest, MessagesKeepTheNewestSixtyAndAMessageRecordedTwiceShowsOnce) {
    // An empty first message, then m1 to m61, alternating user and assistant.
    write("2026/03/04/a.jsonl", {meta("T"), turnContext(), event(R"({"type":"user_message","message":""})")});
    for (int i = 1; i <= 61; ++i)
        write("2026/03/04/a.jsonl", {event(R"({"type":")" + std::string(i % 2 ? "user_message" : "agent_message") +
                                           R"(","message":"m)" + std::to_string(i) + R"("})")});
    // Items of the newer format after events: the same conversation recorded twice, shown once.
    write(
        "2026/03/04/a.jsonl",
        {event(R"({"type":"item_completed","item":{"type":"UserMessage","content":[{"type":"text","text":"m61"}]}})")});
    const std::optional<Session> s = snap();
    ASSERT_EQ(s->thread.size(), 60u);
    // Only the newest sixty are kept, from m2 to m61; m2 is even, so it is an assistant message.
    EXPECT_EQ(s->thread.front().text(), "m2");
    EXPECT_EQ(s->thread.back().text(), "m61");
    EXPECT_TRUE(s->thread.back().isUser());
    EXPECT_TRUE(s->thread.front().isAssistant());
}

TEST_F(CodexSourceTest, AThreadResumedByANewerCodexKeepsShowingMessages) {
    // An older Codex records messages as events; "codex resume" in a newer one continues the same
    // rollout with items only.
    const auto userItem = [](const std::string &text) {
        return event(
            R"({"type":"item_completed","turn_id":"t2","item":{"type":"UserMessage","content":[{"type":"text","text":")" +
            text + R"("}]}})");
    };
    const auto agentItem = [](const std::string &text) {
        return event(
            R"({"type":"item_completed","turn_id":"t2","item":{"type":"AgentMessage","content":[{"type":"Text","text":")" +
            text + R"("}]}})");
    };
    write("2026/03/04/a.jsonl",
          {meta("T", "/work/proj", "0.40.0"), turnContext(), event(R"({"type":"task_started"})"),
           event(R"({"type":"user_message","message":"first"})"), event(R"({"type":"agent_message","message":"ok"})"),
           event(R"({"type":"task_complete"})")});
    ASSERT_EQ(snap()->thread.size(), 2u);
    write("2026/03/04/a.jsonl",
          {meta("T", "/work/proj", "0.171.0"), event(R"({"type":"task_started"})"), userItem("second"), agentItem("ok"),
           event(R"({"type":"task_complete"})"), event(R"({"type":"task_started"})"), userItem("third"),
           // A version writing both ways within one turn: shown once.
           event(R"({"type":"user_message","message":"third"})"), agentItem("done"),
           event(R"({"type":"agent_message","message":"done"})"),
           event(R"({"type":"agent_message","message":"more"})")});
    const std::optional<Session> s = snap();
    std::vector<std::string> texts;
    for (const ChatMessage &m : s->thread)
        texts.push_back((m.isUser() ? "U:" : "A:") + m.text());
    // Messages recorded both as an item and as an event within one turn show once, and a message
    // only recorded as an event still shows.
    EXPECT_EQ(texts, (std::vector<std::string>{"U:first", "A:ok", "U:second", "A:ok", "U:third", "A:done", "A:more"}));
}

TEST_F(CodexSourceTest, TheFreeFormPatchToolAsTheRealCodexRecordsIt) {
    // Lines as Codex 0.171.0 wrote them for a patch adding one file and changing another.
    const std::string patch =
        R"(*** Begin Patch\n*** Add File: added.txt\n+one\n+two\n+three\n*** Update File: notes.txt\n@@\n alpha\n-beta\n+BETA\n+delta\n gamma\n*** End Patch\n)";
    write(
        "2026/03/04/a.jsonl",
        {meta("T"), turnContext(), event(R"({"type":"task_started"})"),
         item(
             R"({"type":"custom_tool_call","id":"ctc_1","status":"completed","call_id":"call_p","name":"apply_patch","input":")" +
             patch + R"("})")});
    std::optional<Session> s = snap();
    // The running patch is labelled with the first file it names. Nothing counts as changed until
    // its FileChange arrives.
    EXPECT_EQ(s->sub, "apply_patch: added.txt");
    EXPECT_FALSE(s->filesChanged);

    const std::string fileChange =
        R"({"type":"item_completed","turn_id":"t","item":{"type":"FileChange","id":"call_p","changes":{"/w/notes.txt":{"type":"update","unified_diff":"@@ -1,3 +1,4 @@\n alpha\n-beta\n+BETA\n+delta\n gamma\n","move_path":null},"/w/added.txt":{"type":"add","content":"one\ntwo\nthree\n"}},"status":"completed"}})";
    write(
        "2026/03/04/a.jsonl",
        {event(fileChange),
         // The same patch as an older Codex's event: not counted twice.
         event(R"({"type":"patch_apply_end","call_id":"call_p","changes":{"/w/notes.txt":{"unified_diff":"+BETA"}}})"),
         item(R"({"type":"custom_tool_call_output","call_id":"call_p","output":"Success."})")});
    s = snap();
    EXPECT_EQ(s->sub, "") << "the call was answered";
    // notes.txt adds +BETA and +delta and removes -beta; added.txt adds three content lines. That
    // makes 5 added, 1 removed and 2 files. The older event with the same call_id adds nothing.
    EXPECT_EQ(s->linesAdded, 5);
    EXPECT_EQ(s->linesRemoved, 1);
    EXPECT_EQ(s->filesChanged, 2);

    // A failed patch changed nothing; an older Codex's added and deleted files count their lines.
    write(
        "2026/03/04/a.jsonl",
        {event(
             R"({"type":"item_completed","item":{"type":"FileChange","id":"call_f","changes":{"/w/x":{"type":"add","content":"a\n"}},"status":"failed"}})"),
         event(
             R"({"type":"patch_apply_end","call_id":"call_o","changes":{"/w/new":{"add":{"content":"a\nb"}},"/w/gone":{"delete":{"content":"x\ny\nz\n"}}}})")});
    s = snap();
    // The failed change counts nothing. The older event's added file has two lines and its deleted
    // file three; a final line feed adds no line. That brings the totals to 5 + 2 = 7 added, 1 + 3
    // = 4 removed and 4 files.
    EXPECT_EQ(s->linesAdded, 7);
    EXPECT_EQ(s->linesRemoved, 4);
    EXPECT_EQ(s->filesChanged, 4);
}

TEST_F(CodexSourceTest, CraftedNumbersNeverShowNegativeOrWrappedFigures) {
    write(
        "2026/03/04/a.jsonl",
        {meta("T"), turnContext(),
         event(
             R"({"type":"token_count","info":{"model_context_window":1e300,"total_token_usage":{"input_tokens":-500,"cached_input_tokens":-300,"cache_write_input_tokens":-1,"output_tokens":-70},"last_token_usage":{"input_tokens":1e300,"cached_input_tokens":-2}}})")});
    const std::optional<Session> s = snap();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ctxWindow, 1) << "out of range counts as missing";
    EXPECT_EQ(s->inTok, 0);
    EXPECT_EQ(s->outTok, 0);
    EXPECT_EQ(s->cacheTok, 0);
    EXPECT_EQ(s->cacheReadTok, 0);
    EXPECT_EQ(s->ctxUsed, 0);
    EXPECT_EQ(s->tokens, "0");
}

TEST_F(CodexSourceTest, VersionsAndTheAccount) {
    write("2026/03/04/a.jsonl", {meta("T", "/work/proj", ""), turnContext()});
    EXPECT_TRUE(snap()->account.rows.empty());
    // A later header with an empty version keeps the earlier "1.2.3", which is shown with a
    // leading "v".
    write("2026/03/04/a.jsonl", {meta("T", "/work/proj", "1.2.3"), meta("T", "/work/proj", "")});
    EXPECT_EQ(snap()->account.rows.at(0).value, "v1.2.3");
}

TEST_F(CodexSourceTest, ARolloutCutShortIsReadAgainFromAClearedRecord) {
    const std::string path = write(
        "2026/03/04/a.jsonl", {meta("T"), turnContext("old-model"), event(R"({"type":"user_message","message":"a"})"),
                               event(R"({"type":"patch_apply_end","changes":{"/w/x":{"unified_diff":"+1"}}})"),
                               event(R"({"type":"user_message","message":"b"})")});
    ASSERT_EQ(snap()->thread.size(), 2u);
    // append = false truncates the rollout to a shorter content.
    write("2026/03/04/a.jsonl",
          {meta("T"), turnContext("new-model"), event(R"({"type":"user_message","message":"c"})")}, false);
    const std::optional<Session> s = snap();
    ASSERT_TRUE(s);
    // The record is cleared and read again from the start: the old messages, the old model and the
    // patch counts are all gone.
    ASSERT_EQ(s->thread.size(), 1u);
    EXPECT_EQ(s->thread[0].text(), "c");
    EXPECT_EQ(s->model, "new-model");
    EXPECT_FALSE(s->filesChanged);
    (void)path;
}

} // namespace
} // namespace wenlow
