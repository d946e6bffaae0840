#!/bin/sh
# slurm.sh <edgehold-batch> <edgehold> <source-dir>: edgehold-batch as a job
# array on a real one-node Slurm cluster that this script starts on
# 127.0.0.1: munged, slurmctld and slurmd from Debian's packages, run as
# root without systemd, each with files of its own in a scratch directory.
#
# It submits the sbatch line of doc/batch.md, 4 tasks over 44 inputs (4 of
# them damaged) with --share slurm/4, checks every result against a local
# edgehold run, every damaged input's line and each task's summary, then
# submits the same again and checks that nothing is written; and submits
# only the indexes 1 and 3 of the same array into another output directory
# and checks that exactly those two shares' results are written. The daemons
# are stopped on every way out, by their pid files, and the ports 6817 and
# 6818 are free again before it ends.
#
# Exits 77 (skipped), saying why, when not run as root, when a package is
# missing or when another Slurm holds the ports.
set -eu
batch=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
tool=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
src_dir=$(cd "$3" && pwd)

# The line that runs here is doc/batch.md's and the man page's, with 4 tasks.
recipe="sbatch --array=0-31 -c 8 --wrap 'edgehold-batch -o out --share=slurm/32 4 photos'"
grep -qxF "$recipe" "$src_dir/doc/batch.md" || { echo "doc/batch.md does not show: $recipe"; exit 1; }
sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" "$src_dir/doc/edgehold-batch.1" | grep -qxF "$recipe" ||
  { echo "doc/edgehold-batch.1 does not show: $recipe"; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  echo "not run as root: a Slurm cluster cannot be started here (slurmd must run as root)"
  exit 77
fi
for program in munged mungekey slurmctld slurmd sbatch squeue scancel sinfo convert; do
  if ! command -v "$program" > /dev/null && [ ! -x "/usr/sbin/$program" ]; then
    echo "$program is not installed (apt-get install munge slurmctld slurmd slurm-client imagemagick)"
    exit 77
  fi
done
PATH=$PATH:/usr/sbin

# Whether anything listens on TCP port $1 (IPv4 or IPv6).
listening() {
  hex=$(printf '%04X' "$1")
  cat /proc/net/tcp /proc/net/tcp6 2> /dev/null | awk -v port=":$hex" '
    $4 == "0A" && substr($2, length($2) - 4) == port { found = 1 } END { exit !found }'
}
for port in 6817 6818; do
  if listening $port; then
    echo "port $port is in use: another Slurm runs on this machine, and this test would disturb it"
    exit 77
  fi
done

work=$(mktemp -d)
chmod 0755 "$work"
export SLURM_CONF="$work/etc/slurm.conf"

# The processes this test started: the daemons by their pid files, and every
# process that carries this test's SLURM_CONF in its environment (a job's
# slurmstepd outlives slurmd).
ours() {
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" != $$ ] || continue
    if { tr '\0' '\n' < "$environ"; } 2> /dev/null | grep -qxF "SLURM_CONF=$SLURM_CONF"; then
      echo "$pid"
    fi
  done
}
stop_pid() {
  [ -n "${1:-}" ] && kill -0 "$1" 2> /dev/null || return 0
  kill "$1" 2> /dev/null || true
  i=0
  while kill -0 "$1" 2> /dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  kill -9 "$1" 2> /dev/null || true
}
cleanup() {
  status=$?
  # A signal during the cleanup must not cut it short.
  trap '' INT TERM HUP
  trap - EXIT
  if [ -f "$work/slurmctld.pid" ]; then
    scancel --quiet --user=root 2> /dev/null || true
    i=0
    while [ -n "$(squeue -h 2> /dev/null)" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  fi
  for daemon in slurmd slurmctld munged; do
    [ -f "$work/$daemon.pid" ] && stop_pid "$(cat "$work/$daemon.pid")"
  done
  for pid in $(ours); do stop_pid "$pid"; done
  i=0
  while { listening 6817 || listening 6818; } && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  if listening 6817 || listening 6818; then
    echo "the ports 6817 and 6818 are still held after the daemons were stopped"
    status=1
  fi
  if [ "$status" -ne 0 ]; then
    for log in "$work"/*.log; do
      [ -f "$log" ] && { echo "== $log"; tail -n 30 "$log"; }
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# munged: a fresh key that it owns, mode 0400 in a 0700 directory, and a
# socket directory of mode 0755.
mkdir -m 0700 "$work/munge-etc"
mkdir -m 0755 "$work/munge-run" "$work/etc" "$work/state" "$work/spool" "$work/logs"
mkdir -m 0700 "$work/munge-lib"
mungekey --create --keyfile="$work/munge-etc/munge.key" > /dev/null
chmod 0400 "$work/munge-etc/munge.key"
socket=$work/munge-run/munge.socket.2
munged --force --key-file="$work/munge-etc/munge.key" --socket="$socket" \
  --pid-file="$work/munged.pid" --log-file="$work/munged.log" --seed-file="$work/munge-lib/seed"

cpus=$(nproc)
cat > "$SLURM_CONF" << CONF
ClusterName=edgeholdtest
SlurmctldHost=localhost
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
SlurmctldPort=6817
SlurmdPort=6818
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SlurmdParameters=config_overrides
SchedulerParameters=batch_sched_delay=0
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
PlugStackConfig=$work/etc/plugstack.conf
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
: > "$work/etc/plugstack.conf"
slurmctld -i
slurmd

# The inputs: 40 crops of the sample photograph in a tree, some with awkward
# names, and 4 damaged files among them.
run=$work/run
mkdir -p "$run/photos/a b" "$run/photos/c/d"
i=0
while [ $i -lt 40 ]; do
  case $((i % 3)) in
    0) dir="photos" ;;
    1) dir="photos/a b" ;;
    *) dir="photos/c/d" ;;
  esac
  convert "$src_dir/data/chelsea.png[64x48+$((i * 4))+$((i * 2))]" "PNG24:$run/$dir/img $i.png"
  i=$((i + 1))
done
for n in 1 2 3 4; do
  head -c 300 "$run/photos/img 0.png" > "$run/photos/c/damaged-$n.png"
done

# Waits until $1 prints nothing, for at most $2 seconds.
wait_for_empty() {
  i=0
  while [ -n "$(eval "$1" 2> /dev/null)" ]; do
    i=$((i + 1))
    [ $i -lt $(($2 * 10)) ] || { echo "still not done after $2 s: $1"; return 1; }
    sleep 0.1
  done
}
# The node is up once sinfo shows it idle.
i=0
until sinfo -h -o %T 2> /dev/null | grep -qx idle; do
  i=$((i + 1))
  [ $i -lt 300 ] || { echo "the node did not come up within 30 s"; sinfo; exit 1; }
  sleep 0.1
done

# The sbatch line of doc/batch.md with 4 tasks (the array's indexes $2,
# its results in $3), each writing its exit status.
submit() {
  sbatch --parsable --array="$2" -c 1 --chdir="$run" -o "$work/logs/$1-%a.out" \
    -e "$work/logs/$1-%a.err" \
    --wrap "'$batch' -o $3 --share=slurm/4 4 photos; echo \$? > '$work/logs/$1-'\$SLURM_ARRAY_TASK_ID.status"
}
job=$(submit first 0-3 out)
# sbatch --wait returns late: the queue empties first.
wait_for_empty "squeue -h -j $job" 120

cd "$run"
failed=0
for task in 0 1 2 3; do
  status=$(cat "$work/logs/first-$task.status" 2> /dev/null || echo none)
  [ "$status" = 0 ] || [ "$status" = 1 ] || { echo "task $task: status $status"; failed=1; }
done
cat "$work"/logs/first-*.err > "$work/first.err"

# Every result as a local edgehold run writes it, every damaged input's line
# once (the batch's wording), and one summary a task.
mkdir "$work/local"
find photos -type f | sort > "$work/inputs"
[ "$(wc -l < "$work/inputs")" -eq 44 ] || { echo "expected 44 inputs"; exit 1; }
while IFS= read -r input; do
  rm -f "$work/local/filtered.tif"
  line=$(cd "$work/local" && "$tool" "$run/$input" 4 | tail -n 1) || true
  result="out/${input#photos/}.filtered.tif"
  if [ -f "$work/local/filtered.tif" ]; then
    cmp "$work/local/filtered.tif" "$result" || { echo "$result differs from edgehold's"; failed=1; }
  else
    [ ! -e "$result" ] || { echo "$result written for a damaged input"; failed=1; }
    # edgehold's line is fixed ("not found."); the batch's names the cause.
    [ "$line" = "File \"$run/$input\" not found." ] || { echo "edgehold: $line"; failed=1; }
    expected="$input: File \"$input\" is damaged: the image library could not decode it"
    count=$(grep -cF "$expected" "$work/first.err" || true)
    [ "$count" -eq 1 ] || { echo "line seen $count times: $expected"; failed=1; }
  fi
done < "$work/inputs"
for task in 0 1 2 3; do
  grep -q " written, .* skipped, .* failed, share $task/4\$" "$work/logs/first-$task.err" ||
    { echo "task $task: no summary of share $task/4"; failed=1; }
done
written=$(sed -n 's/^\([0-9]*\) written,.*/\1/p' "$work/first.err" | awk '{ s += $1 } END { print s }')
[ "$written" -eq 40 ] || { echo "$written written in all, not 40"; failed=1; }

# The same line again writes nothing: the damaged inputs fail as before.
# Beside it, only the indexes 1 and 3 of the array, as after a cancellation
# of those two tasks, into out2.
ls -l --time-style=full-iso -R out > "$work/before"
job=$(submit second 0-3 out)
partial=$(submit partial 1,3 out2)
wait_for_empty "squeue -h -j $job,$partial" 120
ls -l --time-style=full-iso -R out > "$work/after"
cmp -s "$work/before" "$work/after" || { echo "the second submission wrote:"; diff "$work/before" "$work/after"; failed=1; }
cat "$work"/logs/second-*.err > "$work/second.err"
skipped=$(sed -n 's/^0 written, \([0-9]*\) skipped, \([0-9]*\) failed, share [0-3]\/4$/\1 \2/p' "$work/second.err" |
  awk '{ s += $1; f += $2 } END { print s, f }')
[ "$skipped" = "40 4" ] || { echo "second submission: skipped and failed $skipped, not 40 4"; cat "$work/second.err"; failed=1; }

# Shares 1 and 3 of the 44 inputs in the walk's order (byte order, which
# sorting the paths in the C locale gives for these names), share i running
# from whole * i + rest * i / 4 as share_of() splits a list: exactly their
# results that are not damaged, and nothing else.
LC_ALL=C sort "$work/inputs" | awk '
  { path[NR - 1] = $0 }
  END {
    for (i = 1; i <= 3; i += 2) {
      whole = int(NR / 4); rest = NR % 4
      for (k = whole * i + int(rest * i / 4); k < whole * (i + 1) + int(rest * (i + 1) / 4); ++k)
        if (path[k] !~ /damaged/) print "out2/" substr(path[k], 8) ".filtered.tif"
    }
  }' | LC_ALL=C sort > "$work/partial.expected"
find out2 -type f | LC_ALL=C sort > "$work/partial.written"
[ "$(wc -l < "$work/partial.expected")" -ge 18 ] || { echo "fewer expected results than shares 1 and 3 hold"; failed=1; }
cmp -s "$work/partial.expected" "$work/partial.written" ||
  { echo "indexes 1 and 3 wrote other results:"; diff "$work/partial.expected" "$work/partial.written"; failed=1; }
for task in 1 3; do
  status=$(cat "$work/logs/partial-$task.status" 2> /dev/null || echo none)
  [ "$status" = 0 ] || [ "$status" = 1 ] || { echo "partial task $task: status $status"; failed=1; }
  grep -q " written, 0 skipped, .* failed, share $task/4\$" "$work/logs/partial-$task.err" ||
    { echo "partial task $task: no summary of share $task/4"; cat "$work/logs/partial-$task.err"; failed=1; }
done
[ ! -e "$work/logs/partial-0.status" ] && [ ! -e "$work/logs/partial-2.status" ] ||
  { echo "indexes 0 or 2 ran in the partial submission"; failed=1; }

[ "$failed" -eq 0 ] || { echo "== first submission"; cat "$work/first.err"; exit 1; }
echo "4 tasks over 44 inputs: 40 results as edgehold writes them, 4 damaged inputs reported;" \
  "resubmitted: nothing written; indexes 1 and 3 alone: exactly shares 1/4 and 3/4"
