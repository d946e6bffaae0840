#!/bin/sh
# targets.sh <build-dir> [runs]: measures, side by side in one run, every row
# of the speed table (doc/performance.md) on 6000x4000 RGB JPEGs made from the
# sample photograph (noise, and the photograph upscaled). Every figure comes
# from bench/time_runs, which counts every process a run starts (the decoder
# included) and waits until the last is gone:
#   - CPU time of a whole run on one CPU (taskset -c 0) against the floor's
#     (FreeImage's load and save, bench/io_floor);
#   - a batch of 30 runs through xargs -P, against the floor's batch;
#   - a whole run on every usable CPU against FreeImage's load alone;
#   - a whole run on every usable CPU and on two, against the floor;
#   - the filter kernel alone, every usable CPU against one;
#   - ImageMagick's selective blur on the same images, where it is installed;
# and the small-image rows, on the sample photograph scaled down:
#   - a 256x256 PNG on every usable CPU against the floor: wall, CPU, peak;
#   - a batch of 300 of them through xargs -P, each run in a directory of its
#     own, against the floor's batch;
#   - a 1024x768 JPEG on every usable CPU against the floor.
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

echo "commit: $(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "CPUs usable: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"

# batch_script <count> <input>: batch<count>.sh runs edgehold (argument
# "edgehold") or the floor ("floor") on the input <count> times, each run in a
# directory of its own, $(nproc) at a time.
batch_script() {
  for i in $(seq 1 "$1"); do mkdir -p "batch$1/$i"; done
  cat > "batch$1.sh" <<SCRIPT
cd "$work/batch$1"
ls | xargs -P "\$(nproc)" -I{} sh -c '
  cd "\$1" && if [ "\$2" = floor ]; then exec "$floor" ../../$2;
  else exec "$tool" ../../$2 4 > /dev/null; fi' sh {} "\$1"
SCRIPT
}

# Small images, where the fixed cost of a run counts: three times the runs,
# for each takes milliseconds.
echo "== small.png (256x256): every usable CPU, edgehold (A) against the floor (B)"
"$time_runs" $((runs * 3)) "$tool" small.png 4 -- "$floor" small.png
echo "== medium.jpg (1024x768): every usable CPU, edgehold (A) against the floor (B)"
"$time_runs" $((runs * 3)) "$tool" medium.jpg 4 -- "$floor" medium.jpg
batch_script 300 small.png
echo "== batch of 300 (small.png) under xargs -P $(nproc): edgehold (A) against the floor (B)"
"$time_runs" "$runs" sh batch300.sh edgehold -- sh batch300.sh floor
for image in photo noise; do
  echo "== $image.jpg: one CPU (taskset -c 0), edgehold (A) against the floor (B): the cpu row"
  taskset -c 0 "$time_runs" "$runs" "$tool" "$image.jpg" 4 -- "$floor" "$image.jpg"
  echo "== $image.jpg: every usable CPU, edgehold (A) against FreeImage's load alone (B): the wall row"
  "$time_runs" "$runs" "$tool" "$image.jpg" 4 -- "$floor" "$image.jpg" --load-only
  echo "== $image.jpg: every usable CPU, edgehold (A) against the floor (B)"
  "$time_runs" "$runs" "$tool" "$image.jpg" 4 -- "$floor" "$image.jpg"
  echo "== $image.jpg: two CPUs (taskset -c 0,1), edgehold (A) against the floor (B)"
  taskset -c 0,1 "$time_runs" "$runs" "$tool" "$image.jpg" 4 -- "$floor" "$image.jpg"
done

batch_script 30 photo.jpg
echo "== batch of 30 (photo.jpg) under xargs -P $(nproc): edgehold (A) against the floor (B)"
"$time_runs" 3 sh batch30.sh edgehold -- sh batch30.sh floor

echo "== kernel alone, 6000x4000 24-bit: every usable CPU against one"
"$build/bench/filter_bench" --benchmark_filter=threads --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '^threads.*(median|ms )' || true

if command -v convert > /dev/null; then
  for image in photo noise; do
    echo "== $image.jpg: ImageMagick -selective-blur 0x1+10% (A) against edgehold (B)"
    "$time_runs" "$runs" convert "$image.jpg" -selective-blur 0x1+10% out.tif -- "$tool" "$image.jpg" 4
  done
fi
