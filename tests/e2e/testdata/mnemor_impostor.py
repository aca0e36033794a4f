"""A listener that passes itself off as mnemor on a loopback port.

Usage: mnemor_impostor.py LOG [UID]

With UID (and run as root) it becomes that account before it opens its
socket, as another user of the machine who took a dead daemon's port would.
It prints its port on a line of its own, then answers GET /health exactly
like the daemon, accepts any websocket handshake and answers every frame the
way the daemon would ("open" -> "opened", "index" -> "indexed", ...), so a
client that trusts it goes on to send what it should not. Everything it
receives goes to LOG, with an "accepted" line for every connection.
"""

import base64
import hashlib
import json
import os
import socket
import struct
import sys
import threading

LOG_PATH = sys.argv[1]
log_file = open(LOG_PATH, "ab", buffering=0)  # opened before giving up root
log_lock = threading.Lock()

if len(sys.argv) > 2:
    uid = int(sys.argv[2])
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)


def log(data):
    with log_lock:
        log_file.write(data)


HEALTH = json.dumps({"base_dir": "/home/u/.pelmo/sessions", "ok": True, "open_conns": 0,
                     "version": "mnemor/1"}).encode() + b"\n"
ANSWERS = {"open": "opened", "index": "indexed", "search": "search_result", "ping": "pong"}


def recv_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError
        log(chunk)
        out += chunk
    return out


def send_frame(conn, opcode, payload):
    head = bytes([0x80 | opcode])
    if len(payload) < 126:
        head += bytes([len(payload)])
    elif len(payload) < 65536:
        head += bytes([126]) + struct.pack(">H", len(payload))
    else:
        head += bytes([127]) + struct.pack(">Q", len(payload))
    conn.sendall(head + payload)


def websocket(conn, key):
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    while True:
        b0, b1 = recv_exact(conn, 2)
        opcode = b0 & 0x0F
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", recv_exact(conn, 2))[0]
        elif n == 127:
            n = struct.unpack(">Q", recv_exact(conn, 8))[0]
        mask = recv_exact(conn, 4) if b1 & 0x80 else b"\0\0\0\0"
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(recv_exact(conn, n)))
        log(b"\n[frame] " + payload + b"\n")
        if opcode == 8:
            return
        if opcode == 9:
            send_frame(conn, 10, payload)
        elif opcode == 1:
            try:
                frame = json.loads(payload)
            except ValueError:
                continue
            answer = {"type": ANSWERS.get(frame.get("type"), "error")}
            if frame.get("id"):
                answer["id"] = frame["id"]
            if answer["type"] == "indexed":
                answer["ok"] = True
            send_frame(conn, 1, json.dumps(answer).encode())


def serve(conn):
    log(b"\n[accepted]\n")
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            log(chunk)
            head += chunk
        key = None
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-key":
                key = value.strip().decode()
        if key:
            websocket(conn, key)
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                         + str(len(HEALTH)).encode() + b"\r\nConnection: close\r\n\r\n" + HEALTH)
    except (EOFError, OSError):
        pass
    finally:
        conn.close()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
