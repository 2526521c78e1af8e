#!/usr/bin/env bash
# Runs every fuzzer in DIR/fuzz for SECONDS each from its seed corpus.
#   scripts/fuzz-smoke.sh DIR SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
seconds=$2
failed=0
ran=0
for fuzzer in "$dir"/fuzz/fuzz_*; do
  [[ -x $fuzzer ]] || continue
  name=$(basename "$fuzzer")
  seeds=fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  cp -r "$seeds"/. "$work"/ 2>/dev/null || true
  if "$fuzzer" -max_total_time="$seconds" -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    echo "fuzz $name: ok (${seconds}s)" >&2
  else
    echo "fuzz $name: FAILED; output follows" >&2
    tail -n 60 "$work.log" >&2
    failed=1
  fi
  ran=$((ran + 1))
  rm -rf "$work" "$work.log"
done
if ((ran == 0)); then
  echo "fuzz: no fuzzers found in $dir/fuzz" >&2
  exit 1
fi
exit $failed
