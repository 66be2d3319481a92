#!/usr/bin/env bash
# Runs the C++ tests and the Python tests once more, built with AddressSanitizer
# and UndefinedBehaviorSanitizer; any report fails the run.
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
