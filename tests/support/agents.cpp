/*
 * Test helpers that find agent programs, poll for conditions, run and own child processes, and
 * build configuration and environments for agents and the app. ChildProcess owns one QProcess.
 * FakeModelServer and Xvfb each hold one and learn their port or display number from what the
 * child writes: a port file, or a line on standard output. waitFor is the polling loop both use
 * while they start up. pathWithSystemPython is shared by addClaudeModelEnvironment and
 * appEnvironment, so both give the agents the same PATH.
 */
#include "support/agents.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QThread>

#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wenlow::test {

// Looks in WENLOW_AGENTS_DIR, or else the build tree's agents folder, and returns an empty string
// when the program is absent or not executable, so a caller can test for that and skip.
QString agentExecutable(const QString &name) {
    QString dir = qEnvironmentVariable("WENLOW_AGENTS_DIR");
    if (dir.isEmpty()) dir = QStringLiteral(WENLOW_SOURCE_DIR "/build/agents");
    const QString path = dir + QStringLiteral("/node_modules/.bin/") + name;
    return QFileInfo(path).isExecutable() ? path : QString();
}

// Runs pending Qt events between checks when an application exists, so queued signals and socket
// reads still make progress while waiting. After the deadline the condition is checked once more,
// so a condition that became true during the last sleep still counts.
bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
    QDeadlineTimer deadline(limit.count());
    while (!deadline.hasExpired()) {
        if (condition()) return true;
        if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(static_cast<unsigned long>(poll.count()));
    }
    return condition();
}

// SigCgt in /proc/<pid>/status is a hex mask of the signals the process has handlers for, with bit
// sig-1 for each signal; for signal 15 that is bit 14, mask 0x4000. It returns false at once if
// the status file cannot be opened, and otherwise rereads it every 10 ms until the limit, at least
// once even for a zero limit.
bool catchesSignal(qint64 pid, int sig, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit.count());
    do {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly)) return false;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (!line.startsWith("SigCgt:")) continue;
            const quint64 mask = line.mid(7).trimmed().toULongLong(nullptr, 16);
            if (mask & (quint64(1) << (sig - 1))) return true;
        }
        QThread::msleep(10);
    } while (!deadline.hasExpired());
    return false;
}

