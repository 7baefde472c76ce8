#pragma once
// Shared pieces of the end-to-end tests that run the real agents (Claude Code, Codex, OpenCode, as
// pinned by scripts/install-agents.sh): finding them, the scripted model server they talk to, the
// state that spares them their first-run questions, child processes that never outlive a test, and
// an X server of the test's own.

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wenlow::test {

using namespace std::chrono_literals;

// The agent's command ("claude", "codex", "opencode") below WENLOW_AGENTS_DIR, default build/agents
// in the source tree; empty when it is not installed there.
QString agentExecutable(const QString &name);

// Polls `condition` until it holds or `limit` passes, handling Qt events in between; answers
// whether it held.
bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit,
             std::chrono::milliseconds poll = 100ms);

// Waits until process `pid` has a handler for signal `sig` (its start got that far); false when it
// ended or `limit` passed first.
bool catchesSignal(qint64 pid, int sig, std::chrono::milliseconds limit = 120s);

struct ProcessResult {
    int exitCode = -1; // -1 when the program crashed or did not finish in time
    QByteArray out, err;
};

struct RunOptions {
    QString cwd;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    std::chrono::milliseconds timeout = 60s;
    bool mergeChannels = false; // the error output goes into `out`
};

// Runs a program to its end with no standard input; killed when it overruns the time.
ProcessResult runProcess(const QString &program, const QStringList &args, const RunOptions &options = {});

// A child process that is killed when the test ends, however it ends.
class ChildProcess {
public:
    ChildProcess(const QString &program, const QStringList &args,
                 const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
                 QProcess::ProcessChannelMode channels = QProcess::MergedChannels);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    QProcess &process() { return m_process; }
    // Everything the process has written so far.
    QByteArray output();

private:
    QProcess m_process;
    QByteArray m_output;
};

// tests/support/fake_model_server.py on a free loopback port (see that file for the scripts).
class FakeModelServer {
public:
    struct Options {
        QString script = QStringLiteral("shell"); // "shell", "write", "patch" or "tool"
        QString cwd;       // the folder named in shell calls
        bool escalate = false; // shell calls ask to leave the sandbox
        double delay = 0;  // seconds each answer is held back
        QString writePath; // the file the "write" script creates
        QString holdFile;  // final answers wait until this file exists
        QString tool;      // the tool the "tool" script calls
        QString patchFile; // the patch the "patch" script sends
        QString command;   // the command of the "shell" script (default: the server's marker command)
    };
    // Keeps its port file in `folder`.
    explicit FakeModelServer(const QString &folder, const Options &options);
    explicit FakeModelServer(const QString &folder) : FakeModelServer(folder, Options{}) {}

    int port() const { return m_port; }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

private:
    std::unique_ptr<ChildProcess> m_child;
    int m_port = 0;
};

// A loopback port nobody listens on: an agent's model calls there fail at once.
int closedLoopbackPort();

// Makes `folder` a git repository (git init -q); answers the folder.
QString makeGitProject(const QString &folder);

// ~/.claude.json of a machine where Claude Code has been used: onboarding done, the dummy API key
// approved, `project` trusted.
QByteArray claudeState(const QString &project);

// The environment that points Claude Code at a model on `baseUrl`, with telemetry, updates and
// other outside traffic off.
std::vector<std::pair<std::string, std::string>> claudeModelEnvironment(const QString &baseUrl);
// The second also puts the system python3 first on PATH (see pathWithSystemPython).
void addClaudeModelEnvironment(QProcessEnvironment &env, const QString &baseUrl);

// PATH with the system python3 found before a version manager's shim, for agents that run the
// approval hooks (their short-timeout events must not be killed on a busy machine).
QString pathWithSystemPython();

// The environment the real application runs in for an end-to-end test: everything under `home`
// (tmux's default server in its folder "tmux"), none of the caller's debug switches, and the rate and
// price services pointed at a closed loopback port (no outside network).
QProcessEnvironment appEnvironment(const QString &home);

// ~/.codex/config.toml with a "fake" provider on `baseUrl` (Responses API, key in FAKE_API_KEY),
// no update checks and `project` trusted.
QByteArray codexConfig(const QString &baseUrl, const QString &project, const QString &approvalPolicy);

// OpenCode's opencode.json with the "fake/fake-model" model on `baseUrl` (Chat Completions).
QJsonObject openCodeConfig(const QString &baseUrl);

// An X server of the test's own on a free display (1920x1080).
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;
    static bool available();
    bool running() const { return m_child != nullptr; }
    const QString &display() const { return m_display; }

private:
    QString m_display;
    std::unique_ptr<ChildProcess> m_child;
};

} // namespace wenlow::test
