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
# Both sides of a pair take the same input and write outside the input tree,
# each into a directory of its own that is emptied before every timed run;
# their results are counted after every run, and a pair whose counts are
# wrong gives no ratio. Prints the figures with the machine's CPU count and
# load (time_runs marks a ratio measured while other work kept more than one
# CPU busy).
set -eu
build=$(cd "$1" && pwd)
runs=${2:-5}
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT PIPE TERM
cd "$work"
mkdir in out
"$build/bench/make_inputs" "$src/data/chelsea.png" in
inputs=$(find in -type f | wc -l)
tool=$build/edgehold
floor=$build/bench/io_floor
time_runs=$build/bench/time_runs

echo "commit: $(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "CPUs usable: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"

# The check after every run: bench/count_results.sh.
counted="sh $src/bench/count_results.sh"

# Both sides of a pair take the same input, and write their results outside
# the input tree: side A in out/a, side B in out/b, each emptied (and the
# disks synced, so that no side's writeback falls into the other's run)
# before every timed run; after every run its results are counted, and a
# pair with a run that wrote other than what it should gives no ratio.
mkdir out/a out/b
failed=0 pin=
# one <expected A> <expected B> <time_runs arguments...>: a pair of single
# runs, each in its side's directory, under $pin (taskset, or nothing).
one() {
  a=$1 b=$2
  shift 2
  $pin "$time_runs" --dir-a out/a --setup-a "rm -f ./* && sync" --check-a "$counted . $a A $work/in $inputs" \
    --dir-b out/b --setup-b "rm -f ./* && sync" --check-b "$counted . $b B $work/in $inputs" "$@" ||
    failed=$((failed + 1))
}

# batch_script <count> <input>: batch<count>.sh <side> <what> runs edgehold
# (<what> "edgehold") or the floor ("floor") on the input <count> times, each
# run in a directory of its own below out/batch-<side>, $(nproc) at a time;
# the setup batch<count>.sh <side> makes those directories afresh.
batch_script() {
  cat > "batch$1.sh" <<SCRIPT
mkdir -p "$work/out/batch-\$1" && cd "$work/out/batch-\$1"
if [ \$# -eq 1 ]; then rm -rf ./* && seq 1 $1 | xargs mkdir && sync; exit; fi
ls | xargs -P "\$(nproc)" -I{} sh -c '
  cd "\$1" && if [ "\$2" = floor ]; then exec "$floor" "$work/in/$2";
  else exec "$tool" "$work/in/$2" 4 > /dev/null; fi' sh {} "\$2"
SCRIPT
}
# batch <count>: the batch of batch_script <count>, edgehold (A) against the
# floor (B).
batch() {
  "$time_runs" --setup-a "sh batch$1.sh a" --check-a "$counted out/batch-a $1 A $work/in $inputs" \
    --setup-b "sh batch$1.sh b" --check-b "$counted out/batch-b $1 B $work/in $inputs" \
    "$2" sh "batch$1.sh" a edgehold -- sh "batch$1.sh" b floor || failed=$((failed + 1))
}

# Small images, where the fixed cost of a run counts: three times the runs,
# for each takes milliseconds.
echo "== small.png (256x256): every usable CPU, edgehold (A) against the floor (B)"
one 1 1 $((runs * 3)) "$tool" "$work/in/small.png" 4 -- "$floor" "$work/in/small.png"
echo "== medium.jpg (1024x768): every usable CPU, edgehold (A) against the floor (B)"
one 1 1 $((runs * 3)) "$tool" "$work/in/medium.jpg" 4 -- "$floor" "$work/in/medium.jpg"
batch_script 300 small.png
echo "== batch of 300 (small.png) under xargs -P $(nproc): edgehold (A) against the floor (B)"
batch 300 "$runs"
for image in photo noise; do
  input=$work/in/$image.jpg
  echo "== $image.jpg: one CPU (taskset -c 0), edgehold (A) against the floor (B): the cpu row"
  pin="taskset -c 0"
  one 1 1 "$runs" "$tool" "$input" 4 -- "$floor" "$input"
  pin=
  echo "== $image.jpg: every usable CPU, edgehold (A) against FreeImage's load alone (B): the wall row"
  one 1 0 "$runs" "$tool" "$input" 4 -- "$floor" "$input" --load-only
  echo "== $image.jpg: every usable CPU, edgehold (A) against the floor (B)"
  one 1 1 "$runs" "$tool" "$input" 4 -- "$floor" "$input"
  echo "== $image.jpg: two CPUs (taskset -c 0,1), edgehold (A) against the floor (B)"
  pin="taskset -c 0,1"
  one 1 1 "$runs" "$tool" "$input" 4 -- "$floor" "$input"
  pin=
done

batch_script 30 photo.jpg
echo "== batch of 30 (photo.jpg) under xargs -P $(nproc): edgehold (A) against the floor (B)"
batch 30 3

echo "== kernel alone, 6000x4000 24-bit: every usable CPU against one"
"$build/bench/filter_bench" --benchmark_filter=threads --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '^threads.*(median|ms )' || true

if command -v convert > /dev/null; then
  for image in photo noise; do
    input=$work/in/$image.jpg
    echo "== $image.jpg: ImageMagick -selective-blur 0x1+10% (A) against edgehold (B)"
    one 1 1 "$runs" convert "$input" -selective-blur 0x1+10% out.tif -- "$tool" "$input" 4
  done
fi

echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$failed" -ne 0 ]; then
  echo "$failed of the pairs gave no ratio (the lines above say why)"
  exit 1
fi
