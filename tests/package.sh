#!/bin/sh
# package.sh <build-dir> <source-dir>: builds the .deb with cpack, checks its
# contents and dependencies, unpacks it into a scratch root and runs the
# packaged binary there.
set -eu
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/edgehold ./usr/share/man/man1/edgehold.1; do
  echo "$contents" | grep -q " $f\$" || { echo "package lacks $f"; echo "$contents"; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "$depends" | grep -q "libfreeimage3" || { echo "Depends lacks libfreeimage3: $depends"; exit 1; }

dpkg-deb -x "$deb" "$work/root"
mkdir "$work/run"
cd "$work/run"
"$work/root/usr/bin/edgehold" "$src/data/chelsea.png" 4
test -s filtered.tif || { echo "packaged binary wrote no filtered.tif"; exit 1; }
echo "$(basename "$deb"): Depends: $depends"
