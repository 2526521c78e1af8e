#!/usr/bin/env bash
# Configures this project as a macOS arm64 build (clang for
# arm64-apple-macos11, our stand-in Apple declarations; nothing is compiled
# or linked, there is no macOS SDK here) and checks what CMake makes of the
# bundle: quillmark.vst/Contents/MacOS/quillmark, Info.plist, PkgInfo and the
# exported-symbols list.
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

rm -rf "$work"
# The bundle alone: the tools and tests need Homebrew's libraries, not here.
if ! log=$(cmake -S "$src" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQM_BUILD_TOOLS=OFF -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF \
  -DCMAKE_SYSTEM_NAME=Darwin -DCMAKE_OSX_SYSROOT=/ \
  -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_OBJCXX_COMPILER="$clangxx" \
  -DCMAKE_CXX_COMPILER_WORKS=ON -DCMAKE_OBJCXX_COMPILER_WORKS=ON \
  -DCMAKE_INSTALL_NAME_TOOL=/bin/true -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY \
  -DCMAKE_CXX_FLAGS="$inc" -DCMAKE_OBJCXX_FLAGS="$inc" 2>&1); then
  echo "bundle check: the macOS configuration failed:" >&2
  echo "$log" >&2
  exit 1
fi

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
((failed == 0)) || exit 1
echo "bundle check: quillmark.vst as it should be"
