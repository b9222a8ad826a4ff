#!/bin/sh
# Runs a Windows program (the cross build's tclsh86.exe) under wine64, in a wine prefix of its own:
# $FETCHWIRE_WINEPREFIX, else wine64-prefix in the dependency cache (/var/cache/fetchwire-deps as
# root, ~/.cache/fetchwire-deps otherwise). The prefix is made on first use, with the graphics
# driver "null": Tcl's Windows sockets need a window station, and no X server is needed then.
set -eu
if [ -n "${FETCHWIRE_WINEPREFIX:-}" ]; then
  WINEPREFIX=$FETCHWIRE_WINEPREFIX
elif [ -n "${FETCHWIRE_DEPS_CACHE:-}" ]; then
  WINEPREFIX=$FETCHWIRE_DEPS_CACHE/wine64-prefix
elif [ "$(id -u)" -eq 0 ]; then
  WINEPREFIX=/var/cache/fetchwire-deps/wine64-prefix
else
  WINEPREFIX=${XDG_CACHE_HOME:-$HOME/.cache}/fetchwire-deps/wine64-prefix
fi
export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all} WINELOADER=/usr/lib/wine/wine64
# --print-prefix: where the prefix is (the tests' helpers on the Linux side map its drives).
if [ "${1:-}" = --print-prefix ]; then echo "$WINEPREFIX"; exit 0; fi
wine=/usr/lib/wine/wine64
if [ ! -f "$WINEPREFIX/.fetchwire-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 8
    if [ ! -f "$WINEPREFIX/.fetchwire-ready" ]; then
      WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot --init </dev/null >/dev/null 2>&1
      "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
      /usr/lib/wine/wineserver -w </dev/null >/dev/null 2>&1
      touch "$WINEPREFIX/.fetchwire-ready"
    fi
  ) 8>"$WINEPREFIX.lock"
fi
# The server of the prefix, started here with no descriptor of ours: one started by the program
# would keep the caller's pipes open (ctest would wait on them). It stays a while after the last
# program, so that the next one finds it.
/usr/lib/wine/wineserver -p30 </dev/null >/dev/null 2>&1 || true
exec "$wine" "$@"
