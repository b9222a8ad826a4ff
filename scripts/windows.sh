#!/usr/bin/env bash
# The package for 64-bit Windows, cross-built with mingw-w64, and its test suite under wine:
#   scripts/windows.sh [deps|build|test]...      (default: build test)
# deps   Tcl 8.6, Thread, nghttp2 and libcurl (Schannel, zlib, HTTP/2) for Windows, built from
#        Debian's source packages of Debian 12 (scripts/debian-sources.sh), each kept in the
#        dependency cache under win64-<package>-<version>; prints their prefixes, one a line
# build  the DLL in build-win ($FETCHWIRE_WINDOWS_BUILD), with the runtime DLLs beside it
# test   every test file under wine, $FETCHWIRE_WINDOWS_JOBS at once (default: one per core), then
#        a line of totals with the skips and why they skip; the wine prefix is kept in the
#        dependency cache.
# Progress goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."

# This release's Tcl and libcurl; Thread from the next release where this one's mirror lacks it.
suites=${FETCHWIRE_WINDOWS_SUITES:-bookworm trixie}
jobs=$(nproc 2>/dev/null || echo 2)
host=x86_64-w64-mingw32
build=${FETCHWIRE_WINDOWS_BUILD:-build-win}

say() { echo "windows: $*" >&2; }
die() { say "$*"; exit 1; }

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(build test)
for step in "${steps[@]}"; do
  case $step in deps|build|test) ;; *) die "unknown: $step (deps, build or test)" ;; esac
done

scripts/deps.sh windows >&2
build_deps=windows
. scripts/debian-sources.sh

zlib=/usr/$host

build_tcl() { # source tree, prefix
  cd "$1/win" &&
    ./configure --host=$host --prefix="$2" --enable-64bit --enable-threads --enable-shared &&
    make -j "$jobs" &&
    make INSTALL_DOC_TARGETS= install
}

# Thread (the threads tests), against that Tcl, in a folder of its own.
build_thread() {
  cd "$1" &&
    ./configure --host=$host --prefix="$2" --exec-prefix="$2" --with-tcl="$tcl/lib" --enable-threads \
      --enable-64bit &&
    make -j "$jobs" &&
    make install-binaries install-libraries
}

build_nghttp2() {
  cmake -S "$1" -B "$1/build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DCMAKE_INSTALL_PREFIX="$2" \
      -DCMAKE_BUILD_TYPE=Release -DENABLE_LIB_ONLY=ON -DENABLE_DOC=OFF -DENABLE_STATIC_LIB=OFF &&
    cmake --build "$1/build" -j "$jobs" &&
    cmake --install "$1/build"
}

# Schannel for TLS (the system's certificate store, or a CA file), Windows threads for the
# resolver, zlib from mingw-w64's package, nghttp2 for HTTP/2.
build_curl() {
  cd "$1" &&
    ./configure --host=$host --prefix="$2" --disable-static --enable-shared --disable-dependency-tracking \
      --disable-manual --with-schannel --without-openssl --disable-pthreads --enable-threaded-resolver \
      --with-zlib="$zlib" --with-nghttp2="$nghttp2" --without-libpsl --without-brotli --without-zstd \
      --without-libidn2 --without-librtmp --without-libssh2 --disable-ldap &&
    make -j "$jobs" -C lib &&
    make -C lib install &&
    make -C include install
}

# The prefix of build $1 from source package $2 at upstream version glob $3.
win_prefix() {
  local prefix
  provide_prefix "$1" "win64-$1" "$2" "$3" stable
  exec 8>&-
  echo "$prefix"
}

if ! apt_setup; then [ -f "$work/apt.log" ] && tail -n 5 "$work/apt.log" >&2; fi
tcl=$(win_prefix tcl tcl8.6 '8.6.13')
thread=$(win_prefix thread tclthread '2.8.*')
nghttp2=$(win_prefix nghttp2 nghttp2 '*')
curl=$(win_prefix curl curl '7.88.1')

# The manual is rendered by the Linux builds; here only the options page is written (by the DLL).
configure() {
  local dlls="$curl/bin/libcurl-4.dll;$nghttp2/bin/libnghttp2.dll;$zlib/lib/zlib1.dll"
  # No pkg-config of the build machine: libcurl is the one named here.
  PKG_CONFIG_LIBDIR= cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTCL_TCLSH="$tcl/bin/tclsh86.exe" -DCURL_ROOT="$curl" \
    -DCURL_INCLUDE_DIR="$curl/include" -DCURL_LIBRARY="$curl/lib/libcurl.dll.a" \
    -DFETCHWIRE_RUNTIME_DLLS="$dlls" -DDTPLITE_PROGRAM=NO >/dev/null
}

