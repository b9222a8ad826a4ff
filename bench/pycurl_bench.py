"""The benchmark workloads done with pycurl, the libcurl binding for Python.

    python3 pycurl_bench.py WORKLOAD URL COUNT PARALLEL SIZE BUFSIZE OUTFILE

The same arguments and workloads as rawcurl.c: body (into a BytesIO), file (a file object as
WRITEDATA), writecb (a write function that does nothing), seq, fresh, multi (a CurlMulti stepped
with perform and select, a finished handle added again at once), startup (import and one handle).
Prints "loop SECONDS"; a failed transfer or a wrong length exits with 1.
"""

import io
import os
import sys
import time

start = time.monotonic()
import pycurl  # noqa: E402  (the start-up row times the import)

work, url, count, parallel, size, bufsize, outfile = sys.argv[1:8]
count, parallel, size, bufsize = int(count), int(parallel), int(size), int(bufsize)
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
    elif work == "startup":
        c = pycurl.Curl()
    else:
        fail("unknown workload %s" % work)


main()
print("loop %.6f" % (time.monotonic() - start))
