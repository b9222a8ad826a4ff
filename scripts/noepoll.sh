#!/usr/bin/env bash
# The event-loop tests against the build that other systems get: a Tcl file handler for each of
# libcurl's sockets instead of the one epoll descriptor (FETCHWIRE_NO_EPOLL), in build-noepoll.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-noepoll
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-DFETCHWIRE_NO_EPOLL >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
cd "$build"
ctest --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" -R '^(auto|events|multi|lifetime|examples)$'
