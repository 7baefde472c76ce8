// The runner against a stand-in `claude` (chosen through pillClaudePath) that records its command
// line, environment and folder and answers as the test tells it.

#include "assistant/pill_runner.h"
#include "assistant/pill_workspace.h"
#include "platform/keychain/keychain.h"
#include "support/agents.h"
#include "support/fake_keychain.h"
#include "support/temp_home.h"

#include <QDir>
#include <QTemporaryDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace wenlow {
namespace {

const char *kFakeClaude = R"(#!/bin/sh
d="$FAKE_CLAUDE_DIR"
: > "$d/args"
for a in "$@"; do printf '%s\n' "$a" >> "$d/args"; done
env > "$d/env"
pwd > "$d/cwd"
case "$FAKE_MODE" in
  sleep) exec sleep 30 ;;
  stubborn) trap '' TERM; sleep 30; exit 0 ;;
  crash) echo "dying" >&2; kill -SEGV $$ ;;
esac
[ -f "$d/stderr" ] && cat "$d/stderr" >&2
[ -f "$d/stdout" ] && cat "$d/stdout"
exit "${FAKE_EXIT:-0}"
)";

class PillRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = home.path() + "/fake";
        QDir().mkpath(dir);
        const QString script = home.write("fake/claude", kFakeClaude);
        // Read, write and execute for the owner only; the unlaunchable-binary test relies on a
        // file without the execute bit failing to start.
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        home.settings().setValue("pillClaudePath", script);
        qputenv("FAKE_CLAUDE_DIR", QFile::encodeName(dir));
        // A mode or exit code left over from an earlier test would otherwise change how the script
        // answers.
        qunsetenv("FAKE_MODE");
        qunsetenv("FAKE_EXIT");
        workspace = home.path() + "/.wenlow/pill/ws";
        QDir().mkpath(workspace);
        // A fixed tool-server path makes the command written into the MCP configuration
        // predictable.
        PillIntegrations::setToolServerExecutableForTesting("/opt/wenlow/bin/wenlow");
    }
    void TearDown() override {
        PillIntegrations::setToolServerExecutableForTesting({});
        qunsetenv("FAKE_CLAUDE_DIR");
        qunsetenv("FAKE_MODE");
        qunsetenv("FAKE_EXIT");
    }

    // Both files are rewritten on every call, even with empty content, so a previous case's stdout
    // or stderr is never replayed.
    void answer(const QByteArray &out, int exit = 0, const QByteArray &err = {}) {
        home.write("fake/stdout", out);
        home.write("fake/stderr", err);
        qputenv("FAKE_EXIT", QByteArray::number(exit));
    }

    // Each call uses a fresh runner, and waits 60s, longer than the default 30s limit, so a
    // timeout outcome still arrives. If nothing arrives, the EXPECT fails and a default outcome is
    // returned for the caller's checks to reject.
    PillRunOutcome run(std::optional<QString> resume = std::nullopt, QString prompt = "what now?",
                       std::chrono::milliseconds timeout = 30s) {
        PillRunner runner;
        std::optional<PillRunOutcome> outcome;
        PillRunRequest request{prompt, resume, workspace, "claude:abc", timeout};
        runner.run(request, [&](const PillRunOutcome &o) { outcome = o; });
        EXPECT_TRUE(test::waitFor([&] { return outcome.has_value(); }, 60s));
        return outcome.value_or(PillRunOutcome{});
    }

    QStringList recordedArgs() const {
        QString text = QString::fromUtf8(test::TempHome::read(dir + "/args"));
        // Drops the newline the last printf left, so split yields no empty trailing entry; an
        // empty argument in the middle (as after --resume "") still shows up as an empty string.
        text.chop(1);
        return text.split('\n');
    }
    QStringList recordedEnv() const {
        return QString::fromUtf8(test::TempHome::read(dir + "/env")).split('\n', Qt::SkipEmptyParts);
    }

    test::TempHome home;
    test::ScopedFakeKeychain keychain;
    QString dir, workspace;
};

