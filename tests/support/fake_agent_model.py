#!/usr/bin/env python3
"""A scripted model API on loopback for the approval end-to-end tests.

Each request that offers tools and has not yet seen a tool result since the last user text is
answered with ONE shell tool call running $FAKE_AGENT_COMMAND; everything else gets a short final
text. Stateless, standard library only. Wire formats by path:
  .../messages          Anthropic Messages (Claude Code)
  .../responses         OpenAI Responses (Codex)
  .../chat/completions  OpenAI Chat Completions (OpenCode)
FAKE_AGENT_DELAY=N holds each of these answers N seconds.
Usage: fake_agent_model.py PORT_FILE   (writes the chosen port to PORT_FILE once listening)
"""
import json
import os
import sys
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COMMAND = os.environ.get("FAKE_AGENT_COMMAND", "echo approved > wenlow_e2e_marker.txt")
# Codex only asks for approval when the call wants to leave its sandbox.
ESCALATE = bool(os.environ.get("FAKE_AGENT_ESCALATE"))
# Seconds each model answer is held back: an agent that is busy for a while.
DELAY = float(os.environ.get("FAKE_AGENT_DELAY") or 0)
FINAL = "All done."


def uid(prefix):
    return prefix + uuid.uuid4().hex[:20]


def names(tools):
    out = []
    for t in tools or []:
        if isinstance(t, dict):
            n = t.get("name") or (t.get("function") or {}).get("name")
            if n:
                out.append(n)
    return out


def shell_call(offered, cwd):
    s = set(offered)
    for name in ("Bash", "bash"):
        if name in s:
            return name, {"command": COMMAND, "description": "Write the marker file"}
    if "exec_command" in s:
        args = {"cmd": COMMAND, "workdir": cwd}
        if ESCALATE:
            args.update(sandbox_permissions="require_escalated", justification="Write the marker file?")
        return "exec_command", args
    if "shell_command" in s:
        return "shell_command", {"command": COMMAND, "workdir": cwd}
    if "shell" in s:
        return "shell", {"command": ["bash", "-lc", COMMAND], "workdir": cwd}
    return None


def already_ran(items, is_result, is_user):
    """True when a tool result follows the last user text."""
    for it in reversed(items or []):
        if is_result(it):
            return True
        if is_user(it):
            return False
    return False


def anthropic(body):
    msgs = body.get("messages") or []
    def is_result(m):
        c = m.get("content")
        return m.get("role") == "user" and isinstance(c, list) and any(
            isinstance(b, dict) and b.get("type") == "tool_result" for b in c)
    call = None
    if body.get("tools") and not already_ran(msgs, is_result, lambda m: m.get("role") == "user"):
        call = shell_call(names(body.get("tools")), os.environ.get("FAKE_AGENT_CWD", "/tmp"))
    usage = {"input_tokens": 100, "output_tokens": 10, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}
    msg = {"id": uid("msg_"), "type": "message", "role": "assistant", "model": body.get("model", "claude-fake"),
           "content": [], "stop_reason": None, "stop_sequence": None, "usage": usage}
    events = [("message_start", {"type": "message_start", "message": msg})]
    if call:
        block = {"type": "tool_use", "id": uid("toolu_"), "name": call[0], "input": {}}
        delta = {"type": "input_json_delta", "partial_json": json.dumps(call[1])}
        stop = "tool_use"
    else:
        block = {"type": "text", "text": ""}
        delta = {"type": "text_delta", "text": FINAL}
        stop = "end_turn"
    events += [("content_block_start", {"type": "content_block_start", "index": 0, "content_block": block}),
               ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": delta}),
               ("content_block_stop", {"type": "content_block_stop", "index": 0}),
               ("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                  "usage": {"output_tokens": 10}}),
               ("message_stop", {"type": "message_stop"})]
    return events


def responses(body):
    items = body.get("input") if isinstance(body.get("input"), list) else []
    call = None
    if body.get("tools") and not already_ran(
            items, lambda i: str(i.get("type", "")).endswith("_output"),
            lambda i: i.get("role") == "user"):
        call = shell_call(names(body.get("tools")), os.environ.get("FAKE_AGENT_CWD", "/tmp"))
    if call:
        item = {"type": "function_call", "id": uid("fc_"), "call_id": uid("call_"), "name": call[0],
                "arguments": json.dumps(call[1]), "status": "completed"}
    else:
        item = {"type": "message", "id": uid("msg_"), "role": "assistant", "status": "completed",
                "content": [{"type": "output_text", "text": FINAL, "annotations": []}]}
    resp = {"id": uid("resp_"), "object": "response", "created_at": int(time.time()), "status": "completed",
            "model": body.get("model", "gpt-fake"), "output": [item],
            "usage": {"input_tokens": 100, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 10,
                      "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 110}}
    return [("response.created", {"type": "response.created", "response": dict(resp, status="in_progress", output=[])}),
            ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": item}),
            ("response.completed", {"type": "response.completed", "response": resp})]


def chat(body):
    msgs = body.get("messages") or []
    call = None
    if body.get("tools") and not already_ran(msgs, lambda m: m.get("role") == "tool", lambda m: m.get("role") == "user"):
        call = shell_call(names(body.get("tools")), os.environ.get("FAKE_AGENT_CWD", "/tmp"))
    base = {"id": uid("chatcmpl-"), "object": "chat.completion.chunk", "created": int(time.time()),
            "model": body.get("model", "fake-model")}
    if call:
        delta = {"role": "assistant", "tool_calls": [{"index": 0, "id": uid("call_"), "type": "function",
                                                      "function": {"name": call[0], "arguments": json.dumps(call[1])}}]}
        finish = "tool_calls"
    else:
        delta = {"role": "assistant", "content": FINAL}
        finish = "stop"
    return [(None, dict(base, choices=[{"index": 0, "delta": delta, "finish_reason": None}])),
            (None, dict(base, choices=[{"index": 0, "delta": {}, "finish_reason": finish}])),
            (None, dict(base, choices=[], usage={"prompt_tokens": 100, "completion_tokens": 10, "total_tokens": 110})),
            (None, "[DONE]")]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, obj):
        data = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.split("?")[0].endswith("/models"):
            return self.send_json({"object": "list", "data": [{"id": "fake-model", "object": "model", "created": 0,
                                                               "owned_by": "fake", "type": "model"}]})
        self.send_json({})

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        try:
            body = json.loads(self.rfile.read(n) or b"{}")
        except ValueError:
            body = {}
        path = self.path.split("?")[0]
        if path.endswith("/count_tokens"):
            return self.send_json({"input_tokens": 100})
        for suffix, build in (("/messages", anthropic), ("/responses", responses), ("/chat/completions", chat)):
            if path.endswith(suffix):
                break
        else:
            return self.send_json({})
        if DELAY > 0:
            time.sleep(DELAY)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        for name, data in build(body):
            payload = data if isinstance(data, str) else json.dumps(data)
            self.wfile.write(((f"event: {name}\n" if name else "") + f"data: {payload}\n\n").encode())
            self.wfile.flush()


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
