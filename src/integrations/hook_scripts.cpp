/*
 * Builds the text of one Python hook program for each of two agents from a single body, with the
 * placeholder word replaced by the agent's word. The agent runs the program with its hook JSON on
 * stdin. The program records which agent process owns which session. For a PermissionRequest it
 * forwards the request to the app over a Unix socket, waits for an allow or deny, and prints that
 * as hookSpecificOutput. Each accessor builds its text once into a function-local static and
 * returns a reference to it.
 */
#include "integrations/hook_scripts.h"

namespace wenlow {
namespace {

// One program for both agents; only the source word, the session-map prefix and the header differ.
// Every failure ends quietly with status 0 so the agent falls back to its own permission prompt.
std::string hookScript(const char *header, const char *word) {
    // The body's control path: main parses stdin as JSON and exits on anything but an object,
    // writes the session map for every event, and stops unless the event is PermissionRequest. It
    // then sends the source, status, session id, cwd, tool and tool_input to WENLOW_SOCKET or
    // ~/.wenlow/ci.sock, adding agent_pid and agent_start when the agent process was found.
    // wait_for_reply polls recv every 0.25 s for up to 300 s. Between polls it gives up with the
    // note {"ended": true} when the agent died or the hook's parent changed, or with {"answered":
    // true} when the agent's record shows it went on.
    static const char *const body = R"PY(import json
import os
import signal
import socket
import sys
import time

SOCKET = os.environ.get("WENLOW_SOCKET") or os.path.expanduser("~/.wenlow/ci.sock")
TIMEOUT = 300
# How often a waiting hook looks whether its agent ended or went on without it.
WATCH_EVERY = 0.25


# The shells an agent may run its hook command through.
SHELLS = ("sh", "bash", "dash", "zsh", "ksh", "mksh", "fish", "busybox", "env")


def process_facts(pid):
    """(parent, start time, names) of a live process: its executable and first argument."""
    with open("/proc/%d/stat" % pid, "rb") as f:
        stat = f.read().decode("utf-8", "replace")
    # The name in parentheses may hold spaces: the fields are counted from the last ")".
    fields = stat[stat.rindex(")") + 2:].split()
    names = []
    try:
        names.append(os.readlink("/proc/%d/exe" % pid))
    except OSError:
        pass
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        first = f.read().split(b"\0")[0]
    if first:
        names.append(first.decode("utf-8", "replace"))
    bases = set()
    for name in names:
        base = os.path.basename(name).lower()
        if base.endswith(".exe"):
            base = base[:-4]
        bases.add(base)
    return int(fields[1]), fields[19], bases


def agent_process():
    """(pid, start time) of the agent that runs this hook: the parent, or the first process above
    the shells the agent ran the hook through, checked by what it runs. None when it is not found."""
    pid = os.getppid()
    for _ in range(6):
        if pid <= 1:
            return None
        try:
            parent, start, names = process_facts(pid)
        except Exception:
            return None
        if "@WORD@" in names:
            return pid, start
        if not names & set(SHELLS):
            return None
        pid = parent
    return None


def remove_stale_maps(folder):
    """Maps of processes that ended, or of an earlier process with the same id, mislead: gone."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names[:2000]:
        if not (name.startswith("@WORD@-") and name.endswith(".json")):
            continue
        digits = name[len("@WORD@-"):-len(".json")]
        if not digits.isdigit():
            continue
        path = os.path.join(folder, name)
        try:
            with open(path, "rb") as f:
                recorded = json.loads(f.read(65536).decode("utf-8")).get("proc_start")
        except Exception:
            recorded = None
        try:
            alive = process_facts(int(digits))[1] == recorded
        except Exception:
            alive = False
        if not alive:
            try:
                os.unlink(path)
            except OSError:
                pass


def write_session_map(data):
    session_id = data.get("session_id") or ""
    if not isinstance(session_id, str) or not session_id:
        return
    agent = agent_process()
    if agent is None:
        return
    tmp = None
    try:
        # Both folders owner-only: makedirs gives the mode to the last folder alone.
        app_folder = os.path.join(os.path.expanduser("~"), ".wenlow")
        os.makedirs(app_folder, mode=0o700, exist_ok=True)
        folder = os.path.join(app_folder, "session-map")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        cwd = data.get("cwd") or ""
        if not isinstance(cwd, str):
            cwd = ""
        path = os.path.join(folder, "@WORD@-%d.json" % agent[0])
        # One temporary file per hook process: two hooks of one agent may write at the same time.
        tmp = "%s.%d.tmp" % (path, os.getpid())
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump({"session_id": session_id, "cwd": cwd, "ts": time.time(), "pid": agent[0],
                       "proc_start": agent[1]}, f)
        os.rename(tmp, path)
        tmp = None
        remove_stale_maps(folder)
    except Exception:
        pass
    finally:
        if tmp is not None:
            try:
                os.unlink(tmp)
            except Exception:
                pass


class Stopped(Exception):
    pass


def stopped_by_signal(signum, frame):
    raise Stopped()


def agent_lives(agent):
    """Whether the agent still runs: a killed one not yet reaped by its parent counts as gone."""
    try:
        with open("/proc/%d/stat" % agent[0], "rb") as f:
            stat = f.read().decode("utf-8", "replace")
        fields = stat[stat.rindex(")") + 2:].split()
        return fields[0] not in ("Z", "X", "x") and fields[19] == agent[1]
    except Exception:
        return False


def outlives(agent):
    """Whether the agent still runs a moment after it stopped this hook: an agent that is quitting
    ends its hooks first."""
    for _ in range(4):
        if not agent_lives(agent):
            return False
        time.sleep(0.1)
    return True


def tell(s, note):
    """A note to the app on the waiting connection, in place of the answer it will not get."""
    if s is None:
        return
    try:
        s.settimeout(1)
        s.sendall(json.dumps(note).encode("utf-8"))
    except Exception:
        pass


def process_started():
    """When this process started, in seconds since the epoch; now when that is unknown."""
    try:
        with open("/proc/self/stat", "rb") as f:
            stat = f.read().decode("utf-8", "replace")
        ticks = int(stat[stat.rindex(")") + 2:].split()[19])
        with open("/proc/stat", "rb") as f:
            for line in f.read().decode("ascii", "replace").splitlines():
                if line.startswith("btime "):
                    return int(line.split()[1]) + ticks / os.sysconf("SC_CLK_TCK")
    except Exception:
        pass
    return time.time()


def stamp(entry):
    """Seconds since the epoch of a transcript line's "timestamp" (ISO 8601, UTC); 0 when unknown."""
    value = entry.get("timestamp")
    if not isinstance(value, str):
        return 0
    try:
        import calendar
        whole, _, rest = value.partition(".")
        seconds = calendar.timegm(time.strptime(whole.rstrip("Z"), "%Y-%m-%dT%H:%M:%S"))
        digits = "".join(c for c in rest if c.isdigit())
        return seconds + (float("0." + digits) if digits else 0.0)
    except Exception:
        return 0


class AgentRecord:
    """A JSON-lines record an agent appends to, read from where the last look ended."""

    TAIL = 1 << 20

    def new_entries(self):
        """The whole lines added since the last look, parsed; a line cut short waits for its end."""
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                chunk = f.read(self.TAIL)
        except OSError:
            return []
        if not chunk:
            return []
        self.offset += len(chunk)
        lines = (self.partial + chunk).split(b"\n")
        self.partial = lines.pop()
        if len(self.partial) > self.TAIL:
            self.partial = b""
        entries = []
        for line in lines:
            try:
                entries.append(json.loads(line.decode("utf-8")))
            except Exception:
                continue
        return entries


class Transcript(AgentRecord):
    """The agent's own record of the session: once the tool call this request is about has its
    result there (or the user typed a new prompt), the agent went on without our answer."""

    KEYS = ("command", "file_path", "filePath", "pattern", "url")

    def __init__(self, path, tool, tool_input):
        self.path = path
        self.tool = tool
        self.tool_input = tool_input
        self.calls = set()  # ids of the agent's calls of this very tool and input
        self.partial = b""
        # An answer given in the terminal before this hook got going is already written: a result
        # stamped after the agent asked, that is after this process started (less a second for the
        # clocks), is one. On a busy machine the interpreter may take seconds to get here.
        self.asked = process_started() - 1.0
        self.early = False
        try:
            size = os.path.getsize(path)
        except OSError:
            size = 0
        # The call was written before the request; only what follows the request is news.
        self.offset = max(0, size - self.TAIL)
        self.early = self.read(before=True)

    def same_call(self, name, given):
        if name != self.tool or not isinstance(given, dict):
            return False
        for key in self.KEYS:
            if key in self.tool_input or key in given:
                return given.get(key) == self.tool_input.get(key)
        return given == self.tool_input

    def read(self, before=False):
        """Reads what was added since the last look; True when the agent went on."""
        if self.early:
            return True
        went_on = False
        for entry in self.new_entries():
            if not isinstance(entry, dict) or entry.get("isSidechain"):
                continue
            message = entry.get("message")
            content = message.get("content") if isinstance(message, dict) else None
            kind = entry.get("type")
            if kind == "assistant" and isinstance(content, list):
                for block in content:
                    if (isinstance(block, dict) and block.get("type") == "tool_use"
                            and self.same_call(block.get("name"), block.get("input"))):
                        self.calls.add(block.get("id"))
            elif kind == "user":
                results = []
                if isinstance(content, list):
                    results = [b.get("tool_use_id") for b in content
                               if isinstance(b, dict) and b.get("type") == "tool_result"]
                if before:
                    answered = [r for r in results if r in self.calls]
                    if answered and stamp(entry) >= self.asked:
                        went_on = True
                    # Calls answered before the agent asked are not the one that waits.
                    self.calls.difference_update(answered)
                elif any(r in self.calls for r in results):
                    went_on = True
                elif not results and not entry.get("isMeta") and self.calls:
                    # A new prompt, or the note that the user interrupted the turn.
                    went_on = True
        return went_on


class Rollout(AgentRecord):
    """Codex's own record of the thread: once the call this request is about has its output there, the
    turn was interrupted, or the user typed a new prompt, Codex went on without our answer."""

    def __init__(self, path, tool_input):
        self.path = path
        command = tool_input.get("command")
        self.command = command if isinstance(command, (str, list)) else None
        self.calls = set()  # ids of the calls of this command that had no output when we asked
        self.partial = b""
        try:
            size = os.path.getsize(path)
        except OSError:
            size = 0
        self.offset = max(0, size - self.TAIL)
        self.read(before=True)

    def same_call(self, arguments):
        if self.command is None:
            return True
        try:
            given = json.loads(arguments) if isinstance(arguments, str) else arguments
        except Exception:
            return False
        if not isinstance(given, dict):
            return False
        value = given.get("cmd", given.get("command"))
        if isinstance(value, list) and isinstance(self.command, str):
            return value[-1:] == [self.command]
        return value == self.command

    def read(self, before=False):
        """Reads what was added since the last look; True when Codex went on."""
        went_on = False
        for entry in self.new_entries():
            payload = entry.get("payload") if isinstance(entry, dict) else None
            if not isinstance(payload, dict):
                continue
            kind = payload.get("type")
            if entry.get("type") == "response_item" and kind in ("function_call", "custom_tool_call", "local_shell_call"):
                if self.same_call(payload.get("arguments", payload.get("action"))):
                    self.calls.add(payload.get("call_id"))
            elif entry.get("type") == "response_item" and kind in ("function_call_output", "custom_tool_call_output"):
                if payload.get("call_id") in self.calls:
                    self.calls.discard(payload.get("call_id"))
                    went_on = went_on or not before
            elif entry.get("type") == "event_msg" and kind in ("turn_aborted", "user_message") and not before:
                went_on = True
        return went_on


def start_watcher(s, agent, rollout):
    """Codex stops a waiting hook with SIGKILL when the user interrupts the turn in its terminal, and
    the hook gets no word in. A helper in a session of its own keeps the connection, and once the hook
    is gone says why: the agent ended, or its rollout shows it went on. None when it cannot start."""
    try:
        hook = (os.getpid(), process_facts(os.getpid())[1])
        child = os.fork()
    except Exception:
        return None
    if child:
        return child
    try:
        os.setsid()
        # Codex reads the hook's output to its end: the helper keeps none of its pipes.
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(sig, signal.SIG_DFL)
        deadline = time.monotonic() + TIMEOUT
        while agent_lives(hook) and time.monotonic() < deadline:
            time.sleep(WATCH_EVERY)
        # The rollout is written a moment after the hook is stopped.
        for _ in range(20):
            if not agent_lives(hook) and agent is not None and not agent_lives(agent):
                tell(s, {"ended": True})
                break
            if rollout is not None and rollout.read():
                tell(s, {"answered": True})
                break
            time.sleep(WATCH_EVERY)
    except Exception:
        pass
    os._exit(0)


def stop_watcher(child):
    if child is None:
        return
    try:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
    except Exception:
        pass


def wait_for_reply(s, agent, transcript):
    """The app's answer; None when the agent ended or went on (the app is told) or time ran out."""
    deadline = time.monotonic() + TIMEOUT
    parent = os.getppid()
    s.settimeout(WATCH_EVERY)
    while True:
        try:
            return s.recv(65536)
        except socket.timeout:
            pass
        if time.monotonic() >= deadline:
            return None
        # An agent killed outright leaves its hook behind: nobody would read our answer.
        if (agent is not None and not agent_lives(agent)) or os.getppid() != parent:
            tell(s, {"ended": True})
            return None
        if transcript is not None and transcript.read():
            tell(s, {"answered": True})
            return None


def main():
    try:
        # The agents write UTF-8 whatever the locale says.
        data = json.load(sys.stdin.buffer)
    except Exception:
        sys.exit(0)
    if not isinstance(data, dict):
        sys.exit(0)

    write_session_map(data)

    if data.get("hook_event_name") != "PermissionRequest":
        sys.exit(0)

    fields = {}
    for key in ("session_id", "cwd", "tool_name"):
        value = data.get(key)
        fields[key] = value if isinstance(value, str) else ""
    tool_input = data.get("tool_input")
    if not isinstance(tool_input, dict):
        tool_input = {}
    request = {
        "source": "@WORD@",
        "event": "PermissionRequest",
        "status": "waiting_for_approval",
        "session_id": fields["session_id"],
        "cwd": fields["cwd"],
        "tool": fields["tool_name"],
        "tool_input": tool_input,
    }
    agent = agent_process()
    if agent is not None:
        # Lets the app check that the asking process still lives before it answers.
        request["agent_pid"] = agent[0]
        request["agent_start"] = agent[1]
    transcript = None
    path = data.get("transcript_path")
    if isinstance(path, str) and path:
        if "@WORD@" == "codex":
            transcript = Rollout(path, tool_input)
        else:
            transcript = Transcript(path, fields["tool_name"], tool_input)

    # The agent may stop waiting for us (the user answered in its terminal): it then ends this process.
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        try:
            signal.signal(sig, stopped_by_signal)
        except Exception:
            pass

    s = None
    watcher = None
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(TIMEOUT)
        s.connect(SOCKET)
        s.sendall(json.dumps(request).encode("utf-8"))
        if "@WORD@" == "codex":
            watcher = start_watcher(s, agent, transcript)
        reply = wait_for_reply(s, agent, transcript)
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(sig, signal.SIG_DFL)
    except Stopped:
        # Killed with the agent, or let go because the user answered there.
        tell(s, {"ended": True} if agent is not None and not outlives(agent) else {"answered": True})
        sys.exit(0)
    except Exception:
        sys.exit(0)
    finally:
        # Before the connection closes: the helper holds it too.
        stop_watcher(watcher)
        if s is not None:
            try:
                s.close()
            except Exception:
                pass

    if not reply:
        sys.exit(0)
    try:
        answer = json.loads(reply.decode("utf-8"))
    except Exception:
        sys.exit(0)
    if not isinstance(answer, dict):
        sys.exit(0)

    decision = answer.get("decision")
    if decision == "allow":
        out = {"behavior": "allow"}
    elif decision == "deny":
        reason = answer.get("reason")
        out = {"behavior": "deny",
               "message": reason if isinstance(reason, str) and reason else "Denied via Wenlow"}
    else:
        sys.exit(0)
    try:
        print(json.dumps({"hookSpecificOutput": {"hookEventName": "PermissionRequest", "decision": out}}))
        sys.stdout.flush()
    except Exception:
        pass
    sys.exit(0)


main()
)PY";
    // The shebang has to come first, so it precedes the header. The header must be whole comment
    // lines ending in a newline, because the body starts straight with its imports. Each sys.exit
    // call in the body uses status 0. A decision is printed only for an answer of "allow" or
    // "deny"; a deny without a non-empty string reason gets a fixed message. Any other reply
    // prints nothing, which leaves the agent's own prompt in place.
    std::string text = std::string("#!/usr/bin/env python3\n") + header + body;
    // Replaces every occurrence of the six-character placeholder, searching from the start each
    // time; the loop ends only because the word itself holds no placeholder. The substitution sets
    // the "source" field, the map file prefix (for example codex-1234.json for agent pid 1234) and
    // the process name agent_process looks for. It also turns each `"@WORD@" == "codex"` test into
    // a comparison of two literals, so only the codex copy reads its record as a Rollout and
    // starts the watcher helper, while the other reads it as a Transcript.
    for (std::string::size_type at; (at = text.find("@WORD@")) != std::string::npos;) text.replace(at, 6, word);
    // For every event with a non-empty session id whose agent is found, the program writes a map
    // file holding session_id, cwd, a timestamp, the agent pid and its start time from /proc. The
    // file is written through a temporary named after the hook's own pid and renamed into place,
    // in owner-only folders. It then deletes, among the first 2000 listed entries, each map whose
    // pid no longer shows the recorded start time, which drops maps of ended agents and of reused
    // pids.
    return text;
}

} // namespace

