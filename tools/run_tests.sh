#!/usr/bin/env bash
# Builds and runs every test: the engine's C++ tests under CTest, then the
# Python tests against a freshly installed module. Pass --quick to skip the
# tests marked slow (files of several GiB), and -j N to build and run the C++
# tests on N cores (default: CMAKE_BUILD_PARALLEL_LEVEL, else every core).
#
# It sets itself up: run as root on Debian it installs the build tools and
# GoogleTest it lacks (otherwise it names them and stops), and it installs the
# module with its `test` extra (pyproject.toml) into the active Python
# environment, which should be a virtual environment.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/debian_packages.sh

usage="usage: bash tools/run_tests.sh [--quick] [-j N]"
pytest_marker=()
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
while (($#)); do
  case $1 in
    --quick) pytest_marker=(-m "not slow") ;;
    -j | --jobs)
      (($# >= 2)) || { echo "$usage" >&2; exit 2; }
      jobs=$2
      shift
      ;;
    -j*) jobs=${1#-j} ;;
    --jobs=*) jobs=${1#--jobs=} ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "-j needs a number of cores, not '$jobs'" >&2; exit 2; }

need_debian_packages g++ cmake ninja-build libssl-dev libzstd-dev libgtest-dev binutils libcurl4-openssl-dev nginx

python=$(command -v python || command -v python3) || { echo "no python or python3 on PATH" >&2; exit 1; }
if ! "$python" -c 'import sys, sysconfig, os
managed = os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))
sys.exit(1 if managed and sys.prefix == sys.base_prefix else 0)'; then
  echo "$python is managed by the system; work in a virtual environment:" \
    "python3 -m venv ~/.venvs/varnick && . ~/.venvs/varnick/bin/activate (Debian: apt-get install python3-venv)" >&2
  exit 1
fi

echo "== C++ tests"
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVARNICK_BUILD_TESTS=ON -DVARNICK_BUILD_MODULE=OFF >/dev/null
cmake --build build/tests --parallel "$jobs"
ctest --test-dir build/tests --output-on-failure --parallel "$jobs"

echo "== Python tests"
# The module's build takes the same number of cores (scikit-build-core hands
# the variable to CMake).
CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$python" -m pip install --quiet --disable-pip-version-check ".[test]"
"$python" -m pytest -q "${pytest_marker[@]}"
