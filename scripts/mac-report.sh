#!/usr/bin/env bash
# Runs the two commands (scripts/main.sh, then scripts/test.sh) and prints one
# block to paste into an issue: the machine (macOS and Xcode versions,
# processor), how each command ended, the test summaries with the names of the
# tests that failed, checksums of the demo's PNG frames and where they are.
# The full output of both commands stays in out/mac-report/.
#   scripts/mac-report.sh                 run both commands, then report
#   scripts/mac-report.sh --summary-only  report on the last run's logs
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
logs=out/mac-report
mkdir -p "$logs"

run() { # NAME: runs scripts/NAME.sh into its log, prints its exit status
  local status=0
  echo "mac-report: running scripts/$1.sh (output in $logs/$1.log) ..." >&2
  scripts/"$1".sh >"$logs/$1.log" 2>&1 || status=$?
  echo "$status" >"$logs/$1.status"
}
if [[ ${1:-} != --summary-only ]]; then
  # Frames of an earlier run would pass for this run's when main.sh fails.
  rm -f out/demo-*.png out/preview-*.png
  run main
  run test
fi

first_line() { "$@" 2>/dev/null | head -n 1; }
machine() {
  if [[ $(uname -s) == Darwin ]]; then
    echo "macOS       $(sw_vers -productVersion 2>/dev/null) ($(sw_vers -buildVersion 2>/dev/null))"
    local xcode
    xcode=$(first_line xcodebuild -version)
    [[ -n $xcode ]] || xcode="command-line tools only, $(pkgutil --pkg-info=com.apple.pkg.CLTools_Executables 2>/dev/null | grep '^version' || echo 'version unknown')"
    echo "Xcode       $xcode ($(xcode-select -p 2>/dev/null))"
    echo "processor   $(sysctl -n machdep.cpu.brand_string 2>/dev/null), $(uname -m), $(sysctl -n hw.ncpu 2>/dev/null) cores, $(($(sysctl -n hw.memsize 2>/dev/null || echo 0) / 1073741824)) GB"
  else
    echo "system      $(sed -n 's/^PRETTY_NAME="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' /etc/os-release 2>/dev/null) ($(uname -sr))"
    echo "processor   $(grep -m 1 'model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2- | sed 's/^ //'), $(uname -m), $(getconf _NPROCESSORS_ONLN) cores"
  fi
  echo "compiler    $(first_line c++ --version)"
  echo "cmake       $(first_line cmake --version)"
  echo "ffmpeg      $(first_line ffmpeg -version)"
}

outcome() { # NAME
  local status
  status=$(cat "$logs/$1.status" 2>/dev/null || echo "not run")
  if [[ $status == 0 ]]; then
    echo "$1.sh     passed"
  else
    echo "$1.sh     FAILED (exit $status)"
    # The step it stopped in, and the last lines it wrote.
    local step
    step=$(grep '^== ' "$logs/$1.log" 2>/dev/null | tail -n 1)
    [[ -z $step ]] || echo "  stopped in: $step"
    tail -n 15 "$logs/$1.log" 2>/dev/null | sed 's/^/  | /'
  fi
}

# One line for each test run in the log: its step, its summary and the names
# of the tests that failed or were skipped.
tests_summary() {
  awk '
    /^== / { step = $0 }
    /tests passed, .* tests failed out of/ { print "  " (step == "" ? "suite" : step) ": " $0 }
    /^The following tests FAILED:/ { mode = "failed"; next }
    /^The following tests did not run:/ { mode = "skipped"; next }
    mode != "" && /^[[:space:]]+[0-9]+ - / {
      sub(/^[[:space:]]+[0-9]+ - /, ""); print "    " mode ": " $0; next
    }
    { mode = "" }
  ' "$logs/test.log" 2>/dev/null
}

checksum() {
  if command -v shasum >/dev/null 2>&1; then shasum -a 256 "$@"; else sha256sum "$@"; fi
}

{
  echo "----- Quillmark on $(uname -s) ----- 8< -----"
  echo "commit      $(git rev-parse --short HEAD 2>/dev/null)$(git diff --quiet HEAD 2>/dev/null || echo ' (with local changes)')"
  machine
  echo
  outcome main
  outcome test
  echo "tests"
  summary=$(tests_summary)
  if [[ -n $summary ]]; then echo "$summary"; else echo "  no test summary in $logs/test.log"; fi
  echo "demo frames (sha-256, first 16 digits)"
  frames=(out/demo-*.png)
  if [[ -e ${frames[0]} ]]; then
    checksum "${frames[@]}" | awk '{ printf "  %s  %s\n", substr($1, 1, 16), $2 }'
    echo "PNG frames  $PWD/out/ (demo-*.png, demo-regions-*.png, demo-portrait-*.png, preview-*.png)"
  else
    echo "  none: out/demo-*.png was not made"
  fi
  echo "full logs   $PWD/$logs/main.log, $PWD/$logs/test.log"
  echo "----- >8 -----"
}
