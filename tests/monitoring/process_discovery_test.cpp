/*
 * Tests process discovery: classifying a command line, or an executable plus its arguments, as one
 * of three agent kinds; scanning a process tree for live agents and their working folders; leaving
 * out an agent's forked copies of itself; and naming a process's terminal from its stat. FakeProc
 * builds a temporary tree with numbered folders that hold exe and cwd symlinks, cmdline files and
 * optional stat files, so most scans run against a given root. Two tests call the functions
 * without a root, reading this test process and copies of `sleep` that it starts.
 */
#include "monitoring/process_discovery.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>

using namespace wenlow;

namespace {
using Kind = std::optional<AgentKind>;
// These short aliases keep the tables below readable.
constexpr auto claude = AgentKind::claude;
constexpr auto codex = AgentKind::codex;
constexpr auto opencode = AgentKind::opencode;
} // namespace

TEST(ClassifyAgentCommand, TableOfCommandLines) {
    // The name is the last path component of the first word, with case, ".exe" and trailing
    // slashes ignored. Runtimes and package runners are followed only to OpenCode.
    const std::pair<const char *, Kind> cases[] = {
        {"claude", claude},
        {"/usr/local/bin/claude --resume abc", claude},
        {"/home/me/.npm-global/bin/Claude --dangerously-skip-permissions", claude},
        {"C:/tools/CLAUDE.EXE", claude},
        {"/opt/homebrew/bin/codex exec", codex},
        {"codex.exe", codex},
        {"/usr/bin/opencode", opencode},
        {"opencode-ai run", opencode},
        {"/usr/bin/claude/", claude}, // trailing slashes ignored
        {"   claude   ", claude},
        {"", std::nullopt},
        {"    ", std::nullopt},
        {"/usr/bin/claude-code", std::nullopt},
        {"/usr/bin/cursor", std::nullopt},
        // Runtimes: only OpenCode is recognised through them.
        {"node /usr/lib/node_modules/opencode-ai/bin/opencode", opencode},
        {"/usr/bin/node /home/me/node_modules/opencode/index.js", opencode},
        {"bun /home/me/proj/node_modules/.bin/opencode", opencode},
        {"NODE /X/NODE_MODULES/OPENCODE", opencode},
        {"node /usr/lib/node_modules/@anthropic-ai/claude-code/cli.js", std::nullopt},
        {"node /usr/local/bin/claude", std::nullopt},
        {"node /srv/app/server.js", std::nullopt},
        {"python3 /x/node_modules/opencode", std::nullopt},
        // Package runners.
        {"npx opencode", opencode},
        {"pnpx -y opencode-ai", opencode},
        {"bunx @opencode-ai/cli@latest", opencode},
        {"/usr/bin/npx --yes opencode-ai@1.0.3", std::nullopt},
        {"yarn dlx opencode", opencode},
        {"yarn opencode", std::nullopt},
        {"yarn", std::nullopt},
        {"npx claude", std::nullopt},
        {"npx", std::nullopt},
        // A path with a space is cut there: the name is the first piece's last component.
        {"/Applications/My Tools/claude", std::nullopt},
        {"/opt/claude tools/bin/other", claude},
    };
    // The quotes show leading and trailing spaces in a failure message.
    for (const auto &[line, kind] : cases) EXPECT_EQ(classifyAgentCommand(line), kind) << '"' << line << '"';
}