// Standard input is the null device, so a child that reads input sees end of file and does not
// wait. On timeout the child is killed and exitCode is left as ProcessResult has it; output
// written before the kill is still returned.
ProcessResult runProcess(const QString &program, const QStringList &args, const RunOptions &options) {
    QProcess p;
    p.setProcessEnvironment(options.env);
    if (!options.cwd.isEmpty()) p.setWorkingDirectory(options.cwd);
    p.setStandardInputFile(QProcess::nullDevice());
    if (options.mergeChannels) p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    ProcessResult r;
    const bool finished = p.waitForFinished(static_cast<int>(options.timeout.count()));
    if (!finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    if (finished && p.exitStatus() == QProcess::NormalExit) r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    if (!options.mergeChannels) r.err = p.readAllStandardError();
    return r;
}

// The result of waitForStarted is not checked; a program that fails to start shows up later as a
// process that is not running.
ChildProcess::ChildProcess(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                           QProcess::ProcessChannelMode channels) {
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(channels);
    m_process.start(program, args);
    m_process.waitForStarted(60000);
}

// Only a child that is still running is killed, and the wait lets it be reaped before the QProcess
// is destroyed.
ChildProcess::~ChildProcess() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

// m_output keeps everything read so far, so each call returns the whole output since start, not
// just the new part.
QByteArray ChildProcess::output() {
    // What the child wrote since the event loop last ran is still in the pipe: take it too.
    while (m_process.state() == QProcess::Running && m_process.waitForReadyRead(0)) {
    }
    m_output += m_process.readAll();
    return m_output;
}

// Each option becomes a command-line flag only when it is set. The constructor blocks until the
// port file has content, for up to a minute. If the file cannot be read, m_port keeps its default.
FakeModelServer::FakeModelServer(const QString &folder, const Options &options) {
    const QString portFile = folder + QStringLiteral("/model.port");
    QStringList args{QStringLiteral(WENLOW_SOURCE_DIR "/tests/support/fake_model_server.py"), QStringLiteral("--port-file"),
                     portFile, QStringLiteral("--script"), options.script};
    if (!options.cwd.isEmpty()) args << QStringLiteral("--cwd") << options.cwd;
    if (options.escalate) args << QStringLiteral("--escalate");
    if (options.delay > 0) args << QStringLiteral("--delay") << QString::number(options.delay);
    if (!options.writePath.isEmpty()) args << QStringLiteral("--write-path") << options.writePath;
    if (!options.holdFile.isEmpty()) args << QStringLiteral("--hold-file") << options.holdFile;
    if (!options.tool.isEmpty()) args << QStringLiteral("--tool") << options.tool;
    if (!options.patchFile.isEmpty()) args << QStringLiteral("--patch-file") << options.patchFile;
    if (!options.command.isEmpty()) args << QStringLiteral("--command") << options.command;
    m_child = std::make_unique<ChildProcess>(QStringLiteral("python3"), args, QProcessEnvironment::systemEnvironment(),
                                             QProcess::ForwardedErrorChannel);
    // The server writes the file under another name and renames it, so it is never seen half written.
    waitFor([&] { return QFileInfo(portFile).size() > 0; }, 60s, 50ms);
    QFile f(portFile);
    if (f.open(QIODevice::ReadOnly)) m_port = f.readAll().trimmed().toInt();
}

// Binding to port 0 lets the kernel choose a free loopback port, and closing the socket right away
// leaves nothing listening on it, at least until another program takes that port.
int closedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The git result is ignored; the folder is returned so a call can be used inline as a path.
QString makeGitProject(const QString &folder) {
    QDir().mkpath(folder);
    runProcess(QStringLiteral("git"), {QStringLiteral("-C"), folder, QStringLiteral("init"), QStringLiteral("-q")});
    return folder;
}

// Marks onboarding done, lists the "dummy" key as approved, and records the trust dialog as
// accepted for the given project path, which is used as a key in the projects object.
QByteArray claudeState(const QString &project) {
    const QJsonObject state{
        {"hasCompletedOnboarding", true},
        {"theme", "dark"},
        {"customApiKeyResponses", QJsonObject{{"approved", QJsonArray{"dummy"}}, {"rejected", QJsonArray{}}}},
        {"projects",
         QJsonObject{{project, QJsonObject{{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}}}}}};
    return QJsonDocument(state).toJson();
}

// The approval hook's SessionStart and UserPromptSubmit runs have 5 s each. A version manager's
// python3 shim in front of the system interpreter costs seconds on a busy machine (a shell script
// that starts several programs), so the hooks were killed there and wrote no session map. The agents
// find the system interpreter first; nothing else on their PATH changes.

QString pathWithSystemPython() {
    // The PATH is left unchanged when the system interpreter is missing or is already the first
    // python3 found.
    const QString path = qEnvironmentVariable("PATH");
    const QString system = QStringLiteral("/usr/bin/python3");
    if (!QFileInfo(system).isExecutable() || QStandardPaths::findExecutable(QStringLiteral("python3")) == system)
        return path;
    // Being static, the folder and its symlink are made once per test program, and every later
    // call reuses them.
    static const QString folder = [&system] {
        const QString dir = QDir::tempPath() + QStringLiteral("/wenlow-test-python-%1").arg(::getpid());
        QDir().mkpath(dir);
        QFile::link(system, dir + QStringLiteral("/python3"));
        // Gone with the test program.
        std::atexit([] {
            QDir(QDir::tempPath() + QStringLiteral("/wenlow-test-python-%1").arg(::getpid())).removeRecursively();
        });
        return dir;
    }();
    // Putting the folder first means its python3 symlink is found before any other on PATH.
    return folder + QLatin1Char(':') + path;
}

// Points the agent at the fake server with a dummy key, and sets the variables that turn off
// telemetry, nonessential traffic and the autoupdater.
std::vector<std::pair<std::string, std::string>> claudeModelEnvironment(const QString &baseUrl) {
    return {{"ANTHROPIC_BASE_URL", baseUrl.toStdString()},
            {"ANTHROPIC_API_KEY", "dummy"},
            {"DISABLE_TELEMETRY", "1"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
            {"DISABLE_AUTOUPDATER", "1"}};
}

void addClaudeModelEnvironment(QProcessEnvironment &env, const QString &baseUrl) {
    for (const auto &[name, value] : claudeModelEnvironment(baseUrl))
        env.insert(QString::fromStdString(name), QString::fromStdString(value));
    env.insert(QStringLiteral("PATH"), pathWithSystemPython());
}

// %1 is the server base URL (with /v1 appended), %2 the trusted project path and %3 the approval
// policy. With retries at zero, a failed request is not repeated against the fake server.
QByteArray codexConfig(const QString &baseUrl, const QString &project, const QString &approvalPolicy) {
    return QStringLiteral(R"(model = "gpt-fake"
model_provider = "fake"
approval_policy = "%3"
sandbox_mode = "workspace-write"
check_for_update_on_startup = false

[features]
daemon_auto_start = false

[model_providers.fake]
name = "Fake loopback"
base_url = "%1/v1"
wire_api = "responses"
env_key = "FAKE_API_KEY"
request_max_retries = 0
stream_max_retries = 0

[projects."%2"]
trust_level = "trusted"
)")
        .arg(baseUrl, project, approvalPolicy)
        .toUtf8();
}

// The OpenAI-compatible provider is given the fake server's /v1 URL, and the fake model is used as
// both the main and the small model.
QJsonObject openCodeConfig(const QString &baseUrl) {
    return QJsonObject{
        {"$schema", "https://opencode.ai/config.json"},
        {"autoupdate", false},
        {"share", "disabled"},
        {"model", "fake/fake-model"},
        {"small_model", "fake/fake-model"},
        {"provider",
         QJsonObject{{"fake", QJsonObject{{"npm", "@ai-sdk/openai-compatible"},
                                          {"name", "Fake loopback"},
                                          {"options", QJsonObject{{"baseURL", baseUrl + "/v1"}, {"apiKey", "dummy"}}},
                                          {"models", QJsonObject{{"fake-model", QJsonObject{{"name", "Fake model"},
                                                                                            {"tool_call", true}}}}}}}}}};
}

// Tells a test whether Xvfb is on PATH, so it can skip when no virtual display can be started.
bool Xvfb::available() { return !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty(); }

Xvfb::Xvfb() {
    // The server picks a free display itself and writes its number to standard output: display
    // files left behind by a server that was killed do not get in the way. -noreset: a server whose
    // last client leaves resets itself and drops a connection made meanwhile (an app that quits and
    // the next one, or the app's own short looks at the server before its real connection).
    m_child = std::make_unique<ChildProcess>(
        QStringLiteral("Xvfb"),
        QStringList{QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
                    QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                    QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1920x1080x24")},
        QProcessEnvironment::systemEnvironment(), QProcess::SeparateChannels);
    QByteArray out;
    // Each round reads what has arrived on standard output. It stops at the first full line, or
    // once the server has exited, so a failed start does not wait the whole minute.
    const bool announced = waitFor(
        [&] {
            m_child->process().waitForReadyRead(50);
            out += m_child->process().readAllStandardOutput();
            return out.contains('\n') || m_child->process().state() == QProcess::NotRunning;
        },
        60s, 10ms);
    bool ok = false;
    const int number = out.trimmed().toInt(&ok);
    // On failure the child is dropped, which kills it if it is still running, and m_display stays
    // empty.
    if (!announced || !ok) {
        m_child.reset();
        return;
    }
    // With output "5\n", the display becomes ":5".
    m_display = QStringLiteral(":%1").arg(number);
}

Xvfb::~Xvfb() {
    // Asked to quit, the server removes its socket and lock file; killed, it would leave them.
    if (m_child && m_child->process().state() != QProcess::NotRunning) {
        // terminate sends SIGTERM instead of the SIGKILL that ChildProcess's destructor would use.
        m_child->process().terminate();
        m_child->process().waitForFinished(5000);
    }
}

QProcessEnvironment appEnvironment(const QString &home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString tmuxDir = home + QStringLiteral("/tmux");
    QDir().mkpath(tmuxDir);
    // The tmux directory is made owner-only; tmux rejects a socket directory that other users can
    // reach.
    QFile::setPermissions(tmuxDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("TMUX_TMPDIR"), tmuxDir);
    // These variables are removed so that values from the shell running the tests, such as an
    // outer tmux session, cannot steer the app under test.
    for (const char *name : {"TMUX", "TMUX_PANE", "WENLOW_SOCKET", "WENLOW_TMUX_SOCKET", "WENLOW_MOCK",
                             "WENLOW_FORCE_ONBOARDING", "WENLOW_EMPTY", "WENLOW_SELECT", "WENLOW_TAB", "XDG_DATA_HOME",
                             "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        env.remove(QLatin1String(name));
    // Both URLs point at a loopback port, so these requests never leave the machine.
    env.insert(QStringLiteral("WENLOW_RATE_URL"), QStringLiteral("http://127.0.0.1:9/rate"));
    env.insert(QStringLiteral("WENLOW_PRICES_URL"), QStringLiteral("http://127.0.0.1:9/prices"));
    // The agents it starts run its approval hooks.
    env.insert(QStringLiteral("PATH"), pathWithSystemPython());
    return env;
}

} // namespace wenlow::test
