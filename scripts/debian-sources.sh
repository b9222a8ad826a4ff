# Debian source packages through a temporary apt configuration, for the scripts that build
# dependencies from them (sourced). The sourcing script sets $suites (the Debian suites to take
# sources from, in order of preference) and say/die; this file sets $cache and $work, takes the
# cache's lock, and removes $work on exit.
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
exec 9>"$cache/.lock"
flock 9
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

# Versions of source package $1 matching glob $2, without pre-releases: suite by suite in the order
# of $suites (Debian's stable release first), newest first within a suite.
versions() {
  local suite list
  for suite in $suites; do
    for list in "$work/apt/lists/"*_dists_"${suite}"_main_source_Sources*; do
      [ -f "$list" ] || continue
      /usr/lib/apt/apt-helper cat-file "$list" |
        awk -v p="$1" '/^Package:/ { package = $2 } /^Version:/ && package == p { print $2 }' |
        while read -r v; do
          case $v in *~*) ;; $2) echo "$v" ;; esac
        done | sort -rV
    done
  done | awk '!seen[$0]++'
}

# Downloads and unpacks source package $1 version $2 into $work/src-$1/tree.
fetch() {
  local dir=$work/src-$1
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" && apt-get "${apt_opts[@]}" -q --download-only source "$1=$2") >>"$work/apt.log" 2>&1 || return 1
  dpkg-source --skip-patches -x "$dir"/*.dsc "$dir/tree" >>"$work/apt.log" 2>&1
}

# Prints the prefix of source package $2 at the newest version matching glob $3, built by the
# function build_$1 (source tree, prefix) into $cache/$4-<version> ($4 defaults to $2) unless the cache
# has it. Before building, scripts/deps.sh $build_deps installs what the build needs.
provide_built() {
  local what=$1 package=$2 glob=$3 stem=${4:-$2}
  local version="" v
  if apt_setup; then
    for v in $(versions "$package" "$glob"); do
      if [ -f "$cache/$stem-${v//:/_}/.complete" ]; then version=$v; break; fi
      if fetch "$package" "$v"; then version=$v; break; fi
      say "$package $v: not served by the mirror"
    done
  fi
  if [ -z "$version" ]; then
    # The one a run chose last, else the newest one cached.
    local last=""
    if [ -f "$cache/$stem.chosen" ]; then
      last=$cache/$(cat "$cache/$stem.chosen")
      [ -f "$last/.complete" ] || last=""
    fi
    if [ -z "$last" ]; then
      last=$(ls -d "$cache/$stem"-*/ 2>/dev/null | while read -r d; do
        [ -f "$d.complete" ] && echo "${d%/}"; done | sort -V | tail -n 1 || true)
    fi
    [ -n "$last" ] || die "$package: no source to build and nothing cached (see the apt log above)"
    say "$package: the mirror gave nothing, using the cached $(basename "$last")"
    echo "$last"
    return
  fi
  local prefix=$cache/$stem-${version//:/_}
  if [ -f "$prefix/.complete" ]; then
    say "$package $version: cached in $prefix"
  else
    scripts/deps.sh "$build_deps" >&2
    say "$package $version: building into $prefix"
    rm -rf "$prefix"
    local started=$SECONDS log=$work/build-$what.log
    # In the background, where a failing step of the build stops it (not so in a condition).
    ("build_$what" "$work/src-$package/tree" "$prefix") >"$log" 2>&1 &
    if ! wait $!; then
      tail -n 40 "$log" >&2
      rm -rf "$prefix"
      die "$package $version: build failed"
    fi
    echo "$version" >"$prefix/.complete"
    say "$package $version: built in $((SECONDS - started)) s"
  fi
  basename "$prefix" >"$cache/$stem.chosen"
  echo "$prefix"
}