TEST(ClassifyAgentCommand, FallsBackToArgvZeroForVersionedLaunchers) {
    using Args = std::optional<std::vector<std::string>>;
    // When the executable's own name does not classify, argv[0] is tried, and only argv[0]: a
    // later argument naming claude (the bash case) is not enough. An argv[0] equal to the
    // version-numbered executable, an empty list or missing arguments give nothing, while an
    // executable that already classifies needs no arguments.
    const std::tuple<const char *, Args, Kind> cases[] = {
        // Native installer: ~/.local/bin/claude → ~/.local/share/claude/versions/2.1.346.
        {"/home/me/.local/share/claude/versions/2.1.346", Args{{"/home/me/.local/bin/claude", "--resume"}}, claude},
        {"/home/me/.local/share/claude/versions/2.1.346", Args{{"claude"}}, claude},
        // A node program that renamed itself keeps only its title in argv.
        {"/usr/bin/node", Args{{"claude"}}, claude},
        {"/home/me/.local/share/claude/versions/2.1.346", Args{{"/home/me/.local/share/claude/versions/2.1.346"}}, std::nullopt},
        {"/home/me/.local/share/claude/versions/2.1.346", Args{std::vector<std::string>{}}, std::nullopt},
        {"/home/me/.local/share/claude/versions/2.1.346", std::nullopt, std::nullopt},
        {"/usr/bin/codex", std::nullopt, codex}, // unreadable arguments: the executable alone
        {"/usr/bin/codex", Args{{"codex", "exec"}}, codex},
        {"/bin/bash", Args{{"bash", "/home/me/bin/claude"}}, std::nullopt},
    };
    for (const auto &[exe, args, kind] : cases) EXPECT_EQ(classifyAgentProcess(exe, args), kind) << exe;
}

namespace {

// A fake /proc: numeric folders with exe/cwd symlinks (targets need not exist) and cmdline files.
class FakeProc {
public:
    FakeProc() { EXPECT_TRUE(m_dir.isValid()); }
    std::string root() const { return m_dir.path().toStdString(); }
    // A null exe, cmdline or cwd leaves that entry out, standing for one that cannot be read. A
    // stat file is written only when a parent is given; its name field holds "(claude) (x)", so a
    // parser must count fields from the last ")", and the parent is the second field after it.
    void add(int pid, const char *exe, const QByteArray *cmdline, const char *cwd, int parent = 0) {
        const QString dir = m_dir.path() + "/" + QString::number(pid);
        QDir().mkpath(dir);
        if (parent > 0) {
            QFile f(dir + "/stat");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::number(pid) + " (claude) (x) S " + QByteArray::number(parent) + " 1 1 0 -1\n");
        }
        if (exe) {
            // symlink accepts targets that do not exist, which is how the paths here can be
            // invented.
            ASSERT_EQ(::symlink(exe, (dir + "/exe").toUtf8().constData()), 0);
        }
        if (cwd) {
            ASSERT_EQ(::symlink(cwd, (dir + "/cwd").toUtf8().constData()), 0);
        }
        if (cmdline) {
            QFile f(dir + "/cmdline");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(*cmdline);
        }
    }

private:
    QTemporaryDir m_dir;
};

// Each argument is terminated by a NUL byte, the layout of a cmdline file.
QByteArray argv(std::initializer_list<QByteArray> args) {
    QByteArray out;
    for (const auto &a : args) out += a + '\0';
    return out;
}

} // namespace

