#!/usr/bin/env bash
# Runs every benchmark of a build tree (default: build).
#   scripts/bench.sh [DIR] [extra Google Benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
ran=0
for b in "$dir"/bench/bench_*; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")" >&2
  "$b" "$@"
  ran=$((ran + 1))
done
((ran > 0)) || { echo "bench: no benchmarks in $dir/bench; build first with scripts/build.sh $dir" >&2; exit 1; }
