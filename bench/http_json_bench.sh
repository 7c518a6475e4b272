#!/usr/bin/env bash
# Replies per second and latency of the JSON API's two polled commands against the real receiver
# on loopback, holding 100 recent messages and 500 aircraft. The load comes from
# bench/http_json_load.js and, when it is installed, from wrk with 100 connections.
# Usage: bench/http_json_bench.sh [build dir, default build] [seconds per run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-10}
bin="$build/ovedrix"
[[ -x "$bin" ]] || { echo "no $bin: build first" >&2; exit 1; }
command -v node >/dev/null || { echo "node is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port)
feed_port=$(free_port)
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT
(cd "$work" && exec "$OLDPWD/$bin" --http-port "$http_port" --inServer "sbs:$feed_port" --no-console) >"$work/out.log" 2>&1 &
pid=$!

for _ in $(seq 100); do
  curl -s -o /dev/null -X POST -d '{"req":"getConfig","data":{}}' "http://127.0.0.1:$http_port/json" && break
  sleep 0.1
done

# 600 messages from 500 aircraft: the recent list keeps the last 100.
python3 - "$feed_port" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
lines = []
for i in range(600):
    reg = ".N%05d" % (i % 500)
    text = "POSITION REPORT %d LAT N48.%03d LON E011.%03d ALT 35000" % (i, i % 1000, (i * 7) % 1000)
    lines.append("2026-01-01,00:00:00,131.550,2,%s,\x15,H1,%d,M%03dA,LH%04d,%s\r\n" % (reg, i % 10, i % 1000, i, text))
s.sendall("".join(lines).encode("latin-1"))
s.close()
PY

total=""
for _ in $(seq 100); do
  total=$(curl -s -X POST -d '{"req":"getAircrafts","data":{"query":"total"}}' "http://127.0.0.1:$http_port/json" \
          | python3 -c 'import json,sys; print(json.load(sys.stdin).get("total",""))')
  [[ "$total" == 500 ]] && break
  sleep 0.2
done
echo "receiver holds $total aircraft"

run() {  # name, JSON body
  echo "== $1: $2"
  node bench/http_json_load.js 127.0.0.1 "$http_port" "$2" "$secs" "${OVX_BENCH_CONNECTIONS:-8}"
}
run getMessages '{"req":"getMessages","data":{"id":0,"timestamp":0}}'
run getAircrafts '{"req":"getAircrafts","data":{"query":"list","offset":0,"count":20}}'
run "getAircrafts, all 500" '{"req":"getAircrafts","data":{"query":"list"}}'

# The same requests through wrk: 100 connections, latency percentiles.
if command -v wrk >/dev/null; then
  for body in '{"req":"getMessages","data":{"id":0,"timestamp":0}}' \
              '{"req":"getAircrafts","data":{"query":"list","offset":0,"count":20}}'; do
    printf 'wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n' \
      "'$body'" >"$work/post.lua"
    echo "== wrk: $body"
    wrk -t2 -c100 -d"${secs}s" --latency -s "$work/post.lua" "http://127.0.0.1:$http_port/json" |
      grep -E "Requests/sec|Latency|99%|50%|Socket errors|Non-2xx"
  done
fi
