#!/usr/bin/env bash
# Set-up, build and every test. On Linux: the suite in a normal build (with
# the macOS syntax check), the suite again in a build without X11, the x86
# pixel paths an AVX-512 processor skips run on an emulated one without, the
# portable core built for arm64 and run under qemu-user, the suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, short fuzz runs, the formatting check, every script
# through bash -n and shellcheck, a short benchmark run, and the include table
# between source folders. On macOS: the suite (no X11 there; with the bundle's
# export, plutil and codesign checks), the include table, and the suite under
# the same sanitizers. Fails on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(getconf _NPROCESSORS_ONLN)
# On macOS: Homebrew's clang-format may format differently from the version
# the sources are kept in, Apple's clang has no libFuzzer, and a Mac with
# Apple silicon runs the arm64 (NEON) paths natively in the suite, so those
# steps and the emulated processors stay on Linux; LeakSanitizer is not
# offered there.
linux=true
[[ $(uname -s) == Darwin ]] && linux=false

if $linux; then
  echo "== format check" >&2
  git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

  echo "== shell scripts: bash -n and shellcheck" >&2
  git ls-files -z '*.sh' | xargs -0 -n 1 bash -n
  git ls-files -z '*.sh' | xargs -0 shellcheck
fi

echo "== include table between src/ folders" >&2
scripts/check-includes.sh

echo "== function length in src/" >&2
scripts/check-function-length.sh

echo "== normal build" >&2
scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"

if $linux; then
  echo "== without X11: the module, the tools and the suite built with QM_WITH_X11=OFF" >&2
  scripts/build.sh build-nox11 -DQM_WITH_X11=OFF -DQM_BUILD_BENCH=OFF
  ctest --test-dir build-nox11 --output-on-failure -j "$jobs"

  echo "== x86 without AVX-512: the AVX2 and SSE pixel paths under qemu-user (-cpu Haswell)" >&2
  scripts/x86-without-avx512.sh build

  echo "== arm64: the portable core and its tests cross-built, run under qemu-user" >&2
  scripts/cross-aarch64.sh build-aarch64
fi

echo "== address + undefined-behaviour sanitizers" >&2
scripts/build.sh build-asan -DQM_SANITIZE=address -DQM_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=$($linux && echo 1 || echo 0) \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== thread sanitizer: the concurrency tests" >&2
scripts/build.sh build-tsan -DQM_SANITIZE=thread -DQM_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -L concurrency

$linux || exit 0

echo "== fuzz smoke runs" >&2
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DQM_BUILD_FUZZ=ON -DQM_SANITIZE=address \
  -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF
scripts/fuzz-smoke.sh build-fuzz 10

echo "== benchmarks (short run; scripts/bench.sh for full numbers)" >&2
scripts/bench.sh build --benchmark_min_time=0.05
