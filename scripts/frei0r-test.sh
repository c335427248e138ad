#!/usr/bin/env bash
# The frei0r builds in real hosts: ffmpeg renders a 3-frame clip through each one-input
# plug-in, melt through each plug-in (filters, and two-input plug-ins as transitions); every
# frame must equal `vorn render` of the same input, values and time. Usage: frei0r-test.sh BUILD
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
vorn="$build/bin/vorn"
need=()
for p in ffmpeg melt frei0r-plugins-dev openimageio-tools; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
for tool in ffmpeg melt idiff; do
  command -v "$tool" >/dev/null || { echo "frei0r-test: $tool is not installed"; exit 1; }
done
export FREI0R_PATH="$build/frei0r"
work=$(mktemp -d /tmp/vorn-frei0r.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# 48 x 32 (ffmpeg hands frei0r rows padded to 64 bytes: widths must be multiples of 16).
"$vorn" demo --out demo -q --fast >/dev/null
ffmpeg -loglevel error -i demo/landscape.png -vf scale=48:32 -pix_fmt rgba in.png
ffmpeg -loglevel error -i demo/checker.png -vf scale=48:32 -pix_fmt rgba in2.png
for i in 0 1 2; do cp in.png "in.000$i.png"; done
cat > profile <<'PROFILE'
description=vorn test
frame_rate_num=30
frame_rate_den=1
width=48
height=32
progressive=1
sample_aspect_num=1
sample_aspect_den=1
display_aspect_num=3
display_aspect_den=2
colorspace=709
PROFILE

passed=0 failed=0
check() {  # check NAME COMMAND...
  if "$@" >/dev/null 2>&1; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $*"; fi
}
same() { idiff -fail 0 -failpercent 0 -warn 0 "$1" "$2"; }
frames_equal() {  # frames_equal PREFIX_A FIRST_A PREFIX_B STEP_B: three frames, a from FIRST_A, b every STEP_B
  for i in 0 1 2; do same "$(printf '%s%04d.png' "$1" $((i + $2)))" "$(printf '%s%04d.png' "$3" $((i * $4)))" || return 1; done
}

if ! ls "$FREI0R_PATH"/vorn_*.so >/dev/null 2>&1; then
  echo "frei0r-test: no frei0r plug-ins in $FREI0R_PATH (was the build configured without frei0r.h?)"
  exit 1
fi
for so in "$FREI0R_PATH"/vorn_*.so; do
  name=$(basename "$so" .so); name=${name#vorn_}
  inputs=$("$vorn" info "$name" --json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["image_inputs"]))')
  mkdir -p "$name"
  extra=()
  [ "$inputs" -ge 2 ] && extra+=(--input2 "$work/in2.png")
  [ "$inputs" -ge 3 ] && extra+=(--input3 "$work/in2.png")
  "$vorn" render "$name" -i in.png "${extra[@]}" -o "$name/v.%04d.png" --frames 0-2 --range 0:0 -q
  if [ "$inputs" -eq 1 ]; then
    # ffmpeg hands frei0r its time in milliseconds, not seconds: frame n arrives as frame 1000 n.
    "$vorn" render "$name" -i in.png -o "$name/ms.%04d.png" --frames 0-2000:1000 --range 0:0 -q
    ffmpeg -loglevel error -framerate 30 -i in.%04d.png -vf "frei0r=filter_name=vorn_$name" -pix_fmt rgba \
      -start_number 0 "$name/f.%04d.png"
    check frames_equal "$name/f." 0 "$name/ms." 1000
    melt -profile ./profile in.0000.png out=2 -filter "frei0r.vorn_$name" \
      -consumer "avformat:$name/m%04d.png" vcodec=png pix_fmt=rgba real_time=-1 >/dev/null 2>&1
    check frames_equal "$name/m" 1 "$name/v." 1
  elif [ "$inputs" -eq 2 ]; then
    melt -profile ./profile in.0000.png out=2 -track in2.png out=2 -transition "frei0r.vorn_$name" a_track=0 b_track=1 \
      -consumer "avformat:$name/m%04d.png" vcodec=png pix_fmt=rgba real_time=-1 >/dev/null 2>&1
    check frames_equal "$name/m" 1 "$name/v." 1
  fi
done
# The README's time scaling for ffmpeg gives the frames in seconds again.
ffmpeg -loglevel error -framerate 30 -i in.%04d.png \
  -vf "settb=1/30000,setpts=PTS/1000,frei0r=filter_name=vorn_bubbles,setpts=PTS*1000" -pix_fmt rgba \
  -start_number 0 bubbles/s.%04d.png
check frames_equal bubbles/s. 0 bubbles/v. 1
# Values from the host outside 0..1, or not numbers, are clamped: the render goes on.
check ffmpeg -loglevel error -y -i in.png -vf "frei0r=filter_name=vorn_threshold:filter_params=7|y|n" -pix_fmt rgba clamp.png
"$vorn" render threshold -i in.png -o one.png --set Amount=1 -q
check same clamp.png one.png
check ffmpeg -loglevel error -y -i in.png -vf "frei0r=filter_name=vorn_color_offset:filter_params=nan|-3|1e300|7" -pix_fmt rgba nan.png
echo "frei0r in ffmpeg and melt: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
