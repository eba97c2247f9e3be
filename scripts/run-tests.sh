#!/usr/bin/env bash
# Starts the services the tests need, runs every test, and stops the services again,
# whatever the outcome. Usage: scripts/run-tests.sh BUILD_DIR [ctest arguments...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build directory}
shift

# The tests' Python scripts import their neighbours: no __pycache__ folders in the checkout.
export PYTHONDONTWRITEBYTECODE=1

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
status=$?

# A failure's output scrolls far up among the other tests' lines: repeat the end of each failed
# test's output last, where a log's tail shows it.
if [[ $status -ne 0 ]]; then
  log="$build/Testing/Temporary/LastTest.log"
  failed="$build/Testing/Temporary/LastTestsFailed.log"
  if [[ -f "$log" && -f "$failed" ]]; then
    while IFS=: read -r _ name; do
      echo "=== what $name printed (its last lines) ==="
      awk -v name="$name" '
        $0 ~ "^[0-9]+/[0-9]+ Testing: " { inside = (substr($0, index($0, ": ") + 2) == name); next }
        inside && /^Output:/ { reading = 1; n = 0; next }
        inside && /<end of output>/ { reading = 0; next }
        reading { lines[n++] = $0 }
        END { for (i = (n > 60 ? n - 60 : 0); i < n; i++) print lines[i] }' "$log"
    done <"$failed"
  fi
  # A shared service that died takes every later test that uses it along: show what the services
  # logged, and which of them are no longer running, before their folders go.
  for svc_log in "$KESTU_TEST_STATE"/*/daemon.log; do
    [[ -s "$svc_log" ]] || continue
    echo "=== the end of $(basename "$(dirname "$svc_log")")'s log ==="
    tail -n 40 "$svc_log"
  done
  for pid_file in "$KESTU_TEST_STATE"/*/daemon.pid; do
    [[ -f "$pid_file" ]] || continue
    pid=$(cat "$pid_file")
    kill -0 "$pid" 2>/dev/null || echo "=== $(basename "$(dirname "$pid_file")")'s daemon ($pid) was no longer running ==="
  done
fi
exit $status
