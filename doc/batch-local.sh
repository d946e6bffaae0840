# Each *.jpg under $src, in any case, on every core of this machine.
find "$src" -type f -iname '*.jpg' -print0 | edgehold-batch --files0-from=- 4
