#!/usr/bin/env bash
# A 256 MiB video.mp4 (MIB) uploaded to a creation through the engine and
# downloaded back, beside `cp` of the same bytes on the same disk, on the
# bench tree (build it first: scripts/build bench). The engine serves a temp
# HOME; the source file and every copy lie in that HOME's folder. One
# warm-up of each, then ROUNDS rounds (5) of the three, each going first in
# turn: `cp` of the source to a new file, `curl -T` of the source to the
# file route, `curl -o` of the file route to a new file. Prints each round,
# the medians, each direction's throughput as a share of the copy's, and the
# engine's peak resident memory growth (VmHWM after the rounds less VmHWM
# before the first upload). Usage: bench/creation_files/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

bin=build/bench
source bench/support/engine.sh
if [ ! -x "$bin/engine/tessivar-engine" ]; then
  echo "the bench tree is missing: scripts/build bench" >&2
  exit 1
fi
bench_home

mib=${MIB:-256}
src=$home/source.mp4
{ printf '\0\0\0\030ftypisom'; head -c "$(( mib * 1048576 - 12 ))" /dev/urandom; } > "$src"

start_engine "$home"
auth=(-H "x-engine-api: 1" -H "Authorization: Bearer $secret")
url="$base/engine/v1/creations/motion/bench/video.mp4"
curl -sf "${auth[@]}" -X PUT -H "Content-Type: application/json" -d '{"id":"bench"}' \
  "$base/engine/v1/creations/motion/bench" >/dev/null

before=$(kib "$engine" VmHWM)

now() { date +%s.%N; }
run() {  # name -> seconds
  local start end
  # Each run replaces only its own output, so the last download is still
  # there for the check after the rounds.
  case $1 in
    cp) rm -f "$home/copy.mp4" ;;
    get) rm -f "$home/back.mp4" ;;
  esac
  start=$(now)
  case $1 in
    cp) cp "$src" "$home/copy.mp4" ;;
    put) curl -sf "${auth[@]}" -T "$src" -o /dev/null "$url" ;;
    get) curl -sf "${auth[@]}" -o "$home/back.mp4" "$url" ;;
  esac
  end=$(now)
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f\n", e-s}'
}
mib_s() { awk -v t="$1" -v m="$mib" 'BEGIN {printf "%.0f MiB/s", m/t}'; }

declare -A times
order=(cp put get)
for name in put "${order[@]}"; do run "$name" >/dev/null; done  # warm-up; the file exists for get
for round in $(seq "${ROUNDS:-5}"); do
  line="round $round:"
  for name in "${order[@]}"; do
    t=$(run "$name")
    times[$name]+="$t "
    line+=" $name $t s ($(mib_s "$t"))"
  done
  echo "$line"
  order=("${order[@]:1}" "${order[0]}")
done
cmp "$src" "$home/back.mp4"
median() { printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
ratio() { awk -v c="$1" -v x="$2" 'BEGIN {printf "%.2f", c/x}'; }
cp_t=$(median "${times[cp]}")
put_t=$(median "${times[put]}")
get_t=$(median "${times[get]}")
after=$(kib "$engine" VmHWM)
echo "medians: cp $cp_t s ($(mib_s "$cp_t")), PUT $put_t s ($(mib_s "$put_t")), GET $get_t s ($(mib_s "$get_t"))"
echo "throughput of cp's: PUT $(ratio "$cp_t" "$put_t"), GET $(ratio "$cp_t" "$get_t")"
echo "engine VmHWM: before $before KiB, after $after KiB, growth $(awk -v a="$after" -v b="$before" 'BEGIN {printf "%.1f MiB", (a-b)/1024}')"
