#!/bin/sh
# package.sh <build-dir> <source-dir>: builds the .deb with cpack, checks its
# contents and dependencies, has lintian judge it, unpacks it into a scratch
# root and runs the packaged binary there; then checks that cmake --install
# installs the same files.
set -eu
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A group-writable umask must not leak into the package's permissions.
umask 0002
(cd "$build" && cpack -G DEB -B "$work/out" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
umask 0022
deb=$(ls "$work"/out/*.deb)
contents=$(dpkg-deb -c "$deb")
echo "$contents"
for f in ./usr/bin/edgehold ./usr/bin/edgehold-batch ./usr/share/man/man1/edgehold.1.gz \
         ./usr/share/man/man1/edgehold-batch.1.gz ./usr/share/doc/edgehold/copyright \
         ./usr/share/doc/edgehold/changelog.gz; do
  echo "$contents" | grep -q " $f\$" || { echo "package lacks $f"; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "$depends" | grep -q "libfreeimage3" || { echo "Depends lacks libfreeimage3: $depends"; exit 1; }

dpkg-deb -x "$deb" "$work/root"
# The packaged manual pages are the source's, and render without a warning.
for page in edgehold edgehold-batch; do
  gzip -dc "$work/root/usr/share/man/man1/$page.1.gz" | cmp - "$src/doc/$page.1"
  warnings=$(man --warnings -l "$work/root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "$page.1 warnings: $warnings"; exit 1; }
done
mkdir "$work/run"
(cd "$work/run" && "$work/root/usr/bin/edgehold" "$src/data/chelsea.png" 4)
test -s "$work/run/filtered.tif" || { echo "packaged binary wrote no filtered.tif"; exit 1; }
# The packaged edgehold-batch writes the same bytes.
cp "$src/data/chelsea.png" "$work/run/in.png"
"$work/root/usr/bin/edgehold-batch" -q 4 "$work/run/in.png"
cmp "$work/run/filtered.tif" "$work/run/in.png.filtered.tif" ||
  { echo "packaged edgehold-batch wrote another result"; exit 1; }
echo "$(basename "$deb"): Depends: $depends"

# cmake --install puts the same files under its prefix.
DESTDIR="$work/dest" cmake --install "$build" --prefix /opt/edgehold > /dev/null
for f in bin/edgehold bin/edgehold-batch share/man/man1/edgehold.1.gz \
         share/man/man1/edgehold-batch.1.gz share/doc/edgehold/copyright share/doc/edgehold/changelog.gz; do
  test -f "$work/dest/opt/edgehold/$f" || { echo "cmake --install did not install $f"; exit 1; }
done

# Debian's own checks: any error or warning fails the test.
if ! command -v lintian > /dev/null; then
  echo "lintian is not installed: the package was not checked against Debian policy"
  exit 77
fi
echo "lintian $(basename "$deb"):"
status=0
lintian --display-info --pedantic "$deb" > "$work/lintian.log" 2>&1 || status=$?
cat "$work/lintian.log"
if grep -Eq '^[EW]: ' "$work/lintian.log" || [ "$status" -ne 0 ]; then
  echo "lintian reports errors or warnings (exit status $status)"
  exit 1
fi
