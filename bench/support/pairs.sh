#!/usr/bin/env bash
# Two builds of one bench program in turn, round by round, each on cores 0
# and 1, the load average before each run; prints the program's median and
# p99 lines of each run on one line. Usage:
#   bench/support/pairs.sh BEFORE_PROGRAM AFTER_PROGRAM ROUNDS [program args...]
# for local_road_bench and gateway_bench (copies of two bench trees'
# programs; each finds its fake runtime where its own tree built it).
set -euo pipefail
before=$1; after=$2; rounds=$3; shift 3
for r in $(seq "$rounds"); do
  for which in before after; do
    program=$before
    [ "$which" = after ] && program=$after
    load=$(cut -d' ' -f1 /proc/loadavg)
    out=$(taskset -c 0,1 "$program" "$@" 2>&1 || true)
    echo "$r $which load=$load :: $(echo "$out" | grep -E 'engine|direct|gateway|main|added' | tr -s ' ' | tr '\n' ';')"
  done
done
