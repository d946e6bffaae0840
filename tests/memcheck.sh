#!/bin/sh
# memcheck.sh <edgehold> <source-dir>: runs the tool under valgrind memcheck on
# a few images (ordinary, tiny and damaged) and fails on any memory error or
# definite leak.
set -eu
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
src=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c 3000 "$src/data/chelsea.png" > truncated.png
head -c 300 "$src/fuzz/seeds/seed24.JPEG" > truncated.jpg
for input in "$src/data/chelsea.png" "$src/fuzz/seeds/seed8.GIF" "$src/fuzz/seeds/seed24.TIFF" \
             "$src/fuzz/seeds/seed8.PBM" truncated.png truncated.jpg; do
  status=0
  valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite "$tool" "$input" 3 > log.txt 2>&1 || status=$?
  if [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; then
    echo "memcheck failed on $input (status $status):"
    cat log.txt
    exit 1
  fi
  # The sample photograph is filtered and written: the whole run was checked,
  # the decoding process included.
  if [ "$input" = "$src/data/chelsea.png" ] && [ "$status" -ne 0 ]; then
    echo "the sample photograph was not filtered under valgrind:"
    cat log.txt
    exit 1
  fi
  echo "$input: status $status, no memory error"
done
