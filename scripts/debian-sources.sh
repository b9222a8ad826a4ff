# Debian source packages through a temporary apt configuration, for the scripts that build
# dependencies from them (sourced). The sourcing script sets $suites (the Debian suites to take
# sources from, in order of preference), $build_deps (what scripts/deps.sh installs before a build)
# and say/die; this file sets $cache and $work and removes $work on exit.
#
# $cache is $FETCHWIRE_DEPS_CACHE, else /var/cache/fetchwire-deps as root, else
# ~/.cache/fetchwire-deps. The sources come from the machine's own Debian mirror, read from its apt
# sources, with deb-src entries for $suites.

if [ -n "${FETCHWIRE_DEPS_CACHE:-}" ]; then
  cache=$FETCHWIRE_DEPS_CACHE
elif [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/fetchwire-deps
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/fetchwire-deps
fi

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
  # Callers test build's status, which turns off set -e in every step it runs (also in a subshell
  # of its own): the build_ functions chain their steps with && for that.
  ("build_$what" "$work/src-$3/tree" "$prefix" "${@:4}") >"$log" 2>&1 &
  if ! wait $!; then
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

# Sets prefix to the prefix of source package $3 (glob $4 on its upstream version, pick $5: stable
# or newest), built by build_$1 into $cache/$2-<upstream version> unless the cache has it. The
# prefix's lock stays held on descriptor 8 until the caller closes it (more may go into the prefix).
# Without the mirror, the prefix a run chose last, else the newest one cached.
provide_prefix() {
  local name=$1 stem=$2 package=$3 glob=$4 kind=$5 version
  version=$(choose "$package" "$glob" "$kind" "$cache/$stem-%s/.complete")
  if [ -z "$version" ]; then
    prefix=$(cached "$stem" "$kind")
    return
  fi
  prefix=$cache/$stem-$version
  exec 8>"$cache/.lock-$stem-$version"
  flock 8
  if [ -f "$prefix/.complete" ]; then
    say "$package $version: cached in $prefix"
  else
    scripts/deps.sh "$build_deps" >&2
    [ -d "$work/src-$package/tree" ] || die "$package $version: its source went while waiting for the lock"
    rm -rf "$prefix"
    build "$name" "$prefix" "$package" || { rm -rf "$prefix"; die "$package $version: build failed"; }
    echo "$version" >"$prefix/.complete"
  fi
  basename "$prefix" >"$cache/$stem.$kind"
}
