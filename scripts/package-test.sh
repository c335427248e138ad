#!/usr/bin/env bash
# The Debian package end to end: CPack builds vorn_VERSION_amd64.deb from a build, dpkg
# installs it, and the installed files alone (the build's plug-ins and libraries hidden, no
# variables pointing anywhere) run vorn, a render, the demo, a frei0r render in ffmpeg and the
# Python module, and build a plug-in with the SDK; dpkg -r then leaves none of the package's
# files behind.
# Usage: package-test.sh BUILD_DIR (as root).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)

need=()
for p in dpkg-dev ffmpeg; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/vorn-package.XXXXXX)
hidden=()
restore() {
  for d in "${hidden[@]}"; do mv "$d.hidden-by-package-test" "$d"; done
  dpkg -r vorn >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap restore EXIT

# shellcheck source=checks.sh
source "$src/scripts/checks.sh"

(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/vorn_*_amd64.deb)
echo "package: $(basename "$deb")"
dpkg -r vorn >/dev/null 2>&1 || true
check "dpkg -i" dpkg -i "$deb"
dpkg -L vorn | while read -r f; do [ -f "$f" ] && echo "$f"; done >"$work/files"
# 26 frei0r modules: one per plug-in and Sphere's filter.
check "the package holds vorn, its plug-ins and presets, the frei0r modules and the manual" \
  bash -c "grep -qx /usr/bin/vorn '$work/files' && [ \$(grep -c '^/usr/lib/vorn/plugins/.*\.vornp\$' '$work/files') -eq 25 ] &&
           [ \$(grep -c '^/usr/lib/frei0r-1/vorn_.*\.so\$' '$work/files') -eq 26 ] && grep -q '^/usr/share/man/man1/vorn-render.1' '$work/files' &&
           grep -qx /usr/lib/vorn/presets/threshold.json '$work/files'"
check "the package holds the SDK: headers, CMake package, pkg-config file and the frame" \
  bash -c "grep -qx /usr/include/vorn/operator_adapter.h '$work/files' && grep -qx /usr/include/vorn/plugin_resource.cpp '$work/files' &&
           grep -qx /usr/lib/cmake/VornHost/VornHostConfig.cmake '$work/files' && grep -qx /usr/lib/cmake/VornHost/VornHostConfigVersion.cmake '$work/files' &&
           grep -qx /usr/lib/pkgconfig/vorn-host.pc '$work/files' && grep -qx /usr/lib/libvorn_frame.a '$work/files' &&
           ! grep -q vorn_host.h '$work/files'"
check "dependencies from shlibdeps" bash -c "dpkg-deb -f '$deb' Depends | grep -q libopenimageio"

# From here on nothing of the build can be found: its plug-ins and libraries are hidden.
for d in "$build/plugins" "$build/lib" "$build/frei0r"; do
  [ -e "$d" ] && mv "$d" "$d.hidden-by-package-test" && hidden+=("$d")
done
run() { env -i PATH=/usr/bin:/bin HOME="$work" "$@"; }
cd "$work"
check "vorn --version" run vorn --version
check "vorn list finds the 25 installed plug-ins" bash -c "env -i PATH=/usr/bin:/bin vorn list --json | grep -c '\"path\": \"/usr/lib/vorn/plugins/' | grep -qx 25"
check "the installed vorn uses the installed host library" \
  bash -c "ldd /usr/bin/vorn | awk '/libVornSystem/ {print \$3}' | xargs readlink -f | grep -qx /usr/lib/libVornSystem.so"
check "vorn demo" run vorn demo --out "$work/demo" -q
check "vorn render" run vorn render threshold -i "$work/demo/landscape.png" -o "$work/t.png" --set Amount=0.4 -q
check "vorn render --preset" run vorn render kaleida -i "$work/demo/landscape.png" -o "$work/k.png" --preset showcase --time 30 -q
check "ffmpeg renders through the installed frei0r module" \
  run ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=1 -vf frei0r=vorn_threshold:0.4 -frames:v 1 "$work/f.png"
check "the Python module renders" run python3 -c "import vorn; print(vorn.load('threshold').info['name'])"
# A plug-in built against the package where it lies, found by cmake and pkg-config unaided.
cp -r "$src/examples/invert-plugin" "$work/example"
check "find_package(VornHost) builds a plug-in against the package" \
  bash -c "env -i PATH=/usr/bin:/bin cmake -S '$work/example' -B '$work/example-build' -G Ninja >/dev/null && env -i PATH=/usr/bin:/bin cmake --build '$work/example-build'"
check "the installed vorn renders it: 255 - x" \
  bash -c "printf '\\012\\200\\377\\377' | env -i PATH=/usr/bin:/bin vorn render '$work/example-build/invert.vornp' --pipe 1x1 -i - -o - -q | od -An -tu1 | xargs | grep -qx '245 127 0 255'"
check "pkg-config finds the package and the source every plug-in compiles in" \
  bash -c "test -f \"\$(env -i PATH=/usr/bin:/bin pkg-config --variable=plugin_resource vorn-host)\""
check "man vorn-render" bash -c "MANWIDTH=80 man vorn-render | grep -q -- '--max-pixels'"

check "dpkg -r" dpkg -r vorn
left=$(while read -r f; do [ -e "$f" ] && echo "$f"; done <"$work/files" || true)
check "dpkg -r leaves none of the package's files" test -z "$left"
[ -z "$left" ] || echo "$left" | head

checks_done package
