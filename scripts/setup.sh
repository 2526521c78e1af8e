#!/usr/bin/env bash
# Installs what the build, tools and tests need: Debian packages with apt-get,
# or on macOS Homebrew formulae with brew (after checking for the Xcode
# command-line tools and Homebrew itself). Idempotent and quiet when
# everything is present; updates the package lists only when something is
# missing. Written for the bash 3.2 that macOS ships as well.
set -euo pipefail

if [[ $(uname -s) == Darwin ]]; then
  if ! xcode-select -p >/dev/null 2>&1; then
    echo "setup: the Xcode command-line tools are missing. Run:" >&2
    echo "  xcode-select --install" >&2
    echo "then run this script again." >&2
    exit 1
  fi
  if ! command -v brew >/dev/null 2>&1; then
    for brew in /opt/homebrew/bin/brew /usr/local/bin/brew; do
      if [[ -x $brew ]]; then
        echo "setup: Homebrew is installed ($brew) but not on PATH. Run:" >&2
        echo "  eval \"\$($brew shellenv)\"" >&2
        echo "(add that line to ~/.zprofile to keep it), then run this script again." >&2
        exit 1
      fi
    done
    echo "setup: Homebrew is missing. Install it as https://brew.sh shows, either with the" >&2
    echo "installer package from https://github.com/Homebrew/brew/releases/latest or with:" >&2
    # Printed for the user to read and run; never run from here.
    # shellcheck disable=SC2016
    echo '  /bin/bash -c "$(curl -fsSL https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh)"' >&2
    echo "then run this script again." >&2
    exit 1
  fi
  formulae=(
    cmake ninja pkg-config         # the build
    googletest google-benchmark    # unit tests, benchmarks
    libpng nlohmann-json           # the tools' PNG pictures and JSON
    ffmpeg                         # the sample clip in, the demo out
    libass                         # the reference renderer of one benchmark
    bash                           # the scripts and checks use bash 4 (macOS ships 3.2)
    universal-ctags                # the function-length check (macOS's own ctags writes no JSON)
  )
  missing=()
  for f in "${formulae[@]}"; do
    brew list --versions "$f" >/dev/null 2>&1 || missing+=("$f")
  done
  if ((${#missing[@]} > 0)); then
    echo "setup: installing with Homebrew: ${missing[*]}" >&2
    HOMEBREW_NO_ENV_HINTS=1 brew install --quiet "${missing[@]}" >/dev/null
  fi
  if ! bash -c '((BASH_VERSINFO[0] >= 4))'; then
    echo "setup: 'bash' on PATH is $(command -v bash), older than bash 4; put Homebrew's" >&2
    echo "  bin first on PATH: eval \"\$($(command -v brew) shellenv)\"" >&2
    exit 1
  fi
  exit 0
fi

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
  shellcheck                               # the test command's check of every script
  universal-ctags                          # finds the functions the function-length check measures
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
