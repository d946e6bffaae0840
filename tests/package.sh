#!/bin/sh
# package.sh <build-dir> <source-dir>: builds the .deb with cpack, checks its
# contents and dependencies, the installed documentation and the hardening of
# the packaged programs, unpacks it into a scratch root and runs the packaged
# binary there; checks that cmake --install installs the same files; then has
# lintian judge the package, where any tag fails (every error, warning, info
# and pedantic tag it gives today is mended).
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
docs="copyright changelog.gz batch.md.gz security.md.gz batch-local.sh batch-parallel.sh"
for f in ./usr/bin/edgehold ./usr/bin/edgehold-batch ./usr/share/man/man1/edgehold.1.gz \
         ./usr/share/man/man1/edgehold-batch.1.gz $(for d in $docs; do echo "./usr/share/doc/edgehold/$d"; done); do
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
# The installed pages are the source's: the two over 4 KB compressed, as
# dh_compress does, the recipes' scripts beside batch.md as it links them.
doc=$work/root/usr/share/doc/edgehold
for page in batch security; do
  gzip -dc "$doc/$page.md.gz" | cmp - "$src/doc/$page.md"
done
for script in batch-local.sh batch-parallel.sh; do
  cmp "$doc/$script" "$src/doc/$script"
done

# The packaged programs are hardened as dpkg-buildflags (hardening=+all)
# builds them: position-independent, relocations read-only and bound at
# start, stack canaries, fortified libc calls; and stripped of .comment.
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
for program in edgehold edgehold-batch; do
  binary=$work/root/usr/bin/$program
  readelf -hW "$binary" | grep -Eq 'Type: +DYN' || { echo "$program is not position-independent"; exit 1; }
  readelf -dW "$binary" | grep -Eq 'FLAGS_1.*Flags:.* NOW' || { echo "$program is not bound at start (-z now)"; exit 1; }
  readelf -dW "$binary" | grep -Eq 'FLAGS_1.*Flags:.* PIE' || { echo "$program lacks the PIE flag"; exit 1; }
  readelf -lW "$binary" | grep -q GNU_RELRO || { echo "$program has no read-only relocations (-z relro)"; exit 1; }
  symbols=$(readelf --dyn-syms -W "$binary")
  echo "$symbols" | grep -q ' __stack_chk_fail' || { echo "$program has no stack protector"; exit 1; }
  # Debug builds leave _FORTIFY_SOURCE out: glibc needs optimisation for it.
  if [ "$build_type" != Debug ]; then
    echo "$symbols" | grep -Eq ' __(memcpy|snprintf|vsnprintf|fprintf|printf)_chk' ||
      { echo "$program calls no fortified libc function (_FORTIFY_SOURCE)"; exit 1; }
  fi
  if readelf -SW "$binary" | grep -q ' \.comment '; then echo "$program keeps its .comment section"; exit 1; fi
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
         share/man/man1/edgehold-batch.1.gz $(for d in $docs; do echo "share/doc/edgehold/$d"; done); do
  test -f "$work/dest/opt/edgehold/$f" || { echo "cmake --install did not install $f"; exit 1; }
done

# Debian's own checks: any tag fails the test, the hardening ones too (the
# info tag hardening-no-bindnow among them: bindnow is kept, its start-up cost
# measured as noise in doc/performance.md).
if ! command -v lintian > /dev/null; then
  echo "lintian is not installed: the package was not checked against Debian policy"
  exit 77
fi
echo "lintian $(basename "$deb"):"
status=0
lintian --display-info --pedantic "$deb" > "$work/lintian.log" 2>&1 || status=$?
cat "$work/lintian.log"
if grep -Eq '^[A-Z]: ' "$work/lintian.log" || [ "$status" -ne 0 ]; then
  echo "lintian reports tags (exit status $status)"
  exit 1
fi
