// Runs the real Claude Code command-line tool against a fake model server on loopback, in a
// temporary home, and checks the monitor's session for that process against the transcript that
// Claude Code wrote. Skipped when the pinned agents are not installed (scripts/install-agents.sh).
#include "monitoring/claude_session_source.h"
#include "monitoring/exchange_rate.h"
#include "monitoring/prices.h"
#include "monitoring/process_discovery.h"
#include "monitoring/session_monitor.h"

#include "support/agents.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>

#include <map>

namespace wenlow {
namespace {

using test::waitFor;
using namespace std::chrono_literals;

bool run(const QString &program, const QStringList &args, const QString &dir) {
    return test::runProcess(program, args, {.cwd = dir}).exitCode == 0;
}

// What the transcript itself says, read independently of the source: each response's usage
// counted once (the last line of a response wins), the model, the branch.
struct TranscriptFacts {
    std::string model, branch;
    TokenUsage total;
    int responses = 0;
};

TranscriptFacts readFacts(const QString &path) {
    TranscriptFacts facts;
    std::map<QString, TokenUsage> byResponse;
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value("gitBranch").isString() && !o.value("gitBranch").toString().isEmpty())
            facts.branch = o.value("gitBranch").toString().toStdString();
        if (o.value("type").toString() != "assistant")
            continue;
        const QJsonObject m = o.value("message").toObject();
        facts.model = m.value("model").toString().toStdString();
        const QJsonObject u = m.value("usage").toObject();
        byResponse[m.value("id").toString()] = {u.value("input_tokens").toInteger(), u.value("output_tokens").toInteger(),
                                                u.value("cache_read_input_tokens").toInteger(),
                                                u.value("cache_creation_input_tokens").toInteger()};
    }
    for (const auto &[id, u] : byResponse) {
        facts.total.input += u.input;
        facts.total.output += u.output;
        facts.total.cacheRead += u.cacheRead;
        facts.total.cacheWrite += u.cacheWrite;
    }
    facts.responses = static_cast<int>(byResponse.size());
    return facts;
}

std::vector<std::string> texts(const Session &s) {
    std::vector<std::string> out;
    for (const ChatMessage &m : s.thread)
        out.push_back(m.text());
    return out;
}

