# Each *.jpg under $src, in any case, on every core of the hosts in $hosts.
find "$(cd "$src" && pwd)/." -type f -iname '*.jpg' -print0 |
  RSYNC_OLD_ARGS=1 parallel -0 --sshlogin "$hosts" --workdir ... \
    --transferfile {} --return {}.filtered.tif --cleanup '
    in=$PWD/{= s:.*/\./:: =}; [ -e "$in" ] || in={}
    work=$(mktemp -d) || exit 255
    if (cd "$work" && edgehold "$in" 4 > log) && mv "$work/filtered.tif" "$in.filtered.tif"
    then [ ! -s "$work/log" ] || printf "%s: written, with warnings:\n%s\n" {} "$(cat "$work/log")"
    else printf "%s: failed:\n%s\n" {} "$(cat "$work/log")"; status=1
    fi
    rm -rf "$work"; exit "${status:-0}"'
