#!/bin/sh
# batch.sh <build-dir> [runs]: edgehold-batch against the floor's batch,
# side by side in one run (bench/time_runs, which counts every process a run
# starts and waits until the last is gone):
#   - 300 PNGs of 256x256 (crops of the sample photograph);
#   - 30 JPEGs of 6000x4000 (bench/make_inputs' photo.jpg, 30 copies).
# The floor's batch is bench/io_floor once per file under xargs -P $(nproc),
# each in a directory of its own, as its output name is fixed. Every batch
# run starts from no results (--force), so that each one does the whole work.
# Prints the figures with the machine's CPU count and load.
set -eu
build=$(cd "$1" && pwd)
runs=${2:-5}
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
batch=$build/edgehold-batch
floor=$build/bench/io_floor
time_runs=$build/bench/time_runs

mkdir small big
# 300 crops of 256x256, each from another place in the photograph.
i=0
while [ $i -lt 300 ]; do
  x=$((i % 20)) y=$((i / 20))
  echo "$src/data/chelsea.png[256x256+$((x * 3))+$((y * 2))] small/$(printf '%03d' $i).png"
  i=$((i + 1))
done | while read -r from to; do convert "$from" -define png:color-type=2 "PNG24:$to"; done
"$build/bench/make_inputs" "$src/data/chelsea.png" . > /dev/null
for i in $(seq -w 1 30); do cp photo.jpg "big/$i.jpg"; done

# The floor: each file in a scratch directory of its own, $(nproc) at a time.
cat > floor.sh << 'SCRIPT'
# floor.sh <work> <io_floor> <set>
cd "$1/$3" && ls | xargs -P "$(nproc)" -I{} sh -c '
  mkdir -p "$2/$1" && cd "$2/$1" && exec "$3" "$4/$1" 2> /dev/null' sh {} "$1/floor-out/$3" "$2" "$1/$3"
SCRIPT

echo "commit: $(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "CPUs usable: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"
for set in small big; do
  echo "== $set: edgehold-batch --force 4 $set (A) against io_floor under xargs -P $(nproc) (B)"
  "$time_runs" "$runs" "$batch" --quiet --force 4 "$set" -- sh floor.sh "$work" "$floor" "$set"
done
