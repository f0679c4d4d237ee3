#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, in three build trees:
#   build-tsan: GCC ThreadSanitizer; builds and runs the tests labelled tsan
#   build-asan: clang AddressSanitizer + UndefinedBehaviorSanitizer with libFuzzer coverage in
#               every library; builds and runs the tests but the end-to-end and nosan ones, and
#               runs each libFuzzer target for a bounded time
#   build:      GCC -O2, warnings as errors; builds the server, its plug-ins, the benchmarks and
#               the tests no sanitizer tree runs (end-to-end and nosan), and runs those; its CTest
#               summary is the last thing printed. The unit tests run under ASan+UBSan (and the
#               threaded ones under TSan): building and running them a third time here would add
#               a third of the command's time; the sanitizer runs are the stricter check.
# Every stage runs even when an earlier one failed (a tree whose build failed runs no tests);
# each prints its time, the table of all comes before the main tests (whose CTest summary ends
# the output), and the exit status is 0 only when every stage passed.
# The tests meet the clock of a machine just booted and of one up for 49.7 days, whatever this
# machine's reads: the ThreadSanitizer tests run with the monotonic and boot clocks at 60 s, the
# ASan+UBSan tests start a minute before 2^32 ms (4,294,967 s) and cross it, each stage in a time
# namespace of its own (scripts/at-clock.sh); the main tests run at the machine's own clock.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" || exit 1
jobs=$(nproc)

# Tests that need privileges (network namespaces, raw sockets) run as root.
# ctest_run <dir> <clock: seconds, or "" for the machine's> <ctest arguments...>
ctest_run() {
  local dir=$1 clock=$2
  shift 2
  local run=(ctest --output-on-failure --timeout 600 -j "$jobs" "$@")
  if [ -n "$clock" ]; then
    (cd "$dir" && "$top/scripts/at-clock.sh" "$clock" "${run[@]}")
  else
    (cd "$dir" && "${run[@]}")
  fi
}

stages=()
failed=()
# stage <name> <command...>: runs and times one stage; false when it failed.
stage() {
  local name=$1; shift
  echo "== $name =="
  local start=$SECONDS rc=0
  "$@" || rc=$?
  local took=$((SECONDS - start)) result=passed
  if [ "$rc" -ne 0 ]; then
    result="FAILED ($rc)"
    failed+=("$name")
  fi
  stages+=("$(printf '%-36s %5ds  %s' "$name" "$took" "$result")")
  echo "== $name: ${took}s, $result (${SECONDS}s in all)"
  return "$rc"
}

stage "ThreadSanitizer build" env QOR_BUILD_TARGET=tsan_tests \
    "$top/scripts/build.sh" "$top/build-tsan" -DQOR_SANITIZE=thread -DQOR_WERROR=ON &&
  stage "ThreadSanitizer tests" ctest_run "$top/build-tsan" 60 -L tsan

# Every fuzz target runs 10 s here (its own bound, 20 s, when the tree is used by hand); the
# replay of the committed seeds comes first (about 5 s for the stream handlers' 951, a moment for
# the others).
stage "ASan+UBSan and fuzz build" env CC=clang CXX=clang++ QOR_BUILD_TARGET="asan_tests fuzz_tests" \
    "$top/scripts/build.sh" "$top/build-asan" -DQOR_FUZZ=ON -DQOR_FUZZ_SECONDS=10 -DQOR_SANITIZE=address -DQOR_WERROR=ON &&
  stage "ASan+UBSan tests and fuzz targets" ctest_run "$top/build-asan" 4294907 -LE 'e2e|nosan'

stage "Main build" env QOR_BUILD_TARGET="server_all benchmarks main_tests" \
    "$top/scripts/build.sh" "$top/build" -DQOR_WERROR=ON
main_built=$?

echo "== Stage times on $jobs cores (the main tests follow; CTest prints their time) =="
printf '%s\n' "${stages[@]}"
rc=0
if [ "$main_built" -eq 0 ]; then
  echo "== Main tests =="
  ctest_run "$top/build" "" -L 'e2e|nosan' || rc=$?
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "Failed stages: ${failed[*]}"
  rc=1
fi
exit "$rc"
