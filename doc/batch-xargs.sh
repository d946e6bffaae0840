# Each *.jpg under $src, in any case, on every core of this machine.
find "$(cd "$src" && pwd)" -type f -iname '*.jpg' -print0 |
  xargs -0 -r -n 1 -P "$(nproc)" sh -c '
    work=$(mktemp -d) || exit 255
    if (cd "$work" && edgehold "$1" 4 > log) && mv "$work/filtered.tif" "$1.filtered.tif"
    then [ ! -s "$work/log" ] || printf "%s: written, with warnings:\n%s\n" "$1" "$(cat "$work/log")"
    else printf "%s: failed:\n%s\n" "$1" "$(cat "$work/log")"; status=1
    fi
    rm -rf "$work"; exit "${status:-0}"' sh
