#!/usr/bin/env bash
# Installs, builds and runs every test: the plain build (with the farm on a local Slurm), a
# clang build under AddressSanitizer and UndefinedBehaviorSanitizer (with a short run of each
# fuzz target), the live preview in a browser, and a ThreadSanitizer build of the parallel renders.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --deps-only
jobs=$(nproc)
configure() { cmake -S . -B "$@" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; }

echo "== plain build"
configure build
cmake --build build --parallel "$jobs"
ctest --test-dir build --output-on-failure --parallel "$jobs" --timeout 900
bash scripts/slurm-test.sh build
bash scripts/frei0r-test.sh build
bash scripts/serve-test.sh build
bash scripts/python-test.sh build
bash scripts/package-test.sh build
bash scripts/sdk-test.sh build
bash scripts/pictures-test.sh build

echo "== AddressSanitizer and UndefinedBehaviorSanitizer (clang)"
CC=clang CXX=clang++ configure build-asan -DVORN_SANITIZE=ON -DVORN_FUZZ=ON -DVORN_BUILD_BENCH=OFF
cmake --build build-asan --parallel "$jobs"
VORN_FUZZ_BUILD=build-asan bash scripts/fuzz.sh 30 4
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
  ctest --test-dir build-asan --output-on-failure --parallel "$jobs" --timeout 1800

echo "== ThreadSanitizer"
configure build-tsan -DVORN_TSAN=ON -DVORN_BUILD_BENCH=OFF
cmake --build build-tsan --parallel "$jobs" --target vorn vorn_all_plugins threads_tests harness_tests frame_tests
TSAN_OPTIONS="halt_on_error=1 history_size=7 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure --parallel "$jobs" --timeout 1800 -R 'Threads\.'
