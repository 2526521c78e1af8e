#!/usr/bin/env bash
# Renders the samples: 10-second test clips made with ffmpeg, passed frame by
# frame through the built plug-in and encoded: out/demo.mp4 (1280x720,
# subtitles from samples/two_speakers.srt, next line and countdown on),
# out/demo-regions.mp4 (subtitles from the project regions in
# samples/regions.json) and out/demo-portrait.mp4 (a 1080x1920 vertical clip
# with the subtitle file), with a few frames of each saved as PNG pictures.
#   scripts/demo.sh [PLUGIN]   (build/quillmark.so; build/quillmark.vst on macOS)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(uname -s) == Darwin ]]; then
  plugin=${1:-build/quillmark.vst}
else
  plugin=${1:-build/quillmark.so}
fi
mkdir -p out
fps=25
# render OUTPUT WxH [qm-host render options...]
render() {
  local output=$1 size=$2
  shift 2
  echo "demo: rendering 10 s of $size at $fps fps through $plugin -> $output" >&2
  ffmpeg -loglevel error -nostdin -f lavfi -i "testsrc2=size=$size:rate=$fps:duration=10" \
      -f rawvideo -pix_fmt bgra - |
    build/qm-host render "$plugin" --in - --out - --size "$size" --fps "$fps" "$@" |
    ffmpeg -loglevel error -nostdin -y -f rawvideo -pix_fmt bgra -s "$size" -r "$fps" -i - \
      -c:v libx264 -pix_fmt yuv420p -movflags +faststart "$output"
  local t
  for t in 1.0 3.2 4.5 7.0 9.0; do
    ffmpeg -loglevel error -nostdin -y -ss "$t" -i "$output" -frames:v 1 "${output%.mp4}-$t.png"
  done
}

# Subtitle file as the source (parameter 4), next line (5) with countdown (8).
render out/demo.mp4 1280x720 --subs samples/two_speakers.srt --param 4=1 --param 5=1 --param 8=1
# The plug-in's initial source: the project's regions.
render out/demo-regions.mp4 1280x720 --regions samples/regions.json --param 5=1
# Vertical video, as phones make it: the same file, drawn at the frame's full size.
render out/demo-portrait.mp4 1080x1920 --subs samples/two_speakers.srt --param 4=1 --param 5=1 \
  --param 8=1
# The companion's preview: a clean test picture under the sample track view.
ffmpeg -loglevel error -nostdin -y -f lavfi -i "testsrc2=size=1920x1080" -frames:v 1 out/preview-source.png
for s in 1280x720 1920x1080; do
  build/qm-companion preview -o "out/preview-$s.png" --size "$s" --frame out/preview-source.png \
    --track-view samples/track_view.json >&2
done
# The editor panel in a real X11 window (a private Xvfb display when DISPLAY
# is unset), where the build has X11.
if grep -q '^QM_WITH_X11:BOOL=ON$' build/CMakeCache.txt 2>/dev/null; then
  build/qm-host panel "$plugin" -o out/panel.png --companion-alive --param 5=1 --param 12=1 \
    --path samples/two_speakers.srt >&2
  build/qm-host panel "$plugin" -o out/panel-no-companion.png >&2
  panels=", out/panel*.png"
else
  echo "demo: no panel screenshots: this build has no X11 (qm-host panel needs it)" >&2
  panels=
fi
echo "demo: wrote out/demo.mp4, out/demo-regions.mp4, out/demo-portrait.mp4, their PNG frames, out/preview-*.png$panels" >&2
