#!/usr/bin/env bash
# Start-up benchmark of tessivar-engine beside two baselines in the same run,
# interleaved (the order rotates every run, so a moment's load falls on all
# three alike): /bin/true (process creation alone) and a bare Beast server
# linking only Boost and OpenSSL (bench_startup_bare). For each server, RUNS
# cold starts on a fresh HOME and a random port: the time from launch to the
# first answered ping (polled through bash's own /dev/tcp, so polling spawns
# no process), the CPU time the process used until then (every thread's,
# from /proc/<pid>/task/*/schedstat), and one second later its resident
# memory and its threads, with no traffic. Prints the medians and the
# engine's ratios to the bare server.
#
# Usage: bench/startup/run.sh [build tree]   (build/bench by default; RUNS=20)
# BEFORE=<another tessivar-engine> adds that program as a fourth series, to
# compare two builds in the same run.
set -euo pipefail
cd "$(dirname "$0")/../.."
tree=${1:-build/bench}
engine=$tree/engine/tessivar-engine
bare=$tree/bench/startup/bench_startup_bare
runs=${RUNS:-20}
for b in "$engine" "$bare"; do
  [[ -x $b ]] || { echo "no $b (scripts/build bench)" >&2; exit 2; }
done

now_us() { local t=${EPOCHREALTIME/./}; echo $((10#$t)); }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One ping through bash's own /dev/tcp.
ping_once() {
  local port=$1 line
  { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null || return 1
  printf 'GET /engine/v1/ping HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
  IFS= read -r -t 5 line <&3 || { exec 3<&-; return 1; }
  exec 3<&-
  [[ $line == "HTTP/1.1 200"* ]]
}

# CPU nanoseconds of every thread of a process so far.
cpu_ns() {
  local sum=0 f v
  for f in /proc/"$1"/task/*/schedstat; do
    read -r v _ <"$f" 2>/dev/null || continue
    sum=$((sum + v))
  done
  echo "$sum"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declare -A wall cpu rss threads
true_us=()

# start <name> <program...>: one cold start, its figures appended.
start() {
  local name=$1; shift
  local home="$work/home-$name-$i" port=$((20000 + RANDOM % 30000)) t0 t1 pid answered=0 k
  mkdir -p "$home"
  t0=$(now_us)
  HOME=$home TESSIVAR_ENGINE_PORT=$port "$@" >/dev/null 2>&1 &
  pid=$!
  for ((k = 0; k < 20000; k++)); do
    if ping_once "$port"; then answered=1; break; fi
  done
  t1=$(now_us)
  if ((answered == 0)); then
    kill -KILL "$pid" 2>/dev/null || true
    echo "$name, run $i: no answer on port $port" >&2
    exit 1
  fi
  wall[$name]+="$((t1 - t0)) "
  cpu[$name]+="$(cpu_ns "$pid") "
  sleep 1
  rss[$name]+="$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status") "
  threads[$name]+="$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status") "
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
}

run_true() {
  local t0
  t0=$(now_us)
  /bin/true
  true_us+=($(($(now_us) - t0)))
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((i = 0; i < runs; i++)); do
  case $((i % 3)) in
    0) run_true; start bare "$bare"; start engine "$engine" serve --stay ;;
    1) start bare "$bare"; start engine "$engine" serve --stay; run_true ;;
    2) start engine "$engine" serve --stay; run_true; start bare "$bare" ;;
  esac
  if [[ -n ${BEFORE:-} ]]; then start before "$BEFORE" serve --stay; fi
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

med() { printf '%s\n' $1 | median; }
true_ms=$(printf '%s\n' "${true_us[@]}" | median | awk '{ printf "%.2f", $1 / 1000 }')
echo "runs: $runs"
echo "/bin/true: ${true_ms} ms"
names=(bare engine)
[[ -n ${BEFORE:-} ]] && names+=(before)
for name in "${names[@]}"; do
  w=$(med "${wall[$name]}"); c=$(med "${cpu[$name]}"); r=$(med "${rss[$name]}"); t=$(med "${threads[$name]}")
  printf '%s: first ping %.1f ms, CPU to first ping %.1f ms, resident %.1f MiB, threads %s\n' \
    "$name" "$(awk -v v="$w" 'BEGIN { print v / 1000 }')" "$(awk -v v="$c" 'BEGIN { print v / 1e6 }')" \
    "$(awk -v v="$r" 'BEGIN { print v / 1024 }')" "$t"
  awk -v w="$w" -v bw="$(med "${wall[bare]}")" -v c="$c" -v bc="$(med "${cpu[bare]}")" -v tw="$true_ms" -v n="$name" 'BEGIN {
    if (n != "bare") printf "  %s / bare: first ping %.2fx, CPU %.2fx; first ping / /bin/true %.1fx\n", n, w / bw, c / bc, w / 1000 / tw }'
done
