#!/usr/bin/env bash
# Makes sure the Debian packages a make target needs are present.
#   scripts/deps.sh build|test|doc|other-versions|windows
# As root, missing packages are installed with apt-get; otherwise they are named and we stop.
set -eu
build_packages="cmake g++ make tcl-dev libcurl4-openssl-dev"
# xvfb, tk and libtk-img: the Tk example runs in a virtual X server, and its window is photographed.
test_packages="$build_packages tcllib tcl-thread python3-pyftpdlib openssh-server openssh-client nginx-light openssl
  xvfb tk libtk-img"
doc_packages="$build_packages tcllib"
# What scripts/other-versions.sh needs to build Tcl 9 (with Tk) and libcurl 8 from source.
other_packages="dpkg-dev gcc make pkg-config zlib1g-dev libssl-dev libnghttp2-dev libssh2-1-dev
  libbrotli-dev libzstd-dev libidn2-dev libpsl-dev libkrb5-dev libx11-dev libxft-dev libxss-dev"
# What scripts/windows.sh needs to cross-build for Windows and run the tests under wine.
windows_packages="dpkg-dev make cmake tcl g++-mingw-w64-x86-64 libz-mingw-w64-dev wine64 openssl
  python3-pyftpdlib"
case "${1:-build}" in
  build) wanted=$build_packages ;;
  test) wanted=$test_packages ;;
  doc) wanted=$doc_packages ;;
  other-versions) wanted=$other_packages ;;
  windows) wanted=$windows_packages ;;
  *) echo "usage: $0 build|test|doc|other-versions|windows" >&2; exit 2 ;;
esac
missing=""
for package in $wanted; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q $missing >/dev/null || { apt-get update -q >/dev/null && apt-get install -y -q $missing >/dev/null; }
  # The SSH tests start their own sshd; the system service is not wanted.
  case "$missing" in *openssh-server*) service ssh stop >/dev/null 2>&1 || true ;; esac
  # The HTTP/2 tests start their own nginx.
  case "$missing" in *nginx*) service nginx stop >/dev/null 2>&1 || true ;; esac
else
  echo "Missing Debian packages:$missing" >&2
  echo "Install them with: sudo apt-get install$missing" >&2
  exit 1
fi
