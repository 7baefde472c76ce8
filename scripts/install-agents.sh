#!/usr/bin/env bash
# Installs the pinned coding agents that the end-to-end tests run (into build/agents, not the system).
# An agent that is installed but cannot run here (a Node.js too old for it, a missing native part)
# is unlinked, so its end-to-end tests are skipped instead of failing.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${WENLOW_AGENTS_DIR:-$PWD/build/agents}"
# The MCP Inspector (its command line) and the official SDK client check the tool servers against the protocol.
want="@anthropic-ai/claude-code@2.1.346 @openai/codex@0.171.0 opencode-ai@1.19.5 @modelcontextprotocol/inspector@2.12.0 @modelcontextprotocol/sdk@1.32.2"
# The Node.js version is part of the stamp: a newer or older one is checked again.
stamp="$dir/.installed"
stamp_text="$want node $(node --version 2>/dev/null || echo none)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ]; then exit 0; fi
mkdir -p "$dir"
status=0
# Bounded, so a machine without a working network gives up in minutes rather than hanging CI.
# shellcheck disable=SC2086
timeout 600 npm install --prefix "$dir" --no-audit --no-fund --loglevel=error \
  --fetch-retries=2 --fetch-timeout=60000 $want || status=1

# Each agent must answer --version (in a scratch home: even that writes into HOME).
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
for agent in claude codex opencode; do
  bin="$dir/node_modules/.bin/$agent"
  [ -e "$bin" ] || [ -L "$bin" ] || continue
  if ! HOME="$scratch" XDG_CONFIG_HOME="$scratch/.config" XDG_DATA_HOME="$scratch/.local/share" \
    XDG_CACHE_HOME="$scratch/.cache" timeout 60 "$bin" --version </dev/null >/dev/null 2>&1; then
    echo "warning: $agent is installed but does not run here; its end-to-end tests will be skipped" >&2
    rm -f "$bin"
    status=1
  fi
done

if [ "$status" -eq 0 ]; then echo "$stamp_text" >"$stamp"; else rm -f "$stamp"; fi
exit "$status"
