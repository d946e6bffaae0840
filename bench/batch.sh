#!/bin/sh
# batch.sh <build-dir> [runs]: edgehold-batch against the floor's batch, and
# against itself, each pair side by side in one bench/time_runs run (the two
# alternating, medians of [runs], 5 by default; every process a run starts is
# counted, and a run ends when its last process is gone):
#   - 300 PNGs of 256x256 (crops of the sample photograph), then 30 JPEGs of
#     6000x4000 (bench/make_inputs' photo.jpg, 30 copies): edgehold-batch
#     against the floor's batch, bench/io_floor once per file under
#     xargs -P $(nproc);
#   - the same sets: edgehold-batch -j 1 against its default (the scaling);
#   - the 300 PNGs: one edgehold-batch over all of them against two over 150
#     each at once (--share), timed until both have ended;
#   - one 256x256 PNG: one run of edgehold against one of io_floor (five
#     times the runs, for each takes milliseconds).
# Both sides of a pair take the same inputs: one list, handed to
# edgehold-batch with --files0-from and to the floor's xargs, each input with
# an output name of its own. Results go outside the input tree, into a
# directory for each side that is made afresh (and the disks synced) before
# every timed run, so that each run starts from no results (edgehold-batch
# runs with --force besides). After every run the results are counted, and
# the inputs: a run that wrote other than one result for each input, or left
# anything beside the inputs, gives no ratio but a line that says why.
# time_runs prints /proc/loadavg and the CPUs that other work kept busy, and
# marks a ratio measured while that was above one CPU "(load > 1)".
#
# EDGEHOLD_BENCH_CPUS=<list> pins both sides to those CPUs (taskset -c
# <list>); xargs -P and edgehold-batch then see as many CPUs as it names.
set -eu
build=$(cd "$1" && pwd)
runs=${2:-5}
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT PIPE TERM
cd "$work"
batch=$build/edgehold-batch
tool=$build/edgehold
floor=$build/bench/io_floor
time_runs=$build/bench/time_runs
pin=
if [ -n "${EDGEHOLD_BENCH_CPUS:-}" ]; then pin="taskset -c $EDGEHOLD_BENCH_CPUS"; fi
cpus=$($pin nproc)

# The inputs, in a tree of their own: in/small (300 crops of 256x256, each
# from another place in the photograph), in/big (30 copies of photo.jpg),
# in/one (small.png).
mkdir -p in/small in/big in/one out made
i=0
while [ $i -lt 300 ]; do
  echo "$((i % 20 * 3)) $((i / 20 * 2)) in/small/$(printf '%03d' $i).png"
  i=$((i + 1))
done | xargs -n 3 -P "$cpus" sh -c \
  'convert "$0[256x256+$1+$2]" -define png:color-type=2 "PNG24:$3"' "$src/data/chelsea.png"
"$build/bench/make_inputs" "$src/data/chelsea.png" made > /dev/null
for i in $(seq -w 1 30); do cp made/photo.jpg "in/big/$i.jpg"; done
cp made/small.png in/one/small.png
inputs=$(find in -type f | wc -l)

# For each set, the list of inputs (lists/<set>, NUL-separated) and the same
# list with the floor's output for each (lists/<set>.floor: input, output).
mkdir lists
for set in small big; do
  find "$work/in/$set" -type f | sort > "lists/$set.txt"
  tr '\n' '\0' < "lists/$set.txt" > "lists/$set"
  while read -r f; do printf '%s\0%s\0' "$f" "$work/out/b/${f##*/}.tif"; done \
    < "lists/$set.txt" > "lists/$set.floor"
done

# The check after every run: bench/count_results.sh.
counted="sh $src/bench/count_results.sh"
# procs.sh <count> <out> <list>: <count> edgehold-batch processes at once,
# each over its share of the list; fails when one of them fails.
cat > procs.sh << SCRIPT
i=0 pids= status=0
while [ \$i -lt \$1 ]; do
  "$batch" --quiet --force -o "\$2" --files0-from="\$3" --share=\$i/\$1 4 &
  pids="\$pids \$!" i=\$((i + 1))
done
for p in \$pids; do wait \$p || status=1; done
exit \$status
SCRIPT

fresh() { echo "rm -rf '$work/out/$1' && mkdir '$work/out/$1' && sync"; }
failed=0
# measure <title> <time_runs arguments...>: one pair, side by side.
measure() {
  echo "== $1"
  shift
  if ! $pin "$time_runs" "$@" 2> stderr.log; then
    failed=$((failed + 1))
    if [ -s stderr.log ]; then echo "its standard error ended:"; tail -n 5 stderr.log; fi
  fi
}
# batch_pair <title> <set> <expected> <runs> <A...> -- <B...>: a pair over a
# set, side A writing into out/a, side B into out/b.
batch_pair() {
  title=$1 set=$2 n=$3 count=$4
  shift 4
  measure "$title" --setup-a "$(fresh a)" --check-a "$counted out/a $n 'side A' $work/in $inputs" \
    --setup-b "$(fresh b)" --check-b "$counted out/b $n 'side B' $work/in $inputs" "$count" "$@"
}

echo "commit: $(git -C "$src" rev-parse --short HEAD 2> /dev/null || echo unknown)"
echo "CPUs usable: $cpus${pin:+ (pinned: $pin)}; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for set in small big; do
  n=$(find "in/$set" -type f | wc -l)
  batch_pair "$set ($n): edgehold-batch (A) against io_floor under xargs -P $cpus (B)" \
    "$set" "$n" "$runs" \
    "$batch" --quiet --force -o out/a --files0-from="lists/$set" 4 -- \
    xargs -0 -a "lists/$set.floor" -n 2 -P "$cpus" "$floor"
done
for set in small big; do
  n=$(find "in/$set" -type f | wc -l)
  batch_pair "$set ($n): edgehold-batch -j 1 (A) against its default -j (B)" \
    "$set" "$n" "$runs" \
    "$batch" --quiet --force -j 1 -o out/a --files0-from="lists/$set" 4 -- \
    "$batch" --quiet --force -o out/b --files0-from="lists/$set" 4
done
batch_pair "small (300): one edgehold-batch over all (A) against two over 150 each at once (B)" \
  small 300 "$runs" \
  sh procs.sh 1 out/a lists/small -- sh procs.sh 2 out/b lists/small
mkdir out/one-a out/one-b
measure "one 256x256 PNG: edgehold (A) against io_floor (B), each writing filtered.tif" \
  --dir-a out/one-a --setup-a "rm -f filtered.tif && sync" --check-a "$counted . 1 edgehold $work/in $inputs" \
  --dir-b out/one-b --setup-b "rm -f filtered.tif && sync" --check-b "$counted . 1 io_floor $work/in $inputs" \
  $((runs * 5)) "$tool" "$work/in/one/small.png" 4 -- "$floor" "$work/in/one/small.png"

echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$failed" -ne 0 ]; then
  echo "$failed of the measures gave no ratio (the lines above say why)"
  exit 1
fi
