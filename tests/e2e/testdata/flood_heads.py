#!/usr/bin/python3
"""Another local account's flood: request heads that announce a body and
never send it, held open on many loopback connections.

    flood_heads.py PORT COUNT HEAD_FILE

Opens COUNT connections to 127.0.0.1:PORT, sends each the bytes of
HEAD_FILE (a request head, body withheld) and keeps them open. A connection
the server answers or closes is kept (never closed from this side, as an
attacker would) and another one is opened in its place, ten times COUNT at
most in all, so the flood stays held while the server sheds it; the kept
ones are closed, oldest first, only when descriptors run short. Prints "held N" once every first
connection has sent its head (or after 15 seconds, with the number that
had), then "reopened N" lines
as it goes, and ends when its standard input closes or after 120 seconds,
closing every connection.
"""
import collections
import errno
import os
import resource
import selectors
import socket
import sys
import time

LIFETIME = 120.0


def main():
    port, count, head_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    with open(head_file, "rb") as f:
        head = f.read()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 2 * count + 64
    if soft < want:
        soft = min(want, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    # Answered connections kept open beyond the live ones.
    keep = max(0, soft - count - 64)
    kept = collections.deque()

    sel = selectors.DefaultSelector()
    sel.register(sys.stdin.fileno(), selectors.EVENT_READ, "stdin")
    # Per socket: bytes of the head still to send.
    pending = {}
    stats = {"open": 0, "reopened": 0, "failed": 0}
    reopen_budget = 10 * count

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            stats["failed"] += 1
            return
        pending[s] = head
        sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ, "conn")
        stats["open"] += 1

    def retire(s):
        sel.unregister(s)
        pending.pop(s, None)
        stats["open"] -= 1
        kept.append(s)
        while len(kept) > keep:
            kept.popleft().close()

    for _ in range(count):
        open_one()
    announced = False
    started = time.monotonic()
    deadline = started + LIFETIME
    while time.monotonic() < deadline:
        if not announced and (not any(pending.values()) or time.monotonic() > started + 15):
            sent = sum(1 for rest in pending.values() if not rest)
            print("held %d (failed %d)" % (sent, stats["failed"]), flush=True)
            announced = True
        for key, events in sel.select(timeout=0.5):
            if key.data == "stdin":
                if not os.read(key.fd, 4096):
                    return
                continue
            s = key.fileobj
            if s not in pending:
                continue
            closed = False
            if events & selectors.EVENT_WRITE and pending[s]:
                try:
                    n = s.send(pending[s])
                    pending[s] = pending[s][n:]
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    closed = True
                if not closed and not pending[s]:
                    sel.modify(s, selectors.EVENT_READ, "conn")
            if not closed and events & selectors.EVENT_READ:
                try:
                    closed = not s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    closed = True
            if closed:
                retire(s)
                if reopen_budget > 0:
                    reopen_budget -= 1
                    stats["reopened"] += 1
                    open_one()
                    if stats["reopened"] % 1000 == 0:
                        print("reopened %d" % stats["reopened"], flush=True)


if __name__ == "__main__":
    main()
