#!/bin/sh
# convert.sh <edgehold> <source-dir>: runs the README's ImageMagick conversion
# recipes, as the README writes them, on images that ImageMagick would
# otherwise store in a form edgehold refuses or misreads (few colours, 16 bits,
# alpha, palettes, black and white, an EXIF rotation), and checks that each
# result has the promised depth and that edgehold filters it as such. The man
# page must show the same commands. Exits 77 (skipped) without ImageMagick.
set -eu
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
src_dir=$(cd "$2" && pwd)

recipe() {
  grep -m 1 "^convert $1 " "$src_dir/README.md" || {
    echo "README.md has no recipe starting with: convert $1"
    exit 1
  }
}
to_rgb=$(recipe in.png)
to_grey=$(recipe in.tif)
upright=$(recipe in.jpg)

# The man page shows the same commands (without the comments).
man_text=$(sed 's/\\-/-/g' "$src_dir/doc/edgehold.1")
for line in "$to_rgb" "$to_grey" "$upright"; do
  command=$(printf '%s\n' "$line" | sed 's/ *#.*$//')
  case $man_text in
    *"$command"*) ;;
    *) echo "doc/edgehold.1 lacks the README's recipe: $command"; exit 1 ;;
  esac
done

if ! command -v identify > /dev/null || ! convert -version 2> /dev/null | grep -q ImageMagick; then
  echo "ImageMagick is not installed (apt-get install imagemagick): recipes not run"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The bit depth and colour type of a PNG, from its IHDR: "8 2" is 24-bit RGB,
# "8 0" 8-bit grey, "8 3" an 8-bit palette.
png_kind() { od -An -tu1 -j24 -N2 "$1" | awk '{ print $1, $2 }'; }

# check <case> <make-input> <recipe> <input> <output> <png kind> <tiff kind>:
# makes the input in a fresh directory, runs the recipe there, and checks the
# converted PNG and what edgehold writes from it.
check() {
  name=$1 make=$2 command=$3 input=$4 output=$5 want_png=$6 want_tiff=$7
  dir=$work/$name
  mkdir "$dir"
  (cd "$dir" && eval "$make" && [ -s "$input" ]) || { echo "$name: could not make $input"; exit 1; }
  problem=
  if ! (cd "$dir" && sh -c "$command") > "$dir/convert.log" 2>&1; then
    problem="the recipe failed: $(cat "$dir/convert.log")"
  elif [ "$(png_kind "$dir/$output")" != "$want_png" ]; then
    problem="$output has bit depth and colour type $(png_kind "$dir/$output"), not $want_png"
  else
    status=0
    (cd "$dir" && "$tool" "$output" 4 > run.log) || status=$?
    if [ "$status" -ne 0 ] || [ -s "$dir/run.log" ]; then
      problem="edgehold exited with $status: $(cat "$dir/run.log")"
    else
      got=$(identify -format '%[tiff:photometric] %z %wx%h' "$dir/filtered.tif")
      [ "$got" = "$want_tiff" ] || problem="filtered.tif is '$got', not '$want_tiff'"
    fi
  fi
  if [ -n "$problem" ]; then
    echo "FAIL $name: $problem"
    failures=$((failures + 1))
  else
    echo "ok   $name: $output is $want_png, filtered.tif is $want_tiff"
  fi
}

circle="-size 64x64 xc:white -fill blue -draw 'circle 32,32 32,10'"
# To 24-bit RGB, from in.png.
check rgb-blue-circle "convert $circle in.png" "$to_rgb" in.png rgb.png "8 2" "RGB 8 64x64"
check rgb-two-colours "convert -size 40x30 xc:red -fill blue -draw 'rectangle 0,0 19,29' in.png" \
  "$to_rgb" in.png rgb.png "8 2" "RGB 8 40x30"
check rgb-from-rgba "convert -size 48x32 gradient:red-blue -alpha set -channel A -evaluate set 50% in.png" \
  "$to_rgb" in.png rgb.png "8 2" "RGB 8 48x32"
check rgb-from-48-bit "convert '$src_dir/data/chelsea.png' -depth 16 in.png" \
  "$to_rgb" in.png rgb.png "8 2" "RGB 8 451x300"
check rgb-from-colour-palette "convert '$src_dir/data/chelsea.png' -colors 64 PNG8:in.png && [ \"\$(od -An -tu1 -j25 -N1 in.png)\" -eq 3 ]" \
  "$to_rgb" in.png rgb.png "8 2" "RGB 8 451x300"
check rgb-from-16-bit-grey "convert -size 64x64 gradient: -depth 16 in.png" \
  "$to_rgb" in.png rgb.png "8 2" "RGB 8 64x64"
# To 8-bit grey, from in.tif.
check grey-from-16-bit "convert -size 64x64 gradient: -depth 16 in.tif" \
  "$to_grey" in.tif gray.png "8 0" "min-is-black 8 64x64"
check grey-black-and-white "convert -size 64x64 xc:black -fill white -draw 'rectangle 20,20 40,40' in.tif" \
  "$to_grey" in.tif gray.png "8 0" "min-is-black 8 64x64"
check grey-from-colour "convert $circle -depth 16 in.tif" \
  "$to_grey" in.tif gray.png "8 0" "min-is-black 8 64x64"
check grey-from-rgba "convert -size 48x32 gradient:red-blue -alpha set -channel A -evaluate set 50% in.tif" \
  "$to_grey" in.tif gray.png "8 0" "min-is-black 8 48x32"

# EXIF orientation 6 (stored sideways): an APP1 segment put after the JPEG's
# start-of-image marker turns a 40x20 JPEG into an upright 20x40 picture.
exif='\377\341\000\042Exif\000\000MM\000\052\000\000\000\010\000\001\001\022\000\003\000\000\000\001\000\006\000\000\000\000\000\000'
check upright-from-exif "convert -size 40x20 xc:white -fill black -draw 'rectangle 0,0 9,19' stored.jpg &&
  { printf '\377\330$exif'; tail -c +3 stored.jpg; } > in.jpg &&
  [ \"\$(identify -format '%[orientation]' in.jpg)\" = RightTop ]" \
  "$upright" in.jpg upright.png "8 2" "RGB 8 20x40"

[ "$failures" -eq 0 ] || { echo "$failures recipe checks failed"; exit 1; }
