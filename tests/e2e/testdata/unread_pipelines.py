#!/usr/bin/python3
"""Another local account's pipelines that never read their answers.

    unread_pipelines.py PORT COUNT REQUEST_FILE

Opens COUNT connections to 127.0.0.1:PORT, each with the smallest receive
buffer the kernel allows, and sends on each the request of REQUEST_FILE
again and again, as fast as the kernel takes the bytes, without ever
reading an answer: the server's answers pile up until its writes on the
connection can go no further. A connection the server closes is closed
here too and another one opened in its place, a hundred times COUNT at most
in all, so the server stays as full as the flood can keep it. Prints
"open N" once the first COUNT have connected, then "replaced N" lines as it
goes; ends when its standard input closes or after 300 seconds, closing
every connection.
"""
import errno
import os
import select
import socket
import sys
import time

LIFETIME = 300.0
# Requests handed to the kernel in one send.
CHUNK = 64 << 10


def main():
    port, count, request_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    with open(request_file, "rb") as f:
        request = f.read()
    chunk = request * max(1, CHUNK // len(request))
    poller = select.poll()
    poller.register(sys.stdin.fileno(), select.POLLIN)
    conns = {}  # fd -> [socket, offset into chunk]
    stats = {"replaced": 0, "failed": 0}
    budget = [100 * count]
    watch = select.POLLOUT | select.POLLRDHUP | select.POLLERR | select.POLLHUP

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Set before connecting, so that the window the server sees is small
        # from the start and its answers back up at once.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            stats["failed"] += 1
            return
        conns[s.fileno()] = [s, 0]
        poller.register(s, watch)

    def replace(fd):
        s = conns.pop(fd)[0]
        poller.unregister(fd)
        s.close()
        if budget[0] > 0:
            budget[0] -= 1
            stats["replaced"] += 1
            open_one()
            if stats["replaced"] % 100 == 0:
                print("replaced %d" % stats["replaced"], flush=True)

    for _ in range(count):
        open_one()
    print("open %d (failed %d)" % (len(conns), stats["failed"]), flush=True)
    deadline = time.monotonic() + LIFETIME
    while time.monotonic() < deadline:
        for fd, events in poller.poll(500):
            if fd == sys.stdin.fileno():
                if not os.read(fd, 4096):
                    return
                continue
            if fd not in conns:
                continue
            if events & (select.POLLRDHUP | select.POLLERR | select.POLLHUP):
                replace(fd)
                continue
            entry = conns[fd]
            try:
                n = entry[0].send(chunk[entry[1]:])
                entry[1] = (entry[1] + n) % len(chunk)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                replace(fd)


if __name__ == "__main__":
    main()
