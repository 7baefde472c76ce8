#!/usr/bin/env bash
# Configures and builds one preset (default: "default"). Further arguments name the targets to build
# (default: all of them, tests and benchmarks included).
# WENLOW_WERROR=ON turns every compiler warning into an error (the test command sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
cmake --preset "$preset" -DWENLOW_WERROR="${WENLOW_WERROR:-OFF}" >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}"
