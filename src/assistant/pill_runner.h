#pragma once
// Runs one assistant turn through Claude Code in print mode inside the project's workspace, on a
// worker thread of the runner's own, and hands the outcome back on the runner's (main) thread.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wenlow {

struct PillRunRequest {
    QString prompt;
    std::optional<QString> resume; // the Claude Code conversation to continue
    QString workspaceDirectory;
    std::string scopeSessionId; // the session the sessions tool server is scoped to
    std::chrono::milliseconds timeout{180'000};
};

struct PillRunResult {
    QString text; // trimmed
    std::optional<QString> sessionId;
    bool isError = false; // flagged by Claude Code, or it ended with a non-zero status
    // GitHub is switched on but the keyring did not give its token in time (locked) or refused: the
    // run went without GitHub.
    bool githubKeyringUnavailable = false;
};

struct PillRunnerError {
    enum class Kind { processFailed, badOutput, binaryNotFound, timeout };
    Kind kind = Kind::processFailed;
    int exit = 0;       // processFailed: the exit code, or the signal's number
    QString stdoutText; // badOutput: the first 500 characters
    QString stderrText; // processFailed: all of it; badOutput: the first 500 characters
    // For the log: the case and its values.
    QString description() const;
};

using PillRunOutcome = std::variant<PillRunResult, PillRunnerError>;

// The system prompt appended to Claude Code's own.
extern const char *const kPillSystemPrompt;
// Bytes kept per output stream of a run; the rest is read and dropped.
inline constexpr size_t kPillMaxOutput = 16 * 1024 * 1024;
// How long a child may take to end after SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds kPillTerminateGrace{5000};

// The command line after the program: options first, then "--" and the prompt, so a prompt that
// begins with "-" is read as text. `configPath` absent: no tool-server options.
std::vector<std::string> pillRunnerArguments(const QString &prompt, const QString &model,
                                             const std::optional<QString> &resume,
                                             const std::optional<QString> &configPath, const std::string &allowedTools);

// Ours, with WENLOW_SOCKET set to /dev/null (the approval hooks then cannot reach the app),
// ANTHROPIC_API_KEY removed and PILL_GITHUB_PAT set when a token is given.
std::vector<std::string> pillRunnerEnvironment(const std::vector<std::string> &base,
                                               const std::optional<std::string> &githubToken);

// Judges what the child printed and how it ended. `exitStatus` is its exit code or signal number.
PillRunOutcome judgePillOutput(const std::string &out, const std::string &err, int exitStatus);

class PillRunner : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(const PillRunOutcome &)>;

    explicit PillRunner(QObject *parent = nullptr);
    ~PillRunner() override;

    // Whether a `claude` executable can be found; `done` runs on this object's thread.
    virtual void findClaude(std::function<void(bool)> done);
    // Queues one run; `done` runs on this object's thread with its outcome, unless the run is
    // cancelled first. Runs of one runner go one after the other.
    virtual void run(const PillRunRequest &request, Done done);
    // Stops the run in progress (SIGTERM, SIGKILL after the grace) and every queued one; none of
    // their `done` is called.
    virtual void cancel();

private:
    struct Worker;
    std::unique_ptr<Worker> m_worker;
};

} // namespace wenlow
