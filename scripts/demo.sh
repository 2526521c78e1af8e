#!/usr/bin/env bash
# Renders the sample: a 10-second 1280x720 test clip made with ffmpeg, passed
# frame by frame through the built plug-in (subtitles from
# samples/two_speakers.srt, next line and countdown on), encoded to
# out/demo.mp4, with a few frames saved as PNG pictures in out/.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p out
size=1280x720
fps=25
echo "demo: rendering 10 s of $size at $fps fps through build/quillmark.so" >&2
ffmpeg -loglevel error -nostdin -f lavfi -i "testsrc2=size=$size:rate=$fps:duration=10" \
    -f rawvideo -pix_fmt bgra - |
  build/qm-host render build/quillmark.so --in - --out - --size "$size" --fps "$fps" \
    --subs samples/two_speakers.srt --param 4=1 --param 5=1 --param 8=1 |
  ffmpeg -loglevel error -nostdin -y -f rawvideo -pix_fmt bgra -s "$size" -r "$fps" -i - \
    -c:v libx264 -pix_fmt yuv420p -movflags +faststart out/demo.mp4
for t in 1.0 3.2 4.5 7.0 9.0; do
  ffmpeg -loglevel error -nostdin -y -ss "$t" -i out/demo.mp4 -frames:v 1 "out/demo-$t.png"
done
echo "demo: wrote out/demo.mp4 and out/demo-*.png" >&2
