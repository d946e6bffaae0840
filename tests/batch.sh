#!/bin/sh
# batch.sh <local|parallel|parallel-remote> <edgehold-batch> <edgehold>
# <source-dir>: runs a recipe of doc/batch.md end to end, exactly as that
# page shows it, on inputs in another directory with awkward names, and
# checks every result and the report of the inputs that failed.
#
#   local            doc/batch-local.sh on this machine
#   parallel         doc/batch-parallel.sh with -S : (this machine, no ssh)
#   parallel-remote  doc/batch-parallel.sh on two stand-in hosts: their ssh
#                    runs commands as a login shell would, in a home of their
#                    own, on the same file system (which the recipe needs)
#
# Exits 77 (skipped) when GNU parallel is not installed.
set -eu
mode=$1
batch=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
tool=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
src_dir=$(cd "$4" && pwd)

case $mode in
  local) recipe=$src_dir/doc/batch-local.sh ;;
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

# So does the man page of edgehold-batch, as roff.
man_text=$(sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\e/\\/g' -e 's/^\\&//' "$src_dir/doc/edgehold-batch.1")
case $man_text in
  *"$text"*) ;;
  *) echo "doc/edgehold-batch.1 does not show $recipe verbatim"; exit 1 ;;
esac

if [ "$mode" != local ] && ! command -v parallel > /dev/null; then
  echo "GNU parallel is not installed (apt-get install parallel): recipe not run"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/home" "$work/tmp" "$work/run" "$work/expected"
ln -s "$batch" "$work/bin/edgehold-batch"
PATH=$work/bin:$PATH
# parallel keeps its state under ~/.parallel.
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
cp "$src_dir/fuzz/seeds/seed8.JPEG" "$photos/-n.jpg"
head -c 700 "$src_dir/fuzz/seeds/seed24.JPEG" > "$photos/sub dir/cut.jpg"
head -c 3000 "$src_dir/data/chelsea.png" > "$photos/damaged.jpg"
cp "$src_dir/fuzz/seeds/seed24.PNG" "$photos/not a jpeg.png"
cp -R "$work/in" "$work/original"

if [ "$mode" = parallel-remote ]; then
  remote=$work/remote
  mkdir -p "$remote/bin"
  ln -s "$batch" "$remote/bin/edgehold-batch"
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
  chmod +x "$work/ssh"
  PARALLEL_SSH=$work/ssh
  export PARALLEL_SSH
  hosts=remote1,remote2
else
  hosts=:
fi
shares=$(printf '%s\n' "$hosts" | tr , '\n' | wc -l)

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
  local) shown=../in/photos ;;
  *) shown=$photos ;;
esac
[ "$status" -eq 1 ] || fail "the recipe should exit 1 after a failed input, not $status"

err=$(cat "$work/err.txt")
case $err in
  *"$shown/damaged.jpg: File \"$shown/damaged.jpg\" is damaged: the image library could not decode it"*) ;;
  *) fail "the damaged input is not reported as damaged" ;;
esac
out=$(cat "$work/out.txt")
case $out in
  *"$shown/sub dir/cut.jpg:$nl"*"Premature end of JPEG file"*) ;;
  *) fail "the library's diagnostics of the truncated input are not shown under its name" ;;
esac
[ "$(grep -c ': File ".*" is damaged: ' "$work/err.txt")" -eq 1 ] || fail "only damaged.jpg may fail"
# One summary a share, naming it (the local recipe takes no share).
if [ "$mode" = local ]; then
  [ "$(grep -c '^[0-9]* written, [0-9]* skipped, [0-9]* failed' "$work/err.txt")" -eq 1 ] || fail "not one summary line"
else
  i=0
  while [ $i -lt "$shares" ]; do
    [ "$(grep -c " failed, share $i/$shares\(,.*\)\{0,1\}\$" "$work/err.txt")" -eq 1 ] || fail "no summary line for share $i/$shares"
    i=$((i + 1))
  done
fi

# Every other input gets the result that edgehold gives when run on it by
# hand; the local recipe takes every *.jpg, whatever the case of its
# extension, and nothing else.
check_result() {
  rm -f "$work/expected/filtered.tif"
  (cd "$work/expected" && "$tool" "$1" 4 > /dev/null) || true
  cmp "$work/expected/filtered.tif" "$1.filtered.tif" || fail "wrong or missing result for $1"
}
check_result "$photos/plain.jpg"
check_result "$photos/sub dir/Cat photo.JPG"
check_result "$photos/two${nl}lines.jpg"
check_result "$photos/it's \$HOME \"quoted\".Jpg"
check_result "$photos/-n.jpg"
check_result "$photos/sub dir/cut.jpg"
[ ! -e "$photos/damaged.jpg.filtered.tif" ] || fail "a failed input left a result"
if [ "$mode" = local ]; then
  [ ! -e "$photos/not a jpeg.png.filtered.tif" ] || fail "a .png was filtered"
  files=14
else
  check_result "$photos/not a jpeg.png"
  files=15
fi

# The inputs are untouched, nothing else was written beside them, and
# nothing is left in the current or the scratch directory.
for f in "$work/original/photos"/* "$work/original/photos/sub dir"/*; do
  [ -d "$f" ] || cmp "$f" "$photos/${f#"$work/original/photos/"}" || fail "input changed: $f"
done
# (One dot per file: a name may hold a newline.)
[ "$(find "$work/in" -type f -exec printf . \; | wc -c)" -eq $files ] || fail "unexpected files beside the inputs"
[ -z "$(ls -A "$work/tmp")" ] || fail "scratch files left in TMPDIR: $(ls -A "$work/tmp")"
[ -z "$(ls -A "$work/run")" ] || fail "files left in the current directory: $(ls -A "$work/run")"
echo "batch recipe ($mode): all results correct"
