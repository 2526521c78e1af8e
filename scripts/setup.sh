#!/usr/bin/env bash
# Installs the Debian packages the build, tools and tests need. Idempotent and
# quiet when everything is present; updates the package lists only when
# something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ make binutils      # build; nm checks the module's exports
  clang libclang-rt-14-dev                 # libFuzzer targets
  libgtest-dev googletest                  # unit tests
  libbenchmark-dev                         # benchmarks
  libass-dev                               # the reference renderer a new cue is timed against (benchmark only)
  nlohmann-json3-dev                       # JSON output of the command-line tools
  libpng-dev                               # PNG pictures in and out of the tools
  pkg-config libfreetype-dev libharfbuzz-dev libfontconfig-dev   # the Linux text raster
  libcairo2-dev libx11-dev libxext-dev     # the Linux editor panel: an X11 child window drawn with
                                           # Cairo, its corners rounded with the shape extension
  xvfb                                     # a virtual display for panel screenshots and window tests
  g++-aarch64-linux-gnu qemu-user          # arm64 builds of the portable core, run under emulation;
                                           # its headers serve the macOS syntax check too
  ffmpeg                                   # the sample clip in and the demo video out
  fonts-urw-base35 fonts-dejavu-core       # Nimbus Sans stands in for Helvetica (same metrics,
                                           # Cyrillic); DejaVu covers what it lacks
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${missing[*]}; run this script as root (or: sudo apt-get install ${missing[*]})" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
