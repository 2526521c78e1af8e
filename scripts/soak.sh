#!/usr/bin/env bash
# Soak run: long, counted runs of what short tests only sample, ending with a
# table of what ran and what was found.
#
#   scripts/soak.sh [--short] [--fuzz-seconds N]
#
#   - close/reopen cycles of the video side with callbacks racing on the host's
#     video thread, under ThreadSanitizer, the frame-ownership invariant
#     checked after every drain;
#   - editor open/close cycles in an X11 window on Xvfb, under
#     AddressSanitizer with leak detection;
#   - two processes on one segment: checked reads of small and of the largest
#     frames and overlays while the other process publishes, no torn copy
#     accepted;
#   - every fuzz target for N seconds (default 600) under AddressSanitizer +
#     UndefinedBehaviorSanitizer, seeded with fuzz/corpus/ and the shared real
#     subtitle corpus, inputs up to 1 MB. The fuzzers run side by side with
#     the rest, each for its full time.
#
# --short runs a few seconds of each (builds aside), for a quick check.
# Build trees: build, build-tsan, build-asan, build-fuzz (made when missing;
# only the soak's own targets are built). Exits non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/soak.sh [--short] [--fuzz-seconds N]" >&2
  exit 2
}

short=0
fuzz_seconds=600
while (($#)); do
  case $1 in
    --short) short=1 ;;
    --fuzz-seconds)
      [[ ${2:-} =~ ^[0-9]+$ && $2 -ge 1 ]] || { echo "soak: --fuzz-seconds takes a whole number of seconds, not '${2:-}'" >&2; usage; }
      fuzz_seconds=$2
      shift ;;
    -h | --help) sed -n '2,24p' "$0"; exit 0 ;;
    *) echo "soak: unknown argument '$1'" >&2; usage ;;
  esac
  shift
done

if ((short)); then
  bridge_cycles=50 bridge_callbacks=500 editor_cycles=20
  small_reads=20000 large_reads=100
  [[ $fuzz_seconds == 600 ]] && fuzz_seconds=10
