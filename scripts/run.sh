#!/usr/bin/env bash
# Installs what Wenlow needs, builds it and starts it. Extra arguments go to the app.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Only the application: the tests and benchmarks are built by scripts/test.sh.
bash scripts/build.sh default wenlow
exec ./build/default/src/wenlow "$@"
