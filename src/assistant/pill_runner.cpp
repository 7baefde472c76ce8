/*
 * Builds and runs Claude Code for one assistant turn and judges its output. PillRunner posts jobs
 * to a worker thread started lazily. A run job calls performRun, which finds the binary, checks
 * the workspace, reads the integration switches, writes the tool config, then runs the child with
 * the built arguments and filtered environment under a time limit and a cancel flag. Outcomes
 * return to the runner's thread through a queued call. A generation number, captured at post time
 * and checked before the work and again before delivery, lets cancel drop queued jobs and answers
 * still in flight.
 */
#include "assistant/pill_runner.h"

#include "assistant/pill_workspace.h"
#include "platform/child_process.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/text.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// The process environment, copied entry by entry at each run as the base the child's environment
// is filtered from.
extern char **environ;

namespace wenlow {

const char *const kPillSystemPrompt =
    "You are Pill, Wenlow's personal voice assistant. Reply in the user's language, in 1-3 short "
    "spoken-style sentences, plain text only \u2014 no markdown, lists or code.";

QString PillRunnerError::description() const {
    // processFailed cuts stderr to 500 characters with an ellipsis; badOutput prints both texts
    // whole, since judgePillOutput already kept only 500 graphemes of each.
    switch (kind) {
    case Kind::processFailed:
        return QStringLiteral("processFailed(exit: %1, stderr: %2)")
            .arg(exit)
            .arg(truncateWithEllipsis(stderrText.trimmed(), 500));
    case Kind::badOutput:
        return QStringLiteral("badOutput(stdout: %1, stderr: %2)").arg(stdoutText.trimmed(), stderrText.trimmed());
    case Kind::binaryNotFound: return QStringLiteral("binaryNotFound");
    case Kind::timeout: return QStringLiteral("timeout");
    }
    return {};
}

std::vector<std::string> pillRunnerArguments(const QString &prompt, const QString &model,
                                             const std::optional<QString> &resume,
                                             const std::optional<QString> &configPath,
                                             const std::string &allowedTools) {
    // With model "haiku", no resume and no config, the list is -p, --output-format, json,
    // --append-system-prompt, the system prompt, --model, haiku, --, then the prompt. An empty
    // model adds no --model pair.
    std::vector<std::string> args = {"-p", "--output-format", "json", "--append-system-prompt", kPillSystemPrompt};
    if (!model.isEmpty()) {
        args.push_back("--model");
        args.push_back(model.toStdString());
    }
    if (resume) {
        args.push_back("--resume");
        args.push_back(resume->toStdString());
    }
    if (configPath) {
        args.push_back("--mcp-config");
        args.push_back(QFile::encodeName(*configPath).toStdString());
        args.push_back("--strict-mcp-config");
        args.push_back("--allowedTools");
        args.push_back(allowedTools);
    }
    // "--" ends the options (and the lists --mcp-config and --allowedTools take), so the prompt is
    // always text, even one that begins with "-".
    args.push_back("--");
    args.push_back(prompt.toStdString());
    return args;
}

std::vector<std::string> pillRunnerEnvironment(const std::vector<std::string> &base,
                                               const std::optional<std::string> &githubToken) {
    // Matches a leading NAME=: "WENLOW_SOCKET=x" matches, but "WENLOW_SOCKETS=x" and a bare
    // "WENLOW_SOCKET" do not.
    auto named = [](const std::string &entry, std::string_view name) {
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    };
    std::vector<std::string> env;
    env.reserve(base.size() + 3);
    for (const std::string &entry : base) {
        if (named(entry, "WENLOW_SOCKET") || named(entry, "ANTHROPIC_API_KEY") ||
            named(entry, "MCP_CONNECTION_NONBLOCKING"))
            continue;
        // An inherited PILL_GITHUB_PAT is replaced only when a token is given; otherwise it passes
        // through unchanged.
        if (githubToken && named(entry, "PILL_GITHUB_PAT")) continue;
        env.push_back(entry);
    }
    env.push_back("WENLOW_SOCKET=/dev/null");
    // Claude Code connects tool servers in the background and may send the first request without
    // their tools; a one-shot assistant turn must wait for them.
    env.push_back("MCP_CONNECTION_NONBLOCKING=false");
    if (githubToken) env.push_back("PILL_GITHUB_PAT=" + *githubToken);
    return env;
}

PillRunOutcome judgePillOutput(const std::string &out, const std::string &err, int exitStatus) {
    // Output that is not valid UTF-8 becomes empty text, which fails to parse and so ends as an
    // error.
    const QString outText = isValidUtf8(out) ? QString::fromStdString(out) : QString();
    const QString errText = isValidUtf8(err) ? QString::fromStdString(err) : QString();
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(outText.toUtf8(), &parseError);
    if (parseError.error == QJsonParseError::NoError && doc.isObject()) {
        const QJsonObject object = doc.object();
        const QJsonValue result = object.value(QStringLiteral("result"));
        if (result.isString()) {
            PillRunResult run;
            run.text = result.toString().trimmed();
            const QJsonValue session = object.value(QStringLiteral("session_id"));
            if (session.isString()) run.sessionId = session.toString();
            const QJsonValue flagged = object.value(QStringLiteral("is_error"));
            // A string result wins even after a non-zero exit, but then isError is set, so
            // PillAgent shows the text yet saves no conversation id.
            run.isError = (flagged.isBool() && flagged.toBool()) || exitStatus != 0;
            return run;
        }
    }
    PillRunnerError error;
    // With no usable result, the exit status picks the kind. Non-zero keeps all of stderr for
    // processFailed; zero keeps the first 500 graphemes of each stream for badOutput.
    if (exitStatus != 0) {
        error.kind = PillRunnerError::Kind::processFailed;
        error.exit = exitStatus;
        error.stderrText = errText;
    } else {
        error.kind = PillRunnerError::Kind::badOutput;
        error.stdoutText = firstGraphemes(outText, 500);
        error.stderrText = firstGraphemes(errText, 500);
    }
    return error;
}

namespace {

PillRunnerError failure(PillRunnerError::Kind kind) {
    PillRunnerError error;
    error.kind = kind;
    return error;
}

// One run on the worker thread. `cancelled` is set when the run was stopped by a cancel.
PillRunOutcome performRun(const PillRunRequest &request, const std::atomic<bool> &cancel, bool &cancelled) {
    const std::optional<QString> claude = locateClaudeBinary();
    if (!claude) return failure(PillRunnerError::Kind::binaryNotFound);

    // The workspace was checked when the turn began; a link put in its place since is not followed.
    if (!PillWorkspace::isOwnFolder(request.workspaceDirectory)) {
        logLine(QStringLiteral("PillRunner: the workspace is not a folder of ours: ") + request.workspaceDirectory);
        return failure(PillRunnerError::Kind::processFailed);
    }
    // The pillModel setting picks the model; unset means "haiku".
    const QString model = Settings::shared().stringValue(QStringLiteral("pillModel")).value_or(QStringLiteral("haiku"));
    // A locked keyring is waited for a bounded time, and not past a cancel (or the runner's end).
    const PillIntegrations::Switches switches = PillIntegrations::readSwitches(&cancel);
    // A cancel seen while the switches were read ends the run before any child starts. The error
    // kind does not matter here, because run() posts nothing once cancelled is set.
    if (cancel) {
        cancelled = true;
        return failure(PillRunnerError::Kind::timeout);
    }
    const std::optional<QString> config =
        PillIntegrations::writeMCPConfig(request.workspaceDirectory, request.scopeSessionId, switches);
    const std::vector<std::string> args = pillRunnerArguments(request.prompt, model, request.resume, config,
                                                              PillIntegrations::allowedTools(switches));

    std::vector<std::string> base;
    for (char **entry = environ; entry && *entry; ++entry) base.emplace_back(*entry);
    ChildProcessOptions options;
    options.captureErrors = true;
    options.maxOutput = kPillMaxOutput;
    options.timeLimit = request.timeout;
    options.terminateGrace = kPillTerminateGrace;
    options.workingDirectory = QFile::encodeName(request.workspaceDirectory).toStdString();
    options.environment = pillRunnerEnvironment(
        base, switches.github ? std::optional<std::string>(switches.githubToken) : std::nullopt);
    options.cancel = &cancel;

    const ChildProcessResult child = runChildProcess(QFile::encodeName(*claude).toStdString(), args, options);
    if (!child.started) {
        // The found path no longer works: look again next time.
        clearCachedClaudePath();
        return failure(PillRunnerError::Kind::binaryNotFound);
    }
    // A cancel during the child marks the run cancelled so nothing is delivered; a plain
    // time-limit hit is reported as a timeout.
    if (child.cancelled) {
        cancelled = true;
        return failure(PillRunnerError::Kind::timeout);
    }
    if (child.timedOut) return failure(PillRunnerError::Kind::timeout);
    // A child ended by a signal has no exit status of zero or more, so its signal number is passed
    // as the status. Any non-zero value makes judgePillOutput treat the exit as failed.
    const int status = child.exitStatus >= 0 ? child.exitStatus : child.termSignal;
    PillRunOutcome outcome = judgePillOutput(child.output, child.errors, status);
    if (auto *result = std::get_if<PillRunResult>(&outcome))
        result->githubKeyringUnavailable = switches.githubKeyringUnavailable;
    return outcome;
}

} // namespace

// One thread per runner: its jobs run in order, and a cancel drops the queued ones and stops the
// child of the current one.
struct PillRunner::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    // Bumped by each cancel; a job or delivery whose captured value no longer matches does
    // nothing.
    std::atomic<quint64> generation{0};
    // The flag the running child watches; each run job clears it as it starts.
    std::atomic<bool> cancelCurrent{false};
    std::thread thread;

