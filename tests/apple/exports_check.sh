#!/usr/bin/env bash
# The macOS exported-symbols list against a built module's real exports:
# every symbol the module exports (for the Linux module, in its macOS
# spelling: a leading underscore, no libstdc++ ABI tags) matches a pattern of
# the list, and every pattern matches one of them, so neither module offers
# more than the other. On macOS MODULE is the bundle's executable.
#   tests/apple/exports_check.sh MODULE EXPORTS.exp
set -euo pipefail
module=${1:?usage: exports_check.sh MODULE EXPORTS.exp}
list=${2:?usage: exports_check.sh MODULE EXPORTS.exp}

if [[ $(uname -s) == Darwin ]]; then
  where="the bundle's executable"
  mapfile -t symbols < <(nm -gU "$module" | awk 'NF == 3 {print $3}')
else
  where="the Linux module"
  mapfile -t symbols < <(nm -D --defined-only "$module" | awk '{print "_" $3}' | sed 's/B5cxx11//g')
fi
mapfile -t patterns < <(grep -v '^[[:space:]]*\(#\|$\)' "$list")
if ((${#symbols[@]} == 0 || ${#patterns[@]} == 0)); then
  echo "exports check: no symbols in $module or no patterns in $list" >&2
  exit 1
fi

failed=0
declare -A used
for s in "${symbols[@]}"; do
  hit=
  for p in "${patterns[@]}"; do
    # shellcheck disable=SC2053  # the pattern is a glob on purpose
    if [[ $s == $p ]]; then
      hit=1
      used[$p]=1
    fi
  done
  if [[ -z $hit ]]; then
    echo "exports check: $s is exported by $where but not by $list; add a pattern" >&2
    failed=1
  fi
done
for p in "${patterns[@]}"; do
  if [[ -z ${used[$p]:-} ]]; then
    echo "exports check: pattern $p of $list matches nothing $where exports" >&2
    failed=1
  fi
done
((failed == 0)) || exit 1
echo "exports check: ${#symbols[@]} symbols, ${#patterns[@]} patterns, in step"
