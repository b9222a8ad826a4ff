#!/usr/bin/python3
"""FTP server for the test suite.

Usage: ftpd.py ROOT

Serves the folder ROOT on an ephemeral port of 127.0.0.1 to the anonymous
user (read access only) and to the user "writer" with password "writer"
(read, store, append and delete, for uploads), prints "PORT n" on standard
output once it accepts connections, and exits as soon as its standard input
is closed, so that it never outlives the test process that started it.
"""

import logging
import os
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def watch_stdin():
    # Block until the parent closes our standard input (or dies).
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        os._exit(0)


def main():
    if len(sys.argv) != 2 or not os.path.isdir(sys.argv[1]):
        sys.stderr.write("usage: ftpd.py ROOT (an existing folder)\n")
        return 2
    root = os.path.abspath(sys.argv[1])

    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)

    authorizer = DummyAuthorizer()
    # e: change directory, l: list, r: retrieve.
    authorizer.add_anonymous(root, perm="elr")
    # a: append (resumed uploads), d: delete, w: store.
    authorizer.add_user("writer", "writer", root, perm="elradw")

    class Handler(FTPHandler):
        pass

    Handler.authorizer = authorizer
    Handler.banner = "fwtest ftpd ready"
    # Listing times in UTC keep them independent of the machine's zone.
    Handler.use_gmt_times = True

    server = FTPServer(("127.0.0.1", 0), Handler)
    server.max_cons = 64
    port = server.socket.getsockname()[1]

    threading.Thread(target=watch_stdin, daemon=True).start()

    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    server.serve_forever(timeout=0.5, handle_exit=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
