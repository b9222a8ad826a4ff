#!/usr/bin/env bash
# Builds the Tcl 9 and libcurl 8 releases that CI tests the package against, from Debian's sources:
#   scripts/other-versions.sh tcl9|tcl9-newest|curl8|curl8-newest ...
# prints the install prefix of each, one a line (progress goes to standard error). tcl9 and curl8 are
# the releases of Debian's stable suite (the first of $FETCHWIRE_DEPS_SUITES whose files the mirror
# serves), tcl9-newest and curl8-newest the newest release any of those suites serves. Each Tcl
# prefix also holds Thread 3, tcllib 2, Tk and the img package's window format, built for that Tcl.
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
if [ -n "${FETCHWIRE_DEPS_CACHE:-}" ]; then
  cache=$FETCHWIRE_DEPS_CACHE
elif [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/fetchwire-deps
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/fetchwire-deps
fi
jobs=$(nproc 2>/dev/null || echo 2)

say() { echo "other-versions: $*" >&2; }
die() { say "$*"; exit 1; }

[ $# -gt 0 ] || die "usage: $0 tcl9|tcl9-newest|curl8|curl8-newest ..."
for what in "$@"; do
  case $what in tcl9|tcl9-newest|curl8|curl8-newest) ;; *) die "unknown: $what (tcl9, tcl9-newest, curl8 or curl8-newest)" ;; esac
done

mkdir -p "$cache"
work=$(mktemp -d "${TMPDIR:-/tmp}/fetchwire-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The URI of the apt source entry for this machine's own release (deb822 files, then one-line lists).
own_mirror() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 1
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v want="$codename" '
      function flush() {
        if (uri != "" && enabled && types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " want " ")) {
          print uri; found = 1; exit
        }
        uri = ""; suites = ""; types = ""; enabled = 1
      }
      BEGIN { enabled = 1 }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]*#/ { next }
      tolower($1) == "types:" { $1 = ""; types = $0 }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "suites:" { $1 = ""; suites = $0 }
      tolower($1) == "enabled:" { enabled = (tolower($2) != "no") }
      END { if (!found) flush() }' "$f" | head -n 1 | grep . && return 0
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v want="$codename" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/ && i < NF) i++; i++ }
        if ($(i + 1) == want) { print $i; exit }
      }' "$f" | grep . && return 0
  done
  return 1
}

apt_opts=()
apt_ready=""
apt_setup() {
  [ -z "$apt_ready" ] || return "$apt_ready"
  apt_ready=1
  local uri
  uri=$(own_mirror) || { say "no Debian mirror found in the apt sources"; return 1; }
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/sources" "$work/apt/prefs"
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" "$suites" >"$work/apt/sources/newer.sources"
  apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/apt/sources"
    -o Dir::Etc::PreferencesParts="$work/apt/prefs" -o Dir::State::Lists="$work/apt/lists"
    -o Dir::Cache="$work/apt/cache" -o APT::Sandbox::User="$(id -un)")
  # A suite that the mirror lacks fails the update but leaves the others' lists usable.
  if ! apt-get "${apt_opts[@]}" -q update >"$work/apt.log" 2>&1; then
    ls "$work/apt/lists/"*_Sources* >/dev/null 2>&1 || { say "apt-get update failed"; return 1; }
    say "apt-get update: some suites failed, going on with the others"
  fi
  apt_ready=0
}

# Versions of source package $1 matching glob $2, without pre-releases. "stable": suite by suite in
# the order of $suites (Debian's stable release first), newest first within a suite; "newest": every
# suite's, newest first.
versions() {
  local suite list
  for suite in $suites; do
    for list in "$work/apt/lists/"*_dists_"${suite}"_main_source_Sources*; do
      [ -f "$list" ] || continue
      /usr/lib/apt/apt-helper cat-file "$list" |
        awk -v p="$1" '/^Package:/ { package = $2 } /^Version:/ && package == p { print $2 }' |
        while read -r v; do
          case $(upstream "$v") in *~*) ;; $2) echo "$v" ;; esac
        done | sort -rV
    done
  done | awk '!seen[$0]++' | if [ "$3" = newest ]; then
    while read -r v; do echo "$(upstream "$v") $v"; done | sort -rV | cut -d' ' -f2
  else cat; fi
}

