#!/usr/bin/env bash
# The hub's start to its window's first paint, beside a bare GTK + WebKitGTK
# window loading the minimal React page (bench/front/minimal) and the same
# bare window loading the hub's page (the tree's hub/front/out: what the page
# alone costs), interleaved (the order turns every round, so a moment's load
# falls on all alike), on
# a virtual X display with a session bus of its own, both started by
# bench_first_paint, which counts the page's pixels on the screen from
# outside (the release hub has no test hook).
#
# The hub runs as installed: <prefix>/bin/tessivar-hub with its engine copy
# in <prefix>/share/tessivar-hub/engine/, each start on a fresh HOME (and
# XDG_RUNTIME_DIR, and a random engine port), so it installs the copy and
# its page starts the engine as on a user's first start. After each start
# the processes on that HOME (the engine, the web processes) are ended and
# waited for before the next one begins.
#
# Usage: bench/hub_start/run.sh [build tree]   (build/bench by default; ROUNDS=12)
# BEFORE=<another tessivar-hub program> adds it, with the same engine copy,
# as a series of its own, to compare two builds in the same run;
# BEFORE_PAGE=<another page export> adds that page in the bare window.
set -euo pipefail
cd "$(dirname "$0")/../.."
tree=${1:-build/bench}
hub=$tree/hub/tessivar-hub
engine=$tree/engine/tessivar-engine
paint=$tree/bench/hub_start/bench_first_paint
bare=$tree/bench/hub_start/bench_bare_window
rounds=${ROUNDS:-12}
[[ -z ${BEFORE_PAGE:-} || -f $BEFORE_PAGE/index.html ]] || { echo "no $BEFORE_PAGE/index.html" >&2; exit 2; }
for b in "$hub" "$engine" "$paint" "$bare" ${BEFORE:+"$BEFORE"}; do
  [[ -x $b ]] || { echo "no $b (build the tree's tessivar-hub, tessivar-engine, bench_first_paint and bench_bare_window)" >&2; exit 2; }
done

work=$(mktemp -d)
xvfb_pid= bus_pid=
finish() {
  [[ -n $bus_pid ]] && kill "$bus_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# <prefix>/bin/<hub>, its engine copy and the tray's icon, as the install
# rules lay them out.
lay_out() {
  mkdir -p "$1/bin" "$1/share/tessivar-hub/engine" "$1/share/tessivar-hub/icons"
  cp "$2" "$1/bin/tessivar-hub"
  cp "$engine" "$1/share/tessivar-hub/engine/tessivar-engine"
  cp hub/shell/tessivar-hub.svg "$1/share/tessivar-hub/icons/"
}
lay_out "$work/after" "$hub"
[[ -n ${BEFORE:-} ]] && lay_out "$work/before" "$BEFORE"
node bench/front/minimal/build.mjs "$work/minimal"

Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
dbus-daemon --session --nofork --nopidfile --print-address=1 >"$work/bus" 2>/dev/null &
bus_pid=$!
for ((k = 0; k < 300; k++)); do
  [[ -s $work/display && -s $work/bus ]] && break
  sleep 0.1
done
export DISPLAY=:$(head -1 "$work/display") DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")

# Ends what still runs on that HOME (found by its environment), by pid, and
# waits until it is gone.
end_leftovers() {
  local home=$1 pids k
  for ((k = 0; k < 100; k++)); do
    pids=($(grep -lzxF "HOME=$home" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true))
    ((${#pids[@]} == 0)) && return 0
    kill -TERM "${pids[@]}" 2>/dev/null || true
    ((k >= 50)) && kill -KILL "${pids[@]}" 2>/dev/null || true
    sleep 0.1
  done
  echo "still running on $home: ${pids[*]}" >&2
}

declare -A paint_ms
declare -A frame_ms
# start <name> <bench_first_paint arguments...>: one cold start, its figures appended.
start() {
  local name=$1; shift
  local home="$work/home-$name-$i" out
  mkdir -p "$home/run"
  chmod 700 "$home/run"
  out=$(env -u USERPROFILE -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
    HOME="$home" XDG_RUNTIME_DIR="$home/run" TESSIVAR_ENGINE_PORT=$((20000 + RANDOM % 30000)) "$paint" "$@")
  end_leftovers "$home"
  local ms start_us frame_us
  ms=$(sed -n 's/.*first_paint_ms=\([0-9.]*\).*/\1/p' <<<"$out")
  [[ -n $ms ]] || { echo "$name, round $i: no paint: $out" >&2; exit 1; }
  paint_ms[$name]+="$ms "
  frame_us=$(sed -n 's/^page_frame_us=//p' <<<"$out")
  if [[ -n $frame_us ]]; then
    start_us=$(sed -n 's/.*start_us=\([0-9]*\).*/\1/p' <<<"$out")
    frame_ms[$name]+="$(awk -v f="$frame_us" -v s="$start_us" 'BEGIN { printf "%.1f", (f - s) / 1000 }') "
  fi
  echo "round $i $name: $ms ms" >&2
}

run_bare() { start bare --blank ffffff --blank f6f5f4 -- "$bare" "$work/minimal"; }
run_page() { start page --blank ffffff --blank f6f5f4 -- "$bare" "$tree/hub/front/out"; }
run_hub() { start hub --blank 0e0e0d -- "$work/after/bin/tessivar-hub"; }
run_before() { start before --blank 0e0e0d -- "$work/before/bin/tessivar-hub"; }
run_before_page() { start before_page --blank ffffff --blank f6f5f4 -- "$bare" "$BEFORE_PAGE"; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((i = 0; i < rounds; i++)); do
  series=(run_bare run_page run_hub)
  [[ -n ${BEFORE:-} ]] && series+=(run_before)
  [[ -n ${BEFORE_PAGE:-} ]] && series+=(run_before_page)
  n=${#series[@]}
  for ((s = 0; s < n; s++)); do "${series[$(((s + i) % n))]}"; done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "rounds: $rounds"
bare_med=$(printf '%s\n' ${paint_ms[bare]} | median)
printf 'bare window, minimal page: first paint %.1f ms (its own first frame with the root drawn: %.1f ms)\n' \
  "$bare_med" "$(printf '%s\n' ${frame_ms[bare]} | median)"
names=(page hub)
[[ -n ${BEFORE:-} ]] && names+=(before)
[[ -n ${BEFORE_PAGE:-} ]] && names+=(before_page)
for name in "${names[@]}"; do
  m=$(printf '%s\n' ${paint_ms[$name]} | median)
  printf '%s: first paint %.1f ms, %.2fx the bare window\n' "$name" "$m" "$(awk -v a="$m" -v b="$bare_med" 'BEGIN { print a / b }')"
done
