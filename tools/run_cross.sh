#!/usr/bin/env bash
# Builds the engine's C++ tests with Debian's cross compilers and runs them
# under qemu-user, for a 64-bit little-endian machine other than x86-64
# (aarch64), a big-endian one (s390x) and a 32-bit one (i686: 32-bit size_t
# and pointers; files past 2 GiB need a 64-bit off_t there).
#   bash tools/run_cross.sh [aarch64|s390x|i686 ...]    (default: all three)
#
# OpenSSL and GoogleTest of each architecture come from Debian's packages,
# unpacked under build/cross/ARCH/sysroot rather than installed (see
# tools/debian_packages.sh), and are linked statically, so that qemu needs
# only the cross compiler's own C and C++ runtime (-L /usr/TRIPLET). The
# emulated loader reads this machine's /etc/ld.so.cache, which lists i386
# libraries once libc6-i386 is installed (clang's runtime brings it): a libc
# of another release than the cross loader, under which the first thread
# never starts. LD_LIBRARY_PATH, set for the emulated program alone, keeps
# the loader to the cross runtime. A test that hangs fails after 300 s.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/debian_packages.sh
jobs=$(nproc 2>/dev/null || echo 2)

arches=("$@")
((${#arches[@]})) || arches=(aarch64 s390x i686)

# machine: Debian architecture, compiler triplet, multiarch directory, qemu.
declare -A debian_arch=([aarch64]=arm64 [s390x]=s390x [i686]=i386)
declare -A multiarch=([aarch64]=aarch64-linux-gnu [s390x]=s390x-linux-gnu [i686]=i386-linux-gnu)
declare -A qemu=([aarch64]=qemu-aarch64-static [s390x]=qemu-s390x-static [i686]=qemu-i386-static)

packages=(cmake ninja-build qemu-user-static)
for arch in "${arches[@]}"; do
  [[ -n "${debian_arch[$arch]:-}" ]] || { echo "unknown architecture $arch (aarch64, s390x, i686)" >&2; exit 2; }
  packages+=("g++-$arch-linux-gnu")
done
need_debian_packages "${packages[@]}"

for arch in "${arches[@]}"; do
  triplet=$arch-linux-gnu
  dir=build/cross/$arch
  sysroot=$PWD/$dir/sysroot
  echo "== $arch"
  unpack_debian_packages "$sysroot" "${debian_arch[$arch]}" libssl-dev libzstd-dev libgtest-dev
  libdir=$sysroot/usr/lib/${multiarch[$arch]}
  cmake -S . -B "$dir/tests" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$arch" \
    -DCMAKE_CXX_COMPILER="$triplet-g++" \
    -DCMAKE_CXX_FLAGS="-isystem $sysroot/usr/include/${multiarch[$arch]}" \
    -DCMAKE_FIND_ROOT_PATH="$sysroot;/usr/$triplet" \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_CROSSCOMPILING_EMULATOR="${qemu[$arch]};-L;/usr/$triplet;-E;LD_LIBRARY_PATH=/usr/$triplet/lib" \
    -DOPENSSL_USE_STATIC_LIBS=TRUE -DOPENSSL_INCLUDE_DIR="$sysroot/usr/include" \
    -DOPENSSL_CRYPTO_LIBRARY="$libdir/libcrypto.a" -DZSTD_INCLUDE_DIR="$sysroot/usr/include" \
    -DZSTD_LIBRARY="$libdir/libzstd.a" -DGTest_DIR="$libdir/cmake/GTest" \
    -DVARNICK_BUILD_TESTS=ON -DVARNICK_BUILD_MODULE=OFF >"$dir/configure.log" \
    || { cat "$dir/configure.log"; exit 1; }
  cmake --build "$dir/tests" --parallel "$jobs"
  file "$dir/tests/engine_tests" | sed 's/, BuildID.*//'
  # Test lists found under an earlier emulator setting would be used again.
  rm -f "$dir"/tests/*_tests.cmake
  ctest --test-dir "$dir/tests" --output-on-failure --parallel "$jobs" --timeout 300
done
