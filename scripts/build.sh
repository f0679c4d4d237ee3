#!/usr/bin/env bash
# Configures and builds one build tree. Usage: build.sh <dir> [extra cmake args...]
# QOR_BUILD_TARGET, when set, builds those targets (blank-separated) alone.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
jobs=$(nproc)
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
# shellcheck disable=SC2086 # QOR_BUILD_TARGET may name several targets
cmake --build "$dir" --parallel "$jobs" ${QOR_BUILD_TARGET:+--target $QOR_BUILD_TARGET}
