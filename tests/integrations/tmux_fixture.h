#pragma once
// A private tmux server for one test, never the user's: its socket lives in a temporary folder
// and it reads no configuration. Panes run a small key recorder that puts its terminal in raw
// mode and writes every line it receives (ended by Enter, a carriage return) to a file, hex
// encoded, so the test sees exactly the bytes that were typed (a bracketed paste's own marks
// aside). It draws what it has received as an agent's empty or filled input line between two
// rules, as Claude Code does, so prompts are typed into it.

#include "integrations/process_terminal.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wenlow::test {

inline const char *kTmux = "/usr/bin/tmux";
inline const char *kPython = "/usr/bin/python3";

inline const char *kRecorderScript = R"PY(import os, sys, time, tty
out = open(sys.argv[1], "w")
gaps = open(sys.argv[1] + ".gaps", "w")
tty.setraw(0)
def draw(line):
    rule = "\u2500" * 40
    shown = line.decode("utf-8", "replace").replace("\t", " ").replace("\n", "\r\n  ")
    os.write(1, ("\x1b[?2004h\x1b[2J\x1b[H" + rule + "\r\n\u276f\u00a0" + shown + "\r\n" + rule + "\r\n").encode())
draw(b"")
out.write("READY\n"); out.flush()
line = b""
last = None
while True:
    chunk = os.read(0, 4096)
    now = time.monotonic()
    if not chunk:
        break
    chunk = chunk.replace(b"\x1b[200~", b"").replace(b"\x1b[201~", b"")
    for b in chunk:
        if b == 13:
            gaps.write(str(int((now - last) * 1000) if line else -1) + "\n"); gaps.flush()
            out.write(line.hex() + "\n"); out.flush()
            line = b""
        else:
            line += bytes([b])
            last = now
    draw(line)
)PY";

class TmuxServer {
public:
    // The socket is where tmux itself looks with $TMUX_TMPDIR set to tmuxTmpDir() (and $TMUX unset),
    // so the product's default server reaches this one without a switch of its own.
    TmuxServer()
        : m_socket(m_dir.path().toStdString() + "/tmux-" + std::to_string(::getuid()) + "/default") {
        std::filesystem::create_directories(binDir());
        std::filesystem::create_directories(tmuxTmpDir() + "/tmux-" + std::to_string(::getuid()));
        std::filesystem::permissions(tmuxTmpDir() + "/tmux-" + std::to_string(::getuid()),
                                     std::filesystem::perms::owner_all);
        // The recorder is started through a link named "claude", so its command line reads as
        // Claude Code's, as the session monitor would have found it.
        std::filesystem::create_symlink(kPython, binDir() + "/claude");
        QFile script(QString::fromStdString(scriptPath()));
        if (script.open(QIODevice::WriteOnly)) script.write(kRecorderScript);
    }

