#!/usr/bin/env bash
# Installs what building and testing needs (Debian 12, as root), then builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config binutils libgtest-dev libgmock-dev libbenchmark-dev
          libopenimageio-dev libcli11-dev nlohmann-json3-dev libcpp-httplib-dev libtbb-dev frei0r-plugins-dev clang fonts-dejavu-core
          pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-openimageio)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build() {  # build <folder> [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)"
}

if [ "${1:-}" != "--deps-only" ]; then
  build build
fi