TEST(ClaudeCodeLive, TheMonitorShowsARunningClaudeCodeSession) {
    const QString claude = test::agentExecutable("claude");
    if (claude.isEmpty())
        GTEST_SKIP() << "Claude Code is not installed (run scripts/install-agents.sh)";

    test::TempHome home;
    const QString proj = home.file("work/e2e proj");
    ASSERT_TRUE(QDir().mkpath(proj));
    ASSERT_TRUE(run("git", {"init", "-q", "-b", "e2e-branch"}, proj));
    ASSERT_TRUE(run("git", {"-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "init"}, proj));

    // Claude Code's own state, pre-seeded so nothing asks about onboarding, trust or the key.
    home.write(".claude.json", test::claudeState(proj));

    const QString release = home.file("release");
    test::FakeModelServer server(home.path(), {.script = "write", .writePath = proj + "/hello.txt", .holdFile = release});
    ASSERT_GT(server.port(), 0);

    QProcess agent;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    test::addClaudeModelEnvironment(env, server.url());
    agent.setProcessEnvironment(env);
    agent.setWorkingDirectory(proj);
    agent.setStandardInputFile(QProcess::nullDevice());
    agent.start(claude, {"-p", "please write the file", "--permission-mode", "acceptEdits"});
    ASSERT_TRUE(agent.waitForStarted(60000));
    const auto pid = static_cast<int32_t>(agent.processId());
    auto cleanup = qScopeGuard([&] {
        QFile(release).open(QIODevice::WriteOnly);
        if (!agent.waitForFinished(20000))
            agent.kill();
    });

    // The model server holds its final answer: Claude Code is busy and its transcript holds the
    // first response (a text block and a tool call, two lines of one response) and the tool result.
    ASSERT_TRUE(waitFor([&] { return QFile::exists(release + ".held"); }, 90s))
        << agent.readAllStandardError().toStdString();

    ExchangeRateService exchange;
    PriceService prices;
    SessionMonitor monitor(exchange, prices, false);
    std::optional<Session> live;
    const bool found = waitFor(
        [&] {
            monitor.refresh();
            monitor.waitForQueuedPasses();
            QCoreApplication::processEvents();
            for (const Session &s : monitor.sessions()) {
                if (s.pid == pid && !s.thread.empty() && s.linesAdded)
                    live = s;
            }
            return live.has_value();
        },
        60s);
    ASSERT_TRUE(found) << "no session for the Claude Code process " << pid;

    const QString projectFolder =
        home.file(".claude/projects/" + QString::fromStdString(ClaudeSessionSource::projectDirectoryName(proj.toStdString())));
    const QStringList transcripts = QDir(projectFolder).entryList({"*.jsonl"}, QDir::Files);
    ASSERT_EQ(transcripts.size(), 1);
    const QString transcriptPath = projectFolder + "/" + transcripts.first();
    const TranscriptFacts facts = readFacts(transcriptPath);
    ASSERT_EQ(facts.responses, 1);

    EXPECT_EQ(live->id, "claude:" + QFileInfo(transcriptPath).completeBaseName().toStdString());
    EXPECT_EQ(live->cwd, proj.toStdString());
    EXPECT_EQ(live->model, facts.model);
    EXPECT_EQ(facts.branch, "e2e-branch");
    EXPECT_EQ(live->project, "e2e proj \u00B7 e2e-branch");
    EXPECT_EQ(live->inTok, facts.total.input);
    EXPECT_EQ(live->inTok, 1200); // the two lines of the response are counted once
    EXPECT_EQ(live->outTok, facts.total.output);
    EXPECT_EQ(live->cacheReadTok, facts.total.cacheRead);
    EXPECT_EQ(live->cacheTok, facts.total.cacheRead + facts.total.cacheWrite);
    const double expectedCost = cost(facts.total, prices.table().rate(facts.model));
    EXPECT_DOUBLE_EQ(live->costUsdValue, expectedCost);
    EXPECT_EQ(live->status, SessionStatus::running);
    EXPECT_EQ(texts(*live), (std::vector<std::string>{"please write the file", "Let me take care of that."}));
    EXPECT_EQ(live->linesAdded, 3); // "one\ntwo\n" through the write tool
    EXPECT_EQ(live->filesChanged, 1);
    EXPECT_FALSE(live->account.rows.empty());

    // The pass mirrored the list into the snapshot file for the assistant.
    const QJsonObject snapshot = QJsonDocument::fromJson(test::TempHome::read(home.file(".wenlow/sessions-snapshot.json"))).object();
    bool listed = false;
    for (const QJsonValue &v : snapshot.value("sessions").toArray())
        listed = listed || v.toObject().value("id").toString().toStdString() == live->id;
    EXPECT_TRUE(listed);

    // Let the agent finish; the same source then reads the final answer and both responses. The
    // process is tied to its transcript while it lives (an ended process ties to nothing).
    ClaudeSessionSource source;
    const LiveProcess process{pid, AgentKind::claude, proj.toStdString()};
    ASSERT_EQ(source.snapshot(process, 5.0, prices.table())->id, live->id);
    QFile(release).open(QIODevice::WriteOnly);
    ASSERT_TRUE(agent.waitForFinished(60000));
    ClaudeSessionSource::Accum *accum = source.accum(transcriptPath.toStdString());
    ASSERT_TRUE(accum);
    source.ingestNewLines(*accum);
    const std::optional<Session> done = source.buildSession(*accum, process, 5.0, prices.table());
    ASSERT_TRUE(done);
    const TranscriptFacts finalFacts = readFacts(transcriptPath);
    EXPECT_EQ(finalFacts.responses, 2);
    EXPECT_EQ(done->inTok, finalFacts.total.input);
    EXPECT_EQ(done->outTok, finalFacts.total.output);
    ASSERT_FALSE(done->thread.empty());
    EXPECT_EQ(texts(*done).back(), "Done: the file is written.");
}

} // namespace
} // namespace wenlow
