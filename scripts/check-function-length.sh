#!/usr/bin/env bash
# Fails when a function under src/ runs over 80 lines, from its first line to
# its closing brace, lambdas counted in the function that holds them. The
# dispatcher's switch (dispatch in plugin/dispatcher.cpp) is the one allowed:
# it is the opcode table, read row by row.
#   scripts/check-function-length.sh [DIR]   (DIR defaults to src)
# C++ functions are found by Universal Ctags; Objective-C methods in .mm
# files run from their "- (" or "+ (" line to the next "}" in column 0, as
# clang-format leaves them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-src}
max=80

ctags=
for c in ctags-universal universal-ctags ctags; do
  if command -v "$c" >/dev/null 2>&1 && "$c" --version 2>/dev/null | grep -q 'Universal Ctags'; then
    ctags=$c
    break
  fi
done
if [[ -z $ctags ]]; then
  echo "check-function-length: Universal Ctags is missing (scripts/setup.sh installs it)" >&2
  exit 2
fi

files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(
  find "$root" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.mm' \) -print0 | sort -z)
((${#files[@]} > 0)) || exit 0

count=$(cat <<'EOF'
import json, os, re, sys

root, limit, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
allowed = {(os.path.normpath(os.path.join(root, "plugin/dispatcher.cpp")), "dispatch")}
found = []  # (path, line, name, length)

for text in sys.stdin:
    tag = json.loads(text)
    if tag.get("_type") != "tag" or "end" not in tag:
        continue
    # Lambdas are tagged on their own as well; they count in their function.
    if tag["name"].startswith("__anon"):
        continue
    found.append((tag["path"], tag["line"], tag["name"], tag["end"] + 1 - tag["line"]))

method = re.compile(r"^[-+]\s*\([^)]*\)\s*(\w+)")
for path in files:
    if not path.endswith(".mm"):
        continue
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    for i, line in enumerate(lines):
        m = method.match(line)
        if not m or line.rstrip().endswith(";"):
            continue
        end = next((j for j in range(i + 1, len(lines)) if lines[j].startswith("}")), None)
        if end is not None:
            found.append((path, i + 1, m.group(1), end - i + 1))

bad = 0
for path, line, name, length in sorted(found):
    if length <= limit or (os.path.normpath(path), name) in allowed:
        continue
    print(f"{path}:{line}: {name} is {length} lines, over {limit}: split it into named steps",
          file=sys.stderr)
    bad = 1
sys.exit(bad)
EOF
)

"$ctags" --languages=C++ --map-C++=+.mm --kinds-C++=f --fields=+ne --output-format=json \
  --sort=no -f - "${files[@]}" | python3 -c "$count" "$root" "$max" "${files[@]}"
