// The pure pieces of the approval path: the action card's summary, the tool classifier and the
// request parser with the PendingApproval it yields.
#include "integrations/approval_server.h"
#include "integrations/pending_approval.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace wenlow;

namespace {

// Parses a JSON literal into an object; text that does not parse, or parses to something other
// than an object, yields an empty object, as QJsonDocument::object() returns one.
QJsonObject obj(const char *json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }
// Builds a run of n copies of c, so texts can sit exactly at or just past the 120-character limit.
std::string rep(char c, int n) { return std::string(size_t(n), c); }
// The single ellipsis character that marks a detail as cut; it counts as one of the 120
// characters.
const std::string kEll = "\u2026";

} // namespace

// Each case runs approvalDetail with tool "Grep". The cases show command taken before file_path or
// filePath, and pattern before url. A value that is empty or not text is passed over, as is a
// patterns list holding any non-text element. When nothing fits, the tool name itself comes back.
TEST(ApprovalDetail, PicksTheFirstUsefulKeyAndItsFirstLine) {
    struct Case {
        const char *name;
        const char *input;
        std::string expected;
    } cases[] = {
        {"command", R"({"command":"ls -la","file_path":"/x"})", "ls -la"},
        {"first line of two, marked as cut", R"({"command":"echo a\necho b"})", "echo a" + kEll},
        {"trailing line break hides nothing", R"({"command":"make\n"})", "make"},
        {"empty command falls to file_path", R"({"command":"","file_path":"/src/main.cpp"})", "/src/main.cpp"},
        {"number command passed over", R"({"command":42,"filePath":"/a/b"})", "/a/b"},
        {"description", R"({"description":"Run tests"})", "Run tests"},
        {"pattern before url", R"({"url":"https://x.org","pattern":"TODO"})", "TODO"},
        {"patterns joined", R"({"patterns":["*.cpp","*.h"]})", "*.cpp \u00B7 *.h"},
        {"patterns with a non-text element ignored", R"({"patterns":["*.cpp",3]})", "Grep"},
        {"empty patterns list ignored", R"({"patterns":[]})", "Grep"},
        {"empty input gives the tool", "{}", "Grep"},
    };
    // The case name goes into the failure message so a failing row identifies itself.
    for (const Case &c : cases) EXPECT_EQ(approvalDetail("Grep", obj(c.input)), c.expected) << c.name;
}

TEST(ApprovalDetail, LimitsToOneHundredTwentyCharacters) {
    auto detail = [](const std::string &command) {
        QJsonObject o;
        o.insert("command", QString::fromStdString(command));
        return approvalDetail("Bash", o);
    };
    // Exactly 120 characters pass unchanged; 200 become 119 letters plus the mark, so the result
    // never goes past 120.
    EXPECT_EQ(detail(rep('a', 120)), rep('a', 120));
    EXPECT_EQ(detail(rep('a', 200)), rep('a', 119) + kEll);
    // Cut lines and the limit together never exceed 120 characters.
    EXPECT_EQ(detail(rep('b', 119) + "\nmore"), rep('b', 119) + kEll);
    // 120 letters with a dropped line also end as 119 plus the mark, since keeping all 120 and
    // adding the mark would give 121.
    EXPECT_EQ(detail(rep('b', 120) + "\nmore"), rep('b', 119) + kEll);
    // Grapheme clusters, not bytes: 130 flags (8 bytes each) are cut after 119 of them.
    std::string flags;
    // Each flag is two regional-indicator code points of four UTF-8 bytes each, drawn as one
    // cluster; 130 clusters exceed the limit, so 119 remain and the mark makes 120.
    for (int i = 0; i < 130; ++i) flags += "\U0001F1E7\U0001F1F7";
    std::string expected;
    for (int i = 0; i < 119; ++i) expected += "\U0001F1E7\U0001F1F7";
    EXPECT_EQ(detail(flags), expected + kEll);
}

// Names are matched without regard to case ("edit", "READ"), and only whole names count. "EditX",
// the empty name and any unknown tool fall to command.
TEST(ActionKindForTool, ClassifiesClaudeCodeToolNames) {
    for (const char *t : {"Edit", "MultiEdit", "Write", "NotebookEdit", "edit"})
        EXPECT_EQ(actionKindForTool(t), ActionKind::edit) << t;
    for (const char *t : {"Read", "Grep", "Glob", "WebFetch", "WebSearch", "READ"})
        EXPECT_EQ(actionKindForTool(t), ActionKind::read) << t;
    for (const char *t : {"ExitPlanMode", "EnterPlanMode"}) EXPECT_EQ(actionKindForTool(t), ActionKind::plan) << t;
    for (const char *t : {"Bash", "Task", "Tool", "", "EditX"})
        EXPECT_EQ(actionKindForTool(t), ActionKind::command) << t;
}

// Incomplete covers anything not yet a whole JSON object: an empty buffer, a cut-off object, or a
// top-level list or string. Rejected means a complete object whose status is not the text
// "waiting_for_approval", or whose event is not "PermissionRequest". White space after the object
// still allows acceptance.
TEST(ParseApprovalRequest, SortsBuffersIntoIncompleteRejectedAccepted) {
    struct Case {
        const char *name;
        const char *buffer;
        RequestParse outcome;
    } cases[] = {
        {"empty", "", RequestParse::incomplete},
        {"half an object", R"({"status":"waiting_for_appr)", RequestParse::incomplete},
        {"a list", R"([{"status":"waiting_for_approval","event":"PermissionRequest"}])", RequestParse::incomplete},
        {"a string", R"("x")", RequestParse::incomplete},
        {"no status", R"({"event":"PermissionRequest"})", RequestParse::rejected},
        {"other status", R"({"status":"done","event":"PermissionRequest"})", RequestParse::rejected},
        {"status not text", R"({"status":1,"event":"PermissionRequest"})", RequestParse::rejected},
        {"wrong event", R"({"status":"waiting_for_approval","event":"Stop"})", RequestParse::rejected},
        {"no event", R"({"status":"waiting_for_approval"})", RequestParse::rejected},
        {"minimal", R"({"status":"waiting_for_approval","event":"PermissionRequest"})", RequestParse::accepted},
        {"trailing space", "{\"status\":\"waiting_for_approval\",\"event\":\"PermissionRequest\"}  \n",
         RequestParse::accepted},
    };
    for (const Case &c : cases) EXPECT_EQ(parseApprovalRequest(c.buffer).outcome, c.outcome) << c.name;
}

TEST(ParseApprovalRequest, BuildsThePendingApproval) {
    struct Case {
        const char *extra;
        AgentKind source;
        std::string sessionKey;
    } cases[] = {
        {R"("source":"codex","session_id":"t-1")", AgentKind::codex, "codex:t-1"},
        {R"("_source":"opencode","session_id":"ses_9")", AgentKind::opencode, "opencode:ses_9"},
        {R"("source":"claude","_source":"codex","session_id":"a")", AgentKind::claude, "claude:a"},
        {R"("source":7,"_source":"codex","session_id":"b")", AgentKind::codex, "codex:b"},
        {R"("source":"cursor","session_id":"c")", AgentKind::claude, "claude:c"},
        {R"("session_id":"d")", AgentKind::claude, "claude:d"},
        {R"("source":"codex")", AgentKind::codex, "codex:"},
    };
    // A text "source" wins over "_source", and a non-text source falls back to "_source". An
    // unknown source name, or none at all, gives claude. The session key joins the source word and
    // session_id with a colon, with an empty id when session_id is absent.
    for (const Case &c : cases) {
        const QByteArray json =
            QByteArray(R"({"status":"waiting_for_approval","event":"PermissionRequest",)") + c.extra + "}";
        const ParsedRequest parsed = parseApprovalRequest(json);
        ASSERT_EQ(parsed.outcome, RequestParse::accepted) << c.extra;
        // The given id passes through unchanged; with no tool, both tool and detail fall back to
        // "Tool", and cwd is empty.
        const PendingApproval p = makePendingApproval(parsed.request, "ID-1");
        EXPECT_EQ(p.id, "ID-1");
        EXPECT_EQ(p.source, c.source) << c.extra;
        EXPECT_EQ(p.sessionKey, c.sessionKey) << c.extra;
        EXPECT_EQ(p.tool, "Tool");
        EXPECT_EQ(p.detail, "Tool");
        EXPECT_EQ(p.cwd, "");
    }

    const ParsedRequest full = parseApprovalRequest(
        R"({"source":"claude","event":"PermissionRequest","status":"waiting_for_approval","session_id":"s",)"
        R"("cwd":"/home/u/web","tool":"Bash","tool_input":{"command":"npm test\nnpm run lint"}})");
    const PendingApproval p = makePendingApproval(full.request, "X");
    EXPECT_EQ(p.tool, "Bash");
    EXPECT_EQ(p.cwd, "/home/u/web");
    // The detail comes from tool_input's command: only its first line, marked as cut.
    EXPECT_EQ(p.detail, "npm test\u2026");

    // A tool that is not a text, and a tool_input that is not an object, fall back.
    const PendingApproval odd = makePendingApproval(
        parseApprovalRequest(
            R"({"status":"waiting_for_approval","event":"PermissionRequest","tool":5,"tool_input":[1],"cwd":3})")
            .request,
        "Y");
    // A non-text tool or cwd, and a list given as tool_input, give the same defaults as missing
    // ones.
    EXPECT_EQ(odd.tool, "Tool");
    EXPECT_EQ(odd.detail, "Tool");
    EXPECT_EQ(odd.cwd, "");
}
