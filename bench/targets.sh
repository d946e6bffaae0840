#!/bin/sh
# targets.sh <build-dir> [runs]: measures, side by side in one run, every row
# of the speed table (doc/performance.md) on 6000x4000 RGB JPEGs made from the sample
# photograph (noise, and the photograph upscaled):
#   - whole run / load-and-save floor, on every usable CPU and on two;
#   - a batch of 30 runs through xargs -P, threaded against each run pinned to
#     one CPU;
#   - the filter kernel alone, every usable CPU against one;
#   - ImageMagick's selective blur on the same images, where it is installed.
# Prints the figures with the machine's CPU count and load.
set -eu
build=$(cd "$1" && pwd)
runs=${2:-5}
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/bench/make_inputs" "$src/data/chelsea.png" .
tool=$build/edgehold
floor=$build/bench/io_floor
time_runs=$build/bench/time_runs

echo "CPUs usable: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"
for image in photo noise; do
  echo "== $image.jpg: edgehold (A) against the floor (B), every usable CPU"
  "$time_runs" "$runs" "$tool" "$image.jpg" 4 -- "$floor" "$image.jpg"
  echo "== $image.jpg: the same on two CPUs (taskset -c 0,1)"
  taskset -c 0,1 "$time_runs" "$runs" "$tool" "$image.jpg" 4 -- "$floor" "$image.jpg"
done

# 30 runs, each in a directory of its own, $(nproc) at a time: threaded as
# edgehold is, against each run pinned to the CPU of its xargs slot.
for i in $(seq 1 30); do mkdir -p "batch/$i"; done
cat > batch.sh <<SCRIPT
cd "$work/batch"
ls | xargs -P "\$(nproc)" -I{} --process-slot-var=SLOT sh -c '
  cd "\$1" && if [ "\$2" = pinned ]; then exec taskset -c "\$SLOT" "$tool" ../../photo.jpg 4 > /dev/null;
  else exec "$tool" ../../photo.jpg 4 > /dev/null; fi' sh {} "\$1"
SCRIPT
echo "== batch of 30 (photo.jpg): threaded (A) against one CPU each (B)"
"$time_runs" 3 sh batch.sh threaded -- sh batch.sh pinned

echo "== kernel alone, 6000x4000 24-bit: every usable CPU against one"
"$build/bench/filter_bench" --benchmark_filter=threads --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '^threads.*(median|ms )' || true

if command -v convert > /dev/null; then
  for image in photo noise; do
    echo "== $image.jpg: ImageMagick -selective-blur 0x1+10% (A) against edgehold (B)"
    "$time_runs" "$runs" convert "$image.jpg" -selective-blur 0x1+10% out.tif -- "$tool" "$image.jpg" 4
  done
fi
