#!/usr/bin/env bash
# The SDK from an install alone: `cmake --install` into a fresh prefix, then the example plug-in
# (examples/invert-plugin, copied out of the tree) built against that prefix with
# find_package(VornHost) and with pkg-config, and rendered by the prefix's own vorn with its
# pixels checked by arithmetic. Each public header compiles on its own, no installed SDK file
# names the build or the source tree, and a prefix moved elsewhere still builds and renders.
# Usage: sdk-test.sh BUILD_DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d /tmp/vorn-sdk.XXXXXX)
trap 'rm -rf "$work"' EXIT

# shellcheck source=checks.sh
source "$src/scripts/checks.sh"
# Nothing from the caller's environment: only the prefix and the system.
run() { env -i PATH=/usr/bin:/bin HOME="$work" "$@"; }

cmake --install "$build" --prefix "$work/first" >/dev/null
cp -r "$src/examples/invert-plugin" "$work/example"
cd "$work"

# A 2x2 picture of raw RGBA (vorn render --pipe), with a half-covered and a clear pixel.
picture=(10 20 30 255  0 128 255 255  200 100 50 64  255 255 255 0)
printf "$(printf '\\%03o' "${picture[@]}")" >in.rgba
expect() {  # expect ALPHA_TOO: the picture inverted, 255 - x for each colour (and alpha)
  local i out=()
  for i in "${!picture[@]}"; do
    if [ $((i % 4)) -eq 3 ] && [ "$1" -eq 0 ]; then out+=("${picture[i]}"); else out+=($((255 - picture[i]))); fi
  done
  echo "${out[*]}"
}
renders() {  # renders PREFIX PLUGIN ALPHA_TOO [--set ...]: the prefix's vorn inverts the picture
  local prefix=$1 plugin=$2 alpha=$3 got want; shift 3
  got=$(run "$prefix/bin/vorn" render "$plugin" --pipe 2x2 -i - -o - -q "$@" <in.rgba | od -An -tu1 -v | xargs)
  want=$(expect "$alpha")
  [ "$got" = "$want" ] || { echo "got    $got"; echo "wanted $want"; return 1; }
}
with_cmake() {  # with_cmake PREFIX DIR: the example configured and built against PREFIX alone
  run cmake -S example -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$1" &&
    run cmake --build "$2"
}
with_pkg_config() {  # with_pkg_config PREFIX OUT: the example built from pkg-config's flags
  local pc="env -i PATH=/usr/bin:/bin PKG_CONFIG_PATH=$1/lib/pkgconfig pkg-config"
  # shellcheck disable=SC2046
  run g++ -std=c++20 -O2 -fPIC -shared -fvisibility=hidden -fvisibility-inlines-hidden -DVORN_DELIVERABLE='"invert"' \
    example/invert.cpp "$($pc --variable=plugin_resource vorn-host)" -o "$2" \
    $($pc --cflags --libs vorn-host) -Wl,-Bsymbolic -Wl,--no-undefined
}
names_no_tree() {  # names_no_tree FILES...: none of them mentions the build or the source folder
  ! grep -lF -e "$build" -e "$src" "$@"
}
headers_stand_alone() {  # each installed header compiles with nothing included before it
  local h
  for h in "$1"/include/vorn/*.h; do
    echo "#include <vorn/$(basename "$h")>" | g++ -std=c++20 -fsyntax-only -I"$1/include" -x c++ - || { echo "$h"; return 1; }
  done
}

prefix=$work/first
check "the package files name neither the build nor the source tree" \
  names_no_tree -r "$prefix/lib/cmake/VornHost" "$prefix/lib/pkgconfig/vorn-host.pc" "$prefix/include/vorn"
check "each installed header compiles on its own" headers_stand_alone "$prefix"
check "find_package(VornHost) builds the example" with_cmake "$prefix" cmake-first
check "the example's build commands name neither the build nor the source tree" \
  bash -c "ninja -C cmake-first -t commands >commands && ! grep -F -e '$build' -e '$src' commands"
check "vorn renders the example: colours 255 - x, alpha kept" renders "$prefix" cmake-first/invert.vornp 0
check "vorn renders the example with Invert alpha on: alpha 255 - a too" \
  renders "$prefix" cmake-first/invert.vornp 1 --set "Invert alpha=1"
check "vorn finds the example by name on VORN_PLUGIN_PATH" \
  bash -c "env -i PATH=/usr/bin:/bin VORN_PLUGIN_PATH='$work/cmake-first' '$prefix/bin/vorn' info invert --json | grep -q '\"name\": \"Invert\"'"
check "pkg-config builds the example" with_pkg_config "$prefix" pc-first.vornp
check "vorn renders the pkg-config build" renders "$prefix" "$work/pc-first.vornp" 0

# The same prefix somewhere else, the first place gone: the package, pkg-config and vorn find
# everything from where they are now.
mv "$work/first" "$work/moved"
prefix=$work/moved
check "find_package(VornHost) in a moved prefix" with_cmake "$prefix" cmake-moved
check "vorn of the moved prefix renders its build" renders "$prefix" cmake-moved/invert.vornp 0
check "pkg-config in a moved prefix" with_pkg_config "$prefix" pc-moved.vornp
check "vorn of the moved prefix renders the pkg-config build" renders "$prefix" "$work/pc-moved.vornp" 0

checks_done sdk
