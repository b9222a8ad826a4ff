#!/usr/bin/env bash
# Memory checker pass: every test of the CTest suite once under valgrind's memcheck.
#
# The build is the normal one (RelWithDebInfo, no sanitizer) in its own folder, with one difference:
# FETCHWIRE_SYSTEM_ALLOC, as in the sanitizer builds, so that the package's own records, strings and
# buffers come from malloc. From Tcl's threaded allocator they would be carved out of large cached
# chunks, where memcheck sees neither a leak nor a use after free of them.
#
# CTest starts each test file as "tclsh FILE" by its full path, so the commands are taken from CTest
# itself (ctest --show-only=json-v1: command, ENVIRONMENT, WORKING_DIRECTORY of every test) and run
# here, each tclsh under
#     valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite
#              --suppressions=tests/valgrind.supp
# several at once, with FETCHWIRE_SANITIZED=1 added so that the suite gives slow runs more time.
# Only the tclsh of the test file is checked: the servers it starts (tests/httpd.tcl, pyftpdlib,
# sshd) are child processes that valgrind does not follow. A test file fails the pass when it
# fails, runs longer than its CTest TIMEOUT, or when valgrind reports an error or a definite leak;
# its output and valgrind log are then printed.
#
#   BUILD=dir    the build folder (default build-valgrind)
#   VALGRIND_JOBS=n  test files at once (default: the number of processors)
#   VALGRIND_SKIP="name ..."  test names left out (default none: the whole suite, load.test
#                included, runs in a few minutes under memcheck with FETCHWIRE_SANITIZED=1)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD:-build-valgrind}
case $build in /*) ;; *) build=$root/$build ;; esac
jobs=${VALGRIND_JOBS:-$(nproc 2>/dev/null || echo 2)}
skip=${VALGRIND_SKIP-}

command -v valgrind >/dev/null || { echo "valgrind: not installed (apt-get install valgrind)" >&2; exit 1; }

# Configure again so that CTest knows every test file present now.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-DFETCHWIRE_SYSTEM_ALLOC >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

out=$build/valgrind
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && ctest --show-only=json-v1) >"$out/tests.json"

exec python3 - "$out" "$root/tests/valgrind.supp" "$jobs" "$skip" <<'EOF'
import json, os, signal, subprocess, sys, time
from concurrent.futures import ThreadPoolExecutor

out, supp, jobs, skip = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4].split()
tests = json.load(open(os.path.join(out, "tests.json")))["tests"]

def prop(test, name, default=None):
    for p in test.get("properties", []):
        if p["name"] == name:
            return p["value"]
    return default

def run(test):
    name = test["name"]
    env = dict(os.environ)
    for assignment in prop(test, "ENVIRONMENT", []):
        key, _, value = assignment.partition("=")
        env[key] = value
    env["FETCHWIRE_SANITIZED"] = "1"
    vglog = os.path.join(out, name + ".valgrind.log")
    # --keep-debuginfo: Tcl unloads libraries at exit; their frames keep names (and the
    # suppressions can match them).
    cmd = ["valgrind", "--error-exitcode=1", "--leak-check=full",
           "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite",
           "--keep-debuginfo=yes", "--suppressions=" + supp, "--num-callers=40",
           "--log-file=" + vglog] + test["command"]
    start = time.time()
    with open(os.path.join(out, name + ".log"), "wb") as log:
        child = subprocess.Popen(cmd, cwd=prop(test, "WORKING_DIRECTORY"), env=env,
                                 stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                 start_new_session=True)
        try:
            rc = child.wait(timeout=prop(test, "TIMEOUT", 1500))
        except subprocess.TimeoutExpired:
            # The test file's own process group: valgrind, tclsh and the servers it started.
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            log.write(b"\nvalgrind.sh: killed after the CTest timeout\n")
            rc = -1
    errors = 0
    for line in open(vglog, errors="replace"):
        if "ERROR SUMMARY:" in line:
            errors = int(line.split("ERROR SUMMARY:")[1].split()[0])
    return name, rc, errors, time.time() - start

selected = [t for t in tests if t["name"] not in skip]
print("valgrind: %d test files, %d at once; left out: %s"
      % (len(selected), jobs, " ".join(skip) or "none"), flush=True)
failed = []
with ThreadPoolExecutor(max_workers=jobs) as pool:
    for name, rc, errors, seconds in pool.map(run, selected):
        state = "ok" if rc == 0 and errors == 0 else "FAILED"
        print("valgrind: %-12s %-6s exit %d, %d valgrind errors, %.0f s"
              % (name, state, rc, errors, seconds), flush=True)
        if state != "ok":
            failed.append(name)
for name in failed:
    for suffix in (".log", ".valgrind.log"):
        path = os.path.join(out, name + suffix)
        print("==== %s" % path)
        sys.stdout.write(open(path, errors="replace").read())
print("valgrind: %s" % ("FAILED: " + " ".join(failed) if failed else "no error, no definite leak"))
sys.exit(1 if failed else 0)
EOF
