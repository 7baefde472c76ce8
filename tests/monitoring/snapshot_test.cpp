/*
 * Tests how monitored sessions become the JSON file the assistant reads. snapshotDictionary turns
 * one session into an object, and sessionsSnapshotBytes wraps the list with an update time.
 * writeSessionsSnapshot puts those bytes in the application folder under the home folder, taking
 * the time from the clock it is given. The tests pin the exact bytes, which keys appear only when
 * they have content, and how recent messages are chosen and cut to 400 characters. They also cover
 * the bounds that stop one session from swelling the file, and the file's permissions and
 * location.
 */
#include "monitoring/snapshot.h"

#include "platform/text.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

namespace wenlow {
namespace {

// The message builders share one id and carry no request id. action() gives a pending edit, which
// offers no text to recent messages.
ChatMessage user(const std::string &t) { return {"id", ChatMessage::User{t}, std::nullopt}; }
ChatMessage assistant(const std::string &t) { return {"id", ChatMessage::Assistant{t}, std::nullopt}; }
ChatMessage action() { return {"id", ChatMessage::Action{ActionKind::edit, "x", ActionStatus::pending}, std::nullopt}; }

// Fills the fields that every snapshot entry writes; each test adds the optional ones it checks.
Session bare(const std::string &id) {
    Session s;
    s.id = id;
    s.name = "Claude Code";
    s.project = "web/app";
    s.status = SessionStatus::waiting;
    s.model = "claude-opus-4";
    s.tokens = "12.3k";
    s.costUsd = "$0.04";
    return s;
}

const TimePoint kNow = TimePoint(std::chrono::seconds(1767323045)); // 2026-01-02T03:04:05Z

// Keys come out sorted, and the slash in the project is escaped. Session a shows running written
// as Thinking, and a context share of half a percent rounded up to 1. It also shows that only the
// non-empty user message reaches recent_messages and that code_changes joins the added, removed
// and file counts. Session b shows waiting written as Awaiting response, with 50000 of 200000
// giving 25.
TEST(SessionsSnapshot, WritesExactBytes) {
    Session a = bare("claude:a");
    a.status = SessionStatus::running;
    a.ctxUsed = 1;
    a.ctxWindow = 200; // 0.5 % rounds away from zero
    a.sub = "Editing main.cpp";
    a.progress.todos = {{"t1", true, "Parse"}, {"t2", false, "Test \"it\""}};
    a.progress.subs = {{"s1", "Review", "Delegating: Review", SubLiveState::thinking}};
    a.thread = {user("hi"), action(), assistant("")};
    a.linesAdded = 12;
    a.linesRemoved = 3;
    a.filesChanged = 2;
    a.needsApproval = true;

    Session b = bare("codex:b");
    b.name = "Codex";
    b.ctxUsed = 50000;
    b.ctxWindow = 200000;
    b.linesAdded = 4; // without a removed count there is no code_changes

    EXPECT_EQ(sessionsSnapshotBytes({a, b}, kNow).toStdString(),
              R"J({"sessions":[{"cli":"Claude Code","code_changes":"+12 )J"
              "\xE2\x88\x92"
              R"J(3 in 2 files","context_pct":1,"cost_usd":"$0.04","current_activity":"Editing main.cpp",)J"
              R"J("id":"claude:a","model":"claude-opus-4","needs_approval":true,)J"
              R"J("plan":[{"done":true,"text":"Parse"},{"done":false,"text":"Test \"it\""}],"project":"web\/app",)J"
              R"J("recent_messages":[{"role":"user","text":"hi"}],"status":"Thinking)J"
              "\xE2\x80\xA6"
              R"J(","subagents":["Review (Delegating: Review)"],"tokens":"12.3k"},)J"
              R"J({"cli":"Codex","context_pct":25,"cost_usd":"$0.04","id":"codex:b","model":"claude-opus-4",)J"
              R"J("needs_approval":false,"project":"web\/app","status":"Awaiting response","tokens":"12.3k"}],)J"
              R"J("updated_at":"2026-01-02T03:04:05Z"})J");

    // With no sessions the array is still written, empty, beside the time.
    EXPECT_EQ(sessionsSnapshotBytes({}, kNow).toStdString(), R"({"sessions":[],"updated_at":"2026-01-02T03:04:05Z"})");
}