# The upstream part of a Debian version: no epoch, no Debian revision, no repacking suffix.
upstream() {
  local v=${1#*:}
  v=${v%-*}
  echo "${v%%+*}"
}

# Downloads source package $1 version $2 and unpacks it into $work/src-$1/tree: the Debian source
# package when the mirror serves all of it, else its original tarball when apt could fetch that.
fetch() {
  local dir=$work/src-$1
  rm -rf "$dir" && mkdir -p "$dir"
  if (cd "$dir" && apt-get "${apt_opts[@]}" -q --download-only source "$1=$2") >>"$work/apt.log" 2>&1; then
    dpkg-source --skip-patches -x "$dir"/*.dsc "$dir/tree" >>"$work/apt.log" 2>&1
    return
  fi
  local orig
  orig=$(ls "$dir"/*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n 1) || true
  [ -n "$orig" ] || return 1
  say "$1 $2: no complete source package, building its original tarball"
  mkdir "$dir/tree" && tar -xf "$orig" -C "$dir/tree" --strip-components=1
}

build_tcl() { # source tree, prefix
  cd "$1/unix"
  ./configure --prefix="$2" --enable-shared --enable-threads --disable-zipfs
  make -j "$jobs"
  make INSTALL_DOC_TARGETS= INSTALL_PACKAGE_TARGETS= install
}

build_thread() { # source tree, Tcl prefix
  cd "$1"
  ./configure --prefix="$2" --with-tcl="$2/lib" --enable-threads
  make -j "$jobs"
  make install-binaries install-libraries
}

# Tk builds against the Tcl source tree; the installed headers stand in for it.
build_tk() { # source tree, Tcl prefix
  cd "$1/unix"
  ./configure --prefix="$2" --with-tcl="$2/lib"
  local headers=(TCL_GENERIC_DIR="$2/include" TCL_PLATFORM_DIR="$2/include")
  make -j "$jobs" "${headers[@]}"
  make INSTALL_DOC_TARGETS= "${headers[@]}" install
}

# Of the img package only img::window (and the base it needs): the picture of a Tk window.
build_img() { # source tree, Tcl prefix
  local part
  for part in base window; do
    (cd "$1/$part" && ./configure --prefix="$2" --with-tcl="$2/lib" --with-tk="$2/lib" \
       --with-tkimg="$1/base" && make -j "$jobs" && make install)
  done
}

build_tcllib() { # source tree, Tcl prefix
  cd "$1"
  "$2"/bin/tclsh9.* installer.tcl -pkg-path "$2/lib/tcllib$(upstream "$3")" \
    -no-examples -no-html -no-nroff -no-wait -no-gui -no-apps
}

# libcurl with the features of Debian's own package (less LDAP and RTMP, which no test uses).
build_curl() {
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

# Finds the release of source package $1 (glob $2, pick $3: stable or newest) to use and unpacks it
# unless file $4 (a format for its upstream version) says it is built; prints that version, or nothing.
choose() {
  local v built
  apt_setup || return 0
  for v in $(versions "$1" "$2" "$3"); do
    # shellcheck disable=SC2059
    built=$(printf "$4" "$(upstream "$v")")
    if [ -f "$built" ] || fetch "$1" "$v"; then
      upstream "$v"
      return
    fi
    say "$1 $v: not served by the mirror"
  done
}

# Runs build_$1 on the unpacked source into $2 (more arguments follow), its log shown when it fails.
build() {
  local what=$1 prefix=$2 started=$SECONDS log=$work/build-$1.log
  say "$what: building into $prefix"
  if ! ("build_$what" "$work/src-$3/tree" "$prefix" "${@:4}") >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    return 1
  fi
  say "$what: built in $((SECONDS - started)) s"
}

# The prefix a run chose last for $1 (tcl or curl, kind $2), else the newest complete one cached.
cached() {
  local last=""
  if [ -f "$cache/$1.$2" ]; then
    last=$cache/$(cat "$cache/$1.$2")
    [ -f "$last/.complete" ] || last=""
  fi
  if [ -z "$last" ]; then
    last=$(ls -d "$cache/$1"-*/ 2>/dev/null | while read -r d; do
      [ -f "$d.complete" ] && echo "${d%/}"; done | sort -V | tail -n 1 || true)
  fi
  [ -n "$last" ] || die "$1: no source to build and nothing cached (see the apt log above)"
  say "$1: the mirror gave nothing, using the cached $(basename "$last")"
  echo "$last"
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
}

# Prints the prefix for $1 (tcl9, tcl9-newest, curl8 or curl8-newest), building what the cache lacks.
provide() {
  local what=${1%-newest} kind=stable package glob name
  [ "$what" = "$1" ] || kind=newest
  case $what in
    tcl9) package=tcl9.0 glob='9.0.*' name=tcl ;;
    curl8) package=curl glob='8.*' name=curl ;;
  esac
  local version prefix
  version=$(choose "$package" "$glob" "$kind" "$cache/$name-%s/.complete")
  if [ -z "$version" ]; then
    prefix=$(cached "$name" "$kind")
  else
    prefix=$cache/$name-$version
    exec 8>"$cache/.lock-$name-$version"
    flock 8
    if [ -f "$prefix/.complete" ]; then
      say "$package $version: cached in $prefix"
    else
      scripts/deps.sh other-versions >&2
      [ -d "$work/src-$package/tree" ] || die "$package $version: its source went while waiting for the lock"
      rm -rf "$prefix"
      build "$name" "$prefix" "$package" || { rm -rf "$prefix"; die "$package $version: build failed"; }
      echo "$version" >"$prefix/.complete"
    fi
    basename "$prefix" >"$cache/$name.$kind"
  fi
  [ "$name" != tcl ] || addons "$prefix" "$kind"
  exec 8>&-
  echo "$prefix"
}

if ! apt_setup; then [ -f "$work/apt.log" ] && tail -n 5 "$work/apt.log" >&2; fi
for what in "$@"; do
  provide "$what"
done