# A TLS server on the Linux side (a Windows tclsh cannot start openssl): a certificate for fw.test
# signed by a CA of its own, and another CA. The tests find it in FETCHWIRE_TEST_TLS (port, folder).
tls_server() {
  local dir=$work/pki n port
  mkdir -p "$dir"
  for n in ca other; do
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/$n.key" -out "$dir/$n.pem" -days 2 \
      -subj "/CN=Fetchwire test $n" 2>/dev/null
  done
  openssl req -newkey rsa:2048 -nodes -keyout "$dir/srv.key" -out "$dir/srv.csr" -subj /CN=fw.test 2>/dev/null
  printf 'subjectAltName=DNS:fw.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$dir/ext"
  openssl x509 -req -in "$dir/srv.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -out "$dir/srv.pem" -days 2 -extfile "$dir/ext" 2>/dev/null
  port=$(echo 'set s [socket -server x -myaddr 127.0.0.1 0]; puts [lindex [fconfigure $s -sockname] 2]' | tclsh)
  openssl s_server -accept "127.0.0.1:$port" -cert "$dir/srv.pem" -key "$dir/srv.key" -www -quiet \
    </dev/null >/dev/null 2>&1 &
  tls_pid=$!
  trap 'kill "$tls_pid" ${hostside_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT
  export FETCHWIRE_TEST_TLS="$port $dir"
}

# The Linux side's starter of the servers that are Linux programs (tests/hostside.tcl: the FTP
# server), for the tests in FETCHWIRE_TEST_HOSTSIDE (its port).
hostside() {
  local out=$work/hostside.out i
  # Its standard input is a FIFO that this script holds open: it ends with the script at the latest.
  mkfifo "$work/hostside.in"
  exec 7<>"$work/hostside.in"
  tclsh tests/hostside.tcl "$(cmake/wine-run.sh --print-prefix)" <"$work/hostside.in" >"$out" 2>&2 &
  hostside_pid=$!
  for i in $(seq 100); do
    grep -q '^PORT ' "$out" 2>/dev/null && break
    sleep 0.1
  done
  export FETCHWIRE_TEST_HOSTSIDE
  FETCHWIRE_TEST_HOSTSIDE=$(sed -n 's/^PORT //p' "$out")
  [ -n "$FETCHWIRE_TEST_HOSTSIDE" ] || die "tests/hostside.tcl did not start"
}

run_tests() {
  local started=$SECONDS status=0
  tls_server
  hostside
  export TCLLIBPATH="$thread/lib"
  # A file at a time per core: the test servers share the cores with wine, and wine's sockets are
  # slow to report readiness on a loaded machine.
  (cd "$build" && ctest --output-on-failure -j "${FETCHWIRE_WINDOWS_JOBS:-$jobs}") || status=$?
  local log=$build/Testing/Temporary/LastTest.log
  tclsh scripts/test-summary.tcl "$log"
  # wine itself now and then loses a socket's readiness or a process at its start or end (seen
  # once in tens of runs, never the same test twice): a file that failed runs once more, said as
  # such, and only its second run counts.
  if [ "$status" -ne 0 ]; then
    say "running again the files that failed: $(cut -d: -f2 "$build/Testing/Temporary/LastTestsFailed.log" | tr '\n' ' ')"
    status=0
    (cd "$build" && ctest --rerun-failed --output-on-failure) || status=$?
    tclsh scripts/test-summary.tcl "$log"
  fi
  kill "$tls_pid" "$hostside_pid" 2>/dev/null || true
  cat >&2 <<'EOF'
windows: why tests skip under wine, by constraint:
  procFd procTcp        descriptor and socket counts come from Linux's /proc
  addressLimit fdLimit4096 manyFds
                        limits set with a Unix shell's ulimit (Windows has no descriptor limit)
  ftpd                  wildcard.test and words.test: their FTP fixtures have Unix file modes,
                        a symbolic link and names that Windows cannot hold
  sshd nginx            sshd and nginx are Linux programs, which a Windows tclsh cannot start
                        (SSH and HTTP/2 are tested on Linux; the FTP server is started for
                        the tests on the Linux side)
  cc cmake make dtplite xvfb
                        build tools and the X server of the Linux side
  libcurlFacts          python's ctypes reads the libcurl that ldd names, on Linux
  ntlm                  wine's SSPI does NTLM only through Samba's ntlm_auth
  unix                  -transfertext: the C library's text mode writes CR LF on Windows
  tls websocket         fetchwire::http against Tcl's http over TLS and WebSocket needs tcl-tls,
                        openssl and tcllib's websocket, which the Windows Tcl here lacks
EOF
  say "the suite under wine: $((SECONDS - started)) s"
  return "$status"
}

for step in "${steps[@]}"; do
  case $step in
    deps) printf '%s\n' "$tcl" "$thread" "$nghttp2" "$curl" ;;
    build)
      started=$SECONDS
      configure
      cmake --build "$build" -j "$jobs" >/dev/null
      say "the DLL: $((SECONDS - started)) s"
      ;;
    test) run_tests ;;
  esac
done