else
  bridge_cycles=1000 bridge_callbacks=10000 editor_cycles=1000
  small_reads=1000000 large_reads=10000
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
build() { # DIR TARGETS... -- CMAKE ARGS...
  local dir=$1 targets=() args=()
  shift
  while (($#)) && [[ $1 != -- ]]; do targets+=("$1"); shift; done
  shift
  args=("$@")
  echo "== building ${targets[*]} in $dir" >&2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "${args[@]}" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)" --target "${targets[@]}" >/dev/null
}

build build soak_hub --
build build-tsan soak_bridge -- -DQM_SANITIZE=thread -DQM_BUILD_BENCH=OFF
build build-asan soak_editor quillmark -- -DQM_SANITIZE=address -DQM_BUILD_BENCH=OFF
CC=clang CXX=clang++ build build-fuzz fuzz_state_chunk fuzz_subtitle_parsers fuzz_write_back fuzz_overlay \
  -- -DQM_BUILD_FUZZ=ON -DQM_SANITIZE=address -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF

work=$(mktemp -d /tmp/qm-soak.XXXXXX)
# A segment and logs of the soak's own (the test seams' variables), so a live
# session on this machine is never touched.
mkdir -p "$work/logs"
export QM_SEGMENT_NAME_FOR_TESTING="qm_soak_$$"
export QM_LOG_DIR_FOR_TESTING="$work/logs"
echo "== soak logs in $work" >&2
rows=()
failed=0
row() { # PART WHAT FOUND STATUS
  rows+=("| $1 | $2 | $3 | $4 |")
  [[ $4 == ok ]] || failed=1
}
field() { # FILE KEY
  sed -n "s/^$2=//p" "$1" | tail -n 1
}

# Fuzzers first, in the background: each runs for its whole time while the
# other parts go on.
real_corpus=../shared/corpus/real
fuzz_pids=()
fuzz_names=()
for fuzzer in build-fuzz/fuzz/fuzz_*; do
  [[ -x $fuzzer ]] || continue
  name=$(basename "$fuzzer")
  corpus=$work/$name.corpus
  mkdir -p "$corpus" "$work/$name.artifacts"
  cp -r "fuzz/corpus/${name#fuzz_}"/. "$corpus"/ 2>/dev/null || true
  if [[ -d $real_corpus ]]; then cp "$real_corpus"/* "$corpus"/ 2>/dev/null || true; fi
  echo "== $name for ${fuzz_seconds}s" >&2
  "$fuzzer" -max_total_time="$fuzz_seconds" -max_len=1048576 -print_final_stats=1 \
    -artifact_prefix="$work/$name.artifacts/" "$corpus" >"$work/$name.log" 2>&1 &
  fuzz_pids+=($!)
  fuzz_names+=("$name")
done

echo "== bridge: $bridge_cycles close/reopen cycles under ThreadSanitizer" >&2
status=0
TSAN_OPTIONS="halt_on_error=1 exitcode=66" build-tsan/tests/soak_bridge "$bridge_cycles" "$bridge_callbacks" \
  >"$work/bridge.out" 2>"$work/bridge.err" || status=$?
races=$(grep -c "WARNING: ThreadSanitizer" "$work/bridge.err" || true)
found="races $races, invariant violations $(field "$work/bridge.out" invariant_violations), stalls after reopen $(field "$work/bridge.out" stalls), processors $(field "$work/bridge.out" processors_created) made / $(field "$work/bridge.out" processors_destroyed) destroyed"
row "close/reopen with racing callbacks (TSan)" \
  "$(field "$work/bridge.out" cycles) cycles, $(field "$work/bridge.out" callbacks) callbacks" \
  "$found" "$( ((status == 0)) && echo ok || echo "FAILED (exit $status)")"

echo "== editor: $editor_cycles open/close cycles on Xvfb under AddressSanitizer" >&2
status=0
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
  build-asan/tests/soak_editor build-asan/quillmark.so "$editor_cycles" \
  >"$work/editor.out" 2>"$work/editor.err" || status=$?
leaks=$(grep -c "^Direct leak\|^Indirect leak" "$work/editor.err" || true)
errors=$(grep -c "ERROR: AddressSanitizer\|runtime error:" "$work/editor.err" || true)
row "editor open/close on Xvfb (ASan, leaks)" \
  "$(field "$work/editor.out" opened) of $(field "$work/editor.out" cycles) opens gave a panel" \
  "leaks $leaks, memory errors $errors" "$( ((status == 0)) && echo ok || echo "FAILED (exit $status)")"

hub_part() { # CHANNEL COUNT W H
  local out=$work/hub-$1-$3x$4.out status=0
  echo "== hub: $2 checked $1 reads of $3x$4" >&2
  build/tests/soak_hub "$1" "$2" "$3" "$4" >"$out" 2>"$work/hub-$1-$3x$4.err" || status=$?
  row "two processes, $1 $3×$4" \
    "$(field "$out" accepted) checked reads in $(field "$out" seconds) s" \
    "torn accepted $(field "$out" torn)" "$( ((status == 0)) && echo ok || echo "FAILED (exit $status)")"
}
hub_part frames "$small_reads" 64 36
hub_part frames "$large_reads" 1920 1080
hub_part overlay "$small_reads" 64 16
hub_part overlay "$large_reads" 1920 720

for i in "${!fuzz_pids[@]}"; do
  name=${fuzz_names[$i]}
  status=0
  wait "${fuzz_pids[$i]}" || status=$?
  log=$work/$name.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  crashes=$(find "$work/$name.artifacts" -type f | wc -l)
  row "fuzz $name (ASan+UBSan)" "${fuzz_seconds} s, ${runs:-0} inputs" \
    "crashing inputs $crashes" "$( ((status == 0)) && echo ok || echo "FAILED (exit $status)")"
done

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo
echo "Soak run $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD)$(git diff --quiet || echo '+changes'),"
echo "$(uname -sr) $(uname -m), ${cpu:-unknown CPU}, $(nproc) cores$( ((short)) && echo ', SHORT run')"
echo
echo "| Part | What ran | What was found | Result |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
if ((failed)); then
  echo "soak: FAILED; logs are in $work" >&2
  exit 1
fi
rm -f "/dev/shm/$QM_SEGMENT_NAME_FOR_TESTING"
rm -rf "$work"
