#!/usr/bin/env bash
# Installs what the tests need, builds Wenlow twice (plain, and with AddressSanitizer + UBSan)
# and runs every test. Needs no display: tests that want one start Xvfb themselves.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if ! bash scripts/install-agents.sh; then
  echo "warning: could not install the pinned agents; their end-to-end tests will be skipped" >&2
fi
export WENLOW_AGENTS_DIR="${WENLOW_AGENTS_DIR:-$PWD/build/agents}"

bash scripts/build.sh default
ctest --preset default

# The sanitizer build runs everything but the slow end-to-end runs of the real agents.
bash scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -LE e2e
