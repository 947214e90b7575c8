#!/usr/bin/env bash
# The two bare Beast baselines and one engine in the same rounds: a bare
# server that serves every connection on its accept thread (OLD_BARE, a
# bench_http_bare built before it took the engine's threading), the bare
# server as it is (NEW_BARE: an io_context per thread, connections handed in
# turn to the threads past the first, as the engine's server does), and the
# engine's /ping, guarded /clients and guarded /status; each wrk -t2 -c64
# -d5s, in that order every round, the load average beside each round. Each
# engine figure is given as its share of NEW_BARE's and of OLD_BARE's.
# Usage: bench/http/bare_rounds.sh OLD_BARE NEW_BARE ENGINE [ROUNDS]
# (ROUNDS 5 by default). Not part of the test suite.
set -euo pipefail
old=$1; new=$2; eng=$3; rounds=${4:-5}
h=$(mktemp -d); pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$h"
}
trap cleanup EXIT
"$old" > "$h/old.port" & pids+=($!)
"$new" > "$h/new.port" & pids+=($!)
HOME=$h "$eng" register-client hub >/dev/null
HOME=$h TESSIVAR_ENGINE_PORT=0 "$eng" serve --stay >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 200); do
  [ -s "$h/old.port" ] && [ -s "$h/new.port" ] && grep -q 'started on' "$h/.tessivar/engine/logs/engine.log" 2>/dev/null && break
  sleep 0.05
done
pe=$(grep -o 'started on 127.0.0.1:[0-9]*' "$h/.tessivar/engine/logs/engine.log" | grep -o '[0-9]*$')
se=$(grep -o '"tsv-cli-[^"]*"' "$h/.tessivar/engine/clients/hub.json" | tr -d '"')
po=$(cat "$h/old.port"); pn=$(cat "$h/new.port")
rps() { local url=$1; shift; wrk -t2 -c64 -d5s "$@" "$url" | awk '/Requests\/sec/ {print $2}'; }
echo "| round, load | bare, one thread | bare, engine's threading | /ping (of new ; of old) | /clients | /status |"
echo "|---|---|---|---|---|---|"
for r in $(seq "$rounds"); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  o=$(rps "http://127.0.0.1:$po/")
  n=$(rps "http://127.0.0.1:$pn/")
  p=$(rps "http://127.0.0.1:$pe/engine/v1/ping")
  c=$(rps "http://127.0.0.1:$pe/engine/v1/clients" -H "x-engine-api: 1" -H "Authorization: Bearer $se")
  s=$(rps "http://127.0.0.1:$pe/engine/v1/status" -H "x-engine-api: 1" -H "Authorization: Bearer $se")
  sh() { awk -v a="$1" -v b="$n" -v o="$o" 'BEGIN {printf "%.0f (%.2f ; %.2f)", a, a/b, a/o}'; }
  echo "| $r, $load | $(printf %.0f "$o") | $(printf %.0f "$n") | $(sh "$p") | $(sh "$c") | $(sh "$s") |"
done
