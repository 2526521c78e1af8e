#!/usr/bin/env bash
# On a Mac: the built bundle as macOS sees it. Its Info.plist passes
# plutil -lint and names an executable that is there, and a copy of the bundle
# given an ad-hoc signature passes codesign --verify (the built one is left as
# the linker made it).
#   tests/apple/mac_bundle_check.sh BUNDLE.vst
set -euo pipefail
bundle=${1:?usage: mac_bundle_check.sh BUNDLE.vst}
for tool in plutil codesign; do
  command -v "$tool" >/dev/null || {
    echo "mac bundle check: $tool not found; install the Xcode command-line tools" >&2
    exit 1
  }
done
plist=$bundle/Contents/Info.plist
plutil -lint "$plist"
exe=$(/usr/libexec/PlistBuddy -c "Print :CFBundleExecutable" "$plist")
[[ -f $bundle/Contents/MacOS/$exe ]] || {
  echo "mac bundle check: $plist names $exe, but $bundle/Contents/MacOS/$exe is missing" >&2
  exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-bundle-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -R "$bundle" "$work/"
copy=$work/$(basename "$bundle")
codesign --force --sign - "$copy"
codesign --verify --strict --verbose=2 "$copy"
echo "mac bundle check: $bundle lints, names $exe, and verifies once signed ad hoc"
