#!/usr/bin/env bash
# Runs scripts/check-function-length.sh over small generated trees: which
# functions it lists, at what length, and what it lets through.
#   tests/scripts/function_length_check.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=${1:?usage: function_length_check.sh SOURCE_DIR WORK_DIR}
work=${2:?usage: function_length_check.sh SOURCE_DIR WORK_DIR}
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# body N INDENT: N statement lines.
body() { for ((i = 0; i < $1; i++)); do echo "$2    step();"; done; }
# fn NAME LINES [INDENT]: a function of exactly LINES lines.
fn() {
  echo "${3:-}void $1() {"
  body $(($2 - 2)) "${3:-}"
  echo "${3:-}}"
}

listed() {  # the tree's findings as "file name length", one a line, sorted
  local tree=$1
  "$src/scripts/check-function-length.sh" "$tree" 2>&1 >/dev/null |
    sed -E "s|^$tree/||; s|^([^:]+):[0-9]+: ([A-Za-z_]+) is ([0-9]+) lines.*|\\1 \\2 \\3|" | sort
}

failed=0
expect() {  # WHAT EXPECTED ACTUAL
  if [[ $2 != "$3" ]]; then
    printf 'FAIL %s\n  expected:\n%s\n  got:\n%s\n' "$1" "$2" "$3" >&2
    failed=1
  fi
}

over=$work/over
mkdir -p "$over/plugin" "$over/editor/mac"
{ fn atLimit 80; fn overLimit 81; } >"$over/a.cpp"
{ echo "struct Held {"; fn longMember 81 "    "; echo "};"; } >"$over/b.h"
{
  # A lambda counts in the function that holds it, never on its own.
  echo "void holdsLambda() {"
  echo "    auto each = [&] {"
  body 60 "    "
  echo "    };"
  body 18 ""
  echo "}"
  echo "void shortWithLambda() {"
  echo "    auto each = [&] {"
  body 25 "    "
  echo "    };"
  echo "}"
} >"$over/c.cpp"
{ fn dispatch 120; fn helper 81; } >"$over/plugin/dispatcher.cpp"
fn dispatch 120 >"$over/elsewhere.cpp"
{
  echo "@interface View : NSView"
  echo "- (void)drawRect:(NSRect)dirty;"
  echo "@end"
  echo "@implementation View"
  echo "- (void)drawRect:(NSRect)dirty {"
  body 79 ""
  echo "}"
  echo "- (instancetype)initWithSource:(Source*)source frame:(NSRect)frame {"
  body 78 ""
  echo "}"
  echo "@end"
  fn platformCreate 81
} >"$over/editor/mac/panel.mm"

expect "a tree with long functions" "$(sort <<'LIST'
a.cpp overLimit 81
b.h longMember 81
c.cpp holdsLambda 82
plugin/dispatcher.cpp helper 81
elsewhere.cpp dispatch 120
editor/mac/panel.mm drawRect 81
editor/mac/panel.mm platformCreate 81
LIST
)" "$(listed "$over")"
if "$src/scripts/check-function-length.sh" "$over" 2>/dev/null; then
  echo "FAIL a tree with long functions passed the check" >&2
  failed=1
fi

within=$work/within
mkdir -p "$within/plugin"
{ fn atLimit 80; fn small 3; } >"$within/a.cpp"
fn dispatch 200 >"$within/plugin/dispatcher.cpp"
expect "a tree within the limit" "" "$(listed "$within")"
if ! "$src/scripts/check-function-length.sh" "$within"; then
  echo "FAIL a tree within the limit failed the check" >&2
  failed=1
fi
exit $failed