// The claude copy reads its record as a Transcript, starting at most one MiB before the file's end
// and skipping sidechain lines. It collects ids of tool_use blocks for the same tool, matched on
// the first of command, file_path, filePath, pattern and url present in either input, or on the
// whole input when none is present. On that first read, a result stamped no earlier than a second
// before the hook started means the user already answered. After that, a result for a collected
// call, or a non-meta user line without results while calls are held, means the agent went on.
const std::string &claudeHookScript() {
    static const std::string text = hookScript(
        "# Wenlow \u2014 encaminha pedidos de permissao do Claude Code para o app (aprovar pela pill)\n"
        "# e mantem o mapa pid\u2192sessao (varias sessoes na mesma pasta).\n"
        "# Gerado automaticamente. Remover via Wenlow (Preferencias).\n",
        "claude");
    // On SIGTERM, SIGHUP or SIGINT while waiting, the program watches the agent for about 0.4 s.
    // If the agent dies, the app is told {"ended": true}; otherwise it is told {"answered": true},
    // since an agent that goes on after stopping its hook took the answer in its own terminal.
    return text;
}

// The codex copy reads its record as a Rollout. It keeps calls of the same command only while they
// have no output at the first read; a list command matches a string one by its last element, so
// ["bash", "-lc", "ls"] matches "ls", and a missing command matches any call. Later, such output,
// a turn_aborted or a user_message means the agent went on. Because that agent ends a waiting hook
// with SIGKILL, a forked helper in its own session holds the socket, waits for the hook to go,
// then for up to 5 s reports the agent's end or the rollout's news.
const std::string &codexHookScript() {
    static const std::string text = hookScript(
        "# Wenlow \u2014 encaminha pedidos de permissao do Codex CLI para o app (aprovar pela pill)\n"
        "# e mantem o mapa pid->thread (varias sessoes na mesma pasta).\n"
        "# Gerado automaticamente. Remover via Wenlow (Preferencias).\n",
        "codex");
    // agent_process starts at the hook's parent and climbs at most six levels, reading the parent
    // pid and start time from /proc/<pid>/stat after the last ")". It accepts a process whose
    // executable or first argument has the word as its lowercase basename, with ".exe" stripped.
    // It passes through only the listed shells and gives up at any other process or at pid 1.
    // Without a found agent, no map is written and the request carries no agent_pid.
    return text;
}

} // namespace wenlow
