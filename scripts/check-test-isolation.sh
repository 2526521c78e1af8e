#!/usr/bin/env bash
# Runs the test suite while a stand-in live session holds the real hub segment
# and keeps appending to the real logs, then checks that the suite left both
# alone: the segment byte for byte, the logs holding only the session's lines.
#   scripts/check-test-isolation.sh [--private] [BUILD_DIR] [extra ctest arguments...]
# Before that it checks that every test process gets a segment name and log
# folder of its own before it can log: its program makes them itself (as
# tests/support/process_isolation.h does) or the test's environment names
# both. A test with neither writes into a live session's logs whenever it
# happens to log, which a single run may never show.
# After the run it lists what the suite left in /tmp and /dev/shm.
# Refuses to run while a real session holds the segment. Puts back what it
# found: the logs are cut back to their old size, a segment it made goes.
# --private (root only) runs all of it in a mount namespace of its own with
# empty /tmp and /dev/shm, so other programs on a shared machine (other test
# runs, a real session) can neither disturb the check nor be disturbed by it;
# only there is a file left behind certainly the suite's, and a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == --private ]]; then
  shift
  # shellcheck disable=SC2016  # expanded by the inner shell
  exec unshare --mount --propagation private bash -c \
    'mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs /dev/shm && QM_ISOLATION_PRIVATE=1 exec "$0" "$@"' "$0" "$@"
fi
private=${QM_ISOLATION_PRIVATE:-0}
unset QM_ISOLATION_PRIVATE
dir=${1:-build}
shift || true

# Every test process isolated from the start. The text below is the folder
# pattern of testseam::ProcessIsolation: a program holding it makes its own.
isolation_mark='-logs-XXXXXX'
# Prints "NAME (PROGRAM)" for each test with neither; ctest -N -V shows each
# test's command and environment.
unisolated_tests() {
  local -A own=()
  local program name
  while IFS=$'\t' read -r program name; do
    [[ $program == env ]] && continue
    if [[ -z ${own[$program]+set} ]]; then
      own[$program]=0
      grep -qaF -- "$isolation_mark" "$program" 2>/dev/null && own[$program]=1
    fi
    ((own[$program])) || echo "$name ($program)"
  done < <(ctest --test-dir "$dir" -N -V "$@" | awk '
    /^[0-9]+: Test command: / { program = $4; log_dir = 0; segment = 0 }
    /^[0-9]+:  QM_LOG_DIR_FOR_TESTING=\// { log_dir = 1 }
    /^[0-9]+:  QM_SEGMENT_NAME_FOR_TESTING=qm_/ { segment = 1 }
    /^ *Test +#[0-9]+: / { print (log_dir && segment ? "env" : program) "\t" $3 }')
}
unisolated=$(unisolated_tests "$@")
if [[ -n $unisolated ]]; then
  echo "FAIL: these tests run without a segment and logs of their own (neither their" \
       "program makes them, as tests/support/process_isolation.h does, nor does their" \
       "environment name both; see tests/CMakeLists.txt):" >&2
  while IFS= read -r line; do echo "  $line"; done <<< "$unisolated" >&2
  exit 1
fi

segment=/dev/shm/reaper_video_preview_shm
capture=/tmp/reaper_video_capture.log
preview=/tmp/reaper_video_preview.log

if [[ -e $segment ]]; then
  echo "error: $segment exists: a session with the plug-in seems to be running;" \
       "close it (or remove a stale segment) and run this again" >&2
  exit 1
fi

size_of() { if [[ -e $1 ]]; then stat -c %s "$1"; else echo 0; fi; }
capture_before=$(size_of "$capture")
preview_before=$(size_of "$preview")
work=$(mktemp -d)
holder=""
# shellcheck disable=SC2317  # run by the trap below
cleanup() {
  [[ -n $holder ]] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  rm -f "$segment"
  for log in "$capture:$capture_before" "$preview:$preview_before"; do
    local path=${log%%:*} size=${log##*:}
    if [[ $size == 0 ]]; then rm -f "$path"; elif [[ -e $path ]]; then truncate -s "$size" "$path"; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# What stands in /tmp and /dev/shm; an X server's empty socket folder is the
# system's, not a test's.
listing() {
  find /tmp /dev/shm -mindepth 1 -maxdepth 1 ! \( -path /tmp/.X11-unix -empty \) 2>/dev/null | sort
}

# The stand-in session: a segment with a pattern no test writes, and a line
# in each log every 50 ms, each numbered so gaps or strangers show.
head -c 13825132 /dev/urandom > "$segment"
chmod 600 "$segment"
cp "$segment" "$work/segment.expected"
(
  exec 3<"$segment"  # held open, as a live session would
  n=0
  while true; do
    echo "[isolation-check] session line $n" >> "$capture"
    echo "[isolation-check] session line $n" >> "$preview"
    n=$((n + 1))
    sleep 0.05
  done
) &
holder=$!

listing > "$work/before"
status=0
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@" || status=$?
kill "$holder"; wait "$holder" 2>/dev/null || true
holder=""

fail=0
if ! cmp -s "$segment" "$work/segment.expected"; then
  echo "FAIL: the test run changed or removed the real segment $segment" >&2
  fail=1
fi
for log in "$capture:$capture_before" "$preview:$preview_before"; do
  path=${log%%:*} size=${log##*:}
  tail -c +"$((size + 1))" "$path" > "$work/added"
  strangers=$(grep -cv '^\[isolation-check\] session line [0-9]*$' "$work/added" || true)
  numbers=$(sed 's/.* //' "$work/added")
  expected=$(seq 0 $(($(wc -l < "$work/added") - 1)))
  if [[ $strangers != 0 || $numbers != "$expected" ]]; then
    echo "FAIL: the test run wrote to the real log $path ($strangers foreign lines):" >&2
    grep -v '^\[isolation-check\]' "$work/added" | head -5 >&2
    fail=1
  fi
done
left=$(listing | comm -13 "$work/before" - | grep -vxF -e "$capture" -e "$preview" || true)
if [[ -n $left ]]; then
  if ((private)); then
    echo "FAIL: the test run left these in /tmp or /dev/shm:" >&2
    fail=1
  else
    echo "note: new in /tmp or /dev/shm after the run (other programs on this machine" \
         "may have made some; --private tells for certain):" >&2
  fi
  while IFS= read -r line; do echo "  $line"; done <<< "$left" >&2
fi
if [[ $status != 0 ]]; then
  echo "FAIL: the test suite itself failed (ctest exit $status)" >&2
  exit "$status"
fi
if [[ $fail == 0 ]]; then
  echo "ok: the suite left the real segment and logs alone$( ((private)) && echo ", and nothing in /tmp or /dev/shm")"
fi
exit "$fail"
