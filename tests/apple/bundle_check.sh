#!/usr/bin/env bash
# Configures this project as a macOS arm64 build (clang for
# arm64-apple-macos11, our stand-in Apple declarations; nothing is compiled
# or linked, there is no macOS SDK here) and checks what CMake makes of the
# bundle: quillmark.vst/Contents/MacOS/quillmark, Info.plist, PkgInfo and the
# exported-symbols list; then once more with the tools and tests (Debian's
# libraries standing in for Homebrew's) for what a Mac builds beside it: no
# X11, qm-host without its panel, the bundle checks among the tests.
#   tests/apple/bundle_check.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=${1:?usage: bundle_check.sh SOURCE_DIR WORK_DIR}
work=${2:?usage: bundle_check.sh SOURCE_DIR WORK_DIR}
clangxx=$(command -v "${CLANGXX:-clang++}") || {
  echo "bundle check: clang++ not found; run scripts/setup.sh" >&2
  exit 1
}
# shellcheck disable=SC2012  # version-sorted folder names, none unusual
cxxinc=$(ls -d /usr/aarch64-linux-gnu/include/c++/*/ 2>/dev/null | sort -V | tail -n 1)
[[ -n $cxxinc ]] || {
  echo "bundle check: no aarch64 C++ headers; run scripts/setup.sh (g++-aarch64-linux-gnu)" >&2
  exit 1
}
resource=$("$clangxx" -print-resource-dir)
inc="-U__nonnull -U__nullable -D_GNU_SOURCE -nostdinc -nostdinc++ -isystem $src/tests/apple/sdk
 -isystem $cxxinc -isystem ${cxxinc}aarch64-linux-gnu -isystem $resource/include
 -isystem /usr/aarch64-linux-gnu/include"
inc=${inc//$'\n'/}

rm -rf "$work" "$work-all"
configure() { # DIR [cmake arguments...]
  local dir=$1 log
  shift
  if ! log=$(cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Darwin -DCMAKE_OSX_SYSROOT=/ \
    -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_OBJCXX_COMPILER="$clangxx" \
    -DCMAKE_CXX_COMPILER_WORKS=ON -DCMAKE_OBJCXX_COMPILER_WORKS=ON \
    -DCMAKE_INSTALL_NAME_TOOL=/bin/true -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY \
    -DCMAKE_CXX_FLAGS="$inc" -DCMAKE_OBJCXX_FLAGS="$inc" "$@" 2>&1); then
    echo "bundle check: the macOS configuration failed ($*):" >&2
    echo "$log" >&2
    exit 1
  fi
}
configure "$work" -DQM_BUILD_TOOLS=OFF -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF

failed=0
expect() {  # FILE PATTERN WHAT
  if ! grep -Eq -- "$2" "$1"; then
    echo "bundle check: $3 (no /$2/ in $1)" >&2
    failed=1
  fi
}
contents=$work/quillmark.vst/Contents
plist=$contents/Info.plist
version=$(sed -n 's/^project(Quillmark VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
if [[ ! -f $plist ]]; then
  echo "bundle check: no $plist" >&2
  exit 1
fi
key() { tr -d '\n\t ' <"$plist" | grep -q "<key>$1</key><string>$2</string>"; }
for pair in CFBundleExecutable=quillmark CFBundleIdentifier=online.velkor.quillmark \
  CFBundlePackageType=BNDL 'CFBundleSignature=????' CFBundleShortVersionString="$version" \
  CFBundleVersion="$version" LSMinimumSystemVersion=11.0; do
  if ! key "${pair%%=*}" "${pair#*=}"; then
    echo "bundle check: Info.plist lacks ${pair%%=*} = ${pair#*=}" >&2
    failed=1
  fi
done
ninja=$work/build.ninja
expect "$ninja" '^build quillmark\.vst/Contents/MacOS/quillmark:' "the module is not the bundle's executable"
expect "$ninja" '-exported_symbols_list,[^ ]*/src/plugin/exports\.exp' "no exported-symbols list"
expect "$ninja" 'PkgInfo [^ ]*quillmark\.vst/Contents/PkgInfo' "PkgInfo is not copied into the bundle"
expect "$ninja" '-arch arm64 ' "not built for arm64"
expect "$ninja" '-mmacosx-version-min=11\.0' "not for macOS 11"
expect "$ninja" 'cap_panel\.mm\.o: OBJCXX_COMPILER' "the panel is not compiled as Objective-C++"
if [[ $(cat "$src/src/plugin/PkgInfo") != 'BNDL????' ]]; then
  echo "bundle check: src/plugin/PkgInfo is not BNDL????" >&2
  failed=1
fi

lib=/usr/lib/$(gcc -dumpmachine 2>/dev/null || echo x86_64-linux-gnu)
configure "$work-all" -DZLIB_LIBRARY="$lib/libz.so" -DPNG_LIBRARY="$lib/libpng.so" \
  -DPNG_PNG_INCLUDE_DIR=/usr/include -DGTEST_LIBRARY="$lib/libgtest.a" \
  -DGTEST_MAIN_LIBRARY="$lib/libgtest_main.a" -DGTEST_INCLUDE_DIR=/usr/include \
  -Dbenchmark_DIR="$lib/cmake/benchmark"
all=$work-all/build.ninja
tests=$work-all/tests/CTestTestfile.cmake
expect "$work-all/CMakeCache.txt" '^QM_WITH_X11:BOOL=OFF$' "X11 is not off by default on macOS"
expect "$all" '^build qm-host:' "no qm-host"
expect "$all" '^build qm-subs:' "no qm-subs"
expect "$all" '^build qm-companion:' "no qm-companion"
expect "$tests" 'add_test\(\[=\[mac_bundle_lint_and_signature\]=\].*quillmark\.vst"' \
  "no plutil/codesign check of the bundle"
expect "$tests" 'add_test\(\[=\[apple_exports_match_linux\]=\].*quillmark\.vst/Contents/MacOS/quillmark"' \
  "no export check of the bundle's executable"
expect "$tests" 'add_test\(\[=\[x11_tests_not_built\]=\]' "the X11 tests are not reported as skipped"
for linux_only in x11_panel no_panel qm-host/panel freetype_raster editor_window_test editor_soak; do
  if grep -q "$linux_only" "$all"; then
    echo "bundle check: a macOS build compiles $linux_only" >&2
    failed=1
  fi
done
if grep -q 'apple_syntax_check\|apple_bundle_layout' "$tests"; then
  echo "bundle check: a macOS build registers the Linux-only Apple checks" >&2
  failed=1
fi
rm -rf "$work-all"

((failed == 0)) || exit 1
echo "bundle check: quillmark.vst as it should be, and the tools and tests beside it"
