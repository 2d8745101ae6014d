#!/usr/bin/env bash
# Writes the picture with a face that a simulated camera of ./run.sh shows
# with a "picture = /face.ppm" line in its file (run/dev/video5, say):
# python3-skimage's astronaut photograph, its top band enlarged to fill the
# cameras' 1280x720, as the binary PPM <unit root>/face.ppm. A picture that is
# already there is kept (it may be the user's own); remove it to get this one
# back. Exit status 0 when the picture is there, 1 when it cannot be made.
set -euo pipefail

root="${1:?usage: sandbox-picture.sh <unit root>}"
out="$root/face.ppm"
photo=/usr/lib/python3/dist-packages/skimage/data/astronaut.png

[ -s "$out" ] && exit 0
if [ ! -r "$photo" ]; then
  echo "sandbox-picture: $photo is missing (python3-skimage, scripts/install-deps.sh)" >&2
  exit 1
fi
if ! command -v ffmpeg >/dev/null; then
  echo "sandbox-picture: ffmpeg is missing (scripts/install-deps.sh)" >&2
  exit 1
fi
mkdir -p "$root"
tmp="$out.tmp"
if ! ffmpeg -v error -nostdin -y -i "$photo" -vf "scale=1280:-1,crop=1280:720:0:0" -frames:v 1 \
    -f image2pipe -c:v ppm -pix_fmt rgb24 - > "$tmp"; then
  rm -f "$tmp"
  echo "sandbox-picture: ffmpeg could not convert $photo" >&2
  exit 1
fi
mv -f "$tmp" "$out"
