#!/usr/bin/env bash
# Builds the tests under the sanitizers and runs them through scripts/run-tests.sh.
#
#   scripts/sanitize.sh address [ctest arguments...]  the whole suite under AddressSanitizer and
#                                                     UndefinedBehaviorSanitizer, in build-asan/
#   scripts/sanitize.sh thread [ctest arguments...]   the whole suite under ThreadSanitizer, in
#                                                     build-tsan/
#   scripts/sanitize.sh concurrency                   under both, only the tests that reach the
#                                                     parts that run on several threads (the
#                                                     compute pool, the speech model's loading,
#                                                     the database pool, the capture
#                                                     timeline, the transcription service), with
#                                                     only the targets they need: what CI runs
#                                                     (SANITIZERS="address thread" by default)
#
# Only our code is instrumented; Qt and the system libraries are Debian's. What the sanitizers
# report from outside our code is suppressed in scripts/sanitizers/, each entry with its reason.
# Environment: SANITIZE_BUILD_JOBS (default 4), SANITIZE_TEST_JOBS (ctest's -j, default: the cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
suppressions="$root/scripts/sanitizers"
jobs=${SANITIZE_BUILD_JOBS:-4}

# The tests of the concurrent parts, and the targets that build them.
concurrency_targets=(platform_inference_tests platform_parakeet_tests kestu_storage_tests platform_pulse_timeline_tests kestu_transcription_tests)
concurrency_tests='^(ComputePool|ParakeetLoading|ParakeetTensorLayout|Int8Loading|SQLiteLayerTest|SQLitePool|SQLitePoolOpening|StreamTimeline|SerialQueue|ServiceFixture|TranscriptionPipeline)\.'
# The two-hour timeline simulations take over ten minutes under ThreadSanitizer: the whole suite
# runs them, CI does not.
concurrency_slow='OverTwoHours'

# The options every sanitized test process gets (ctest passes the environment on). A finding ends
# the process with its report; exitcode 66 tells a sanitizer's end from a test's own failure.
# Allocations are traced with the slow unwinder: the system libraries keep no frame pointers, and
# through them the fast one stops after a frame or two, leaving a leak without the code that made it
# (and a suppression nothing to match).
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=66:detect_stack_use_after_return=0:check_initialization_order=1:strict_init_order=1:fast_unwind_on_malloc=0"
export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=66:suppressions=$suppressions/ubsan.supp"
# Mesa's llvmpipe compiles shaders with LLVM, which registers each one's unwind tables with libgcc;
# libgcc allocates while it holds its unwinder's lock, and the slow unwinder of that allocation
# takes the same lock: the render thread of every Qt Quick window on the X server stopped there for
# good (RecordingControlPanel under AddressSanitizer). softpipe, Mesa's other software rasteriser,
# compiles nothing.
export GALLIUM_DRIVER=softpipe
# Qt, GStreamer, GLib and libpulse hand data between their threads with futexes ThreadSanitizer
# cannot see, so what their own code copies and frees on those threads looked like races (in Qt's
# thread pool, its posted events, Qt Quick's render thread). ignore_noninstrumented_modules leaves
# out the memory operations those uninstrumented libraries make through the runtime's interceptors;
# every access our code makes is still checked, against every other of ours.
export TSAN_OPTIONS="suppressions=$suppressions/tsan.supp:halt_on_error=1:exitcode=66:second_deadlock_stack=1:print_suppressions=0:ignore_noninstrumented_modules=1"

configure() {
  local build=$1 sanitizer=$2
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKESTU_SANITIZE="$sanitizer" -DKESTU_BUILD_BENCH=OFF
  fi
}

build_dir() {
  case "$1" in
    address) echo "$root/build-asan" ;;
    thread) echo "$root/build-tsan" ;;
  esac
}

mode=${1:?address, thread or concurrency}
shift
case "$mode" in
  address | thread)
    build=$(build_dir "$mode")
    configure "$build" "$mode"
    cmake --build "$build" -j"$jobs"
    exec "$root/scripts/run-tests.sh" "$build" ${SANITIZE_TEST_JOBS:+-j "$SANITIZE_TEST_JOBS"} "$@"
    ;;
  concurrency)
    status=0
    for sanitizer in ${SANITIZERS:-address thread}; do
      build=$(build_dir "$sanitizer")
      echo "== $sanitizer: ${concurrency_targets[*]}"
      configure "$build" "$sanitizer"
      cmake --build "$build" -j"$jobs" --target "${concurrency_targets[@]}"
      "$root/scripts/run-tests.sh" "$build" -R "$concurrency_tests" -E "$concurrency_slow" "$@" || status=1
    done
    exit $status
    ;;
  *)
    echo "scripts/sanitize.sh: address, thread or concurrency, not $mode" >&2
    exit 2
    ;;
esac
