#!/usr/bin/env python3
"""tests/support/fake_model_server.py with the plan-usage headers of a subscriber's account on every
answer: the five-hour window 41.6 % used, the weekly one 18.2 %, as Claude Code reads them
(anthropic-ratelimit-unified-{5h,7d}-{utilization,reset}, utilization as a fraction). Same options."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import fake_model_server as fms  # noqa: E402

HEADERS = [
    ("anthropic-ratelimit-unified-status", "allowed"),
    ("anthropic-ratelimit-unified-representative-claim", "five_hour"),
    ("anthropic-ratelimit-unified-reset", "1900000000"),
    ("anthropic-ratelimit-unified-5h-status", "allowed"),
    ("anthropic-ratelimit-unified-5h-utilization", "0.416"),
    ("anthropic-ratelimit-unified-5h-reset", "1900000000"),
    ("anthropic-ratelimit-unified-7d-status", "allowed"),
    ("anthropic-ratelimit-unified-7d-utilization", "0.182"),
    ("anthropic-ratelimit-unified-7d-reset", "1900500000"),
]

_end_headers = fms.Handler.end_headers


def end_headers(self):
    if self.command == "POST":
        for name, value in HEADERS:
            self.send_header(name, value)
    _end_headers(self)


fms.Handler.end_headers = end_headers

if __name__ == "__main__":
    fms.main()
