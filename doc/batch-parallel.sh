# Every image under $src, one share of them for each host in $hosts.
dir=$(cd "$src" && pwd) n=$(printf '%s\n' "$hosts" | tr , '\n' | wc -l)
seq 0 $((n - 1)) | parallel --sshlogin "$hosts" -j 1 -q edgehold-batch --share {}/"$n" 4 "$dir"
