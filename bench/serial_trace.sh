#!/bin/sh
# serial_trace.sh <build-dir> <input-dir> [edgehold-batch options]: a
# per-image trace of where edgehold-batch's decoders start, under strace.
# Every decoder is a clone (CLONE_PARENT) made by a starter; the trace shows
# how many starters made them, how many each made, how long each clone took,
# and how many clones were in progress at once. One starter serving every
# image one at a time would show as one process and never more than one
# clone at once. strace slows every call, so the times are only relative.
set -eu
build=$(cd "$1" && pwd)
inputs=$(cd "$2" && pwd)
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); CPUs usable: $(nproc)"
strace -f -ttt -T -e trace=clone -o "$work/trace" \
  "$build/edgehold-batch" --quiet --force -o "$work/out" "$@" 4 "$inputs" 2> "$work/err"
echo "edgehold-batch: $(tail -n 1 "$work/err")"
results=$(find "$work/out" -name '*.filtered.tif' | wc -l)
awk -v results="$results" '
  # pid start clone(... CLONE_PARENT ...) = child <duration>, whole or split.
  /flags=CLONE_PARENT\|SIGCHLD/ {
    if ($0 ~ /<unfinished/) { started[$1] = $2; next }
    d = $NF; gsub(/[<>]/, "", d); add($1, $2, d); next
  }
  /<\.\.\. clone resumed>/ && ($1 in started) {
    d = $NF; gsub(/[<>]/, "", d); add($1, started[$1], d); delete started[$1]
  }
  function add(pid, start, duration) {
    n++; by[pid]++; s[n] = start; e[n] = start + duration; dur[n] = duration
  }
  END {
    starters = 0; for (p in by) starters++
    # Clones in progress at once: sweep the start and end times.
    for (i = 1; i <= n; i++) { t[2*i-1] = s[i] " 1"; t[2*i] = sprintf("%.6f -1", e[i]) }
    m = 2 * n; for (i = 2; i <= m; i++) { v = t[i]; j = i - 1
      while (j >= 1 && t[j] + 0 > v + 0) { t[j+1] = t[j]; j-- } t[j+1] = v }
    most = 0; now = 0
    for (i = 1; i <= m; i++) { split(t[i], f, " "); now += f[2]; if (now > most) most = now }
    for (i = 1; i <= n; i++) total += dur[i]
    printf "results: %d; decoders cloned: %d, by %d starters\n", results, n, starters
    lo = -1; hi = 0
    for (p in by) { if (lo < 0 || by[p] < lo) lo = by[p]; if (by[p] > hi) hi = by[p] }
    printf "clones per starter: %d to %d; mean clone %.0f us; most clones in progress at once: %d\n",
      lo, hi, n ? 1e6 * total / n : 0, most
  }' "$work/trace"
