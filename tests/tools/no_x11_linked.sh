#!/usr/bin/env bash
# Fails if any program or module of a build tree links an X11 library, as
# none may when it was configured with QM_WITH_X11=OFF.
#   tests/tools/no_x11_linked.sh BUILD_DIR
set -euo pipefail
dir=${1:?usage: no_x11_linked.sh BUILD_DIR}
command -v ldd >/dev/null || {
  echo "no-X11 check: ldd not found" >&2
  exit 1
}
checked=0
bad=0
while IFS= read -r -d '' file; do
  # ELF files only: the tree holds scripts and object files too.
  [[ $(head -c 4 "$file" | od -An -c | tr -d ' ') == 177ELF ]] || continue
  [[ $file == *.o ]] && continue
  checked=$((checked + 1))
  if linked=$(ldd "$file" 2>/dev/null | grep -E '\blib(X[A-Za-z0-9-]*|xcb[A-Za-z0-9-]*|cairo)\.so'); then
    echo "no-X11 check: $file links $(awk '{print $1}' <<<"$linked" | tr '\n' ' ')" >&2
    bad=1
  fi
done < <(find "$dir" -type f \( -perm -u+x -o -name '*.so' \) -not -path '*/CMakeFiles/*' -print0)
if ((checked == 0)); then
  echo "no-X11 check: no programs found under $dir" >&2
  exit 1
fi
((bad == 0)) || exit 1
echo "no-X11 check: none of the $checked programs and modules under $dir links X11"
