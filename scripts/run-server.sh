#!/usr/bin/env bash
# Installs what is missing, builds the server and its plug-ins (target server_all), and runs
# qor-server in the foreground. Without REDIS_HOST it uses the redis-server on 127.0.0.1:6379;
# when none runs, it starts one that keeps its data in an append-only file under
# QOR_REDIS_DIR (default /var/lib/qor-gateway/redis) and stops it when the server stops.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
QOR_BUILD_TARGET=server_all "$top/scripts/build.sh" "$top/build" -DQOR_WERROR=ON
server="$top/build/bin/qor-server"

redis_dir=
if [ -z "${REDIS_HOST:-}" ]; then
  if redis-cli -h 127.0.0.1 -p 6379 ping >/dev/null 2>&1; then
    echo "Using the redis-server already running on 127.0.0.1:6379; it is left running."
  else
    redis_dir=${QOR_REDIS_DIR:-/var/lib/qor-gateway/redis}
    mkdir -p "$redis_dir"
    redis-server --bind 127.0.0.1 --port 6379 --daemonize yes --dir "$redis_dir" \
      --appendonly yes --appendfsync everysec --save "" \
      --logfile "$redis_dir/redis.log" --pidfile "$redis_dir/redis.pid"
    for _ in $(seq 100); do redis-cli -h 127.0.0.1 -p 6379 ping >/dev/null 2>&1 && break; sleep 0.1; done
    if ! redis-cli -h 127.0.0.1 -p 6379 ping >/dev/null 2>&1; then
      echo "redis-server did not start; see $redis_dir/redis.log" >&2
      exit 1
    fi
    echo "Started redis-server on 127.0.0.1:6379 with its data in $redis_dir."
  fi
fi

stop_redis() {
  [ -n "$redis_dir" ] || return 0
  # SHUTDOWN writes the append-only file out before the server exits.
  redis-cli -h 127.0.0.1 -p 6379 shutdown >/dev/null 2>&1 || true
  for _ in $(seq 100); do
    redis-cli -h 127.0.0.1 -p 6379 ping >/dev/null 2>&1 || break
    sleep 0.1
  done
  echo "Stopped the redis-server started for the server."
}

# The server runs as a child so that the redis-server started above can be stopped after it;
# Ctrl-C or a SIGTERM to this script stops the server with SIGTERM.
"$server" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM
status=0
while :; do
  wait "$pid" && status=0 || status=$?
  kill -0 "$pid" 2>/dev/null || break
done
trap - INT TERM
stop_redis
exit "$status"
