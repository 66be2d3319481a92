#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each for
# the given number of seconds (default 60), starting from the committed seed
# corpus. New inputs go to build/fuzz/corpus/, never into the committed one.
#   bash tools/run_fuzzer.sh [SECONDS] [TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
only=${2:-}
jobs=$(nproc 2>/dev/null || echo 2)

CXX=${CXX_FUZZ:-clang++} cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" -DVARNICK_SANITIZE=address,undefined \
  -DVARNICK_BUILD_FUZZERS=ON -DVARNICK_BUILD_MODULE=OFF >/dev/null
cmake --build build/fuzz --parallel "$jobs"

for seeds in fuzz/corpus/*/; do
  target=$(basename "$seeds")
  [[ -n "$only" && "$only" != "$target" ]] && continue
  mkdir -p "build/fuzz/corpus/$target"
  echo "== fuzz_$target for $seconds s"
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -max_len=4096 \
    -artifact_prefix="build/fuzz/" "build/fuzz/corpus/$target" "$seeds"
done
