#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer and
# runs each from its seed corpus. Usage: fuzz.sh [SECONDS_PER_TARGET] [PARALLEL_JOBS]
# (default 10 s, 1 job); VORN_FUZZ_BUILD names the build folder (default build-fuzz). New
# inputs go to <build>/corpus/; a crash stops the run and leaves its input as
# <build>/crash-*: add it to tests/fuzz/corpus/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
jobs=${2:-1}
dir=${VORN_FUZZ_BUILD:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORN_SANITIZE=ON -DVORN_FUZZ=ON -DVORN_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" --parallel "$(nproc)" --target fuzz_render fuzz_stream
for target in fuzz_render fuzz_stream; do
  corpus=$dir/corpus/${target#fuzz_}
  mkdir -p "$corpus"
  echo "== $target for ${seconds}s"
  # Leak checks belong to the test run; at exit they trip over the unloaded plug-ins.
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "./bin/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=6144 -print_final_stats=1 \
    -jobs="$jobs" -workers="$jobs" "../$corpus" "../tests/fuzz/corpus/${target#fuzz_}" 2>&1 | \
    grep -E "^(vorn-fuzz-tally|#[0-9]+ +DONE|Done|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY|artifact)" || true)
  # Any one kind of finding fails the run (ls of all three globs fails unless each matches).
  found=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  if [ -n "$found" ]; then
    echo "fuzzing found a fault: $found"
    exit 1
  fi
done
echo "fuzz targets: 2 passed, 0 failed"
