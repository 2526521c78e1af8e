#!/usr/bin/env bash
# Compiles the macOS sources for arm64-apple-macos11 with clang -fsyntax-only,
# against the stand-in Apple declarations in tests/apple/sdk: every .mm as
# Objective-C++ with ARC, every portable .cpp as C++: all of src/ but the
# Linux back ends, and the tools, tests and benchmarks a macOS build makes
# (built without X11, as there). The C and C++ standard headers come from
# Debian's aarch64 cross packages (the same data model as arm64 macOS); the
# header-only parts of GoogleTest, Google Benchmark, nlohmann-json and libpng
# that those include come from the Debian packages, through a folder that
# holds nothing else.
#   tests/apple/syntax_check.sh SOURCE_DIR                 check the sources
#   tests/apple/syntax_check.sh SOURCE_DIR --must-fail F   pass only if F is rejected
set -euo pipefail

src=${1:?usage: syntax_check.sh SOURCE_DIR [--must-fail FILE]}
here=$(cd "$(dirname "$0")" && pwd)
clangxx=${CLANGXX:-clang++}

if ! command -v "$clangxx" >/dev/null; then
  echo "apple syntax check: $clangxx not found; run scripts/setup.sh" >&2
  exit 1
fi
# shellcheck disable=SC2012  # version-sorted folder names, none unusual
cxxinc=$(ls -d /usr/aarch64-linux-gnu/include/c++/*/ 2>/dev/null | sort -V | tail -n 1)
if [[ -z $cxxinc || ! -d /usr/aarch64-linux-gnu/include ]]; then
  echo "apple syntax check: no aarch64 C/C++ headers in /usr/aarch64-linux-gnu;" \
    "run scripts/setup.sh (package g++-aarch64-linux-gnu)" >&2
  exit 1
fi
resource=$("$clangxx" -print-resource-dir)

# Darwin targets predefine __nonnull/__nullable as nullability keywords, which
# the Linux C headers use as macros; _GNU_SOURCE is what libstdc++ expects.
flags=(-fsyntax-only -std=c++17 -target arm64-apple-macos11
  -U__nonnull -U__nullable -D_GNU_SOURCE
  -nostdinc -nostdinc++
  -isystem "$here/sdk"
  -isystem "$cxxinc" -isystem "${cxxinc}aarch64-linux-gnu"
  -isystem "$resource/include" -isystem /usr/aarch64-linux-gnu/include
  -I "$src/src" -I "$src/tools" -I "$src/tests" -I "$src/bench"
  -DQM_WITH_X11=0
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -Wenum-enum-conversion -Wanon-enum-enum-conversion -Werror)

# The definitions CMake gives the tests; their values do not matter here.
for name in QM_BUNDLE_PLIST QM_COMPANION_TOOL QM_CORPUS QM_EDITOR_FIXTURES QM_FIXTURES \
  QM_HOST_TOOL QM_MARKUP_SUBS QM_PLUGIN_PATH QM_SAMPLES QM_SAMPLE_SUBS QM_SUBS_TOOL; do
  flags+=("-D$name=\"/nonexistent\"")
done

check() {
  if [[ -z ${QM_APPLE_LIBRARY_HEADERS:-} ]]; then
    echo "apple syntax check: no library header folder (run without --one)" >&2
    return 1
  fi
  local more=(-isystem "$QM_APPLE_LIBRARY_HEADERS")
  case $1 in
    *.mm) "$clangxx" "${flags[@]}" "${more[@]}" -x objective-c++ -fobjc-arc "$1" ;;
    *) "$clangxx" "${flags[@]}" "${more[@]}" -x c++ "$1" ;;
  esac
}

# The library headers alone, so that none of Debian's x86-64 system headers
# beside them can stand in for the arm64 ones.
if [[ -z ${QM_APPLE_LIBRARY_HEADERS:-} ]]; then
  QM_APPLE_LIBRARY_HEADERS=$(mktemp -d "${TMPDIR:-/tmp}/qm-apple-headers.XXXXXX")
  export QM_APPLE_LIBRARY_HEADERS
  trap 'rm -rf "$QM_APPLE_LIBRARY_HEADERS"' EXIT
  for h in gtest benchmark nlohmann png.h pngconf.h pnglibconf.h; do
    if [[ ! -e /usr/include/$h ]]; then
      echo "apple syntax check: no /usr/include/$h; run scripts/setup.sh" >&2
      exit 1
    fi
    ln -s "/usr/include/$h" "$QM_APPLE_LIBRARY_HEADERS/$h"
  done
fi

if [[ ${2:-} == --one ]]; then
  check "${3:?--one needs a file}" || {
    echo "apple syntax check: $3 does not compile for arm64-apple-macos11" >&2
    exit 1
  }
  exit 0
fi

if [[ ${2:-} == --must-fail ]]; then
  file=${3:?--must-fail needs a file}
  if out=$(check "$file" 2>&1); then
    echo "apple syntax check: $file compiled, but it must be rejected" >&2
    exit 1
  fi
  # The rejection must be the one the fixture is about, not a fault of our
  # stand-in declarations.
  if ! grep -q "error: expected expression" <<<"$out"; then
    echo "apple syntax check: $file failed, but not with 'expected expression':" >&2
    echo "$out" >&2
    exit 1
  fi
  echo "apple syntax check: $file rejected as it must be"
  exit 0
fi

# What the macOS build leaves out: the Linux back ends, qm-host panel and the
# tests that open X11 windows, the FreeType raster's own tests, the arm64
# Linux tree, and the libFuzzer targets (Apple's clang has no libFuzzer).
mapfile -t files < <(cd "$src" && {
  find src -name '*.mm' -o -name '*.cpp' -not -path '*/linux/*'
  find tools tests bench -name '*.cpp' -not -path 'tests/aarch64/*' \
    -not -name panel.cpp -not -name editor_window_test.cpp -not -name editor_soak.cpp \
    -not -name freetype_raster_test.cpp
} | sort)
if ((${#files[@]} == 0)); then
  echo "apple syntax check: no sources under $src/src" >&2
  exit 1
fi
printf '%s\0' "${files[@]/#/$src/}" |
  xargs -0 -n 1 -P "$(nproc)" "$0" "$src" --one || exit 1
echo "apple syntax check: ${#files[@]} files compile for arm64-apple-macos11"
