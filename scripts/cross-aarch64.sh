#!/usr/bin/env bash
# Builds the portable core and its tests for arm64 Linux with Debian's cross
# compiler and runs them under qemu-user, so the arm64 (NEON) code paths are
# tested on this machine.
#   scripts/cross-aarch64.sh [DIR] [extra cmake arguments...]   (DIR defaults to build-aarch64)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-aarch64}
shift || true
for tool in aarch64-linux-gnu-g++ qemu-aarch64; do
  if ! command -v "$tool" >/dev/null; then
    echo "cross-aarch64: $tool not found; run scripts/setup.sh (packages g++-aarch64-linux-gnu, qemu-user)" >&2
    exit 1
  fi
done
cmake -S tests/aarch64 -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
