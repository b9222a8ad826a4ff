#!/usr/bin/env bash
# Benchmarks of Fetchwire against libcurl used directly from C, the curl tool, Tcl's http package
# and pycurl, on a local nginx.
#
#   bench/run.sh            full run (1 GiB bodies, 20,000 and 10,000 requests, 7 to 25 rounds):
#                           about 30 minutes (30.5 measured on 15 CPUs at a load average of 3)
#   bench/run.sh --quick    small sizes, 2 rounds, about a minute (CI); the targets' figures
#                           without verdicts, since its sizes are too small to judge them by
#   bench/run.sh --only seq,multi ...   only the named workloads (keys: body file writecb seq
#                           fresh multi auto timer init callcost startup scale; init is the group of
#                           init1000 init5000 init20000, scale of scale100 ... scale10000)
#   bench/run.sh --only scale --scale 1000,4000   the scaling rows for those numbers at once
#
# Builds the package in build-bench/ and bench/rawcurl.c, starts nginx with its own configuration
# and a temporary root on a free loopback port (stopped by pid at the end), generates the files,
# then bench/driver.py runs the workloads and prints the table (kept in bench/out/ with every
# sample). Everything else of a run lives in its own temporary folder, so runs may overlap.
# Environment: BENCH_BUFSIZE (receive buffer for every contender, default 16384).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
quick=""
only=""
scale=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick="--quick" ;;
    --only) only="$2"; shift ;;
    --scale) scale="$2"; shift ;;
    *) echo "usage: $0 [--quick] [--only key,key] [--scale n,n]" >&2; exit 2 ;;
  esac
  shift
done
bufsize=${BENCH_BUFSIZE:-16384}
# 10,000 transfers at once need as many descriptors, in the clients and in nginx (root may raise
# the hard limit too); the driver skips what the limit left does not allow.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# ---- What the benchmarks need ----
"$root/scripts/deps.sh" build
wanted="gcc curl nginx-light python3-pycurl"
missing=""
for package in $wanted; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q $missing >/dev/null || { apt-get update -q >/dev/null && apt-get install -y -q $missing >/dev/null; }
    # Only our own nginx is wanted, not the system service that the package starts.
    case "$missing" in *nginx*) service nginx stop >/dev/null 2>&1 || true ;; esac
  else
    echo "Missing Debian packages:$missing (sudo apt-get install$missing)" >&2
    exit 1
  fi
fi

tmp=$(mktemp -d /tmp/fw-bench.XXXXXX)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# nginx's workers may run as another user: the root must be readable by all.
chmod 755 "$tmp"

# ---- Build ----
# One build folder for every run, built under a lock; each run then works with its own copy of
# the library, so a run started meanwhile cannot change what this one measures.
build="$root/build-bench"
out="$here/out"
mkdir -p "$out" "$build" "$tmp/lib" "$tmp/bin" "$tmp/tm" "$tmp/work"
(
  flock 9
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target fetchwire -j "$(nproc)" >/dev/null
  cp "$build/libfetchwire.so" "$build/pkgIndex.tcl" "$build/fetchwire-http.tcl" "$tmp/lib/"
) 9>"$build/.bench.lock"
cc -O2 -Wall -o "$tmp/bin/rawcurl" "$here/rawcurl.c" -lcurl
# The package as a Tcl module, for the start-up row.
echo "load [list "$tmp/lib/libfetchwire.so"] Fetchwire" >"$tmp/tm/Fetchwire-7.22.0.tm"

# ---- Server ----
if [ -n "$quick" ]; then
  big=$((16 * 1024 * 1024)); slow_size=2048; slow_rate=2k
else
  big=$((1024 * 1024 * 1024)); slow_size=8192; slow_rate=2k
fi
mkdir -p "$tmp/www/slow" "$tmp/www/pace" "$tmp/temp"
head -c "$big" /dev/zero >"$tmp/www/big.bin"
head -c 1024 /dev/urandom >"$tmp/www/small.bin"
head -c "$slow_size" /dev/urandom >"$tmp/www/slow/slow.bin"
head -c 65536 /dev/urandom >"$tmp/www/pace/pace.bin"
chmod -R a+rX "$tmp/www"

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$tmp/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 4;
worker_rlimit_nofile 65536;
pid $tmp/nginx.pid;
error_log $tmp/error.log warn;
events { worker_connections 16384; }
http {
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 120s;
    keepalive_requests 10000000;
    client_body_temp_path $tmp/temp/body;
    proxy_temp_path $tmp/temp/proxy;
    fastcgi_temp_path $tmp/temp/fastcgi;
    uwsgi_temp_path $tmp/temp/uwsgi;
    scgi_temp_path $tmp/temp/scgi;
    server {
        listen 127.0.0.1:$port reuseport backlog=16384;
        root $tmp/www;
        # Slow answers: every byte of these files is paced by nginx.
        location /slow/ { limit_rate $slow_rate; }
        # A connection per request, closed by the server: the TIME_WAIT states stay on nginx's
        # side, so tens of thousands of fresh connections do not use up the client's ports.
        location /fresh/ { alias $tmp/www/; keepalive_timeout 0; }
        # 64 KiB in about 2 s per connection, closed by the server as well.
        # (nginx sends one second's worth at once, so 64 KiB at 21845 bytes/s take 2 s.)
        location /pace/ { limit_rate 21845; keepalive_timeout 0; }
    }
}
EOF
nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/small.bin" && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$tmp/error.log" >&2; exit 1; }
  sleep 0.1
done
curl -sf -o /dev/null "http://127.0.0.1:$port/small.bin"

revision=$(git -C "$root" log -1 --format=%h 2>/dev/null || echo unknown)
git -C "$root" diff --quiet HEAD -- src 2>/dev/null || revision="$revision+changes"
echo "Fetchwire $revision; nginx on 127.0.0.1:$port (pid $nginx_pid);" \
  "$(nproc) CPUs,$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)," \
  "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)" >&2
/usr/bin/python3 "$here/driver.py" $quick --only "$only" --scale "$scale" --bufsize "$bufsize" \
  --base "http://127.0.0.1:$port" --bench "$here" --bin "$tmp/bin" --libdir "$tmp/lib" \
  --work "$tmp/work" --out "$out" --slow-size "$slow_size"
