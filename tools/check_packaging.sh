#!/usr/bin/env bash
# Builds the release wheels (tools/build_wheels.sh) and checks them: each is
# tagged manylinux_2_17 or older, as auditwheel reads it, and needs no shared
# library beyond glibc's. The x86_64 wheel is installed into a fresh virtual
# environment of every CPython from 3.8 to 3.13 found on the machine and
# passes the Python tests there; the aarch64 wheel is installed for Debian's
# arm64 CPython and passes them under qemu-user. Checks the type stubs with
# stubtest and mypy; builds the source distribution and passes the tests from
# it alone, and checks that a build without OpenSSL says what to install.
# The wheels' command opens the system's libcurl for fetch: it passes the
# fetch tests (nginx and a faulty server, both on 127.0.0.1) on x86_64 and
# under qemu-user on aarch64, and where libcurl is missing says so in one line.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source tools/debian_packages.sh
need_debian_packages binutils qemu-user-static gcc-aarch64-linux-gnu libcurl4 nginx util-linux
work=$root/build/packaging
rm -rf "$work"
mkdir -p "$work"
python -m pip install --quiet --disable-pip-version-check build

echo "== wheels"
bash tools/build_wheels.sh
auditwheel=$root/build/wheels/venv/bin/auditwheel
declare -A wheel_for=()
for arch in x86_64 aarch64; do
  found=("$root"/build/wheels/wheelhouse/varnick-*-cp38-abi3-*_"$arch".whl)
  [[ ${#found[@]} -eq 1 && -f ${found[0]} ]] || { echo "expected one cp38-abi3 $arch wheel: ${found[*]}"; exit 1; }
  wheel=${found[0]}
  wheel_for[$arch]=$wheel
  shown=$("$auditwheel" show "$wheel" 2>&1)
  tag=$(tr '\n' ' ' <<<"$shown" | grep -oE 'consistent with the following platform tag: *"[^"]+"' | grep -oE '"[^"]+"' | tr -d '"')
  echo "$(basename "$wheel"): $tag ($(du -k "$wheel" | cut -f1) KiB)"
  if ! [[ $tag =~ ^manylinux_2_([0-9]+)_$arch$ ]] || ((BASH_REMATCH[1] > 17)); then
    echo "$shown"
    echo "auditwheel gives the $arch wheel ${tag:-no platform tag}, not manylinux_2_17 or older"
    exit 1
  fi
  # Nothing but glibc: no libstdc++, no bundled libcrypto or libzstd.
  unpacked=$work/unpacked-$arch
  mkdir -p "$unpacked"
  (cd "$unpacked" && python -m zipfile -e "$wheel" .)
  for binary in "$unpacked"/varnick.abi3.so "$unpacked"/varnick-*.data/scripts/varnick; do
    needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -vE '^(libc\.so\.6|libpthread\.so\.0|libdl\.so\.2|libm\.so\.6|ld-linux.*)$' || true)
    [[ -z "$needed" ]] || { echo "$(basename "$binary") ($arch) needs $needed"; exit 1; }
  done
  ls "$unpacked"/varnick-*.dist-info/licenses/LICENSE-{OpenSSL,zstd,curl} >/dev/null
  # libcurl is opened at run time, never linked (see tools/build_wheels.sh),
  # and the statically linked libcrypto stays out of the command's dynamic
  # symbols, so the system's libcurl keeps its own.
  exported=$(nm -D --defined-only "$unpacked"/varnick-*.data/scripts/varnick | grep -E ' (curl_|EVP_|OPENSSL_|ZSTD_)' || true)
  [[ -z "$exported" ]] || { echo "the $arch command exports $exported"; exit 1; }
done
wheel=${wheel_for[x86_64]}

echo "== interpreters"
found=()
for minor in 8 9 10 11 12 13; do
  candidate=""
  for dir in "$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"/versions/3."$minor".*; do
    [[ -x "$dir/bin/python3.$minor" ]] && candidate="$dir/bin/python3.$minor"
  done
  [[ -z "$candidate" ]] && candidate=$(command -v "python3.$minor" || true)
  [[ -n "$candidate" ]] && found+=("$candidate")
done
printf '  %s\n' "${found[@]}"
if ((${#found[@]} < 3)); then
  echo "found ${#found[@]} CPython interpreters between 3.8 and 3.13; at least 3 are needed"
  exit 1
fi

for interpreter in "${found[@]}"; do
  version=$("$interpreter" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  echo "== CPython $version"
  venv=$work/venv-$version
  "$interpreter" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "$wheel[test]"
  # From a folder outside the tree, so that only the installed wheel is seen.
  (cd "$work" && PATH="$venv/bin:$PATH" "$venv/bin/python" -m pytest -q -p no:cacheprovider -m "not slow" \
      -c "$root/pyproject.toml" --rootdir "$root" "$root/src/module/tests" "$root/src/cli/tests")
done

echo "== fetch"
# The wheel's command, over this machine's libcurl.so.4: the fetch tests
# (which skip without fetch, hence the first check).
PATH="$venv/bin:$PATH" varnick fetch --help >/dev/null
(cd "$work" && PATH="$venv/bin:$PATH" "$venv/bin/python" -m pytest -q -p no:cacheprovider -m "not slow" \
    -c "$root/pyproject.toml" --rootdir "$root" "$root/src/fetch/tests")
# Without libcurl, one line and status 2, and the other commands still work:
# every libcurl the loader knows of is covered with /dev/null in a mount
# namespace of its own (root only; the aarch64 run below checks the same
# message where the emulated system has no libcurl).
fetch_says() {
  local status=0 said
  said=$("$@" fetch http://127.0.0.1:9/x "$work/fetched" 2>&1) || status=$?
  [[ $status -eq 2 && $said == "varnick: fetch needs libcurl (libcurl.so.4), which this system lacks; install curl's library (libcurl4 on Debian and Ubuntu, libcurl on Fedora)" ]] \
    || { echo "without libcurl, varnick fetch said (status $status): $said"; exit 1; }
  [[ ! -e "$work/fetched" ]] || { echo "varnick fetch without libcurl left $work/fetched"; exit 1; }
}
if unshare --mount true 2>/dev/null; then
  printf '%s\n' '#!/bin/sh' \
    'for library in $(ldconfig -p | sed -n "s/^[[:space:]]*libcurl\(-gnutls\)\{0,1\}\.so\.4 .*=> //p"); do' \
    '  mount --bind /dev/null "$(readlink -f "$library")" || exit 1' \
    'done' \
    'exec "$@"' >"$work/without-libcurl"
  chmod +x "$work/without-libcurl"
  fetch_says unshare --mount "$work/without-libcurl" "$venv/bin/varnick"
  unshare --mount "$work/without-libcurl" "$venv/bin/varnick" signature "$root/LICENSE" "$work/LICENSE.vsig" >/dev/null
else
  echo "not root: the message without libcurl is checked under qemu-user only"
fi

echo "== aarch64 under qemu-user"
# Debian's arm64 CPython, unpacked into a tree of its own, runs under
# qemu-aarch64 -L TREE; the wheel and the test packages are installed beside
# it with this machine's pip. sys.executable, the command and the compiler
# the tests call are host scripts that start the arm64 programs, since
# without binfmt_misc the kernel cannot run them directly.
arm=$work/aarch64
unpack_debian_packages "$root/build/qemu/aarch64-python" arm64 libc6 libgcc-s1 libpython3.11-minimal \
  python3.11-minimal libpython3.11-stdlib libexpat1 zlib1g libssl3 libbz2-1.0 libffi8 liblzma5 libuuid1 libcrypt1
sysroot=$root/build/qemu/aarch64-python
python -m pip install --quiet --disable-pip-version-check --target "$arm/site" --platform manylinux2014_aarch64 \
  --python-version 3.11 --implementation cp --only-binary=:all: "${wheel_for[aarch64]}[test]"
mkdir -p "$arm/bin"
printf '#!/bin/sh\nexec qemu-aarch64-static -L "%s" -0 "$0" "%s/usr/bin/python3.11" "$@"\n' "$sysroot" "$sysroot" >"$arm/bin/python3"
printf '#!/bin/sh\nexec qemu-aarch64-static -L "%s" "%s/bin/varnick" "$@"\n' "$sysroot" "$arm/site" >"$arm/bin/varnick"
printf '#!/bin/sh\nexec aarch64-linux-gnu-gcc "$@"\n' >"$arm/bin/cc"
chmod +x "$arm"/bin/*
(cd "$arm" && PYTHONPATH="$arm/site" PATH="$arm/bin:$PATH" python3 -c \
  'import platform, varnick; assert platform.machine() == "aarch64", platform.machine(); print(varnick.__file__)')
# Left out under emulation: the memory tests, which read the resident size
# or limit the address space of the process, both qemu's own there; the
# tests that time how fast a signal ends the work, on hundreds of MiB that
# qemu takes minutes to get through; and the Dask cluster, whose worker
# processes each take qemu a minute to start.
(cd "$arm" && PYTHONPATH="$arm/site" PATH="$arm/bin:$PATH" python3 -m pytest -q -p no:cacheprovider -m "not slow" \
    -c "$root/pyproject.toml" --rootdir "$root" "$root/src/module/tests" "$root/src/cli/tests" \
    --deselect src/cli/tests/test_cli_signals.py \
    -k "not test_many_calls_leave_memory_and_objects_flat and not exhausted_memory and not ctrl_c_ends \
        and not dask_cluster")
# The tree above has no libcurl: fetch says so. With Debian's arm64 libcurl4
# in a tree of its own, the aarch64 command passes the fetch tests, driven
# from this machine's Python (the servers are this machine's too), all but
# the one that times how fast Ctrl-C ends a fetch.
fetch_says "$arm/bin/varnick"
curl_tree=$root/build/qemu/aarch64-curl
unpack_debian_packages "$curl_tree" arm64 libc6 libgcc-s1 gcc-12-base libcurl4 libbrotli1 libcom-err2 libdb5.3 \
  libffi8 libgmp10 libgnutls30 libgssapi-krb5-2 libhogweed6 libidn2-0 libk5crypto3 libkeyutils1 libkrb5-3 \
  libkrb5support0 libldap-2.5-0 libnettle8 libnghttp2-14 libp11-kit0 libpsl5 librtmp1 libsasl2-2 \
  libsasl2-modules-db libssh2-1 libssl3 libtasn1-6 libunistring2 libzstd1 zlib1g
mkdir -p "$arm/curl-bin"
printf '#!/bin/sh\nexec qemu-aarch64-static -L "%s" "%s/bin/varnick" "$@"\n' "$curl_tree" "$arm/site" >"$arm/curl-bin/varnick"
chmod +x "$arm/curl-bin/varnick"
(cd "$work" && PATH="$arm/curl-bin:$venv/bin:$PATH" "$venv/bin/python" -m pytest -q -p no:cacheprovider -m "not slow" \
    -c "$root/pyproject.toml" --rootdir "$root" "$root/src/fetch/tests" -k "not ctrl_c")

echo "== type stubs"
typing_venv=$work/venv-$(python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
"$typing_venv/bin/python" -m pip install --quiet --disable-pip-version-check mypy
(cd "$work" && "$typing_venv/bin/python" -m mypy.stubtest varnick \
    --allowlist "$root/src/module/tests/typing/stubtest_allowlist.txt")
(cd "$work" && "$typing_venv/bin/python" -m mypy --strict "$root/src/module/tests/typing/uses_the_module.py")
if (cd "$work" && "$typing_venv/bin/python" -m mypy "$root/src/module/tests/typing/keyword_block_size.py" \
      > "$work/keyword.txt" 2>&1); then
  echo "a keyword block_size type-checked"
  exit 1
fi
grep -q 'Unexpected keyword argument "block_size"' "$work/keyword.txt" || { cat "$work/keyword.txt"; exit 1; }
if (cd "$work" && "$typing_venv/bin/python" -m mypy "$root/src/module/tests/typing/text_file_refused.py" \
      > "$work/text_file.txt" 2>&1); then
  echo "a text file type-checked as a delta"
  exit 1
fi
grep -q 'Argument 2 to "file_patch" has incompatible type' "$work/text_file.txt" || { cat "$work/text_file.txt"; exit 1; }
echo "stubtest and mypy: ok"

echo "== source distribution"
python -m build --sdist --outdir "$work/sdist" . >/dev/null
sdists=("$work"/sdist/varnick-*.tar.gz)
listing=$(tar -tzf "${sdists[0]}")
if grep -E '/(bench|fuzz|build|\.ci)/' <<<"$listing"; then
  echo "the sdist carries development files"
  exit 1
fi
mkdir -p "$work/from-sdist"
tar -xzf "${sdists[0]}" -C "$work/from-sdist"
unpacked=("$work"/from-sdist/varnick-*)
sdist_venv=$work/venv-sdist
python -m venv "$sdist_venv"
(cd "${unpacked[0]}" && PATH="$sdist_venv/bin:$PATH" bash tools/run_tests.sh --quick)
# Without OpenSSL the build stops with the packages to install.
if cmake -S "${unpacked[0]}" -B "$work/no-openssl" -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON \
    -DVARNICK_BUILD_MODULE=OFF >"$work/no-openssl.log" 2>&1; then
  echo "a build without OpenSSL configured"
  exit 1
fi
grep -q "libssl-dev" "$work/no-openssl.log" && grep -q "openssl-devel" "$work/no-openssl.log" \
  || { cat "$work/no-openssl.log"; echo "the build without OpenSSL does not name the packages"; exit 1; }
echo "sdist: $(basename "${sdists[0]}") ($(du -k "${sdists[0]}" | cut -f1) KiB, $(wc -l <<<"$listing") entries)"
