#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang in build-fuzz/ and runs each for SECONDS
# (default 60), or only TARGET (its name without "fuzz_", e.g. "safetensors"; several names may be
# given separated by spaces or commas).
#
#   scripts/fuzz.sh [TARGET] [SECONDS]
#
# Without TARGET (or with "all") every target runs, one after another or FUZZ_JOBS at a time.
#
# Seeds come from fuzz/corpus/<target>/ (committed); what the fuzzer adds goes to
# $FUZZ_OUT/corpus/<target>/ and findings (crash-*, timeout-*, oom-*, leak-*) with each run's log to
# $FUZZ_OUT/findings/<target>/; FUZZ_OUT is build-fuzz/ unless set (it may lie outside the
# worktree). At the end a table gives each target's seconds, executions and findings. Not part of
# `make test`. Environment: FUZZ_JOBS (parallel targets, default 1; each target runs on one core,
# OMP_NUM_THREADS=1 unless set), FUZZ_BUILD_JOBS (default 6), FUZZ_ARGS (extra libFuzzer flags).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
out="${FUZZ_OUT:-$build}"
target="${1:-}"
[[ "$target" == all ]] && target=""
seconds="${2:-60}"

# The fuzz build's own tools: Debian's clang and libFuzzer (not in scripts/packages: CI does not fuzz).
fuzz_packages=(clang-15 libfuzzer-15-dev libomp-15-dev)
missing=()
for p in "${fuzz_packages[@]}"; do
  [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi
"$root/scripts/install-deps.sh"

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-15 -DCMAKE_CXX_COMPILER=clang++-15 \
    -DKESTU_BUILD_FUZZ=ON -DKESTU_BUILD_TESTS=OFF -DKESTU_BUILD_BENCH=OFF
fi
if [[ -n "$target" ]]; then
  read -r -a targets <<<"${target//,/ }"
  cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-6}" --target "${targets[@]/#/fuzz_}"
else
  cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-6}" --target fuzz_all
  # The build's own list: not every source in fuzz/ is a target.
  mapfile -t targets <"$build/fuzz/targets.txt"
fi

run_one() {
  local name=$1
  local rc=0
  local seeds="$root/fuzz/corpus/$name" corpus="$out/corpus/$name" findings="$out/findings/$name"
  mkdir -p "$corpus" "$findings"
  # -rss_limit_mb/-malloc_limit_mb: a reader that allocates more than this on inputs of at most
  # max_len bytes is unbounded. -timeout: a run longer than 10 s is a hang.
  # Inputs as long as the largest seed and somewhat beyond; archives and checkpoints need more room.
  local max_len=65536
  case "$name" in
    nemo_archive) max_len=262144 ;;
    torch_checkpoint) max_len=131072 ;;
  esac
  echo "== fuzz_$name: $seconds s"
  # The CPU the run really had: on a busy machine it is well below the wall time.
  local TIMEFORMAT="   $name: cpu %U s user + %S s system, %R s wall"
  time OMP_NUM_THREADS=${OMP_NUM_THREADS:-1} ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-15 || command -v llvm-symbolizer || true) ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$name" "$corpus" "$seeds" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256 \
      -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$findings/" ${FUZZ_ARGS:-} \
      >"$out/findings/$name.log" 2>&1 || rc=$?
  grep -E "^(stat::number_of_executed_units|stat::average_exec_per_sec|==[0-9]+==ERROR|SUMMARY)" \
    "$out/findings/$name.log" | sed "s/^/   $name: /" || true
  ls "$findings" | sed "s|^|   $name finding: $findings/|" || true
  return $rc
}

status=0
parallel=${FUZZ_JOBS:-1}
for name in "${targets[@]}"; do
  run_one "$name" &
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || status=1; done
done
while (($(jobs -rp | wc -l) > 0)); do wait -n || status=1; done

# One line a target: libFuzzer's own figures (seconds it ran, inputs it executed) and what it left.
printf '%-30s %8s %12s %9s\n' target seconds executions findings
for name in "${targets[@]}"; do
  log="$out/findings/$name.log"
  ran=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\2/p' "$log" 2>/dev/null | tail -1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -1)
  found=$(find "$out/findings/$name" -maxdepth 1 -type f 2>/dev/null | wc -l)
  printf '%-30s %8s %12s %9s\n' "$name" "${ran:-?}" "${runs:-?}" "$found"
done
exit $status
