#!/usr/bin/env python3
"""A scripted model API on loopback for the end-to-end tests that run the real agents without a
network. Standard library only. Wire formats by path, each streamed or not as the request asks:
  .../messages          Anthropic Messages (Claude Code)
  .../responses         OpenAI Responses (Codex)
  .../chat/completions  OpenAI Chat Completions (OpenCode)

A request that offers tools and has seen no tool result since the last user text is answered with
ONE tool call; one that already has a tool result gets the final text; one without tools (titles,
summaries) gets the side text. The script chooses the call:
  --script shell  a shell tool running --command (Bash, exec_command, shell_command or shell,
                  whichever the agent offers); final and side text "All done."
  --script write  a short text and a "Write" call creating --write-path with "one\\ntwo\\n" (so
                  Claude Code writes two transcript lines sharing one message id and usage); an
                  agent without Write gets a shell command writing the same; final text
                  "Done: the file is written.", side text "Fake session title"
  --script tool   a call of --tool with no arguments when the agent offers it (Claude Code's tool
                  servers' tools, such as mcp__sessions__list_sessions); final text "Tool result: "
                  and the text of the tool's answer, or "Tool result: none" when nothing was called
  --script patch  a short text and Codex's "apply_patch" call with the patch in --patch-file, as
                  the free-form (custom) tool when it is offered so, else as a function call;
                  final text "Done: the patch is applied."

Options:
  --port-file F   write the chosen port there once listening (required)
  --command C     the shell script's command (default: echo approved > wenlow_e2e_marker.txt)
  --cwd P         the working folder named in shell calls (default /tmp)
  --escalate      shell calls ask to leave the sandbox (Codex only asks for approval then)
  --delay N       hold every model answer N seconds (an agent that is busy for a while)
  --tool NAME     the tool the "tool" script calls
  --tool-args J   its arguments, a JSON object (default {})
  --patch-file F  the patch text the "patch" script sends
  --hold-file F   hold each final answer until F exists (keeps the agent busy while a test
                  looks); "<F>.held" is created when holding starts
"""
import argparse
import json
import os
import shlex
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCRIPTS = {
    "shell": {"preamble": None, "final": "All done.", "side": "All done.",
              "usage": {"input_tokens": 100, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0,
                        "output_tokens": 10}},
    "write": {"preamble": "Let me take care of that.", "final": "Done: the file is written.",
              "side": "Fake session title",
              "usage": {"input_tokens": 1200, "cache_creation_input_tokens": 300, "cache_read_input_tokens": 4000,
                        "output_tokens": 42}},
    "patch": {"preamble": "Let me patch that.", "final": "Done: the patch is applied.",
              "side": "Fake session title",
              "usage": {"input_tokens": 1200, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 4000,
                        "output_tokens": 42}},
    "tool": {"preamble": None, "final": "Tool result: none", "side": "Fake session title",
             "usage": {"input_tokens": 100, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0,
                       "output_tokens": 10}},
}
WRITTEN = "one\ntwo\n"
ARGS = None
SCRIPT = None


def uid(prefix):
    return prefix + uuid.uuid4().hex[:24]


def names(tools):
    out = set()
    for t in tools or []:
        if isinstance(t, dict):
            n = t.get("name") or (t.get("function") or {}).get("name")
            if n:
                out.add(n)
    return out


def shell_call(offered, command):
    for name in ("Bash", "bash"):
        if name in offered:
            return name, {"command": command, "description": "Write the marker file"}
    if "exec_command" in offered:
        args = {"cmd": command, "workdir": ARGS.cwd}
        if ARGS.escalate:
            args.update(sandbox_permissions="require_escalated", justification="Write the marker file?")
        return "exec_command", args
    if "shell_command" in offered:
        return "shell_command", {"command": command, "workdir": ARGS.cwd}
    if "shell" in offered:
        return "shell", {"command": ["bash", "-lc", command], "workdir": ARGS.cwd}
    return None


def tool_call(offered):
    if ARGS.script == "patch":
        if "apply_patch" not in offered:
            return None
        with open(ARGS.patch_file) as f:
            return "apply_patch", {"input": f.read()}
    if ARGS.script == "tool":
        return (ARGS.tool, json.loads(ARGS.tool_args)) if ARGS.tool in offered else None
    if ARGS.script == "write":
        if "Write" in offered:
            return "Write", {"file_path": ARGS.write_path, "content": WRITTEN}
        return shell_call(offered, "printf 'one\\ntwo\\n' > " + shlex.quote(ARGS.write_path))
    return shell_call(offered, ARGS.command)


