#!/usr/bin/env bash
# Starts the services the tests need, runs every test, and stops the services again,
# whatever the outcome. Usage: scripts/run-tests.sh BUILD_DIR [ctest arguments...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build directory}
shift

# Each service script in scripts/services/ takes "start" or "stop". On start it may print
# KEY=VALUE lines; they are exported to the tests.
export KESTU_TEST_STATE=$(mktemp -d /tmp/kestu-test-services.XXXXXX)
started=()
cleanup() {
  for ((i=${#started[@]}-1; i>=0; i--)); do
    "${started[i]}" stop >/dev/null 2>&1 || true
  done
  rm -rf "$KESTU_TEST_STATE"
}
trap cleanup EXIT INT TERM

for svc in "$here"/services/*.sh; do
  [[ -x "$svc" ]] || continue
  if ! out=$("$svc" start); then
    echo "Test service $(basename "$svc") failed to start" >&2
    exit 1
  fi
  started+=("$svc")
  while IFS= read -r line; do
    [[ "$line" == *=* ]] && export "$line"
  done <<<"$out"
done

ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