// The result is padded with two spaces and a newline; the runner is expected to trim it to "All
// set.".
const QByteArray kAnswer = R"({"type":"result","result":"  All set.\n","session_id":"s-1","is_error":false})";

TEST_F(PillRunnerTest, CommandLineFollowsModelResumeAndSwitches) {
    // These switches always come first; the case-specific part follows, and then "--" and the
    // prompt.
    const QStringList head = {"-p", "--output-format", "json", "--append-system-prompt", kPillSystemPrompt};
    const QString config = workspace + "/pill-mcp.json";
    struct Case {
        const char *name;
        std::optional<QString> model; // none: the key is absent
        std::optional<QString> resume;
        bool sessionsOff;
        QStringList middle;
    };
    // With no pillModel the runner picks haiku, and an empty model drops --model entirely. An
    // empty resume is still passed as --resume "". Sessions on adds the MCP config,
    // --strict-mcp-config and mcp__sessions; sessions off adds none of them.
    const std::vector<Case> cases = {
        {"defaults", std::nullopt, std::nullopt, false,
         {"--model", "haiku", "--mcp-config", config, "--strict-mcp-config", "--allowedTools", "mcp__sessions"}},
        {"empty model, resume, no tools", QString(""), QString("s-9"), true, {"--resume", "s-9"}},
        {"model set, empty resume", QString("opus"), QString(""), true, {"--model", "opus", "--resume", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.model) home.settings().setValue("pillModel", *c.model);
        else home.settings().remove("pillModel");
        home.settings().setValue("pillSessionsEnabled", !c.sessionsOff);
        // Removing the config first makes the existence check below reflect only this case's run.
        QFile::remove(config);
        answer(kAnswer);
        // A prompt beginning with "-v" checks that the "--" separator keeps it from being read as
        // a flag.
        run(c.resume, "-v means verbose?");
        EXPECT_EQ(recordedArgs(), head + c.middle + (QStringList{"--", "-v means verbose?"}));
        EXPECT_EQ(QFileInfo::exists(config), !c.sessionsOff);
        // Compared with the canonical path of the workspace, since the child reports the folder it
        // was started in.
        EXPECT_EQ(QString::fromUtf8(test::TempHome::read(dir + "/cwd")).trimmed(),
                  QFileInfo(workspace).canonicalFilePath());
    }
}

TEST_F(PillRunnerTest, EnvironmentHidesTheApprovalSocketAndKeyAndCarriesTheToken) {
    qputenv("ANTHROPIC_API_KEY", "sk-secret");
    qputenv("WENLOW_SOCKET", "/home/x/.wenlow/approvals.sock");
    home.settings().setValue("pillGithubEnabled", true);
    // With the switch on and a token in the keyring, the token should reach the child as
    // PILL_GITHUB_PAT.
    keychain->items[kGithubTokenAccount] = "ghp_token";
    answer(kAnswer);
    run();
    // Unset at once, so the key and socket do not reach later tests.
    qunsetenv("ANTHROPIC_API_KEY");
    qunsetenv("WENLOW_SOCKET");
    const QStringList env = recordedEnv();
    // The approval socket is pointed at /dev/null rather than removed.
    EXPECT_TRUE(env.contains("WENLOW_SOCKET=/dev/null"));
    // Joining the filtered entries checks that there is exactly one such variable, with the value
    // false.
    EXPECT_EQ(env.filter("MCP_CONNECTION_NONBLOCKING=").join(','), "MCP_CONNECTION_NONBLOCKING=false")
        << "the tool servers are connected before the turn";
    EXPECT_TRUE(env.contains("PILL_GITHUB_PAT=ghp_token"));
    EXPECT_FALSE(env.filter("ANTHROPIC_API_KEY").size());
    EXPECT_TRUE(env.contains("FAKE_CLAUDE_DIR=" + dir)) << "the rest of the environment is kept";
    // The token reaches the child only through its environment.
    EXPECT_FALSE(recordedArgs().join(' ').contains("ghp_token"));
    const QByteArray config = test::TempHome::read(workspace + "/pill-mcp.json");
    // The configuration names the variable as ${PILL_GITHUB_PAT}, so the token itself never lands
    // on disk.
    EXPECT_TRUE(config.contains("${PILL_GITHUB_PAT}"));
    EXPECT_FALSE(config.contains("ghp_token"));
    // GitHub joins the allowed tools only because it is switched on and a token was found.
    EXPECT_EQ(recordedArgs()[recordedArgs().indexOf("--allowedTools") + 1], "mcp__sessions,mcp__github");
}

TEST_F(PillRunnerTest, JudgesTheOutput) {
    struct Case {
        const char *name;
        QByteArray out;
        int exit;
        QByteArray err;
        // Expected: a result (text, session, isError) or an error kind.
        std::optional<PillRunResult> result;
        PillRunnerError error;
    };
    // 700 characters exceed the cut applied to stdout: "plain " plus 700 e's (706 characters)
    // comes back as "plain " plus 494 e's, 500 in all, while stderr is kept whole.
    const QByteArray longErr(700, 'e');
    // A valid JSON answer counts as a result even with exit 1, which only sets isError. A non-text
    // session_id becomes none, and an is_error that is not a boolean reads as false. Output that
    // is not usable JSON is badOutput on exit 0 and processFailed otherwise. Invalid UTF-8 leaves
    // stdoutText empty.
    const std::vector<Case> cases = {
        {"clean answer, padded", kAnswer + "\n", 0, {}, PillRunResult{"All set.", QString("s-1"), false}, {}},
        {"same answer, exit 1", kAnswer, 1, {}, PillRunResult{"All set.", QString("s-1"), true}, {}},
        {"flagged", R"({"result":"Limit reached","is_error":true,"session_id":7})", 0, {},
         PillRunResult{"Limit reached", std::nullopt, true}, {}},
        {"is_error as text", R"({"result":"ok","is_error":"yes","session_id":null})", 0, {},
         PillRunResult{"ok", std::nullopt, false}, {}},
        {"not JSON, exit 2", "Error: boom", 2, "full\nstderr " + longErr, std::nullopt,
         PillRunnerError{PillRunnerError::Kind::processFailed, 2, {}, "full\nstderr " + QString(longErr)}},
        {"not JSON, exit 0", "plain " + longErr, 0, "warn", std::nullopt,
         PillRunnerError{PillRunnerError::Kind::badOutput, 0, "plain " + QString(494, 'e'), "warn"}},
        {"array", R"([{"result":"x"}])", 0, {}, std::nullopt,
         PillRunnerError{PillRunnerError::Kind::badOutput, 0, R"([{"result":"x"}])"}},
        {"result not a text", R"({"result":5})", 0, {}, std::nullopt,
         PillRunnerError{PillRunnerError::Kind::badOutput, 0, R"({"result":5})"}},
        {"invalid UTF-8", "{\"result\":\"caf\xff\"}", 0, {}, std::nullopt,
         PillRunnerError{PillRunnerError::Kind::badOutput}},
        {"invalid UTF-8, exit 3", "\xc3(", 3, {}, std::nullopt,
         PillRunnerError{PillRunnerError::Kind::processFailed, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.out, c.exit, c.err);
        const PillRunOutcome outcome = run();
        if (c.result) {
            const auto *r = std::get_if<PillRunResult>(&outcome);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->text, c.result->text);
            EXPECT_EQ(r->sessionId, c.result->sessionId);
            EXPECT_EQ(r->isError, c.result->isError);
        } else {
            const auto *e = std::get_if<PillRunnerError>(&outcome);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->kind, c.error.kind);
            EXPECT_EQ(e->exit, c.error.exit);
            EXPECT_EQ(e->stdoutText, c.error.stdoutText);
            EXPECT_EQ(e->stderrText, c.error.stderrText);
        }
    }
}