def hold():
    if ARGS.hold_file:
        open(ARGS.hold_file + ".held", "w").close()
        deadline = time.time() + 120
        while not os.path.exists(ARGS.hold_file) and time.time() < deadline:
            time.sleep(0.05)


def decide(body, items, is_result, is_user):
    """The answer's parts: (preamble text or None, tool call or None, final text or None)."""
    if not body.get("tools"):
        return None, None, SCRIPT["side"]
    answered = False
    for it in reversed(items or []):
        if is_result(it):
            answered = True
            break
        if is_user(it):
            break
    call = None if answered else tool_call(names(body.get("tools")))
    if call:
        return SCRIPT["preamble"], call, None
    hold()
    return None, None, SCRIPT["final"]


# ---- Anthropic Messages -------------------------------------------------------------------------

def last_tool_result_text(messages):
    for m in reversed(messages or []):
        for b in (m.get("content") if isinstance(m.get("content"), list) else []):
            if isinstance(b, dict) and b.get("type") == "tool_result":
                c = b.get("content")
                if isinstance(c, list):
                    c = "".join(x.get("text", "") for x in c if isinstance(x, dict))
                return c if isinstance(c, str) else json.dumps(c)
    return None


def anthropic(body, stream):
    def is_result(m):
        c = m.get("content")
        return m.get("role") == "user" and isinstance(c, list) and any(
            isinstance(b, dict) and b.get("type") == "tool_result" for b in c)
    pre, call, text = decide(body, body.get("messages"), is_result, lambda m: m.get("role") == "user")
    if text and ARGS.script == "tool" and body.get("tools"):
        text = "Tool result: " + (last_tool_result_text(body.get("messages")) or "none")
    blocks = [{"type": "text", "text": t} for t in (pre, text) if t]
    if call:
        blocks.append({"type": "tool_use", "id": uid("toolu_"), "name": call[0], "input": call[1]})
    msg = {"id": uid("msg_"), "type": "message", "role": "assistant", "model": body.get("model", "claude-sonnet-4-5"),
           "content": blocks, "stop_reason": "tool_use" if call else "end_turn", "stop_sequence": None,
           "usage": dict(SCRIPT["usage"])}
    if not stream:
        return msg
    start = dict(msg, content=[], stop_reason=None, usage=dict(msg["usage"], output_tokens=1))
    events = [("message_start", {"type": "message_start", "message": start})]
    for i, b in enumerate(blocks):
        if b["type"] == "text":
            first, delta = dict(b, text=""), {"type": "text_delta", "text": b["text"]}
        else:
            first, delta = dict(b, input={}), {"type": "input_json_delta", "partial_json": json.dumps(b["input"])}
        events += [("content_block_start", {"type": "content_block_start", "index": i, "content_block": first}),
                   ("content_block_delta", {"type": "content_block_delta", "index": i, "delta": delta}),
                   ("content_block_stop", {"type": "content_block_stop", "index": i})]
    events += [("message_delta", {"type": "message_delta",
                                  "delta": {"stop_reason": msg["stop_reason"], "stop_sequence": None},
                                  "usage": {"output_tokens": msg["usage"]["output_tokens"]}}),
               ("message_stop", {"type": "message_stop"})]
    return events


# ---- OpenAI Responses ---------------------------------------------------------------------------