    // Every process started in a pane ends with the server, before the test's home is removed: an
    // agent that writes on its way out would otherwise leave files behind.
    ~TmuxServer() {
        std::vector<pid_t> panes;
        const ChildResult r = tmux({"list-panes", "-a", "-F", "#{pane_pid}"});
        if (r.succeeded()) {
            size_t at = 0;
            while (at < r.output.size()) {
                const size_t end = r.output.find('\n', at);
                const std::string line = r.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
                if (!line.empty()) panes.push_back(pid_t(std::atoi(line.c_str())));
                if (end == std::string::npos) break;
                at = end + 1;
            }
        }
        tmux({"kill-server"});
        for (int round = 0; round < 200; ++round) {
            bool left = false;
            for (pid_t pane : panes)
                for (pid_t pid : sessionMembers(pane)) {
                    ::kill(pid, SIGKILL);
                    left = true;
                }
            if (!left) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The processes of the session a pane's process leads (tmux starts each pane in a new session).
    static std::vector<pid_t> sessionMembers(pid_t leader) {
        std::vector<pid_t> members;
        if (leader <= 0) return members;
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            QFile stat(QString::fromStdString(entry.path().string() + "/stat"));
            if (!stat.open(QIODevice::ReadOnly)) continue;
            const QByteArray text = stat.readAll();
            // pid (comm) state ppid pgrp session ...; comm may hold spaces and parentheses.
            const qsizetype close = text.lastIndexOf(')');
            if (close < 0) continue;
            const QList<QByteArray> fields = text.mid(close + 2).split(' ');
            if (fields.size() > 3 && fields[0] != "Z" && fields[3].toInt() == leader) members.push_back(pid_t(std::stoi(name)));
        }
        return members;
    }

    static bool available() { return ::access(kTmux, X_OK) == 0 && ::access(kPython, X_OK) == 0; }

    std::vector<std::string> serverArgs() const { return {"-f", "/dev/null", "-S", m_socket}; }
    const std::string &socketPath() const { return m_socket; }
    std::string tmuxTmpDir() const { return m_dir.path().toStdString(); }

    ChildResult tmux(std::vector<std::string> args) const {
        auto all = serverArgs();
        all.insert(all.end(), args.begin(), args.end());
        return runChild(kTmux, all, {}, std::chrono::seconds(5));
    }

    // Starts a session whose one pane runs the recorder (as "claude" or as plain python3);
    // answers the pane's process id, 0 on failure.
    int32_t startRecorder(const std::string &session, bool asClaude = true) {
        const std::string program = asClaude ? binDir() + "/claude" : std::string(kPython);
        // The pid comes with the new session: a target naming the session could mean another one.
        const ChildResult r = tmux({"new-session", "-d", "-P", "-F", "#{pane_pid}", "-s", session, "-x", "200", "-y", "50",
                                    "--", program, scriptPath(), recordPath(session)});
        if (!r.succeeded()) return 0;
        if (!waitForRecords(session, 0) || !waitForInputLine(session)) return 0;
        return std::stoi(r.output);
    }

    // Splits the window of `session` with a second pane running the recorder, whose lines are
    // read as records(name).
    bool addRecorderPane(const std::string &session, const std::string &name) {
        if (!tmux({"split-window", "-d", "-t", session, "--", kPython, scriptPath(), recordPath(name)}).succeeded())
            return false;
        return waitForRecords(name, 0);
    }

    // A pane whose shell (with job control) started "claude" in the background and then runs the
    // recorder in the foreground, as after the user suspended the agent and ran something else
    // in the same terminal; answers the background agent's pid, 0 on failure.
    int32_t startRecorderBehindBackgroundAgent(const std::string &session) {
        const std::string pidFile = m_dir.path().toStdString() + "/" + session + ".agent-pid";
        const std::string script = "set -m; '" + binDir() + "/claude' -c 'import time; time.sleep(30)' & echo $! > '" +
                                   pidFile + "'; exec " + kPython + " '" + scriptPath() + "' '" + recordPath(session) + "'";
        if (!tmux({"new-session", "-d", "-s", session, "-x", "200", "-y", "50", "--", "/bin/bash", "-c", script}).succeeded())
            return 0;
        if (!waitForRecords(session, 0) || !waitForInputLine(session)) return 0;
        QFile f(QString::fromStdString(pidFile));
        if (!f.open(QIODevice::ReadOnly)) return 0;
        return f.readAll().trimmed().toInt();
    }

    // Starts a session whose one pane runs `argv` in `cwd` with `env` added to the server's
    // environment; answers the pane's process id, 0 on failure.
    int32_t startSession(const std::string &session, const std::vector<std::string> &argv,
                         const std::vector<std::pair<std::string, std::string>> &env, const std::string &cwd) {
        std::vector<std::string> args{"new-session", "-d", "-P", "-F", "#{pane_pid}", "-s", session, "-x", "200", "-y", "50", "-c", cwd};
        for (const auto &[name, value] : env) {
            args.push_back("-e");
            args.push_back(name + "=" + value);
        }
        // The agent runs as in a user's terminal: a CI runner's own marker, which makes Claude Code
        // draw without colours or dim (its input line's hints then read as typed text), is not
        // passed on. env execs the program, so the pane's process is still the agent.
        args.insert(args.end(), {"--", "/usr/bin/env", "-u", "CI"});
        args.insert(args.end(), argv.begin(), argv.end());
        const ChildResult r = tmux(args);
        return r.succeeded() ? std::stoi(r.output) : 0;
    }

    // The server's process id (0 when none runs).
    int32_t serverPid() const {
        const ChildResult r = tmux({"display-message", "-p", "#{pid}"});
        return r.succeeded() ? std::stoi(r.output) : 0;
    }

    // Waits until the recorder's input line is on screen.
    bool waitForInputLine(const std::string &session) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (paneText(session).find("\u276f") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // What the pane shows now.
    std::string paneText(const std::string &session) const {
        return tmux({"capture-pane", "-p", "-t", session}).output;
    }

    // The lines received so far (each one Enter), after the recorder's start.
    std::vector<std::string> records(const std::string &session) const {
        QFile f(QString::fromStdString(recordPath(session)));
        std::vector<std::string> out;
        if (!f.open(QIODevice::ReadOnly)) return out;
        const QList<QByteArray> lines = f.readAll().split('\n');
        bool ready = false;
        for (const QByteArray &l : lines) {
            if (l == "READY") {
                ready = true;
                continue;
            }
            if (!ready) continue;
            if (l.isEmpty() && &l == &lines.back()) break;
            out.push_back(QByteArray::fromHex(l).toStdString());
        }
        return out;
    }

    // For each line received, the milliseconds between its last byte and its Enter (-1 for an
    // empty line).
    std::vector<int> enterGaps(const std::string &session) const {
        QFile f(QString::fromStdString(recordPath(session) + ".gaps"));
        std::vector<int> out;
        if (!f.open(QIODevice::ReadOnly)) return out;
        for (const QByteArray &l : f.readAll().split('\n'))
            if (!l.isEmpty()) out.push_back(l.toInt());
        return out;
    }

    // Waits until at least `count` lines were received (count 0: until the recorder is ready).
    bool waitForRecords(const std::string &session, size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            QFile f(QString::fromStdString(recordPath(session)));
            if (f.open(QIODevice::ReadOnly) && f.readAll().startsWith("READY\n") && records(session).size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::string binDir() const { return m_dir.path().toStdString() + "/bin"; }
    std::string scriptPath() const { return m_dir.path().toStdString() + "/recorder.py"; }
    std::string recordPath(const std::string &session) const { return m_dir.path().toStdString() + "/" + session + ".rec"; }

    QTemporaryDir m_dir{QStringLiteral("/tmp/wenlow-tmux-XXXXXX")};
    std::string m_socket;
};

} // namespace wenlow::test
