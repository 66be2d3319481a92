#!/usr/bin/env bash
# Runs the C++ tests and the Python tests once more, built with AddressSanitizer
# and UndefinedBehaviorSanitizer, and the engine's threaded tests (the pool,
# the scan's crew, whole comparisons) under ThreadSanitizer; any report fails
# the run.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/debian_packages.sh
need_debian_packages g++ cmake ninja-build libssl-dev libzstd-dev libgtest-dev libcurl4-openssl-dev nginx
# The Python tests' own packages, as tools/run_tests.sh installs them.
python -c 'import pytest, hypothesis' 2>/dev/null || python -m pip install --quiet --disable-pip-version-check ".[test]"
jobs=$(nproc 2>/dev/null || echo 2)
sanitize=address,undefined

echo "== C++ tests under ASan and UBSan"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNICK_SANITIZE=$sanitize \
  -DVARNICK_BUILD_TESTS=ON -DVARNICK_BUILD_MODULE=ON >/dev/null
cmake --build build/sanitize --parallel "$jobs"
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --test-dir build/sanitize --output-on-failure --parallel "$jobs"

echo "== Python tests against the sanitized module and command"
# The interpreter is not built with ASan, so the runtime is preloaded; it does
# not free everything at exit, so leak reports would only show its own.
module_dir=$(dirname "$(find build/sanitize -maxdepth 1 -name 'varnick*.so' | head -n 1)")
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
VARNICK_EXPECT_MODULE="$PWD/$module_dir" PYTHONPATH="$PWD/$module_dir" PATH="$PWD/build/sanitize:$PATH" \
  python -m pytest -q -m "not slow" -p no:cacheprovider

echo "== The engine's threaded tests under TSan"
# Only the engine's tests, and of them those that run threads: the thread
# pool, the scan (its crew, reads in parallel, failures and cancels on
# several threads) and whole comparisons, so that the pass stays a few
# minutes on a runner of two cores.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNICK_SANITIZE=thread \
  -DVARNICK_BUILD_TESTS=ON -DVARNICK_BUILD_MODULE=OFF >/dev/null
cmake --build build/tsan --parallel "$jobs" --target engine_tests
# ThreadSanitizer cannot follow a child that starts threads after fork()
# in a threaded parent, so the pool's fork test stays with the passes above.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build/tsan --output-on-failure \
  --parallel "$jobs" -R '^(ThreadPool|ParallelScan|ScanTarget|ComputeDiff)\.' -E 'WorksInAChildAfterFork'
