#!/usr/bin/env bash
# Builds the Tcl 9 and libcurl 8 releases that CI tests the package against, from Debian's sources:
#   scripts/other-versions.sh tcl9|tcl9-newest|curl8|curl8-newest ...
# prints the install prefix of each, one a line (progress goes to standard error). tcl9 and curl8 are
# the releases of Debian's stable suite (the first of $FETCHWIRE_DEPS_SUITES whose files the mirror
# serves), tcl9-newest and curl8-newest the newest release any of those suites serves. Each Tcl
# prefix also holds Thread 3, tcllib 2, Tk and the img package's window format, built for that Tcl,
# and tcl-tls when it builds (without it the tests that need it skip).
#
# Each prefix is kept in $FETCHWIRE_DEPS_CACHE (default /var/cache/fetchwire-deps as root,
# ~/.cache/fetchwire-deps otherwise), named after the upstream version, so a later run that finds the
# same version builds nothing; a lock per prefix lets several runs share the cache. The sources come
# through a temporary apt configuration: the machine's own Debian mirror, read from its apt sources,
# with deb-src entries for the newer suites. A release whose .dsc the mirror lacks (it may list files
# it cannot deliver) is built from its original tarball when apt could fetch that, checked against
# the index. Without the mirror, the prefix a run chose last, else the newest complete one cached, is
# used. Debian's own patches are left out: they only split the packaging (library flavours, symbol
# versions, library names), and leaving them out needs no autotools run.
set -euo pipefail
cd "$(dirname "$0")/.."

suites=${FETCHWIRE_DEPS_SUITES:-trixie forky sid}
jobs=$(nproc 2>/dev/null || echo 2)

say() { echo "other-versions: $*" >&2; }
die() { say "$*"; exit 1; }

[ $# -gt 0 ] || die "usage: $0 tcl9|tcl9-newest|curl8|curl8-newest ..."
for what in "$@"; do
  case $what in tcl9|tcl9-newest|curl8|curl8-newest) ;; *) die "unknown: $what (tcl9, tcl9-newest, curl8 or curl8-newest)" ;; esac
done

build_deps=other-versions
. scripts/debian-sources.sh

build_tcl() { # source tree, prefix
  cd "$1/unix" &&
    ./configure --prefix="$2" --enable-shared --enable-threads --disable-zipfs &&
    make -j "$jobs" &&
    make INSTALL_DOC_TARGETS= INSTALL_PACKAGE_TARGETS= install
}

build_thread() { # source tree, Tcl prefix
  cd "$1" &&
    ./configure --prefix="$2" --with-tcl="$2/lib" --enable-threads &&
    make -j "$jobs" &&
    make install-binaries install-libraries
}

# Tk builds against the Tcl source tree; the installed headers stand in for it.
build_tk() { # source tree, Tcl prefix
  cd "$1/unix" &&
    ./configure --prefix="$2" --with-tcl="$2/lib" &&
    local headers=(TCL_GENERIC_DIR="$2/include" TCL_PLATFORM_DIR="$2/include") &&
    make -j "$jobs" "${headers[@]}" &&
    make INSTALL_DOC_TARGETS= "${headers[@]}" install
}

# Of the img package only img::window (and the base it needs): the picture of a Tk window.
build_img() { # source tree, Tcl prefix
  local part
  for part in base window; do
    (cd "$1/$part" && ./configure --prefix="$2" --with-tcl="$2/lib" --with-tk="$2/lib" \
       --with-tkimg="$1/base" && make -j "$jobs" && make install) || return 1
  done
}

build_tcllib() { # source tree, Tcl prefix
  cd "$1" &&
    "$2"/bin/tclsh9.* installer.tcl -pkg-path "$2/lib/tcllib$(upstream "$3")" \
      -no-examples -no-html -no-nroff -no-wait -no-gui -no-apps
}

# tcl-tls for the tests of https through a registered tls::socket (Tcl's http as the oracle).
build_tls() { # source tree, Tcl prefix
  cd "$1" &&
    ./configure --prefix="$2" --exec-prefix="$2" --with-tcl="$2/lib" --disable-rpath &&
    make -j "$jobs" && make install-binaries install-libraries &&
    echo 'package require tls' >"$1/loads.tcl" && "$2"/bin/tclsh9.* "$1/loads.tcl"
}

# libcurl with the features of Debian's own package (less LDAP and RTMP, which no test uses).
build_curl() {
  cd "$1" &&
    ./configure --prefix="$2" --disable-static --disable-dependency-tracking --disable-manual --disable-docs \
      --enable-symbol-hiding --enable-threaded-resolver --with-openssl --with-nghttp2 --with-libssh2 \
      --with-zlib --with-brotli --with-zstd --with-libidn2 --with-libpsl --with-gssapi \
      --with-ca-path=/etc/ssl/certs --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt \
      --disable-ldap --without-librtmp &&
    make -j "$jobs" -C lib &&
    make -C lib install &&
    make -C include install &&
    make install-pkgconfigDATA install-binSCRIPTS
}

# Thread, tcllib, Tk and img::window in Tcl prefix $1, each built unless the prefix has that version
# already: Debian's stable releases, Tk the release of the same pick ($2) as Tcl.
addons() {
  local package name glob kind version
  for package in tclthread3:thread:3.*:stable tcllib:tcllib:2.*:stable tk9.0:tk:9.0.*:$2 \
                 libtk-img:img:2.*:stable; do
    IFS=: read -r package name glob kind <<<"$package"
    version=$(choose "$package" "$glob" "$kind" "$1/.$name-%s")
    [ -n "$version" ] || { ls "$1/.$name"-* >/dev/null 2>&1 && continue; die "$package: no source to build"; }
    [ -f "$1/.$name-$version" ] && continue
    build "$name" "$1" "$package" "$version" || die "$package $version: build failed"
    rm -f "$1/.$name"-* && echo "$version" >"$1/.$name-$version"
  done
  optional_tls "$1"
}

# tcl-tls in Tcl prefix $1 like the others, but a missing source or a failed build only leaves the
# tests that need it skipped (constraint tls); a later run tries again.
optional_tls() {
  local version skip="the https tests through tls::socket skip (constraint tls)"
  version=$(choose tcltls '1.*' stable "$1/.tls-%s")
  if [ -z "$version" ]; then
    ls "$1/.tls"-* >/dev/null 2>&1 || say "tcltls: no source to build; $skip"
    return 0
  fi
  [ -f "$1/.tls-$version" ] && return 0
  rm -rf "$1"/lib/tls[0-9]* && rm -f "$1/.tls"-*
  if build tls "$1" tcltls; then
    echo "$version" >"$1/.tls-$version"
  else
    rm -rf "$1"/lib/tls[0-9]*
    say "tcltls $version: build failed; $skip"
  fi
}

# Prints the prefix for $1 (tcl9, tcl9-newest, curl8 or curl8-newest), building what the cache lacks.
provide() {
  local what=${1%-newest} kind=stable package glob name
  [ "$what" = "$1" ] || kind=newest
  case $what in
    tcl9) package=tcl9.0 glob='9.0.*' name=tcl ;;
    curl8) package=curl glob='8.*' name=curl ;;
  esac
  local prefix
  provide_prefix "$name" "$name" "$package" "$glob" "$kind"
  [ "$name" != tcl ] || addons "$prefix" "$kind"
  exec 8>&-
  echo "$prefix"
}

if ! apt_setup; then [ -f "$work/apt.log" ] && tail -n 5 "$work/apt.log" >&2; fi
for what in "$@"; do
  provide "$what"
done
