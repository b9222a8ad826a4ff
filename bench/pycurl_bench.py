"""The benchmark workloads done with pycurl, the libcurl binding for Python.

    python3 pycurl_bench.py WORKLOAD URL COUNT PARALLEL SIZE BUFSIZE OUTFILE

The same arguments and workloads as rawcurl.c: body (into a BytesIO), file (a file object as
WRITEDATA), writecb (a write function that does nothing), seq, fresh, multi (a CurlMulti stepped
with perform and select, a finished handle added again at once), startup (import and one handle),
init (COUNT handles, all kept), callcost (the cost of one write and one progress call), scale (COUNT
paced GETs at once on the socket interface with epoll, while a 10 ms tick measures its own lateness).
Prints "loop SECONDS"; a failed transfer or a wrong length exits with 1.
"""

import ctypes
import io
import os
import select
import statistics
import sys
import time

start = time.monotonic()
import pycurl  # noqa: E402  (the start-up row times the import)

work, url, count, parallel, size, bufsize, outfile = sys.argv[1:8]
count, parallel, size, bufsize = int(count), int(parallel), int(size), int(bufsize)
if work == "init":
    pycurl.Curl().close()  # libcurl's global set-up: the row times handles, not that
if work != "startup":
    start = time.monotonic()


def fail(message):
    sys.stderr.write("pycurl: %s\n" % message)
    sys.exit(1)


def check(c, got):
    status = c.getinfo(pycurl.RESPONSE_CODE)
    if status != 200 or got != size:
        fail("status %d, %d bytes, expected %d" % (status, got, size))


def handle():
    c = pycurl.Curl()
    c.setopt(pycurl.URL, url)
    c.setopt(pycurl.BUFFERSIZE, bufsize)
    return c


def perform(c):
    try:
        c.perform()
    except pycurl.error as e:
        fail("transfer failed: %s" % (e,))


calls = 0
libc = ctypes.CDLL(None)


def count_write(data):
    global calls
    calls += 1


def count_progress(dltotal, dlnow, ultotal, ulnow):
    global calls
    calls += 1


def call_transfer(kind):
    """One transfer of the call-cost row: its time, the calls in the global calls.

    Without the write callback the body goes where libcurl's own writer puts it, standard output,
    which points at OUTFILE meanwhile: a Python file as WRITEDATA would be a Python call per piece.
    """
    global calls
    c = handle()
    if kind == "write":
        c.setopt(pycurl.WRITEFUNCTION, count_write)
    if kind == "progress":
        c.setopt(pycurl.NOPROGRESS, 0)
        c.setopt(pycurl.PROGRESSFUNCTION, count_progress)
    sys.stdout.flush()
    saved = os.dup(1)
    sink = os.open(outfile, os.O_WRONLY)
    os.dup2(sink, 1)
    try:
        calls = 0
        t0 = time.monotonic()
        perform(c)
        t = time.monotonic() - t0
    finally:
        libc.fflush(None)
        os.dup2(saved, 1)
        os.close(saved)
        os.close(sink)
    got = int(c.getinfo(pycurl.SIZE_DOWNLOAD))
    if got != size:
        fail("%d bytes, expected %d" % (got, size))
    c.close()
    return t


def cpu_now():
    """CPU time of every thread of the process so far, in seconds (the scheduler's own count)."""
    ns = 0
    for task in os.listdir("/proc/self/task"):
        with open("/proc/self/task/%s/schedstat" % task) as f:
            ns += int(f.read().split()[0])
    return ns / 1e9


