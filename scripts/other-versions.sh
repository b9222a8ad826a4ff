#!/usr/bin/env bash
# Builds the Tcl 9 and the libcurl 8 that CI tests the package against, from Debian's source packages:
#   scripts/other-versions.sh tcl9|curl8 ...
# prints the install prefix of each, one a line (progress goes to standard error).
#
# Each prefix is kept in $FETCHWIRE_DEPS_CACHE (default /var/cache/fetchwire-deps as root,
# ~/.cache/fetchwire-deps otherwise), named after the source package and its version, so a later run
# that finds the same version builds nothing. The sources come through a temporary apt configuration:
# the machine's own Debian mirror, read from its apt sources, with deb-src entries for newer suites
# ($FETCHWIRE_DEPS_SUITES). The release of the wanted major from the first of those suites whose files
# the mirror serves is taken, the newest there (a mirror may list versions it cannot deliver). Without the mirror, the newest complete prefix
# in the cache is used. Debian's own patches are left out: they only split the packaging (library
# flavours, symbol versions, library names), and leaving them out needs no autotools run.
set -euo pipefail
cd "$(dirname "$0")/.."

suites=${FETCHWIRE_DEPS_SUITES:-trixie forky sid}
jobs=$(nproc 2>/dev/null || echo 2)

say() { echo "other-versions: $*" >&2; }
die() { say "$*"; exit 1; }

[ $# -gt 0 ] || die "usage: $0 tcl9|curl8 ..."
for what in "$@"; do
  case $what in tcl9|curl8) ;; *) die "unknown: $what (tcl9 or curl8)" ;; esac
done

build_deps=other-versions
. scripts/debian-sources.sh

build_tcl9() { # source tree, prefix
  cd "$1/unix"
  ./configure --prefix="$2" --enable-shared --enable-threads --disable-zipfs
  make -j "$jobs"
  make INSTALL_DOC_TARGETS= INSTALL_PACKAGE_TARGETS= install
}

# libcurl with the features of Debian's own package (less LDAP and RTMP, which no test uses).
build_curl8() {
  cd "$1"
  ./configure --prefix="$2" --disable-static --disable-dependency-tracking --disable-manual --disable-docs \
    --enable-symbol-hiding --enable-threaded-resolver --with-openssl --with-nghttp2 --with-libssh2 \
    --with-zlib --with-brotli --with-zstd --with-libidn2 --with-libpsl --with-gssapi \
    --with-ca-path=/etc/ssl/certs --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt \
    --disable-ldap --without-librtmp
  make -j "$jobs" -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA install-binSCRIPTS
}

# Prints the prefix for $1 (tcl9 or curl8), building it when the cache has none for that version.
provide() {
  case $1 in
    tcl9) provide_built tcl9 tcl9.0 '9.0.*' ;;
    curl8) provide_built curl8 curl '8.*' ;;
  esac
}

if ! apt_setup; then [ -f "$work/apt.log" ] && tail -n 5 "$work/apt.log" >&2; fi
for what in "$@"; do
  provide "$what"
done
