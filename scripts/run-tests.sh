#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   build-tsan: the thread and schedule tests under ThreadSanitizer
#   build-fuzz: the libFuzzer targets, each run for a bounded time
#   build-asan: the libraries' unit tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   build:      everything, warnings as errors; its CTest summary is the last thing printed
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
jobs=$(nproc)
# Tests that need privileges (network namespaces, raw sockets) run as root.
ctest_run() { local dir=$1; shift; (cd "$dir" && ctest --output-on-failure --timeout 600 -j "$jobs" "$@"); }

echo "== ThreadSanitizer build =="
QOR_BUILD_TARGET=tsan_tests "$top/scripts/build.sh" "$top/build-tsan" -DQOR_SANITIZE=thread -DQOR_WERROR=ON
ctest_run "$top/build-tsan" -L tsan

echo "== ThreadSanitizer done after ${SECONDS}s"
echo "== Fuzz targets (clang libFuzzer, bounded time) =="
CC=clang CXX=clang++ QOR_BUILD_TARGET=fuzz_tests "$top/scripts/build.sh" "$top/build-fuzz" -DQOR_FUZZ=ON -DQOR_WERROR=ON
ctest_run "$top/build-fuzz" -L fuzz

echo "== Fuzz done after ${SECONDS}s"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
"$top/scripts/build.sh" "$top/build-asan" -DQOR_SANITIZE=address -DQOR_WERROR=ON
ctest_run "$top/build-asan" -LE 'e2e|nosan'

echo "== Sanitizer runs done after ${SECONDS}s"
echo "== Main build =="
"$top/scripts/build.sh" "$top/build" -DQOR_WERROR=ON
ctest_run "$top/build"
