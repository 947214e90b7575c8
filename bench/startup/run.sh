#!/usr/bin/env bash
# Start-up benchmark of tessivar-engine: the time from launching the process
# to the first answered ping, over RUNS cold starts (each a new process with
# a fresh HOME), and the resident memory after start with no traffic.
# Baseline in the same run: launching `tessivar-engine --version` to its exit,
# i.e. what process creation and loading cost before any of our start-up.
#
# Usage: bench/startup/run.sh [path/to/tessivar-engine]   (RUNS=20 by default)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${1:-build/dev/engine/tessivar-engine}
runs=${RUNS:-20}
[[ -x $bin ]] || { echo "no engine at $bin (scripts/build dev)" >&2; exit 2; }

now_us() { local t; t=$(date +%s%N); echo $((t / 1000)); }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One ping through bash's own /dev/tcp, so polling spawns no process.
ping_once() {
  local port=$1 line
  exec 3<>"/dev/tcp/127.0.0.1/$port" 2>/dev/null || return 1
  printf 'GET /engine/v1/ping HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
  IFS= read -r -t 5 line <&3 || { exec 3<&-; return 1; }
  exec 3<&-
  [[ $line == "HTTP/1.1 200"* ]]
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pings=() bases=() rss_kib=()
for ((i = 0; i < runs; i++)); do
  home="$work/home$i"
  mkdir -p "$home"
  port=$((20000 + RANDOM % 30000))

  t0=$(now_us)
  HOME=$home "$bin" --version >/dev/null
  bases+=($(($(now_us) - t0)))

  t0=$(now_us)
  HOME=$home TESSIVAR_ENGINE_PORT=$port TESSIVAR_TEST_OFFLINE=1 "$bin" serve --stay >/dev/null 2>&1 &
  pid=$!
  answered=0
  for ((k = 0; k < 20000; k++)); do
    if ping_once "$port"; then answered=1; break; fi
  done
  t1=$(now_us)
  if ((answered == 0)); then
    kill -KILL "$pid" 2>/dev/null || true
    echo "run $i: no answer on port $port" >&2
    exit 1
  fi
  pings+=($((t1 - t0)))
  sleep 1
  rss_kib+=($(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"))
  kill -TERM "$pid"
  wait "$pid" || true
done

ping_ms=$(printf '%s\n' "${pings[@]}" | median | awk '{ printf "%.1f", $1 / 1000 }')
base_ms=$(printf '%s\n' "${bases[@]}" | median | awk '{ printf "%.1f", $1 / 1000 }')
rss_mib=$(printf '%s\n' "${rss_kib[@]}" | median | awk '{ printf "%.1f", $1 / 1024 }')
ratio=$(awk -v a="$ping_ms" -v b="$base_ms" 'BEGIN { printf "%.1f", (b > 0) ? a / b : 0 }')
echo "runs: $runs"
echo "first ping (median): ${ping_ms} ms"
echo "baseline --version (median): ${base_ms} ms"
echo "ratio: ${ratio}"
echo "start-up beyond loading (difference of medians): $(awk -v a="$ping_ms" -v b="$base_ms" 'BEGIN { printf "%.1f", a - b }') ms"
echo "resident after start (median): ${rss_mib} MiB"
