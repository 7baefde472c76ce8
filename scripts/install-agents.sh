#!/usr/bin/env bash
# Installs the pinned coding agents that the end-to-end tests run (into build/agents, not the system).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${WENLOW_AGENTS_DIR:-$PWD/build/agents}"
want="@anthropic-ai/claude-code@2.1.346 @openai/codex@0.171.0 opencode-ai@1.19.5"
stamp="$dir/.installed"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then exit 0; fi
mkdir -p "$dir"
# shellcheck disable=SC2086
npm install --prefix "$dir" --no-audit --no-fund --loglevel=error $want
echo "$want" > "$stamp"
