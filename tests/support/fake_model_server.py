#!/usr/bin/env python3
"""A stand-in for the Anthropic Messages API on loopback, for end-to-end tests that run the real
Claude Code command-line tool without a network.

A conversation goes like this: the first request that offers tools is answered with one response
of two content blocks, a short text and a "Write" tool call (so Claude Code writes two transcript
lines that share one message id and usage); every later request that offers tools gets a final
text. Requests without tools (titles, summaries) get a short text.

Options:
  --port-file F   write the chosen port there once listening
  --write-path P  the file the Write tool call creates
  --hold-file F   hold the final answer until F exists (keeps the agent busy while a test looks);
                  "<F>.held" is created when holding starts
Usage figures are fixed: 1200 input, 42 output, 4000 cache-read and 300 cache-write tokens.
Standard library only.
"""
import argparse
import json
import os
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREAMBLE = "Let me take care of that."
FINAL = "Done: the file is written."
SIDE = "Fake session title"
USAGE = {"input_tokens": 1200, "cache_creation_input_tokens": 300, "cache_read_input_tokens": 4000,
         "output_tokens": 42}
ARGS = None


def tool_round_trips(messages):
    k = 0
    for m in reversed(messages or []):
        if m.get("role") == "assistant":
            continue
        content = m.get("content")
        if isinstance(content, list) and any(isinstance(b, dict) and b.get("type") == "tool_result" for b in content):
            k += 1
            continue
        break
    return k


def hold():
    if not ARGS.hold_file:
        return
    open(ARGS.hold_file + ".held", "w").close()
    deadline = time.time() + 120
    while not os.path.exists(ARGS.hold_file) and time.time() < deadline:
        time.sleep(0.05)


def reply(body):
    offers_tools = bool(body.get("tools"))
    if offers_tools and tool_round_trips(body.get("messages")) == 0:
        blocks = [{"type": "text", "text": PREAMBLE},
                  {"type": "tool_use", "id": "toolu_" + uuid.uuid4().hex[:24], "name": "Write",
                   "input": {"file_path": ARGS.write_path, "content": "one\ntwo\n"}}]
        stop = "tool_use"
    else:
        if offers_tools:
            hold()
        blocks = [{"type": "text", "text": FINAL if offers_tools else SIDE}]
        stop = "end_turn"
    return {"id": "msg_" + uuid.uuid4().hex[:24], "type": "message", "role": "assistant",
            "model": body.get("model", "claude-sonnet-4-5"), "content": blocks, "stop_reason": stop,
            "stop_sequence": None, "usage": dict(USAGE)}


def events(msg):
    start = dict(msg, content=[], stop_reason=None, usage=dict(msg["usage"], output_tokens=1))
    yield "message_start", {"type": "message_start", "message": start}
    for i, b in enumerate(msg["content"]):
        if b["type"] == "text":
            yield "content_block_start", {"type": "content_block_start", "index": i,
                                          "content_block": {"type": "text", "text": ""}}
            yield "content_block_delta", {"type": "content_block_delta", "index": i,
                                          "delta": {"type": "text_delta", "text": b["text"]}}
        else:
            yield "content_block_start", {"type": "content_block_start", "index": i,
                                          "content_block": dict(b, input={})}
            yield "content_block_delta", {"type": "content_block_delta", "index": i,
                                          "delta": {"type": "input_json_delta", "partial_json": json.dumps(b["input"])}}
        yield "content_block_stop", {"type": "content_block_stop", "index": i}
    yield "message_delta", {"type": "message_delta", "delta": {"stop_reason": msg["stop_reason"], "stop_sequence": None},
                            "usage": {"output_tokens": msg["usage"]["output_tokens"]}}
    yield "message_stop", {"type": "message_stop"}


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
        self.send_json({})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        try:
            body = json.loads(self.rfile.read(n) or b"{}")
        except ValueError:
            body = {}
        path = self.path.split("?")[0]
        if path.endswith("/count_tokens"):
            return self.send_json({"input_tokens": 1234})
        if not path.endswith("/messages"):
            return self.send_json({})
        msg = reply(body)
        if not body.get("stream"):
            return self.send_json(msg)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        for name, data in events(msg):
            self.wfile.write(f"event: {name}\ndata: {json.dumps(data)}\n\n".encode())
            self.wfile.flush()


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--write-path", default="/tmp/fake-model-write.txt")
    p.add_argument("--hold-file")
    ARGS = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, ARGS.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
