#!/usr/bin/env bash
# Runs the tests of the x86 pixel paths that a processor with AVX-512 never
# takes (the copy that blends as it copies, the AVX2 and SSE forms of the
# overlay painter and the preview's scaled copy) on an emulated AVX2 processor
# without AVX-512 (qemu-user, -cpu Haswell), and the frame copy's and the
# preview's SSSE3 forms, which an AVX2 processor takes only for the last few
# pixels of a row, on an emulated one without AVX (-cpu Nehalem), from a
# normal build tree. The kernel table's own tests run on both.
#   scripts/x86-without-avx512.sh [DIR]   (DIR defaults to build)
# Tests that count log lines per process or time a rate are left out: run
# as one process, or slowed down by the emulation, they measure nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
if ! command -v qemu-x86_64 >/dev/null; then
  echo "x86-without-avx512: qemu-x86_64 not found; run scripts/setup.sh (package qemu-user)" >&2
  exit 1
fi
run() {
  local cpu=$1 binary=$dir/tests/$2 filter=$3
  if [[ ! -x $binary ]]; then
    echo "x86-without-avx512: $binary not found; build first with scripts/build.sh $dir" >&2
    exit 1
  fi
  echo "-- $2 on $cpu ($filter)" >&2
  # The emulator warns once for every host-only CPUID bit the model names.
  qemu-x86_64 -cpu "$cpu" "$binary" --gtest_brief=1 --gtest_filter="$filter" \
    2> >(grep -v "TCG doesn't support requested feature" >&2)
}
run Haswell test_core 'SubtitleSelfDraw.*:BlendOverlay.*:PixelKernels.*:-SubtitleSelfDraw.CutOverlaysAreLogged*'
run Haswell test_bridge 'FramePipelineTest.*:FrameRows.*:FrameOverlay.*:OverlayUpscale.*'
run Haswell test_trackview '*:-ComposeLog.*'
run Nehalem test_bridge 'FramePipelineTest.EveryShape*:FramePipelineTest.PicturesOnly*:FrameRows.*'
run Nehalem test_core 'PixelKernels.*'
run Nehalem test_trackview '*:-ComposeLog.*'
