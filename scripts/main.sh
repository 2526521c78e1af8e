#!/usr/bin/env bash
# Set-up, build, and the main job: load the built plug-in the way REAPER does
# and show what the host sees.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
build/qm-host info build/quillmark.so
