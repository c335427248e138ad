#!/usr/bin/env bash
# Pictures through real tools: raw RGBA through ffmpeg into and out of `vorn render --pipe`
# (one, two and three inputs stacked in each frame), movies read frame by frame, a broken
# stream, and the premultiplied and linear EXRs that oiiotool makes and reads, each against
# vorn's render of the same frames as files. Usage: pictures-test.sh BUILD
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
vorn="$build/bin/vorn"
need=()
for p in ffmpeg openimageio-tools; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
for tool in ffmpeg ffprobe oiiotool idiff; do
  command -v "$tool" >/dev/null || { echo "pictures-test: $tool is not installed"; exit 1; }
done
work=$(mktemp -d /tmp/vorn-pictures.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

passed=0 failed=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@" >/dev/null 2>"$work/check.err"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; cat "$work/check.err"; fi
}
raw() { ffmpeg -loglevel error -i "$1" -f rawvideo -pix_fmt rgba -; }  # raw RGBA of a file or pattern
w=96 h=64 size=96x64

# Three frames with alpha, and second and third pictures for the plug-ins that take them.
hue=0
for n in a b c; do
  ffmpeg -loglevel error -f lavfi -i "testsrc2=size=$size:rate=30" -frames:v 3 \
    -vf "hue=h=$hue,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='128+127*sin((X+Y)/9)'" -start_number 0 "$n.%04d.png"
  hue=$((hue + 120))
done
files() {  # files PLUGIN OUT ARGS...: the frames 0-2 rendered from the PNG files
  local plugin=$1 out=$2; shift 2
  "$vorn" render "$plugin" -o "$out.%04d.png" --frames 0-2 -q "$@"
  raw "$out.%04d.png" >"$out.raw"
}

# One input; with --jobs and until the stream ends; raw back into ffmpeg as a lossless movie.
files threshold f1 -i a.%04d.png --set Amount=0.4
raw a.%04d.png | "$vorn" render threshold --pipe $size -i - -o - --frames 0-2 -q --set Amount=0.4 >p1.raw
check "one input" cmp f1.raw p1.raw
raw a.%04d.png | "$vorn" render threshold --pipe $size -i - -o - --jobs 3 -q --set Amount=0.4 >p1j.raw
check "one input, --jobs 3, frames until the end" cmp f1.raw p1j.raw
raw a.%04d.png | "$vorn" render threshold --pipe $size -i - -o - -q --set Amount=0.4 |
  ffmpeg -loglevel error -f rawvideo -pix_fmt rgba -s $size -r 30 -i - -c:v png out.mov
check "into ffmpeg" cmp f1.raw <(raw out.mov)

# Two and three inputs: ffmpeg's vstack puts each frame's pictures one after another.
files page_turn f2 -i a.%04d.png --input2 b.%04d.png --range 0:2
ffmpeg -loglevel error -i a.%04d.png -i b.%04d.png -filter_complex vstack -f rawvideo -pix_fmt rgba - |
  "$vorn" render page_turn --pipe $size -i - --input2 - -o - --range 0:2 --frames 0-2 -q >p2.raw
check "two inputs stacked" cmp f2.raw p2.raw
files sphere f3 -i a.%04d.png --input2 b.%04d.png --input3 c.%04d.png --range 0:2
ffmpeg -loglevel error -i a.%04d.png -i b.%04d.png -i c.%04d.png -filter_complex vstack=inputs=3 -f rawvideo -pix_fmt rgba - |
  "$vorn" render sphere --pipe $size -i - --input2 - --input3 - -o - --range 0:2 -q >p3.raw
check "three inputs stacked" cmp f3.raw p3.raw
# A pipe frame with a still second input from a file.
files page_turn f2s -i a.%04d.png --input2 b.0001.png --range 0:2
raw a.%04d.png | "$vorn" render page_turn --pipe $size -i - --input2 b.0001.png -o - --range 0:2 -q >p2s.raw
check "pipe with a file as second input" cmp f2s.raw p2s.raw

# The command of the issue: a movie in, sphere, an MP4 out.
ffmpeg -loglevel error -i a.%04d.png -c:v png in.mov

