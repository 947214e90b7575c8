#!/usr/bin/env bash
# Load run of the engine's HTTP service on the release configuration (the
# bench tree), beside a bare Beast server measured in the same run: 64
# keep-alive connections for 5 s each (SECONDS_EACH) on GET /engine/v1/ping
# (open), GET /engine/v1/clients and GET /engine/v1/status (guarded, hub
# secret), in ROUNDS rounds (3) of the bare server and the three in turn,
# then the event fan-out through the same engine, and an unknown app's ping
# with 1 and with 1,001 registered clients. Usage: bench/http/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v wrk >/dev/null; then
  echo "wrk is missing: scripts/setup installs it" >&2
  exit 1
fi

scripts/build bench
bin=build/bench
home=$(mktemp -d)
many=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$home" "$many"
}
trap cleanup EXIT

rps() {  # url [headers...] -> requests per second
  local url=$1; shift
  wrk -t2 -c64 -d"${SECONDS_EACH:-5}"s "$@" "$url" | awk '/Requests\/sec/ {print $2}'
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

guarded=(-H "x-engine-api: 1" -H "Authorization: Bearer $secret")
# Rounds of the four in turn, so a change in the machine's load shows in
# every row of a round alike; each share is of that round's bare figure.
for round in $(seq "${ROUNDS:-3}"); do
  bare=$(rps "http://127.0.0.1:$bare_port/")
  ping=$(rps "http://127.0.0.1:$engine_port/engine/v1/ping")
  clients=$(rps "http://127.0.0.1:$engine_port/engine/v1/clients" "${guarded[@]}")
  status=$(rps "http://127.0.0.1:$engine_port/engine/v1/status" "${guarded[@]}")
  share() { awk -v a="$1" -v b="$bare" 'BEGIN {printf "%.0f%%", 100*a/b}'; }
  echo "round $round"
  echo "  bare Beast server         $bare req/s"
  echo "  GET /engine/v1/ping       $ping req/s ($(share "$ping") of bare)"
  echo "  GET /engine/v1/clients    $clients req/s ($(share "$clients") of bare)"
  echo "  GET /engine/v1/status     $status req/s ($(share "$status") of bare)"
done
"$bin/bench/http/bench_event_fanout" "$engine_port" "$secret" "${FANOUT_STREAMS:-500}" "${FANOUT_REQUESTS:-200}"

# A ping for an app nobody registered, with the one hub client and with
# 1,000 more records (copies of the hub's under other names and secrets)
# in a second engine; runs alternate, three of each.
mkdir -p "$many/.tessivar/engine/clients"
cp "$home/.tessivar/engine/clients/hub.json" "$many/.tessivar/engine/clients/"
for i in $(seq 1000); do
  sed -e "s/\"hub\"/\"app-$i\"/" -e "s/$secret/tsv-cli-bench-$i-$secret/" \
    "$home/.tessivar/engine/clients/hub.json" > "$many/.tessivar/engine/clients/app-$i.json"
done
HOME=$many TESSIVAR_ENGINE_PORT=0 "$bin/engine/tessivar-engine" serve --stay &
pids+=($!)
for _ in $(seq 100); do
  grep -q 'started on' "$many/.tessivar/engine/logs/engine.log" 2>/dev/null && break
  sleep 0.05
done
many_port=$(grep -o 'started on 127.0.0.1:[0-9]*' "$many/.tessivar/engine/logs/engine.log" | grep -o '[0-9]*$')
unknown="/engine/v1/ping?app=nobody&nonce=0123456789abcdef"
for round in 1 2 3; do
  one=$(rps "http://127.0.0.1:$engine_port$unknown")
  thousand=$(rps "http://127.0.0.1:$many_port$unknown")
  echo "unknown-app ping, round $round: 1 client $one req/s, 1,001 clients $thousand req/s" \
    "($(awk -v a="$thousand" -v b="$one" 'BEGIN {printf "%.2f", a/b}'))"
done