def scale():
    """The socket interface with epoll, as rawcurl's scale does it."""
    cpu0 = cpu_now()
    ep = select.epoll()
    m = pycurl.CurlMulti()
    timeout = [None]  # libcurl's deadline, or None

    watched = set()  # pycurl refuses assign() inside the callback

    def on_socket(what, sock, multi, socketp):
        mask = (select.EPOLLIN if what & pycurl.POLL_IN else 0) | \
               (select.EPOLLOUT if what & pycurl.POLL_OUT else 0)
        if what == pycurl.POLL_REMOVE:
            if sock in watched:
                watched.discard(sock)
                ep.unregister(sock)
        elif sock in watched:
            ep.modify(sock, mask)
        else:
            ep.register(sock, mask)
            watched.add(sock)

    def on_timer(ms):
        timeout[0] = None if ms < 0 else time.monotonic() + ms / 1000.0

    m.setopt(pycurl.M_SOCKETFUNCTION, on_socket)
    m.setopt(pycurl.M_TIMERFUNCTION, on_timer)
    for i in range(count):
        c = handle()
        c.buf = io.BytesIO()
        c.setopt(pycurl.WRITEDATA, c.buf)
        m.add_handle(c)
    late = []
    due = time.monotonic() + 0.010
    done = 0
    while done < count:
        until = due if timeout[0] is None else min(due, timeout[0])
        for fd, ev in ep.poll(max(0.0, until - time.monotonic()), 256):
            mask = (pycurl.CSELECT_IN if ev & (select.EPOLLIN | select.EPOLLHUP) else 0) | \
                   (pycurl.CSELECT_OUT if ev & select.EPOLLOUT else 0) | \
                   (pycurl.CSELECT_ERR if ev & select.EPOLLERR else 0)
            m.socket_action(fd, mask)
        if timeout[0] is not None and time.monotonic() >= timeout[0]:
            timeout[0] = None
            m.socket_action(pycurl.SOCKET_TIMEOUT, 0)
        while True:
            queued, ok, failed = m.info_read()
            for c in ok:
                m.remove_handle(c)
                check(c, len(c.buf.getvalue()))
                c.close()
                done += 1
            for c, code, message in failed:
                fail("transfer failed: %s" % message)
            if queued == 0:
                break
        now = time.monotonic()
        if now >= due:
            late.append((now - due) * 1000)
            due = now + 0.010
    late.sort()
    n = len(late)
    print("ticks %d" % n)
    print("late_median_ms %.3f" % (late[n // 2] if n else 0.0))
    print("late_p99_ms %.3f" % (late[n * 99 // 100] if n else 0.0))
    print("late_worst_ms %.3f" % (late[-1] if n else 0.0))
    m.close()
    print("loop_cpu %.6f" % (cpu_now() - cpu0))


def main():
    # The work runs inside a function, as in a real program: its variables are fast locals.
    if work == "body":
        c = handle()
        buf = io.BytesIO()
        c.setopt(pycurl.WRITEDATA, buf)
        perform(c)
        check(c, len(buf.getbuffer()))
    elif work == "file":
        c = handle()
        with open(outfile, "wb") as f:
            c.setopt(pycurl.WRITEDATA, f)
            perform(c)
        check(c, os.path.getsize(outfile))
    elif work == "writecb":
        c = handle()
        c.setopt(pycurl.WRITEFUNCTION, lambda data: None)
        perform(c)
        check(c, int(c.getinfo(pycurl.SIZE_DOWNLOAD)))
    elif work in ("seq", "fresh"):
        c = None
        for i in range(count):
            if c is None:
                c = handle()
            buf = io.BytesIO()
            c.setopt(pycurl.WRITEDATA, buf)
            perform(c)
            check(c, len(buf.getvalue()))
            if work == "fresh":
                c.close()
                c = None
    elif work == "multi":
        m = pycurl.CurlMulti()
        started = done = 0
        for i in range(min(parallel, count)):
            c = handle()
            c.buf = io.BytesIO()
            c.setopt(pycurl.WRITEDATA, c.buf)
            m.add_handle(c)
            started += 1
        while done < count:
            while m.perform()[0] == pycurl.E_CALL_MULTI_PERFORM:
                pass
            while True:
                queued, ok, failed = m.info_read()
                for c in ok:
                    m.remove_handle(c)
                    check(c, len(c.buf.getvalue()))
                    done += 1
                    if started < count:
                        c.buf = io.BytesIO()
                        c.setopt(pycurl.WRITEDATA, c.buf)
                        m.add_handle(c)
                        started += 1
                for c, code, message in failed:
                    fail("transfer failed: %s" % message)
                if queued == 0:
                    break
            if done < count:
                m.select(1.0)
    elif work == "scale":
        scale()
    elif work == "startup":
        c = pycurl.Curl()
    elif work == "init":
        global kept
        kept = [pycurl.Curl() for i in range(count)]
    elif work == "callcost":
        write_us, progress_us = [], []
        for i in range(count):
            base = call_transfer("base")
            write_us.append((call_transfer("write") - base) / calls * 1e6)
            write_calls = calls
            progress_us.append((call_transfer("progress") - base) / calls * 1e6)
            progress_calls = calls
        print("write_call_us %.4f" % statistics.median(write_us))
        print("progress_call_us %.4f" % statistics.median(progress_us))
        print("write_calls %d\nprogress_calls %d" % (write_calls, progress_calls))
    else:
        fail("unknown workload %s" % work)


main()
print("loop %.6f" % (time.monotonic() - start))
