#!/bin/sh
# Load test of the web front end with wrk: a JSON command and a static file, each with many
# concurrent keep-alive connections. Prints wrk's figures (requests/s, latency percentiles,
# socket errors). Usage: bench/http_wrk.sh [build dir] [connections] [seconds]
set -eu
BUILD=${1:-build}
CONNS=${2:-256}
SECS=${3:-10}
PORT=${PORT:-18080}
SERVER=${SERVER:-"$BUILD/tools/http_bench_server/http_bench_server"}
[ -x "$SERVER" ] || { echo "build http_bench_server first (ninja -C $BUILD http_bench_server)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'kill $PID 2>/dev/null || true; rm -rf "$WORK"' EXIT
head -c 16384 /dev/urandom > "$WORK/static.bin"
cat > "$WORK/json.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"req": "ping", "data": {"value": "bench"}}'
wrk.headers["Content-Type"] = "application/json"
LUA
# wrk opens more sockets than the default descriptor limit of some shells allows.
ulimit -n 4096 2>/dev/null || true

"$SERVER" "$PORT" "$WORK" &
PID=$!
sleep 1

echo "== JSON command (POST /json ping), $CONNS connections, ${SECS}s"
wrk -t2 -c"$CONNS" -d"${SECS}s" --latency -s "$WORK/json.lua" "http://127.0.0.1:$PORT/json"
echo
echo "== static file (GET /static.bin, 16 KiB), $CONNS connections, ${SECS}s"
wrk -t2 -c"$CONNS" -d"${SECS}s" --latency "http://127.0.0.1:$PORT/static.bin"
echo
echo "== embedded asset (GET /, 4 KiB), $CONNS connections, ${SECS}s"
wrk -t2 -c"$CONNS" -d"${SECS}s" --latency "http://127.0.0.1:$PORT/"