ffmpeg -loglevel error -i in.mov -f rawvideo -pix_fmt rgba - | "$vorn" render sphere --pipe $size -i - -o - -q |
  ffmpeg -loglevel error -f rawvideo -pix_fmt rgba -s $size -r 30 -i - -pix_fmt yuv420p out.mp4
check "movie to MP4 through sphere" test "$(ffprobe -v error -count_frames -select_streams v:0 \
  -show_entries stream=nb_read_frames -of csv=p=0 out.mp4)" = 3

# Movies read by OpenImageIO: frame N of the movie is frame N of the sequence. Its movie
# reader gives colour only, so these movies are opaque.
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=$size:rate=30" -frames:v 40 -g 12 -pix_fmt rgb24 -c:v png opaque.mov
ffmpeg -loglevel error -i opaque.mov -start_number 0 o.%04d.png
"$vorn" render threshold -i o.%04d.png -o fm.%04d.png --frames 0-39 -q
"$vorn" render threshold -i opaque.mov -o m.%04d.png --frames 0-39 --jobs 3 -q
check "movie frames by OpenImageIO" cmp <(raw fm.%04d.png) <(raw m.%04d.png)
# H.264 with frames stored out of order: all but the last two, which OpenImageIO's reader
# cannot decode (vorn says so and points to --pipe).
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=$size:rate=30" -frames:v 40 -g 12 -pix_fmt yuv420p h264.mp4
"$vorn" render threshold -i h264.mp4 -o h.%04d.png --frames 0-37 --jobs 3 -q
ffmpeg -loglevel error -i h264.mp4 -f rawvideo -pix_fmt rgba - | "$vorn" render threshold --pipe $size -i - -o - -q >h.raw
check "H.264 frames" cmp <(head -c $((w * h * 4 * 38)) h.raw) <(raw h.%04d.png)
check "H.264's last frames named" bash -c "'$vorn' render threshold -i h264.mp4 -o x.png --time 39 2>&1 |
  grep -q 'cannot decode frame 39 of 40.*--pipe'"
check "past the movie's end is refused" bash -c "'$vorn' render threshold -i h264.mp4 -o x.png --time 40 2>&1 |
  grep -q 'the movie has 40 frames (0 to 39), but frame 40 was asked for'"

# A stream that ends inside a frame: an error naming it, and only whole frames written.
raw a.%04d.png >all.raw
head -c $((w * h * 4 * 2 + 1000)) all.raw >short.raw
set +e
"$vorn" render threshold --pipe $size -i - -o - -q <short.raw >short.out 2>short.err
status=$?
set -e
check "short frame fails" test $status -eq 1
check "short frame named" grep -q "frame 2: standard input ended 1000 bytes into it" short.err
check "whole frames only" test "$(stat -c %s short.out)" -eq $((w * h * 4 * 2))

# The premultiplied EXR through an exact identity: oiiotool sees red 0.5 in the PNG
# and the EXR's own values, to 8 bits, in the EXR.
identity=(--set "Overflow Type=Wrap" --set "Red Offset=0" --set "Green Offset=0" --set "Blue Offset=0" -q)
oiiotool --pattern constant:color=0.5,0.25,0.125,0.5 64x64 4 -d half -o pm.exr
"$vorn" render color_offset -i pm.exr -o pm.png "${identity[@]}"
"$vorn" render color_offset -i pm.exr -o pm2.exr "${identity[@]}"
check "premultiplied EXR to PNG: red 0.5" bash -c "oiiotool pm.png --printstats | grep -q 'Stats Avg: 128.00 '"
check "premultiplied EXR to EXR" idiff -fail 0.003 -warn 0.003 pm.exr pm2.exr
# A linear ramp to 1.5 against oiiotool's own conversion to 8-bit sRGB.
oiiotool --pattern fill:left=0,0.001,1:right=1.5,0.02,0 256x4 3 -d half -o ramp.exr
oiiotool ramp.exr --colorconvert linear sRGB -d uint8 -o want.png
"$vorn" render color_offset -i ramp.exr -o got.png "${identity[@]}"
oiiotool got.png --ch R,G,B -o got.rgb.png
check "linear EXR as oiiotool --colorconvert" idiff -fail 0 -warn 0 want.png got.rgb.png

echo "pictures through ffmpeg and oiiotool: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