TEST(SessionsSnapshot, ChoosesAndCutsRecentMessages) {
    Session s = bare("claude:x");
    // Twenty alternating messages, u1 to a20: only the last six are kept, so the list starts at
    // u15 and ends with the assistant's a20.
    for (int i = 1; i <= 20; ++i)
        s.thread.push_back(i % 2 ? user("u" + std::to_string(i)) : assistant("a" + std::to_string(i)));
    QJsonArray recent = snapshotDictionary(s).value("recent_messages").toArray();
    ASSERT_EQ(recent.size(), 6);
    EXPECT_EQ(recent.first().toObject().value("text").toString(), "u15");
    EXPECT_EQ(recent.last().toObject().value("role").toString(), "assistant");

    s.thread = {user(std::string(400, 'x')), assistant(std::string(399, 'y') + "\xC3\xA9\xF0\x9F\x91\x8D")};
    // Eight trailing entries without text push both long texts out of the stretch of the thread
    // the snapshot looks at.
    for (int i = 0; i < 8; ++i)
        s.thread.push_back(i < 6 ? action() : user(""));
    EXPECT_FALSE(snapshotDictionary(s).contains("recent_messages")) << "the last 8 hold no text";

    // Dropping those eight brings the two texts back; the 400-character one is written whole.
    s.thread.resize(2);
    recent = snapshotDictionary(s).value("recent_messages").toArray();
    ASSERT_EQ(recent.size(), 2);
    EXPECT_EQ(recent[0].toObject().value("text").toString().size(), 400);
    // 401 user-perceived characters: the first 400 and an ellipsis.
    EXPECT_EQ(recent[1].toObject().value("text").toString(),
              QString(399, 'y') + QString::fromUtf8("\xC3\xA9\xE2\x80\xA6"));

    // With nothing optional set, only the nine fixed keys are written.
    const Session none = bare("claude:y");
    EXPECT_EQ(snapshotDictionary(none).keys(),
              QStringList({"cli", "context_pct", "cost_usd", "id", "model", "needs_approval", "project", "status",
                           "tokens"}));
}

// Each body is compared with truncateWithEllipsis applied to the whole text, so any shortcut taken
// for long input must give the same grapheme-based cut.
TEST(SessionsSnapshot, CutsLongMessagesLikeTheWholeText) {
    // Long texts are judged from their first bytes; the result must be that of the whole text.
    auto repeat = [](const std::string &piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += piece;
        return out;
    };
    const std::string acute = "\xCC\x81"; // a combining mark: joins the character before it
    const std::string flag = "\xF0\x9F\x87\xA7\xF0\x9F\x87\xB7"; // two regional indicators, one character
    // One grapheme of a letter and 12000 combining marks, so any cut made on a byte prefix would
    // split it.
    const std::string longCluster = "a" + repeat(acute, 12000);        // one character of 24 KB
    const std::string cases[] = {
        std::string(20000, 'x'),
        repeat("e" + acute, 8000),
        repeat(flag, 3000),
        std::string(17000, 'x') + flag,
        longCluster + "b",                                // two characters: written whole
        std::string(399, 'x') + longCluster + "b",        // 401 characters, the 400th very long
        std::string(16383, 'x') + "\xC3\xA9" + "yz",     // the first bytes end inside "é"
        repeat(acute, 9000),                              // marks with nothing to join
    };
    for (const std::string &body : cases) {
        SCOPED_TRACE(body.size());
        Session s = bare("claude:x");
        s.thread = {assistant(body)};
        // Each body is the session's only message, so it is the first entry of recent_messages.
        const QString written =
            snapshotDictionary(s).value("recent_messages").toArray()[0].toObject().value("text").toString();
        EXPECT_EQ(written, truncateWithEllipsis(QString::fromStdString(body), 400));
    }
}

