#!/usr/bin/env bash
# ThreadSanitizer pass: builds the package with gcc and -fsanitize=thread in build-tsan, then runs
# tests/threads.test (four threads transferring at once through their own share handles) with
# libtsan preloaded into tclsh. A failed test or any ThreadSanitizer report fails the script.
# tests/tsan.supp lists the reports that belong to Tcl's and libcurl's own internals.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-tsan

CC=gcc CXX=g++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DFETCHWIRE_SANITIZE=thread >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target fetchwire >/dev/null

if ! tclsh <<<'exit [catch {package require Thread}]'; then
  echo "tsan: the Tcl Thread package (Debian's tcl-thread) is missing" >&2
  exit 1
fi

log=$build/threads.log
set +e
FETCHWIRE_LIBDIR=$build FETCHWIRE_SANITIZED=1 \
  LD_PRELOAD="$(gcc -print-file-name=libtsan.so)" \
  TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  tclsh tests/threads.test >"$log" 2>&1
rc=$?
set -e
cat "$log"
reports=$(grep -c 'WARNING: ThreadSanitizer' "$log" || true)
if [ "$rc" -ne 0 ] || [ "$reports" -ne 0 ]; then
  echo "tsan: FAILED (exit status $rc, $reports ThreadSanitizer reports)" >&2
  exit 1
fi
if ! grep -Eq 'Skipped[[:space:]]+0[[:space:]]' "$log"; then
  echo "tsan: FAILED (tests were skipped)" >&2
  exit 1
fi
echo "tsan: no ThreadSanitizer report"
