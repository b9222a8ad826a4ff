#!/usr/bin/env bash
# Runs Tcl's own test suite of its http package (tests/http.test with its tests/httpd server,
# from Debian's tcl8.6 source package) unchanged against fetchwire::http, and, for comparison,
# against Tcl's own http on the same machine. Fails when a test that passes with Tcl's http does
# not pass with fetchwire::http.
#
#   scripts/tcl-http-suite.sh [BUILD_DIR]      (default: build)
#
# The source package comes through a temporary apt configuration: the machine's own configured
# package sources, read now, as deb-src entries in a folder of this run, with their own lists and
# cache, so nothing of the machine's apt set-up changes and no copy of the sources is kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
tmp=$(mktemp -d /tmp/fw-tclhttp.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# ---- The machine's package sources, as source entries ----
mkdir -p "$tmp/parts" "$tmp/lists/partial" "$tmp/cache/archives/partial" "$tmp/src"
found=0
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  # deb822 stanzas: every stanza of binary packages becomes one of source packages.
  sed -e 's/^Types:.*/Types: deb-src/' "$f" >"$tmp/parts/$(basename "$f")"
  found=1
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -e "$f" ] || continue
  # One-line entries: "deb [options] URI suite components".
  sed -n -e 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >"$tmp/parts/$(basename "$f").list"
  found=1
done
if [ "$found" -eq 0 ]; then
  echo "tcl-http-suite: no apt sources configured on this machine" >&2
  exit 1
fi
apt=(apt-get -q -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$tmp/parts"
     -o "Dir::State::Lists=$tmp/lists" -o "Dir::Cache=$tmp/cache"
)
# As root, apt would hand the download to its own user, who cannot write into this folder.
[ "$(id -u)" -eq 0 ] && apt+=(-o "APT::Sandbox::User=root")
"${apt[@]}" update >"$tmp/update.log" 2>&1 || { cat "$tmp/update.log" >&2; exit 1; }
(cd "$tmp/src" && "${apt[@]}" source tcl8.6 >"$tmp/source.log" 2>&1) \
  || { cat "$tmp/source.log" >&2; exit 1; }
tests=$(echo "$tmp"/src/tcl8.6-*/tests)
[ -f "$tests/http.test" ] && [ -f "$tests/httpd" ] || { echo "tcl-http-suite: no tests/http.test" >&2; exit 1; }

# ---- The runs ----
# The wrapper loads fetchwire::http first, which then answers "package require http 2".
cat >"$tmp/with-fetchwire.tcl" <<EOF
set auto_path [linsert \$auto_path 0 [list $build]]
package require fetchwire::http
source [list $tests/http.test]
# The transfers must have gone through fetchwire::http's multi handle.
if {\$::http::fw::multi eq ""} {
    puts "fetchwire::http was not used"
}
EOF
cat >"$tmp/with-tcl.tcl" <<EOF
source [list $tests/http.test]
EOF
run() {
  # A hang is a failure: every run is bounded.
  (cd "$tests" && timeout 600 tclsh "$1" -verbose pbs) >"$2" 2>&1 || true
}
run "$tmp/with-tcl.tcl" "$tmp/tcl.out"
run "$tmp/with-fetchwire.tcl" "$tmp/fetchwire.out"

passed() { sed -n 's/^++++ \([^ ]*\) PASSED.*/\1/p' "$1" | sort; }
passed "$tmp/tcl.out" >"$tmp/tcl.passed"
passed "$tmp/fetchwire.out" >"$tmp/fetchwire.passed"
echo "Tcl's http:      $(grep -m1 'Total' "$tmp/tcl.out" || echo 'no summary')"
echo "fetchwire::http: $(grep -m1 'Total' "$tmp/fetchwire.out" || echo 'no summary')"
missing=$(comm -23 "$tmp/tcl.passed" "$tmp/fetchwire.passed")
if [ "$(wc -l <"$tmp/tcl.passed")" -eq 0 ]; then
  echo "tcl-http-suite: Tcl's own http passed nothing here" >&2
  cat "$tmp/tcl.out" >&2
  exit 1
fi
if grep -q "fetchwire::http was not used" "$tmp/fetchwire.out"; then
  echo "tcl-http-suite: the suite did not run on fetchwire::http" >&2
  exit 1
fi
if [ -n "$missing" ]; then
  echo "Passing with Tcl's http but not with fetchwire::http:" $missing >&2
  cat "$tmp/fetchwire.out" >&2
  exit 1
fi
echo "fetchwire::http passes every test of http.test that Tcl's http passes ($(wc -l <"$tmp/tcl.passed"))"
