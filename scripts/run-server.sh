#!/usr/bin/env bash
# Installs what is missing, builds, and runs qor-server in the foreground.
# Without REDIS_HOST a local redis-server is started (or reused) on 127.0.0.1:6379.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build" -DQOR_WERROR=ON
server="$top/build/bin/qor-server"
if [ ! -x "$server" ]; then
  echo "Build finished; the qor-server program is not part of this build yet."
  exit 0
fi
if [ -z "${REDIS_HOST:-}" ]; then
  if ! redis-cli -h 127.0.0.1 -p 6379 ping >/dev/null 2>&1; then
    redis-server --bind 127.0.0.1 --port 6379 --daemonize yes --save "" --appendonly no >/dev/null
    for _ in $(seq 50); do redis-cli -h 127.0.0.1 -p 6379 ping >/dev/null 2>&1 && break; sleep 0.1; done
  fi
fi
exec "$server"
