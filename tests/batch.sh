#!/bin/sh
# batch.sh <xargs|parallel|parallel-remote> <edgehold> <source-dir>: runs a
# batch recipe of doc/batch.md end to end, exactly as that page shows it, on
# inputs in another directory with awkward names, and checks every result and
# the report of the inputs that failed.
#
#   xargs            doc/batch-xargs.sh on this machine
#   parallel         doc/batch-parallel.sh with -S : (this machine, no ssh)
#   parallel-remote  doc/batch-parallel.sh on a stand-in remote host: its ssh
#                    runs commands in a directory of its own, so the inputs
#                    and results really go through --transferfile, --return
#                    and --cleanup
#
# Exits 77 (skipped) when GNU parallel, or rsync for the remote host, is not
# installed.
set -eu
mode=$1
tool=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
src_dir=$(cd "$3" && pwd)

case $mode in
  xargs) recipe=$src_dir/doc/batch-xargs.sh ;;
  parallel | parallel-remote) recipe=$src_dir/doc/batch-parallel.sh ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac

# doc/batch.md shows the recipe that runs here, byte for byte.
page=$(cat "$src_dir/doc/batch.md")
text=$(cat "$recipe")
case $page in
  *"$text"*) ;;
  *) echo "doc/batch.md does not quote $recipe verbatim"; exit 1 ;;
esac

# So does the man page, as roff.
if [ "$mode" = xargs ]; then
  man_text=$(sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\e/\\/g' -e 's/^\\&//' "$src_dir/doc/edgehold.1")
  case $man_text in
    *"$text"*) ;;
    *) echo "doc/edgehold.1 does not show $recipe verbatim"; exit 1 ;;
  esac
fi

if [ "$mode" != xargs ] && ! command -v parallel > /dev/null; then
  echo "GNU parallel is not installed (apt-get install parallel): recipe not run"
  exit 77
fi
if [ "$mode" = parallel-remote ] && ! command -v rsync > /dev/null; then
  echo "rsync is not installed (apt-get install rsync): remote recipe not run"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/home" "$work/tmp" "$work/run" "$work/expected"
ln -s "$tool" "$work/bin/edgehold"
PATH=$work/bin:$PATH
# parallel keeps its state under ~/.parallel; every job's scratch directory
# comes from mktemp, and none may be left behind.
HOME=$work/home TMPDIR=$work/tmp SHELL=/bin/sh
export PATH HOME TMPDIR SHELL

photos=$work/in/photos
mkdir -p "$photos/sub dir"
nl='
'
cp "$src_dir/fuzz/seeds/seed24.JPEG" "$photos/plain.jpg"
cp "$src_dir/fuzz/seeds/seed24.JPEG" "$photos/sub dir/Cat photo.JPG"
cp "$src_dir/fuzz/seeds/seed8.JPEG" "$photos/two${nl}lines.jpg"
cp "$src_dir/fuzz/seeds/seed8.JPEG" "$photos/it's \$HOME \"quoted\".Jpg"
head -c 700 "$src_dir/fuzz/seeds/seed24.JPEG" > "$photos/sub dir/cut.jpg"
head -c 3000 "$src_dir/data/chelsea.png" > "$photos/damaged.jpg"
cp "$src_dir/fuzz/seeds/seed24.PNG" "$photos/not a jpeg.png"
cp -R "$work/in" "$work/original"

if [ "$mode" = parallel-remote ]; then
  remote=$work/remote
  mkdir -p "$remote/bin"
  # The remote edgehold reads only files on the remote host: an input that
  # was not transferred fails.
  cat > "$remote/bin/edgehold" << EOF
