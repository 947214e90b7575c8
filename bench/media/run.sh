#!/usr/bin/env bash
# A large file (MIB MiB, 256) through its media link beside a bare Beast
# server of the same file, on the bench tree (build it first: scripts/build
# bench). The bare server sends it two ways: Beast's file body, and 256 KiB
# reads written one by one as the engine does, but on the serving thread.
# The file is registered in the library of an engine on a temp HOME; after
# one warm-up fetch of each, ROUNDS rounds (5) fetch it once from each with
# curl -o /dev/null, each source going first in turn. Prints each round, the
# medians and the throughput ratios, and the engine's peak resident memory
# above idle (VmHWM after the fetches, its peak reset just before them,
# less VmRSS before any media request). Usage: bench/media/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

bin=build/bench
source bench/support/engine.sh
if [ ! -x "$bin/engine/tessivar-engine" ] || [ ! -x "$bin/bench/media/bench_media_bare" ]; then
  echo "the bench tree is missing: scripts/build bench" >&2
  exit 1
fi
bench_home

mkdir -p "$home/docs"
file=$home/docs/media.bin
head -c "$(( ${MIB:-256} * 1048576 ))" /dev/urandom > "$file"

"$bin/bench/media/bench_media_bare" "$file" > "$home/bare.port" &
pids+=($!)
start_engine "$home"
for _ in $(seq 100); do
  [ -s "$home/bare.port" ] && break
  sleep 0.05
done
bare_url="http://127.0.0.1:$(cat "$home/bare.port")/"

item=$(curl -sf -H "x-engine-api: 1" -H "Authorization: Bearer $secret" -H "Content-Type: application/json" \
  -d "{\"path\":\"$file\"}" "$base/engine/v1/library")
link=$(printf '%s' "$item" | grep -o '"fileUrl":"[^"]*"' | cut -d'"' -f4)
if [ -z "$link" ]; then
  echo "no fileUrl in the registered item: $item" >&2
  exit 1
fi
media_url="$base$link"

idle=$(kib "$engine" VmRSS)
echo 5 > "/proc/$engine/clear_refs"  # the peak from here on

fetch() {  # url -> seconds
  curl -sf -o /dev/null -w '%{time_total}\n' "$1"
}
mib_s() { awk -v t="$1" -v m="${MIB:-256}" 'BEGIN {printf "%.0f MiB/s", m/t}'; }

declare -A url=([file_body]="$bare_url" [pieces]="${bare_url}pieces" [media]="$media_url")
declare -A times
order=(file_body pieces media)
for name in "${order[@]}"; do fetch "${url[$name]}" >/dev/null; done  # warm-up
for round in $(seq "${ROUNDS:-5}"); do
  line="round $round:"
  for name in "${order[@]}"; do
    t=$(fetch "${url[$name]}")
    times[$name]+="$t "
    line+=" $name $t s ($(mib_s "$t"))"
  done
  echo "$line"
  order=("${order[@]:1}" "${order[0]}")  # each source goes first in turn
done
median() { printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
ratio() { awk -v b="$1" -v m="$2" 'BEGIN {printf "%.2f", b/m}'; }
fb=$(median "${times[file_body]}")
pc=$(median "${times[pieces]}")
md=$(median "${times[media]}")
peak=$(kib "$engine" VmHWM)
echo "medians: Beast file_body $fb s ($(mib_s "$fb")), bare 256 KiB pieces $pc s ($(mib_s "$pc")), media link $md s ($(mib_s "$md"))"
echo "media link throughput: $(ratio "$fb" "$md") of Beast's file_body, $(ratio "$pc" "$md") of bare 256 KiB pieces"
echo "engine resident: idle $idle KiB, peak $peak KiB, above idle $(awk -v p="$peak" -v i="$idle" 'BEGIN {printf "%.1f MiB", (p-i)/1024}')"
