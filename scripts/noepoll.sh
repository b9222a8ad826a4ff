#!/usr/bin/env bash
# The event-loop tests against the builds that other systems get instead of the one epoll
# descriptor: a Tcl file handler for each of libcurl's sockets (filehandler, the default; other
# Unix) in build-noepoll, or a thread that waits on them (thread; Windows) in build-thread.
#   scripts/noepoll.sh [filehandler|thread]
set -euo pipefail
cd "$(dirname "$0")/.."
backend=${1:-filehandler}
case $backend in
  filehandler) build=build-noepoll ;;
  thread) build=build-thread ;;
  *) echo "usage: $0 [filehandler|thread]" >&2; exit 2 ;;
esac
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFETCHWIRE_EVENTS="$backend" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
cd "$build"
ctest --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" -R '^(auto|events|multi|lifetime|reentrancy|examples)$'
