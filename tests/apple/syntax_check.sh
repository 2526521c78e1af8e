#!/usr/bin/env bash
# Compiles the macOS sources for arm64-apple-macos11 with clang -fsyntax-only,
# against the stand-in Apple declarations in tests/apple/sdk: every .mm as
# Objective-C++ with ARC, every portable .cpp (all of src/ but the Linux back
# ends) as C++. The C and C++ standard headers come from Debian's aarch64
# cross packages (the same data model as arm64 macOS).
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
  -I "$src/src"
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -Wenum-enum-conversion -Wanon-enum-enum-conversion -Werror)

check() {
  case $1 in
    *.mm) "$clangxx" "${flags[@]}" -x objective-c++ -fobjc-arc "$1" ;;
    *) "$clangxx" "${flags[@]}" -x c++ "$1" ;;
  esac
}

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

mapfile -t files < <(cd "$src" && find src -name '*.mm' -o -name '*.cpp' -not -path '*/linux/*' | sort)
if ((${#files[@]} == 0)); then
  echo "apple syntax check: no sources under $src/src" >&2
  exit 1
fi
printf '%s\0' "${files[@]/#/$src/}" |
  xargs -0 -n 1 -P "$(nproc)" "$0" "$src" --one || exit 1
echo "apple syntax check: ${#files[@]} files compile for arm64-apple-macos11"