    // Started with the first job, so a conversation that never runs holds no thread.
    void startThread() {
        thread = std::thread([this] {
            while (true) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex);
                    wake.wait(lock, [this] { return stopping || !jobs.empty(); });
                    // Stopping is checked before taking a job, so once the destructor sets it no
                    // queued job starts. A job already running finishes first.
                    if (stopping) return;
                    job = std::move(jobs.front());
                    jobs.pop_front();
                }
                job();
            }
        });
    }

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        if (!thread.joinable()) startThread();
        wake.notify_one();
    }

    void cancelAll() {
        ++generation;
        cancelCurrent = true;
        std::lock_guard lock(mutex);
        jobs.clear();
    }

    ~Worker() {
        // Cancels before joining so a running child is asked to stop; the join then waits for the
        // current job to return.
        cancelAll();
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        if (thread.joinable()) thread.join();
    }
};

PillRunner::PillRunner(QObject *parent) : QObject(parent), m_worker(std::make_unique<Worker>()) {}

PillRunner::~PillRunner() = default;

void PillRunner::findClaude(std::function<void(bool)> done) {
    Worker *worker = m_worker.get();
    const quint64 generation = worker->generation;
    m_worker->post([this, worker, generation, done = std::move(done)] {
        // The lookup does not touch cancelCurrent, so a cancel during it takes effect only at the
        // generation checks.
        if (worker->generation != generation) return;
        const bool found = locateClaudeBinary().has_value();
        QMetaObject::invokeMethod(
            this,
            [worker, generation, done, found] {
                // Checked again on the runner's thread, so a cancel after the lookup finished
                // still drops the answer.
                if (worker->generation == generation) done(found);
            },
            Qt::QueuedConnection);
    });
}

void PillRunner::run(const PillRunRequest &request, Done done) {
    Worker *worker = m_worker.get();
    const quint64 generation = worker->generation;
    m_worker->post([this, worker, generation, request, done = std::move(done)] {
        // The flag is cleared before the generation check. cancelAll bumps the generation before
        // setting the flag, so a cancel racing this start either fails the check below or leaves
        // the flag set for the child.
        worker->cancelCurrent = false;
        if (worker->generation != generation) return;
        bool cancelled = false;
        PillRunOutcome outcome = performRun(request, worker->cancelCurrent, cancelled);
        // A cancelled run posts nothing, and done is never called for it.
        if (cancelled) return;
        QMetaObject::invokeMethod(
            this,
            [worker, generation, done, outcome = std::move(outcome)] {
                // Runs on the runner's thread; a cancel made after the run ended still drops the
                // outcome here.
                if (worker->generation == generation) done(outcome);
            },
            Qt::QueuedConnection);
    });
}

void PillRunner::cancel() { m_worker->cancelAll(); }

} // namespace wenlow
