#!/usr/bin/env bash
# Set-up, build, and the main job: load the built plug-in the way REAPER does,
# show what the host sees, and render the sample clip through it (out/demo.mp4).
# On macOS the plug-in is the bundle build/quillmark.vst, drawn with CoreText.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
if [[ $(uname -s) == Darwin ]]; then
  plugin=build/quillmark.vst
else
  plugin=build/quillmark.so
fi
build/qm-host info "$plugin"
scripts/demo.sh "$plugin"
