#!/bin/sh
# count_results.sh <dir> <expected> <who> <input-tree> <inputs>: the check
# after every timed run of batch.sh and targets.sh: whether <dir> holds
# <expected> non-empty files, and <input-tree> exactly its <inputs> files; a
# line why, and status 1, when not.
all=$(find "$1" -type f | wc -l) full=$(find "$1" -type f -size +0c | wc -l)
now=$(find "$4" -type f | wc -l)
if [ "$all" -ne "$2" ] || [ "$full" -ne "$2" ]; then
  echo "$3 wrote $all results ($full non-empty) for $2 inputs"; exit 1
fi
if [ "$now" -ne "$5" ]; then
  echo "the input tree holds $now files after $3's run, not its $5 inputs"; exit 1
fi