// Exit 11 is SIGSEGV's number: a child killed by a signal is reported with that signal's number as
// its exit code.
TEST_F(PillRunnerTest, ChildEndedBySignalFailsWithTheSignalNumber) {
    qputenv("FAKE_MODE", "crash");
    const PillRunOutcome outcome = run();
    const auto *e = std::get_if<PillRunnerError>(&outcome);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, PillRunnerError::Kind::processFailed);
    EXPECT_EQ(e->exit, 11);
    EXPECT_EQ(e->stderrText, "dying\n");
}

// With a 1s limit, "sleep" ends on SIGTERM, while "stubborn" outlives it and must be killed; both
// must be reported as a timeout.
TEST_F(PillRunnerTest, TimeLimitEndsTheChildWithSigtermOrLaterSigkill) {
    for (const char *mode : {"sleep", "stubborn"}) {
        SCOPED_TRACE(mode);
        qputenv("FAKE_MODE", mode);
        const PillRunOutcome outcome = run(std::nullopt, "hi", 1s);
        const auto *e = std::get_if<PillRunnerError>(&outcome);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, PillRunnerError::Kind::timeout);
    }
}

TEST_F(PillRunnerTest, WorkspaceSwappedForALinkIsNotRunIn) {
    QTemporaryDir outside;
    ASSERT_TRUE(QDir(workspace).removeRecursively());
    // The workspace is swapped for a link to a folder outside after setup; the runner must refuse
    // to use it.
    ASSERT_TRUE(QFile::link(outside.path(), workspace));
    const PillRunOutcome outcome = run();
    const auto *e = std::get_if<PillRunnerError>(&outcome);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, PillRunnerError::Kind::processFailed);
    // No args file means the script was never started.
    EXPECT_FALSE(QFileInfo::exists(dir + "/args")) << "claude never ran";
    // Nothing, not even the MCP configuration or a hidden file, may be written into the link's
    // target.
    EXPECT_TRUE(QDir(outside.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

TEST_F(PillRunnerTest, UnlaunchableClaudeIsBinaryNotFound) {
    const QString plain = home.write("fake/not-executable", "#!/bin/sh\necho hi\n");
    // A file without the execute bit and a path that does not exist both count as binaryNotFound.
    for (const QString &path : {plain, home.path() + "/missing/claude"}) {
        home.settings().setValue("pillClaudePath", path);
        const PillRunOutcome outcome = run();
        const auto *e = std::get_if<PillRunnerError>(&outcome);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, PillRunnerError::Kind::binaryNotFound);
    }
}

TEST_F(PillRunnerTest, CancelStopsTheRunAndDropsItsOutcome) {
    qputenv("FAKE_MODE", "sleep");
    PillRunner runner;
    bool called = false;
    runner.run(PillRunRequest{"hi", std::nullopt, workspace, "s", 60s}, [&](const PillRunOutcome &) { called = true; });
    // The script writes cwd before it starts sleeping, so the file's presence shows the child is
    // running.
    ASSERT_TRUE(test::waitFor([&] { return QFileInfo::exists(dir + "/cwd"); }, 30s));
    // Cancelling must drop the first run's callback; "called" staying false below checks that.
    runner.cancel();
    // The next run starts only once the cancelled child is gone, and its answer is the only one.
    qunsetenv("FAKE_MODE");
    answer(kAnswer);
    std::optional<PillRunOutcome> second;
    runner.run(PillRunRequest{"again", std::nullopt, workspace, "s", 60s},
               [&](const PillRunOutcome &o) { second = o; });
    ASSERT_TRUE(test::waitFor([&] { return second.has_value(); }, 60s));
    EXPECT_FALSE(called);
    EXPECT_TRUE(std::holds_alternative<PillRunResult>(*second));
}

} // namespace
} // namespace wenlow
