#!/usr/bin/env bash
# Builds and runs every test: the engine's C++ tests under CTest, then the
# Python tests against a freshly installed module. Pass --quick to skip the
# tests marked slow (files of several GiB).
set -euo pipefail
cd "$(dirname "$0")/.."

pytest_marker=()
if [[ "${1:-}" == "--quick" ]]; then pytest_marker=(-m "not slow"); fi
jobs=$(nproc 2>/dev/null || echo 2)

echo "== C++ tests"
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVARNICK_BUILD_TESTS=ON -DVARNICK_BUILD_MODULE=OFF >/dev/null
cmake --build build/tests --parallel "$jobs"
ctest --test-dir build/tests --output-on-failure --parallel "$jobs"

echo "== Python tests"
python -m pip install --quiet --disable-pip-version-check .
python -m pytest -q "${pytest_marker[@]}"