TEST(ScanLiveAgentProcesses, ReadsExecutableArgumentsAndFolderFromProc) {
    FakeProc proc;
    const QByteArray claudeArgs = argv({"claude", "--resume"});
    const QByteArray launcher = argv({"/home/me/.local/bin/claude"});
    const QByteArray codexArgs = argv({"codex"});
    const QByteArray nodeOpenCode = argv({"node", "/usr/lib/node_modules/opencode-ai/bin/opencode"});
    const QByteArray nodeClaude = argv({"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"});
    const QByteArray badUtf8 = argv({"npx", "\xff\xfe", "opencode"});
    static constexpr char kEmpties[] = "\0\0npx\0\0\0opencode\0";
    // The explicit length is needed because the literal starts with NUL bytes, and building it
    // from a char pointer alone would stop at the first one.
    const QByteArray empties(kEmpties, sizeof kEmpties - 1); // the literal's own final NUL left out
    proc.add(100, "/usr/bin/claude", &claudeArgs, "/home/me/proj");
    proc.add(101, nullptr, &claudeArgs, "/home/me/proj");                         // executable unreadable
    proc.add(102, "/home/me/.local/share/claude/versions/2.1.346", &launcher, "/home/me/two");
    proc.add(103, "/usr/bin/codex (deleted)", &codexArgs, "/home/me/gone (deleted)");
    proc.add(104, "/usr/bin/claude", &claudeArgs, nullptr);                       // no working folder
    proc.add(105, "/opt/opencode", nullptr, "/srv");                              // arguments unreadable
    proc.add(106, "/usr/bin/node", &nodeOpenCode, "/srv/oc");
    proc.add(107, "/usr/bin/node", &nodeClaude, "/srv/cc");
    proc.add(108, "/usr/bin/npx", &badUtf8, "/srv/npx");                           // the parse stops at bad bytes
    proc.add(109, "/usr/bin/npx", &empties, "/srv/npx2");                          // empty arguments are skipped
    // A non-numeric folder and a folder named "0" must both be skipped as process ids.
    QDir().mkpath(QString::fromStdString(proc.root()) + "/self-not-a-pid");
    QDir().mkpath(QString::fromStdString(proc.root()) + "/0");

    auto found = scanLiveAgentProcesses(proc.root());
    // The results are sorted by pid, so the check does not depend on the order in which folders
    // are listed.
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.pid < b.pid; });
    const std::vector<LiveProcess> expected{
        {100, claude, "/home/me/proj"}, {102, claude, "/home/me/two"}, {103, codex, "/home/me/gone"},
        {105, opencode, "/srv"},        {106, opencode, "/srv/oc"},    {109, opencode, "/srv/npx2"},
    };
    // 101 (no executable), 104 (no folder), 107 (node running Claude Code) and 108 (bad bytes) are
    // absent. 103 loses its " (deleted)" suffix in both paths, and 105 is classified from its
    // executable alone.
    EXPECT_EQ(found, expected);

    auto pids = listAllProcessIDs(proc.root());
    std::sort(pids.begin(), pids.end());
    // Every numeric id but 0 is listed, agent or not.
    EXPECT_EQ(pids, (std::vector<int32_t>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));
    // The result starts with the executable's target and then lists the cmdline entries; without
    // either the cmdline (105) or the exe link (101), it is nullopt.
    EXPECT_EQ(processArguments(102, proc.root()),
              (std::vector<std::string>{"/home/me/.local/share/claude/versions/2.1.346", "/home/me/.local/bin/claude"}));
    EXPECT_EQ(processArguments(105, proc.root()), std::nullopt);
    EXPECT_EQ(processArguments(101, proc.root()), std::nullopt);
    EXPECT_TRUE(scanLiveAgentProcesses("/nonexistent/proc").empty());
    EXPECT_TRUE(listAllProcessIDs("/nonexistent/proc").empty());
}

// An agent forks itself to start a helper; until the helper runs its program it is a copy of the agent
// (executable and arguments). Process ids wrap around, so such a helper can come before its agent in
// /proc. An agent that the agent's shell exec'd has the agent as its parent too, but other arguments:
// it is a session of its own.
TEST(ScanLiveAgentProcesses, OnlyAnAgentsOwnCopiesAreLeftOut) {
    FakeProc proc;
    const QByteArray claudeArgs = argv({"/home/me/.local/bin/claude", "--resume"});
    const QByteArray claudePrint = argv({"claude", "-p", "say hi"});
    const QByteArray codexArgs = argv({"codex"});
    const QByteArray codexExec = argv({"codex", "exec", "fix the tests"});
    const QByteArray openCode = argv({"/usr/bin/opencode"});
    const QByteArray openCodeRun = argv({"opencode", "run", "hi"});
    const QByteArray bash = argv({"bash"});
    // Only a process whose parent has the same executable and the same arguments is dropped: here
    // 120, 124 and 129. A missing stat (125), a parent absent from the tree (30000 under 29990),
    // other arguments (126, 128, 130), another executable path (131) or unreadable arguments (132)
    // keep it.
    proc.add(120, "/opt/claude/claude.exe", &claudeArgs, "/home/me/proj", 30000); // a helper of 30000
    proc.add(30000, "/opt/claude/claude.exe", &claudeArgs, "/home/me/proj", 29990);
    proc.add(121, "/usr/bin/bash", &bash, "/home/me/proj", 30000);                // the agent's shell...
    proc.add(122, "/opt/claude/claude.exe", &claudeArgs, "/home/me/proj", 121);   // ...runs another Claude Code
    proc.add(123, "/usr/bin/codex", &codexArgs, "/home/me/proj", 30000);          // a Codex started by Claude Code
    proc.add(124, "/usr/bin/codex", &codexArgs, "/home/me/proj", 123);            // and that Codex's helper
    proc.add(125, "/opt/claude/claude.exe", &claudeArgs, "/home/me/other");       // no stat: kept
    // "bash -lc CMD" exec'd CMD: the agent's parent is the agent that ran the shell.
    proc.add(126, "/usr/bin/codex", &codexExec, "/home/me/proj", 123);            // codex exec run by Codex
    proc.add(127, "/usr/bin/opencode", &openCode, "/srv/oc", 1);
    proc.add(128, "/usr/bin/opencode", &openCodeRun, "/srv/oc", 127);             // opencode run run by OpenCode
    proc.add(129, "/usr/bin/opencode", &openCode, "/srv/oc", 127);                // OpenCode's own helper
    proc.add(130, "/opt/claude/claude.exe", &claudePrint, "/home/me/proj", 30000); // claude -p run by Claude Code
    proc.add(131, "/usr/local/bin/codex", &codexArgs, "/home/me/proj", 123);      // the same arguments, another program
    proc.add(132, "/usr/bin/codex", nullptr, "/home/me/proj", 123);               // arguments unreadable: kept

    auto found = scanLiveAgentProcesses(proc.root());
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.pid < b.pid; });
    const std::vector<LiveProcess> expected{
        {122, claude, "/home/me/proj"}, {123, codex, "/home/me/proj"},    {125, claude, "/home/me/other"},
        {126, codex, "/home/me/proj"},  {127, opencode, "/srv/oc"},       {128, opencode, "/srv/oc"},
        {130, claude, "/home/me/proj"}, {131, codex, "/home/me/proj"},    {132, codex, "/home/me/proj"},
        {30000, claude, "/home/me/proj"},
    };
    EXPECT_EQ(found, expected);
}

