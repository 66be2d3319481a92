# Sourced by the scripts in tools/: what they need from Debian's packages.
#
#   need_debian_packages PACKAGE...
#     Returns when every PACKAGE is installed. Run as root, it installs the
#     missing ones with apt-get; otherwise it names them in one line and exits.
#     Off Debian (no dpkg) it does nothing and the build reports what it lacks.
#
#   unpack_debian_packages DIR ARCH PACKAGE...
#     Downloads Debian's PACKAGEs built for ARCH (arm64, s390x, i386, ...) and
#     unpacks them under DIR without installing them. Installing a library of
#     another architecture beside the machine's own requires both to be of the
#     same version, which the archive's mirrors do not always offer at once
#     (one architecture's security update can lag another's); a private tree
#     of unpacked packages needs no such agreement. Run again with the same
#     list, it keeps what it unpacked before.

debian_apt_updated=""

debian_apt_update() {
  [[ -n "$debian_apt_updated" ]] && return 0
  apt-get update -qq >/dev/null 2>"${TMPDIR:-/tmp}/varnick-apt-update.log" \
    || { cat "${TMPDIR:-/tmp}/varnick-apt-update.log" >&2; return 1; }
  debian_apt_updated=1
}

need_debian_packages() {
  command -v dpkg-query >/dev/null 2>&1 || return 0
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing Debian packages: ${missing[*]}; install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing Debian packages: ${missing[*]}"
  local log="${TMPDIR:-/tmp}/varnick-apt-install.log"
  debian_apt_update
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >"$log" 2>&1 \
    || { tail -n 30 "$log" >&2; echo "apt-get install ${missing[*]} failed" >&2; exit 1; }
}

unpack_debian_packages() {
  local dir=$1 arch=$2
  shift 2
  local stamp="$dir/.unpacked"
  [[ -f "$stamp" && "$(cat "$stamp")" == "$arch $*" ]] && return 0
  if ! dpkg --print-architecture | grep -qx "$arch" && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    if [[ $(id -u) -ne 0 ]]; then
      echo "Debian's $arch packages are not known here; as root: dpkg --add-architecture $arch && apt-get update" >&2
      exit 1
    fi
    dpkg --add-architecture "$arch"
    debian_apt_updated=""
  fi
  # A list fetched before the architecture was added does not know its packages.
  if ! apt-cache show "$1:$arch" >/dev/null 2>&1; then
    [[ $(id -u) -eq 0 ]] || { echo "apt-cache does not know $1:$arch; as root: apt-get update" >&2; exit 1; }
    debian_apt_update
  fi
  rm -rf "$dir"
  mkdir -p "$dir/debs"
  local qualified=("${@/%/:$arch}")
  (cd "$dir/debs" && apt-get download -q "${qualified[@]}" >"$dir/download.log" 2>&1) \
    || { cat "$dir/download.log" >&2; echo "apt-get download ${qualified[*]} failed" >&2; exit 1; }
  local deb
  for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$dir"; done
  echo "$arch $*" >"$stamp"
}
