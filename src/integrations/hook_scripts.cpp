#include "integrations/hook_scripts.h"

namespace wenlow {
namespace {

// One program for both agents; only the source word, the session-map prefix and the header differ.
// Every failure ends quietly with status 0 so the agent falls back to its own permission prompt.
std::string hookScript(const char *header, const char *word) {
    static const char *const body = R"PY(import json
import os
import socket
import sys
import time

SOCKET = os.environ.get("WENLOW_SOCKET") or os.path.expanduser("~/.wenlow/ci.sock")
TIMEOUT = 300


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

    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.settimeout(TIMEOUT)
            s.connect(SOCKET)
            s.sendall(json.dumps(request).encode("utf-8"))
            reply = s.recv(65536)
        finally:
            s.close()
    except Exception:
        sys.exit(0)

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
    std::string text = std::string("#!/usr/bin/env python3\n") + header + body;
    for (std::string::size_type at; (at = text.find("@WORD@")) != std::string::npos;) text.replace(at, 6, word);
    return text;
}

} // namespace

const std::string &claudeHookScript() {
    static const std::string text = hookScript(
        "# Wenlow \u2014 encaminha pedidos de permissao do Claude Code para o app (aprovar pela pill)\n"
        "# e mantem o mapa pid\u2192sessao (varias sessoes na mesma pasta).\n"
        "# Gerado automaticamente. Remover via Wenlow (Preferencias).\n",
        "claude");
    return text;
}

const std::string &codexHookScript() {
    static const std::string text = hookScript(
        "# Wenlow \u2014 encaminha pedidos de permissao do Codex CLI para o app (aprovar pela pill)\n"
        "# e mantem o mapa pid->thread (varias sessoes na mesma pasta).\n"
        "# Gerado automaticamente. Remover via Wenlow (Preferencias).\n",
        "codex");
    return text;
}

} // namespace wenlow
