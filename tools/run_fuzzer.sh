#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each for
# the given number of seconds (default 60), starting from the committed seed
# corpus. New inputs go to build/fuzz/corpus/, never into the committed one.
#   bash tools/run_fuzzer.sh [SECONDS] [TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/debian_packages.sh
[[ -n "${CXX_FUZZ:-}" ]] || need_debian_packages clang libclang-rt-14-dev cmake ninja-build libssl-dev libzstd-dev libcurl4-openssl-dev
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
  # fuzz_byteranges is built only with fetch, where libcurl is found.
  [[ -x "build/fuzz/fuzz_$target" ]] || { echo "== fuzz_$target not built"; continue; }
  mkdir -p "build/fuzz/corpus/$target"
  echo "== fuzz_$target for $seconds s"
  log="build/fuzz/$target.log"
  if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "build/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -max_len=4096 \
      -artifact_prefix="build/fuzz/" "build/fuzz/corpus/$target" "$seeds" >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "fuzz_$target failed; the input that broke it is in build/fuzz/"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added)' "$log"
  echo "corpus: $(ls "build/fuzz/corpus/$target" | wc -l) inputs, seeds: $(ls "$seeds" | wc -l)"
done
