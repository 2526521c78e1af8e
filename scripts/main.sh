#!/usr/bin/env bash
# Set-up, build, and the main job: load the built plug-in the way REAPER does,
# show what the host sees, and render the sample clip through it (out/demo.mp4).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
build/qm-host info build/quillmark.so
scripts/demo.sh