#!/bin/sh
case \$1 in "$remote"/*) exec "$tool" "\$@" ;; esac
echo "\$1 is not on the remote host"
exit 1
EOF
  # ssh [options] host [--] command...: runs the command as a remote login
  # shell would, in the remote home directory.
  cat > "$work/ssh" << EOF
#!/bin/sh
while [ \$# -gt 0 ]; do
  case \$1 in -l | -p | -o | -i | -F) shift 2 ;; -*) shift ;; *) break ;; esac
done
shift
[ "\${1-}" != -- ] || shift
cd "$remote" && HOME="$remote" PATH="$remote/bin:\$PATH" exec sh -c "\$*"
EOF
  chmod +x "$remote/bin/edgehold" "$work/ssh"
  # The host's own file at the path of an input must survive.
  printf 'the host\047s own file\n' > "$remote/plain.jpg"
  PARALLEL_SSH=$work/ssh
  export PARALLEL_SSH
  hosts=remote1
else
  hosts=:
fi

# Run from another directory, with a relative path to the inputs.
status=0
(cd "$work/run" && src=../in/photos hosts=$hosts sh "$recipe") > "$work/out.txt" 2> "$work/err.txt" ||
  status=$?
echo "recipe exit status $status; standard output:"
cat "$work/out.txt"
echo "standard error:"
cat "$work/err.txt"

fail() {
  echo "FAIL: $*"
  exit 1
}

# How the recipe names an input in its report.
case $mode in
  xargs) shown=$photos ;;
  *) shown=$photos/. ;;
esac
case $mode in
  xargs) [ "$status" -eq 123 ] || fail "xargs should exit 123 after a failed run, not $status" ;;
  *) [ "$status" -eq 1 ] || fail "parallel should exit 1 (one failed job), not $status" ;;
esac

out=$(cat "$work/out.txt")
case $out in
  *"$shown/damaged.jpg: failed:$nl"*"File \""*"damaged.jpg\" not found."*) ;;
  *) fail "the damaged input is not reported as failed with the tool's message" ;;
esac
case $out in
  *"$shown/sub dir/cut.jpg: written, with warnings:$nl"*"Premature end of JPEG file"*) ;;
  *) fail "the truncated input is not reported as written with warnings" ;;
esac
[ "$(grep -c ': failed:$' "$work/out.txt")" -eq 1 ] || fail "only damaged.jpg may fail"
[ "$(grep -c ': written, with warnings:$' "$work/out.txt")" -eq 1 ] || fail "only cut.jpg has warnings"

# Every other *.jpg, whatever the case of its extension, gets the result that
# edgehold gives when run on it by hand.
check_result() {
  rm -f "$work/expected/filtered.tif"
  (cd "$work/expected" && "$tool" "$1" 4 > /dev/null) || true
  cmp "$work/expected/filtered.tif" "$1.filtered.tif" || fail "wrong or missing result for $1"
}
check_result "$photos/plain.jpg"
check_result "$photos/sub dir/Cat photo.JPG"
check_result "$photos/two${nl}lines.jpg"
check_result "$photos/it's \$HOME \"quoted\".Jpg"
check_result "$photos/sub dir/cut.jpg"
[ ! -e "$photos/damaged.jpg.filtered.tif" ] || fail "a failed input left a result"
[ ! -e "$photos/not a jpeg.png.filtered.tif" ] || fail "a .png was filtered"

# The inputs are untouched, nothing else was written beside them, and no
# scratch directory is left.
for f in "$work/original/photos"/* "$work/original/photos/sub dir"/*; do
  [ -d "$f" ] || cmp "$f" "$photos/${f#"$work/original/photos/"}" || fail "input changed: $f"
done
# (One dot per file: a name may hold a newline.)
[ "$(find "$work/in" -type f -exec printf . \; | wc -c)" -eq 12 ] || fail "unexpected files beside the inputs"
[ -z "$(ls -A "$work/tmp")" ] || fail "scratch files left in TMPDIR: $(ls -A "$work/tmp")"
[ -z "$(ls -A "$work/run")" ] || fail "files left in the current directory: $(ls -A "$work/run")"
if [ "$mode" = parallel-remote ]; then
  [ "$(cat "$remote/plain.jpg")" = "the host's own file" ] || fail "a file on the remote host was overwritten"
  left=$(cd "$remote" && find . ! -path . ! -path ./bin ! -path ./bin/edgehold ! -path ./plain.jpg)
  [ -z "$left" ] || fail "--cleanup left files on the remote host: $left"
fi
echo "batch recipe ($mode): all results correct"
