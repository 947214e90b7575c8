#!/usr/bin/env bash
# Load run of the engine's HTTP service on the release configuration (the
# bench tree), beside a bare Beast server measured in the same run: 64
# keep-alive connections for 10 s each on GET /engine/v1/ping (open),
# GET /engine/v1/clients and GET /engine/v1/status (guarded, hub secret),
# then the event fan-out through the same engine. Usage: bench/http/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v wrk >/dev/null; then
  echo "wrk is missing: scripts/setup installs it" >&2
  exit 1
fi

scripts/build bench
bin=build/bench
home=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$home"
}
trap cleanup EXIT

rps() {  # url [headers...] -> requests per second
  local url=$1; shift
  wrk -t2 -c64 -d10s "$@" "$url" | awk '/Requests\/sec/ {print $2}'
}

"$bin/bench/http/bench_http_bare" > "$home/bare.port" &
pids+=($!)
HOME=$home "$bin/engine/tessivar-engine" register-client hub >/dev/null
secret=$(grep -o '"tsv-cli-[^"]*"' "$home/.tessivar/engine/clients/hub.json" | tr -d '"')
HOME=$home TESSIVAR_ENGINE_PORT=0 "$bin/engine/tessivar-engine" serve --stay &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$home/bare.port" ] && grep -q 'started on' "$home/.tessivar/engine/logs/engine.log" 2>/dev/null && break
  sleep 0.05
done
bare_port=$(cat "$home/bare.port")
engine_port=$(grep -o 'started on 127.0.0.1:[0-9]*' "$home/.tessivar/engine/logs/engine.log" | grep -o '[0-9]*$')

bare=$(rps "http://127.0.0.1:$bare_port/")
ping=$(rps "http://127.0.0.1:$engine_port/engine/v1/ping")
guarded=(-H "x-engine-api: 1" -H "Authorization: Bearer $secret")
clients=$(rps "http://127.0.0.1:$engine_port/engine/v1/clients" "${guarded[@]}")
status=$(rps "http://127.0.0.1:$engine_port/engine/v1/status" "${guarded[@]}")

share() { awk -v a="$1" -v b="$bare" 'BEGIN {printf "%.0f%%", 100*a/b}'; }
echo "bare Beast server         $bare req/s"
echo "GET /engine/v1/ping       $ping req/s ($(share "$ping") of bare)"
echo "GET /engine/v1/clients    $clients req/s ($(share "$clients") of bare)"
echo "GET /engine/v1/status     $status req/s ($(share "$status") of bare)"
"$bin/bench/http/bench_event_fanout" "$engine_port" "$secret" "${FANOUT_STREAMS:-500}" "${FANOUT_REQUESTS:-200}"
