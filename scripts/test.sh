#!/usr/bin/env bash
# Installs what the tests need, builds Wenlow twice (plain, and with AddressSanitizer + UBSan)
# and runs every test. Needs no display: tests that want one start Xvfb themselves.
# Both builds are always tested; the script fails when either one fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
if ! bash scripts/install-agents.sh; then
  echo "warning: could not install the pinned agents; their end-to-end tests will be skipped" >&2
fi
export WENLOW_AGENTS_DIR="${WENLOW_AGENTS_DIR:-$PWD/build/agents}"
# A new compiler warning fails these builds, so it is seen before it lands.
export WENLOW_WERROR=ON

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT

# run_tests NAME CTEST-ARGS...: builds the preset and runs its tests, keeping ctest's verdict.
run_tests() {
  local name="$1"
  shift
  if ! bash scripts/build.sh "$name"; then
    echo "$name: the build failed" >"$logs/$name"
    return 1
  fi
  local status=0
  ctest --preset "$name" "$@" 2>&1 | tee "$logs/$name.out" || status=$?
  grep -E 'tests passed|No tests were found' "$logs/$name.out" | tail -n 1 >"$logs/$name" || true
  [ -s "$logs/$name" ] || echo "ctest gave no verdict" >"$logs/$name"
  return "$status"
}

status=0
run_tests default || status=1
# The sanitizer build runs everything but the slow end-to-end runs of the real agents (its preset
# sets the sanitizers' options: leaks in the system's graphics libraries are not ours to report).
run_tests asan -LE e2e || status=1

# The failing tests' own words again, next to the verdict: a log read from its end shows them.
for name in default asan; do
  [ -f "$logs/$name.out" ] || continue
  awk -v build="$name" '
    /Test +#[0-9]+: / { inside = ($0 ~ /\*\*\*/ && $0 !~ /\*\*\*Skipped/); if (inside) { print "-- " build ": " $0; kept = 0 }; next }
    /^ *Start +[0-9]+: / { inside = 0; next }
    inside && kept < 150 && (/Failure|FAILED|Expected|Which is|Value of|Actual|actual|error|ERROR|Sanitizer|SUMMARY|Timeout|Note:/ || shown > 0) {
      print; kept++
      shown = (/Failure/ ? 8 : (shown > 0 ? shown - 1 : 0))
    }
  ' "$logs/$name.out"
done

echo
echo "== Summary"
echo "default build: $(cat "$logs/default")"
echo "asan build:    $(cat "$logs/asan")"
if [ "$status" -ne 0 ]; then
  echo "FAILED" >&2
  exit 1
fi
echo "All tests passed."