def responses(body, stream):
    items = body.get("input") if isinstance(body.get("input"), list) else []
    pre, call, text = decide(body, items, lambda i: str(i.get("type", "")).endswith("_output"),
                             lambda i: i.get("role") == "user")
    output = [{"type": "message", "id": uid("msg_"), "role": "assistant", "status": "completed",
               "content": [{"type": "output_text", "text": t, "annotations": []}]} for t in (pre, text) if t]
    custom = {t.get("name") for t in body.get("tools") or [] if isinstance(t, dict) and t.get("type") == "custom"}
    if call and call[0] in custom:
        # A free-form tool takes its input as plain text.
        output.append({"type": "custom_tool_call", "id": uid("ctc_"), "call_id": uid("call_"), "name": call[0],
                       "input": call[1]["input"], "status": "completed"})
    elif call:
        output.append({"type": "function_call", "id": uid("fc_"), "call_id": uid("call_"), "name": call[0],
                       "arguments": json.dumps(call[1]), "status": "completed"})
    u = SCRIPT["usage"]
    resp = {"id": uid("resp_"), "object": "response", "created_at": int(time.time()), "status": "completed",
            "model": body.get("model", "gpt-fake"), "output": output,
            # The Responses API counts cached tokens inside input_tokens.
            "usage": {"input_tokens": u["input_tokens"] + u["cache_read_input_tokens"],
                      "input_tokens_details": {"cached_tokens": u["cache_read_input_tokens"]},
                      "output_tokens": u["output_tokens"], "output_tokens_details": {"reasoning_tokens": 0},
                      "total_tokens": u["input_tokens"] + u["cache_read_input_tokens"] + u["output_tokens"]}}
    if not stream:
        return resp
    events = [("response.created", {"type": "response.created",
                                     "response": dict(resp, status="in_progress", output=[])})]
    events += [("response.output_item.done", {"type": "response.output_item.done", "output_index": i, "item": item})
               for i, item in enumerate(output)]
    return events + [("response.completed", {"type": "response.completed", "response": resp})]


# ---- OpenAI Chat Completions --------------------------------------------------------------------

def chat(body, stream):
    pre, call, text = decide(body, body.get("messages"), lambda m: m.get("role") == "tool",
                             lambda m: m.get("role") == "user")
    message = {"role": "assistant", "content": "".join(t for t in (pre, text) if t) or None}
    if call:
        message["tool_calls"] = [{"index": 0, "id": uid("call_"), "type": "function",
                                  "function": {"name": call[0], "arguments": json.dumps(call[1])}}]
    finish = "tool_calls" if call else "stop"
    u = SCRIPT["usage"]
    usage = {"prompt_tokens": u["input_tokens"], "completion_tokens": u["output_tokens"],
             "total_tokens": u["input_tokens"] + u["output_tokens"]}
    base = {"id": uid("chatcmpl-"), "created": int(time.time()), "model": body.get("model", "fake-model")}
    if not stream:
        return dict(base, object="chat.completion", usage=usage,
                    choices=[{"index": 0, "message": message, "finish_reason": finish}])
    base["object"] = "chat.completion.chunk"
    delta = {k: v for k, v in message.items() if v is not None}
    return [(None, dict(base, choices=[{"index": 0, "delta": delta, "finish_reason": None}])),
            (None, dict(base, choices=[{"index": 0, "delta": {}, "finish_reason": finish}])),
            (None, dict(base, choices=[], usage=usage)),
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

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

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
        if not isinstance(body, dict):
            body = {}
        path = self.path.split("?")[0]
        if path.endswith("/count_tokens"):
            return self.send_json({"input_tokens": SCRIPT["usage"]["input_tokens"]})
        for suffix, build in (("/messages", anthropic), ("/responses", responses), ("/chat/completions", chat)):
            if path.endswith(suffix):
                break
        else:
            return self.send_json({})
        if ARGS.delay > 0:
            time.sleep(ARGS.delay)
        stream = bool(body.get("stream"))
        answer = build(body, stream)
        if not stream:
            return self.send_json(answer)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        for name, data in answer:
            payload = data if isinstance(data, str) else json.dumps(data)
            self.wfile.write(((f"event: {name}\n" if name else "") + f"data: {payload}\n\n").encode())
            self.wfile.flush()


def main():
    global ARGS, SCRIPT
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--script", choices=sorted(SCRIPTS), default="shell")
    p.add_argument("--command", default="echo approved > wenlow_e2e_marker.txt")
    p.add_argument("--cwd", default="/tmp")
    p.add_argument("--escalate", action="store_true")
    p.add_argument("--delay", type=float, default=0)
    p.add_argument("--write-path", default="/tmp/fake-model-write.txt")
    p.add_argument("--hold-file")
    p.add_argument("--tool", default="")
    p.add_argument("--tool-args", default="{}")
    p.add_argument("--patch-file")
    ARGS = p.parse_args()
    SCRIPT = SCRIPTS[ARGS.script]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, ARGS.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
