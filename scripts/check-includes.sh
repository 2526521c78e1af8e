#!/usr/bin/env bash
# Checks every #include "folder/..." under src/ against the table of allowed
# includes between folders; fails on any include outside it. No exceptions.
#
# The layers, top to bottom (a folder may include itself and the folders
# listed for it, nothing else):
#
#   folder      may include
#   ---------   ------------------------------------------------------------
#   plugin/     bridge editor hub render regions trackview timeline subtitles pixels base host
#   bridge/     hub render regions trackview timeline subtitles pixels base host
#   editor/     hub render regions trackview timeline subtitles base host
#   hub/        subtitles pixels base host
#   render/     subtitles pixels base host
#   regions/    subtitles base host
#   trackview/  render regions subtitles pixels base host
#   timeline/   subtitles base host
#   subtitles/  base host
#   pixels/     base host
#   base/       host
#   host/       (nothing)
#
# bridge/ and editor/ sit side by side and never include each other; plugin/
# is where they meet (plugin/bridge_source.h). base/ is the ground floor under
# every folder but host/: the diagnostic logs, the host function lookup, the
# CPU detector, the clocks and their test seams, the byte order of shared
# records. pixels/ (the pixel kernels) sits just above it. A platform back end (render/linux, editor/mac,
# ...) counts as its folder; only those back ends include platform headers
# (FreeType, HarfBuzz, fontconfig, Cairo, Xlib, CoreText, AppKit).
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [plugin]="bridge editor hub render regions trackview timeline subtitles pixels base host"
  [bridge]="hub render regions trackview timeline subtitles pixels base host"
  [editor]="hub render regions trackview timeline subtitles base host"
  [hub]="subtitles pixels base host"
  [render]="subtitles pixels base host"
  [regions]="subtitles base host"
  [trackview]="render regions subtitles pixels base host"
  [timeline]="subtitles base host"
  [subtitles]="base host"
  [pixels]="base host"
  [base]="host"
  [host]=""
)
platform_headers='^[[:space:]]*#[[:space:]]*(include|import)[[:space:]]*[<"](ft2build\.h|freetype/|hb[.-]|harfbuzz/|fontconfig/|cairo|X11/|CoreText/|CoreGraphics/|AppKit/|Cocoa/|Foundation/|QuartzCore/)'

bad=0
while IFS= read -r file; do
  rel=${file#src/}
  folder=${rel%%/*}
  if [[ -z ${allowed[$folder]+set} ]]; then
    echo "$file: folder src/$folder/ is not in the include table (scripts/check-includes.sh)" >&2
    bad=1
    continue
  fi
  backend=0
  [[ $rel =~ ^(render|editor)/(linux|mac)/ ]] && backend=1
  lineno=0
  while IFS= read -r line; do
    lineno=$((lineno + 1))
    # Any spelling of an include or import: spaces around '#', <> or "",
    # and a path that climbs out of the file's folder.
    if [[ $line =~ ^[[:space:]]*#[[:space:]]*(include|import)[[:space:]]*[\"\<]\.\./ ]]; then
      echo "$file:$lineno: include by a relative path: $line (name the header from src/)" >&2
      bad=1
    elif [[ $line =~ ^[[:space:]]*#[[:space:]]*(include|import)[[:space:]]*[\"\<]([a-z_]+)/([^\"\>]+)[\"\>] ]] &&
         [[ -n ${allowed[${BASH_REMATCH[2]}]+set} ]]; then
      target=${BASH_REMATCH[2]}
      header="$target/${BASH_REMATCH[3]}"
      [[ $target == "$folder" ]] && continue
      if [[ " ${allowed[$folder]} " != *" $target "* ]]; then
        echo "$file:$lineno: src/$folder/ may not include $header" \
             "(allowed: ${allowed[$folder]:-nothing}; see the table in scripts/check-includes.sh)" >&2
        bad=1
      fi
    elif ((backend == 0)) && [[ $line =~ $platform_headers ]]; then
      echo "$file:$lineno: platform header outside a back end: $line" \
           "(only render/linux, render/mac, editor/linux, editor/mac include those)" >&2
      bad=1
    fi
  done < "$file"
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.mm' \) | sort)

if ((bad)); then
  echo "include check: includes outside the table above" >&2
  exit 1
fi
echo "include check: every include between src/ folders is in the table" >&2
