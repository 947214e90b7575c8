#!/usr/bin/env bash
# Two builds of the engine side by side on the guarded routes, beside a bare
# Beast server, interleaved round by round: bare, /status before, /status
# after, /clients before, /clients after, each wrk -t2 -c64 -d5s. Prints a
# table of requests a second with each share of its round's bare figure.
# Usage: bench/http/pair.sh BEFORE_ENGINE AFTER_ENGINE BARE_SERVER [ROUNDS]
# (the engines are tessivar-engine binaries of two release bench trees,
# BARE_SERVER a bench_http_bare). Not part of the test suite.
set -euo pipefail
before=$1; after=$2; barebin=$3; rounds=${4:-3}
hb=$(mktemp -d); ha=$(mktemp -d); hx=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$hb" "$ha" "$hx"; }
trap cleanup EXIT
"$barebin" > "$hx/bare.port" & pids+=($!)
start() {  # engine home
  HOME=$2 "$1" register-client hub >/dev/null
  HOME=$2 TESSIVAR_ENGINE_PORT=0 "$1" serve --stay >/dev/null 2>&1 & pids+=($!)
}
start "$before" "$hb"; start "$after" "$ha"
for _ in $(seq 200); do
  [ -s "$hx/bare.port" ] && grep -q 'started on' "$hb/.tessivar/engine/logs/engine.log" 2>/dev/null && grep -q 'started on' "$ha/.tessivar/engine/logs/engine.log" 2>/dev/null && break
  sleep 0.05
done
port() { grep -o 'started on 127.0.0.1:[0-9]*' "$1/.tessivar/engine/logs/engine.log" | grep -o '[0-9]*$'; }
secret() { grep -o '"tsv-cli-[^"]*"' "$1/.tessivar/engine/clients/hub.json" | tr -d '"'; }
pb=$(port "$hb"); pa=$(port "$ha"); sb=$(secret "$hb"); sa=$(secret "$ha"); bare=$(cat "$hx/bare.port")
rps() { local url=$1; shift; wrk -t2 -c64 -d5s "$@" "$url" | awk '/Requests\/sec/ {print $2}'; }
echo "| round, load | bare | /status before | /status after | /clients before | /clients after |"
for r in $(seq "$rounds"); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  b=$(rps "http://127.0.0.1:$bare/")
  s1=$(rps "http://127.0.0.1:$pb/engine/v1/status" -H "x-engine-api: 1" -H "Authorization: Bearer $sb")
  s2=$(rps "http://127.0.0.1:$pa/engine/v1/status" -H "x-engine-api: 1" -H "Authorization: Bearer $sa")
  c1=$(rps "http://127.0.0.1:$pb/engine/v1/clients" -H "x-engine-api: 1" -H "Authorization: Bearer $sb")
  c2=$(rps "http://127.0.0.1:$pa/engine/v1/clients" -H "x-engine-api: 1" -H "Authorization: Bearer $sa")
  sh() { awk -v a="$1" -v b="$b" 'BEGIN {printf "%.0f (%.2f)", a, a/b}'; }
  echo "| $r, $load | $(printf %.0f "$b") | $(sh "$s1") | $(sh "$s2") | $(sh "$c1") | $(sh "$c2") |"
done
