#!/usr/bin/env bash
# The frei0r builds in real hosts: ffmpeg renders a 3-frame clip through each one-input
# plug-in, melt through each plug-in (filters, and two-input plug-ins as transitions); every
# frame must equal `vorn render` of the same input, values and time. Points, combos and item
# texts set from ffmpeg, melt and GStreamer reach the picture; melt transitions go from clip A
# to clip B. Usage: frei0r-test.sh BUILD
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
vorn="$build/bin/vorn"
need=()
for p in ffmpeg melt frei0r-plugins-dev openimageio-tools gstreamer1.0-tools gstreamer1.0-plugins-base \
         gstreamer1.0-plugins-good gstreamer1.0-plugins-bad python3-numpy python3-openimageio; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
for tool in ffmpeg melt idiff gst-launch-1.0 oiiotool; do
  command -v "$tool" >/dev/null || { echo "frei0r-test: $tool is not installed"; exit 1; }
done
export FREI0R_PATH="$build/frei0r"
work=$(mktemp -d /tmp/vorn-frei0r.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
cd "$work"
# GStreamer's plug-in cache of its own, so that no other registry sees or keeps ours.
export GST_REGISTRY="$work/gst-registry.bin"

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
differs() { ! same "$1" "$2"; }
frames_equal() {  # frames_equal PREFIX_A FIRST_A PREFIX_B STEP_B: three frames, a from FIRST_A, b every STEP_B
  for i in 0 1 2; do same "$(printf '%s%04d.png' "$1" $((i + $2)))" "$(printf '%s%04d.png' "$3" $((i * $4)))" || return 1; done
}

over_b() {  # over_b TOP UNDER OUT: TOP over UNDER as the transition composites (opaque TOP stays, empty shows UNDER)
  /usr/bin/python3 - "$@" <<'PY'
import sys, numpy as np, OpenImageIO as oiio
# The bytes as stored: OpenImageIO would otherwise premultiply on reading and divide on writing.
config = oiio.ImageSpec()
config.attribute("oiio:UnassociatedAlpha", 1)
top, under = (oiio.ImageBuf(f, 0, 0, config).get_pixels(oiio.UINT8).astype(np.int64) for f in sys.argv[1:3])
sa, da = top[..., 3:4], under[..., 3:4]
opaque_under = da == 255
alpha = np.where(opaque_under, 255, 255 - ((255 - sa) * (255 - da) >> 8))
d = sa + ((256 - sa) * da >> 8)
w = np.where(opaque_under, sa, ((65536 // np.maximum(d, 1)) * sa) >> 8)
rgb = under[..., :3] + ((top[..., :3] - under[..., :3]) * w >> 8)
blend = np.concatenate([rgb, alpha], axis=2)
blend[(sa == 0)[..., 0] & (da == 0)[..., 0]] = 0
out = np.where(sa == 255, top, np.where(sa == 0, under, blend)).astype(np.uint8)
layout = oiio.ImageSpec(out.shape[1], out.shape[0], 4, oiio.UINT8)
layout.attribute("oiio:UnassociatedAlpha", 1)
buf = oiio.ImageBuf(layout)
buf.set_pixels(oiio.ROI(), out)
buf.write(sys.argv[3])
PY
}

if ! ls "$FREI0R_PATH"/vorn_*.so >/dev/null 2>&1; then
  echo "frei0r-test: no frei0r plug-ins in $FREI0R_PATH (was the build configured without frei0r.h?)"
  exit 1
fi
for so in "$FREI0R_PATH"/vorn_*.so; do
  name=$(basename "$so" .so); name=${name#vorn_}
  # vorn_<deliverable>_filter is the deliverable with its main input alone.
  effect=${name%_filter}
  inputs=$("$vorn" info "$effect" --json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["image_inputs"]))')
  [ "$name" != "$effect" ] && inputs=1
  mkdir -p "$name"
  extra=()
  [ "$inputs" -ge 2 ] && extra+=(--input2 "$work/in2.png")
  [ "$inputs" -ge 3 ] && extra+=(--input3 "$work/in2.png")
  "$vorn" render "$effect" -i in.png "${extra[@]}" -o "$name/v.%04d.png" --frames 0-2 --range 0:0 -q
  if [ "$inputs" -eq 1 ]; then
    # ffmpeg hands frei0r its time in milliseconds, not seconds: frame n arrives as frame 1000 n.
    "$vorn" render "$effect" -i in.png -o "$name/ms.%04d.png" --frames 0-2000:1000 --range 0:0 -q
    ffmpeg -loglevel error -framerate 30 -i in.%04d.png -vf "frei0r=filter_name=vorn_$name" -pix_fmt rgba \
      -start_number 0 "$name/f.%04d.png"
    check frames_equal "$name/f." 0 "$name/ms." 1000
    melt -profile ./profile in.0000.png out=2 -filter "frei0r.vorn_$name" \
      -consumer "avformat:$name/m%04d.png" vcodec=png pix_fmt=rgba real_time=-1 >/dev/null 2>&1
    check frames_equal "$name/m" 1 "$name/v." 1
  elif [ "$inputs" -eq 2 ]; then
    melt -profile ./profile in.0000.png out=2 -track in2.png out=2 -transition "frei0r.vorn_$name" a_track=0 b_track=1 \
      -consumer "avformat:$name/m%04d.png" vcodec=png pix_fmt=rgba real_time=-1 >/dev/null 2>&1
    if [ "$name" = page_turn ]; then
      # Page Turn uncovers clip B: its picture goes over B.
      for i in 0 1 2; do over_b "$name/v.000$i.png" in2.png "$name/v.000$i.png"; done
      check differs "$name/v.0000.png" in.png
    fi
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

# Points and combos from each host. Kaleida's Size 0.25 is 0.5; X 0.5625 and Y 0.6875 (0 to 1
# over -2 to 2) are the point (0.25, 0.75); Style 0.5 is item 4 of 9.
"$vorn" render kaleida -i in.png -o kal-flower.png --set Size=0.5 --set "Center Offset=0.25,0.75" --set Style=Flower -q
"$vorn" render kaleida -i in.png -o kal-flip.png --set Size=0.5 --set "Center Offset=0.25,0.75" --set "Style=Flip Flip" -q
"$vorn" render kaleida -i in.png -o kal-default.png -q
check differs kal-flower.png kal-default.png
check differs kal-flip.png kal-flower.png
# ffmpeg: positional values, the point as x/y, or after the table its X, Y and item text.
ffmpeg -loglevel error -y -i in.png -vf "frei0r=filter_name=vorn_kaleida:filter_params=0.25|0.25/0.75|0.5|n|0.5" \
  -pix_fmt rgba f-kal-pos.png || true
check same f-kal-pos.png kal-flip.png
ffmpeg -loglevel error -y -i in.png \
  -vf "frei0r=filter_name=vorn_kaleida:filter_params=0.25|0.5/0.5|0.5|n|0.5|0.5625|0.6875|Flower" -pix_fmt rgba f-kal-xy.png || true
check same f-kal-xy.png kal-flower.png
# melt: no positions, so X and Y; the combo as its double or its item text.
melt_filter() {  # melt_filter OUT FILTER PROPERTIES...: one frame of in.png through a filter
  local out=$1; shift
  melt -profile ./profile in.0000.png out=0 -filter "$@" -consumer "avformat:$out.%04d.png" vcodec=png pix_fmt=rgba \
    real_time=-1 >/dev/null 2>&1 || true
}
melt_filter m-kal-text frei0r.vorn_kaleida Size=0.25 "Center Offset X=0.5625" "Center Offset Y=0.6875" "Style Item=Flower"
check same m-kal-text.0001.png kal-flower.png
melt_filter m-kal-double frei0r.vorn_kaleida Size=0.25 "Center Offset X=0.5625" "Center Offset Y=0.6875" Style=0.5
check same m-kal-double.0001.png kal-flip.png
"$vorn" render lens -i in.png -o lens-xy.png --set "Center Offset=0.25,0.75" -q
melt_filter m-lens frei0r.vorn_lens "Center Offset X=0.5625" "Center Offset Y=0.6875"
check same m-lens.0001.png lens-xy.png
check differs lens-xy.png lens/v.0000.png
# GStreamer: element properties; a point is the position's own pair (-x, -Y), raw fractions.
gst_filter() {  # gst_filter OUT ELEMENT PROPERTIES...: in.png through a frei0r element, as RGBA
  local out=$1; shift
  gst-launch-1.0 -q filesrc location=in.png ! pngdec ! videoconvert ! video/x-raw,format=RGBA ! "$@" \
    ! videoconvert ! pngenc ! filesink location="$out" >/dev/null 2>&1 || true  # a missing picture fails its check
}
"$vorn" render threshold -i in.png -o thr.png --set Amount=0.3 -q
gst_filter g-thr.png frei0r-filter-threshold amount=0.3
check same g-thr.png thr.png
check differs thr.png threshold/v.0000.png
gst_filter g-kal.png frei0r-filter-kaleida size=0.25 center-offset-x=0.25 center-offset-Y=0.75 style-item=Flower
check same g-kal.png kal-flower.png
gst_filter g-kal2.png frei0r-filter-kaleida size=0.25 center-offset-x=0.25 center-offset-Y=0.75 style=0.5
check same g-kal2.png kal-flip.png

# melt transitions over 30 frames from clip A to clip B, the progress keyed (opaque clips).
ffmpeg -loglevel error -i in.png -pix_fmt rgb24 a.png
ffmpeg -loglevel error -i in2.png -pix_fmt rgb24 b.png
ffmpeg -loglevel error -i a.png -pix_fmt rgba a4.png
ffmpeg -loglevel error -i b.png -pix_fmt rgba b4.png
transition() {  # transition NAME PROPERTIES...
  local name=$1; shift
  mkdir -p "t-$name"
  melt -profile ./profile a.png out=29 -track b.png out=29 -transition "frei0r.vorn_$name" in=0 out=29 a_track=0 \
    b_track=1 "$@" -consumer "avformat:t-$name/m%04d.png" vcodec=png pix_fmt=rgba real_time=-1 >/dev/null 2>&1
  check same "t-$name/m0001.png" a4.png
  check differs "t-$name/m0015.png" a4.png
  check differs "t-$name/m0015.png" b4.png
}
transition twister "Amount=0=1;29=0"
check same t-twister/m0030.png b4.png
transition page_turn "Fold Edge Position X=0=0.5;29=1" "Fold Edge Position Y=0=0.75;29=0"
check same t-page_turn/m0030.png b4.png
# Layer Man ends on its own composite of B over A at full opacity, which AlphaOver's 255/256
# weight keeps within 1/255 of B.
transition layer_man "Foreground Opacity=0=0;29=1"
"$vorn" render layer_man -i a4.png --input2 b4.png -o lm-end.png -q
check same t-layer_man/m0030.png lm-end.png
check idiff -fail 0.0040 -failpercent 0 -warn 0.0040 t-layer_man/m0030.png b4.png
echo "frei0r in ffmpeg, melt and GStreamer: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
