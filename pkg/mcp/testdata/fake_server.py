"""A scripted MCP server for the client's fault tests.

Speaks JSON-RPC, one message per line, on stdin/stdout. The mode (first
argument) picks a misbehaviour; every received line is appended to the file
named by FAKE_LOG (when set) so tests can see what the client sent.
"""
import json
import os
import subprocess
import sys
import time

MODE = sys.argv[1] if len(sys.argv) > 1 else "normal"
LOG = os.environ.get("FAKE_LOG")
PIDFILE = os.environ.get("FAKE_PIDS")
TOOLS = os.environ.get("FAKE_TOOLS", "echo,crash,slow,ask,garbage,stringid,env,resources,fail")


def log(line):
    if LOG:
        with open(LOG, "a") as f:
            f.write(line.rstrip("\n") + "\n")


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def read():
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    log(line)
    return line


def text(s, is_error=False):
    return {"content": [{"type": "text", "text": s}], "isError": is_error}


def main():
    if PIDFILE:
        pids = [os.getpid()]
        if MODE == "grandchild":
            pids.append(subprocess.Popen(["sleep", "300"]).pid)
        with open(PIDFILE, "w") as f:
            f.write(" ".join(str(p) for p in pids))
    if MODE == "stderr_only":
        for i in range(2000):
            sys.stderr.write("noise on stderr %d %s\n" % (i, "x" * 200))
        sys.stderr.flush()
    if MODE == "exit_at_once":
        sys.exit(7)
    while True:
        line = read()
        if MODE == "garbage_always":
            sys.stdout.write("starting up... not json\n")
            sys.stdout.flush()
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        method = msg.get("method")
        mid = msg.get("id")
        if method is None:
            continue  # a reply to one of our requests, read where awaited
        if mid is None:
            continue  # notification
        if method == "initialize":
            if MODE in ("noinit", "stderr_only"):
                continue
            if MODE == "initerror":
                send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32000, "message": "no thanks"}})
                continue
            if MODE == "crash_in_init":
                os._exit(5)
            send({"jsonrpc": "2.0", "id": mid, "result": {
                "protocolVersion": msg["params"]["protocolVersion"],
                "capabilities": {"tools": {}},
                "serverInfo": {"name": "fake", "version": "1.0"}}})
        elif method == "tools/list":
            if MODE == "listfail":
                send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32603, "message": "cannot list"}})
                continue
            names = [n for n in TOOLS.split(",") if n]
            send({"jsonrpc": "2.0", "id": mid, "result": {"tools": [
                {"name": n, "description": "tool " + n,
                 "inputSchema": {"type": "object"}} for n in names]}})
        elif method == "tools/call":
            name = msg["params"]["name"]
            args = msg["params"].get("arguments") or {}
            if name == "echo":
                send({"jsonrpc": "2.0", "id": mid, "result": text("echo: " + str(args.get("message", "")))})
            elif name == "crash":
                os._exit(3)
            elif name == "slow":
                time.sleep(float(args.get("seconds", 30)))
                send({"jsonrpc": "2.0", "id": mid, "result": text("slow done")})
            elif name == "ask":
                # The server asks us something and waits for the answer
                # before it answers the call.
                send({"jsonrpc": "2.0", "id": "srv-1", "method": "ping"})
                pong = json.loads(read())
                send({"jsonrpc": "2.0", "id": 77, "method": "sampling/createMessage", "params": {}})
                other = json.loads(read())
                send({"jsonrpc": "2.0", "id": mid, "result": text(json.dumps([pong, other], sort_keys=True))})
            elif name == "garbage":
                sys.stdout.write("this is not json\n")
                sys.stdout.write("{\"half\": \n")
                sys.stdout.write("[1,2,3]\n")
                sys.stdout.write("x" * (3 << 20) + "\n")  # a huge line
                sys.stdout.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/message",
                                             "params": {"level": "info", "data": "hi"}}) + "\n")
                sys.stdout.flush()
                send({"jsonrpc": "2.0", "id": mid, "result": text("after garbage")})
            elif name == "flood":
                # One line of 100 MiB that a broken server never ends.
                chunk = "x" * (1 << 20)
                for _ in range(100):
                    sys.stdout.write(chunk)
                    sys.stdout.flush()
                time.sleep(3600)
            elif name == "stringid":
                send({"jsonrpc": "2.0", "id": str(mid), "result": text("string id")})
            elif name == "env":
                send({"jsonrpc": "2.0", "id": mid, "result": text(os.environ.get(args.get("name", ""), "<unset>"))})
            elif name == "resources":
                send({"jsonrpc": "2.0", "id": mid, "result": {"content": [
                    {"type": "resource", "resource": {"uri": "file:///a.txt", "mimeType": "text/plain", "text": "A body"}},
                    {"type": "resource_link", "uri": "file:///b.txt", "name": "b"}]}})
            elif name == "fail":
                send({"jsonrpc": "2.0", "id": mid, "result": text("it failed", True)})
            else:
                send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "unknown tool " + name}})
        else:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "no " + method}})


main()