// Without a root the live process tree is read: element 0 resolves to this test binary, and at
// least one argument follows it.
TEST(ScanLiveAgentProcesses, OwnProcessArguments) {
    const auto args = processArguments(::getpid());
    ASSERT_TRUE(args);
    ASSERT_GE(args->size(), 2u);
    EXPECT_EQ(QFileInfo(QString::fromStdString(args->at(0))).canonicalFilePath(),
              QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    EXPECT_EQ(processWorkingFolder(::getpid()), QDir::currentPath().toStdString());
}

// Real processes: copies of `sleep` named after the agents, each in its own folder of a temporary tree.
TEST(ScanLiveAgentProcesses, FindsRealAgentProcesses) {
    const QString sleepPath = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(sleepPath.isEmpty());
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // The canonical path makes the folder prefix match the resolved working folders that the scan
    // reports.
    const QString root = QFileInfo(tmp.path()).canonicalFilePath();
    QDir(root).mkpath("bin");
    QDir(root).mkpath("versions");
    QDir(root).mkpath("launcher");
    auto copy = [&](const QString &to) {
        ASSERT_TRUE(QFile::copy(sleepPath, to));
        QFile::setPermissions(to, QFile::ExeOwner | QFile::ReadOwner | QFile::WriteOwner);
    };
    copy(root + "/bin/claude");
    copy(root + "/bin/codex");
    copy(root + "/bin/opencode");
    copy(root + "/bin/other");
    copy(root + "/versions/2.1.346");
    // The launcher is a link to the version-numbered copy, so its executable does not classify and
    // argv[0] ends in "claude"; run directly, the versioned copy is not an agent.
    ASSERT_TRUE(QFile::link(root + "/versions/2.1.346", root + "/launcher/claude"));

    struct Expect {
        QString program;
        std::optional<AgentKind> kind;
        QString folder;
    };
    const std::vector<Expect> runs{
        {root + "/bin/claude", claude, root + "/work/claude"},
        {root + "/bin/codex", codex, root + "/work/codex"},
        {root + "/bin/opencode", opencode, root + "/work/open code"},
        {root + "/launcher/claude", claude, root + "/work/native"},
        {root + "/bin/other", std::nullopt, root + "/work/other"},
        {root + "/versions/2.1.346", std::nullopt, root + "/work/versioned"},
    };
    std::vector<std::unique_ptr<QProcess>> processes;
    std::vector<LiveProcess> expected;
    for (const auto &run : runs) {
        QDir().mkpath(run.folder);
        auto p = std::make_unique<QProcess>();
        p->setProgram(run.program);
        p->setArguments({QStringLiteral("60")});
        p->setWorkingDirectory(run.folder);
        p->start();
        ASSERT_TRUE(p->waitForStarted(60000)) << run.program.toStdString();
        // Only runs with a kind are expected; the copies named "other" and the one run directly by
        // version must not be found.
        if (run.kind) expected.push_back({int32_t(p->processId()), *run.kind, run.folder.toStdString()});
        processes.push_back(std::move(p));
    }

    std::vector<int32_t> ours;
    for (const auto &p : processes) ours.push_back(int32_t(p->processId()));
    // The scan covers the whole machine, so results are narrowed to this tree or these pids; other
    // agents may be running anywhere.
    const auto all = scanLiveAgentProcesses();
    std::vector<LiveProcess> found;
    for (const auto &lp : all) {
        // The test process itself is never reported, whatever its name.
        EXPECT_NE(lp.pid, ::getpid());
        const bool inTree = lp.cwd.rfind(root.toStdString(), 0) == 0;
        if (inTree || std::find(ours.begin(), ours.end(), lp.pid) != ours.end()) found.push_back(lp);
    }
    auto byPid = [](const auto &a, const auto &b) { return a.pid < b.pid; };
    std::sort(found.begin(), found.end(), byPid);
    std::sort(expected.begin(), expected.end(), byPid);
    EXPECT_EQ(found, expected);

    // The copies sleep for 60 seconds, so they are killed and reaped before the test ends.
    for (auto &p : processes) {
        p->kill();
        p->waitForFinished();
    }
}

// The terminal a session runs in, named as `tty` names it, from the tty_nr of its stat.
TEST(ProcessTerminalName, NamesPseudoTerminalsAndConsoles) {
    const auto dev = [](uint64_t major, uint64_t minor) {
        // Packs major and minor into the kernel's tty_nr layout: the low 8 bits of the minor, then
        // the major from bit 8, then the higher minor bits from bit 20. For example dev(136, 3) =
        // 136 × 256 + 3 = 34819.
        return (minor & 0xff) | (major << 8) | ((minor & ~uint64_t(0xff)) << 12);
    };
    EXPECT_EQ(terminalNameForDevice(dev(136, 3)), "pts/3");
    // Pseudo-terminal majors from 136 upward each carry 256 minors: (137 − 136) × 256 + 44 = 300.
    EXPECT_EQ(terminalNameForDevice(dev(137, 44)), "pts/300");
    // 1000 & 0xff = 232 stays in the low byte, and the remaining 768 is shifted up past the major.
    EXPECT_EQ(terminalNameForDevice(dev(136, 1000)), "pts/1000"); // minor past 255 splits around the major
    EXPECT_EQ(terminalNameForDevice(dev(4, 2)), "tty2");
    // Major 4 with minor 64 or above is a serial line, not a console, so there is no name.
    EXPECT_EQ(terminalNameForDevice(dev(4, 70)), std::nullopt); // a serial line
    EXPECT_EQ(terminalNameForDevice(0), std::nullopt);

    FakeProc proc;
    const QByteArray args = argv({"claude"});
    proc.add(200, "/usr/bin/claude", &args, "/p");
    const auto stat = [&](int pid, const QByteArray &text) {
        QFile f(QString::fromStdString(proc.root()) + QStringLiteral("/%1/stat").arg(pid));
        // Truncate replaces the whole stat file on each call, so each case below stands alone.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    // The name may hold spaces and ")": fields count from the last ")".
    stat(200, "200 (a) b (c) S 1 200 200 " + QByteArray::number(dev(136, 7)) + " 200 4194304 0\n");
    // After the last ")" the fields are state, parent, group and session, then tty_nr, the fifth.
    EXPECT_EQ(processTerminalName(200, proc.root()), "pts/7");
    stat(200, "200 (claude) S 1 200 200 0 -1 4194304 0\n");
    // A tty_nr of 0 means no terminal.
    EXPECT_EQ(processTerminalName(200, proc.root()), std::nullopt);
    stat(200, "200 (claude) S 1 200\n");
    // A stat too short to reach tty_nr, or a pid with no folder, gives nullopt rather than an
    // error.
    EXPECT_EQ(processTerminalName(200, proc.root()), std::nullopt);
    EXPECT_EQ(processTerminalName(201, proc.root()), std::nullopt);
}
