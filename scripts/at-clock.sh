#!/usr/bin/env bash
# at-clock.sh SECONDS COMMAND...
# Runs COMMAND with the monotonic and boot clocks reading SECONDS as it starts, in a time
# namespace of its own (unshare --time, as root): its processes see the shifted clocks, the
# machine and every other process keep theirs.
#
# The kernel counts a new namespace's offsets from the machine's own clocks, not from the
# caller's: started inside a shifted namespace (a container restored from a checkpoint, a runner
# that shifts clocks), the caller's offsets (/proc/self/timens_offsets) are added back, so
# COMMAND starts at SECONDS wherever this runs.
#
# Where no such namespace can be made (an older kernel, a container without the right, a clock
# the kernel will not set that far), the reason is printed and COMMAND runs at the caller's clock.
set -uo pipefail
if [ $# -lt 2 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS COMMAND..." >&2
  exit 2
fi
target=$1
shift

# The two offsets, in whole seconds, that put the monotonic and boot clocks at the target.
offsets() {
  python3 - "$target" <<'EOF'
import sys, time
target = int(sys.argv[1])
own = {"monotonic": 0, "boottime": 0}
try:
    with open("/proc/self/timens_offsets") as f:
        for line in f:
            name, seconds, nanoseconds = line.split()
            own[name] = int(seconds) * 10**9 + int(nanoseconds)
except FileNotFoundError:
    pass  # a kernel without time namespaces: every clock is the machine's

def offset(clock, name):
    machine = time.clock_gettime_ns(clock) - own[name]
    return target - machine // 10**9

print(offset(time.CLOCK_MONOTONIC, "monotonic"), offset(time.CLOCK_BOOTTIME, "boottime"))
EOF
}

read -r monotonic boottime < <(offsets)
if [ -z "${boottime:-}" ]; then
  echo "(the clocks could not be read: this stage runs at the clock it was started with, not at ${target} s)"
  exec "$@"
fi
if ! why=$(unshare --time --monotonic "$monotonic" --boottime "$boottime" --fork true 2>&1); then
  echo "(no time namespace at ${target} s: ${why:-unshare failed}; this stage runs at the clock it was started with)"
  exec "$@"
fi
echo "(the monotonic clock of this stage starts at ${target} s: a time namespace of its own)"
# Read again: the probe took time.
read -r monotonic boottime < <(offsets)
exec unshare --time --monotonic "$monotonic" --boottime "$boottime" --fork -- "$@"
