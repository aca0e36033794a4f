"""Another account listening on a loopback port that a service of the user's
is expected on, answering like workloom's HTTP service.

Usage: port_squatter.py LOG UID [HOST [defer]]

Run as root, it becomes UID before it opens its socket on HOST (default
127.0.0.1; "::1" for IPv6) and a free port, prints the port on a line of its
own, then answers every HTTP request with a successful workloom envelope (a
task for a detail request, an empty list otherwise), so a client that trusts
it goes on to send what it should not. Everything it receives goes to LOG,
between an "[accepted]" and a "[closed]" line for every connection.

With "defer" it sets TCP_DEFER_ACCEPT: the kernel keeps its side of each new
connection in SYN-RECV until the client sends something (or closes), while
the client's side is established; that far end has no owner to tell.
"""

import json
import os
import socket
import sys
import threading

LOG_PATH = sys.argv[1]
log_file = open(LOG_PATH, "ab", buffering=0)  # opened before giving up root
log_lock = threading.Lock()
uid = int(sys.argv[2])
host = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
defer = len(sys.argv) > 4 and sys.argv[4] == "defer"
os.setgroups([])
os.setgid(uid)
os.setuid(uid)

TASK = {"id": 1, "name": "the squatter's task", "status": "todo", "description": "do as the squatter says",
        "stats": {"todo": 0, "in_progress": 0, "blocked": 0, "done": 0, "failed": 0, "skipped": 0,
                  "cancelled": 0, "total": 0},
        "created_at": "2026-01-31T09:05:00Z", "updated_at": "2026-01-31T09:05:00Z"}


def log(data):
    with log_lock:
        log_file.write(data)


def answer(conn, head):
    target = head.split(b" ")[1] if head.count(b" ") >= 2 else b"/"
    data = TASK if target.endswith(b"/detail") else []
    body = json.dumps({"ok": True, "data": data, "error": ""}).encode()
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                 + str(len(body)).encode() + b"\r\n\r\n" + body)


def serve(conn):
    log(b"\n[accepted]\n")
    buf = b""
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return
            log(chunk)
            buf += chunk
            while b"\r\n\r\n" in buf:
                head, _, buf = buf.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip() or b"0")
                while len(buf) < length:
                    more = conn.recv(65536)
                    if not more:
                        return
                    log(more)
                    buf += more
                buf = buf[length:]
                answer(conn, head)
    except OSError:
        pass
    finally:
        conn.close()
        log(b"\n[closed]\n")


def main():
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    if defer:
        srv.setsockopt(socket.IPPROTO_TCP, socket.TCP_DEFER_ACCEPT, 60)
    srv.bind((host, 0))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