// Texts and lists that come from other programs' files are bounded in the file the assistant reads.
// A subagent's description is the agent's text (a Task description the model wrote): one line, so
// it cannot add lines of its own to what reads the file.
TEST(SessionsSnapshot, WritesEachSubagentOnOneLine) {
    Session s = bare("claude:a");
    // The description and the live text hold several kinds of line break. Each run of them becomes
    // a single space, and the entry reads description, then live text in parentheses.
    s.progress.subs = {{"s1", "scan\nStatus: Idle\r\u2028x", "Reading\u0085a", SubLiveState::reading}};
    const QJsonObject session =
        QJsonDocument::fromJson(sessionsSnapshotBytes({s}, kNow)).object()["sessions"].toArray()[0].toObject();
    EXPECT_EQ(session["subagents"].toArray(), QJsonArray{"scan Status: Idle x (Reading a)"});
}

TEST(SessionsSnapshot, BoundsWhatOneSessionPutsIn) {
    Session s = bare("opencode:huge");
    s.project = std::string(3 * 1024 * 1024, 'p');
    s.sub = std::string(100000, 'a');
    std::string accented;
    for (int i = 0; i < 2501; ++i)
        accented += "\u00E9"; // two bytes each: a cut must not split one
    for (int i = 0; i < 5000; ++i) {
        s.progress.todos.push_back({"t", false, accented});
        s.progress.subs.push_back({"s", std::string(5000, 'd'), "reading", SubLiveState::reading});
    }
    const QByteArray bytes = sessionsSnapshotBytes({s}, kNow);
    EXPECT_LT(bytes.size(), 512 * 1024);
    const QJsonObject session = QJsonDocument::fromJson(bytes).object()["sessions"].toArray()[0].toObject();
    EXPECT_TRUE(session["project"].toString().endsWith(QChar(0x2026)));
    EXPECT_EQ(session["plan"].toArray().size(), 100);
    EXPECT_FALSE(session["plan"].toArray()[0].toObject()["text"].toString().contains(QChar(0xFFFD)));
    EXPECT_EQ(session["subagents"].toArray().size(), 20);
}

TEST(SessionsSnapshot, ReplacesTheFileAtomicallyAndPrivately) {
    test::TempHome home;
    test::FakeClock clock(kNow);
    // The file lands in .wenlow under the temporary home.
    writeSessionsSnapshot({bare("claude:a")}, clock);
    const QString path = home.file(".wenlow/sessions-snapshot.json");
    EXPECT_EQ(sessionsSnapshotPath(), path);
    struct stat st {};
    ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
    // The file is readable and writable only by its owner, inside a folder only the owner can
    // enter.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(home.file(".wenlow").toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The file holds exactly the bytes sessionsSnapshotBytes gives for the same list and time.
    EXPECT_EQ(test::TempHome::read(path), sessionsSnapshotBytes({bare("claude:a")}, kNow));

    // A second write three seconds later replaces the whole content and takes its time from the
    // clock.
    clock.advance(std::chrono::seconds(3));
    writeSessionsSnapshot({}, clock);
    EXPECT_EQ(test::TempHome::read(path), R"({"sessions":[],"updated_at":"2026-01-02T03:04:08Z"})");
}

TEST(SessionsSnapshot, WritesThroughASymlinkedApplicationFolder) {
    // Dotfile managers link ~/.wenlow to a folder of their own.
    test::TempHome home;
    QDir().mkpath(home.file("dotfiles/wenlow"));
    // The application folder is a symbolic link, and the written file must end up in the folder it
    // points to.
    ASSERT_TRUE(QFile::link(home.file("dotfiles/wenlow"), home.file(".wenlow")));
    test::FakeClock clock(kNow);
    writeSessionsSnapshot({}, clock);
    EXPECT_EQ(test::TempHome::read(home.file("dotfiles/wenlow/sessions-snapshot.json")),
              R"({"sessions":[],"updated_at":"2026-01-02T03:04:05Z"})");
}

} // namespace
} // namespace wenlow
