#!/usr/bin/env bash
# The vorn Python module's tests (pytest) against a build tree: the module from BUILD/python,
# the plug-ins from BUILD/plugins, vorn from BUILD/bin. Usage: python-test.sh BUILD [PYTEST ARGS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
shift || true
if ! ls "$build"/python/vorn/_vorn*.so >/dev/null 2>&1 || [ ! -f "$build/python/interpreter" ]; then
  echo "python-test: no vorn module in $build/python (pybind11-dev, python3-pybind11 and python3-numpy: scripts/setup.sh)"
  exit 1
fi
python=$(cat "$build/python/interpreter")
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" VORN_PLUGIN_PATH="$build/plugins" VORN_BUILD_DIR="$build"
export PYTHONDONTWRITEBYTECODE=1
rc=0
"$python" -m pytest -q -p no:cacheprovider "$root/python/tests" "$@" || rc=$?
# pytest's 5 is "no tests collected": a suite that ran nothing has not passed.
if [ "$rc" -eq 5 ]; then
  echo "python-test: pytest collected no tests"
  exit 1
fi
exit "$rc"
