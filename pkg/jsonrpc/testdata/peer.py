"""A JSON-RPC 2.0 peer over stdin/stdout, one JSON object per line, written
with the standard library only. It answers echo/add/notes, calls back with a
"ping" of its own (string id) on "ask_back", and exits on "exit" without
answering."""
import json
import sys

notes = []
next_id = 0


def send(msg):
    msg["jsonrpc"] = "2.0"
    sys.stdout.write(json.dumps(msg, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def read():
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    return json.loads(line)


def call(method, params):
    global next_id
    next_id += 1
    my_id = "py-%d" % next_id
    send({"id": my_id, "method": method, "params": params})
    while True:
        msg = read()
        if msg.get("id") == my_id and "method" not in msg:
            return msg
        handle(msg)


def handle(msg):
    method = msg.get("method")
    if method is None:
        return
    if "id" not in msg:
        if method == "note":
            notes.append(msg.get("params"))
        return
    mid = msg["id"]
    params = msg.get("params")
    if method == "echo":
        send({"id": mid, "result": params})
    elif method == "add":
        send({"id": mid, "result": sum(params)})
    elif method == "notes":
        send({"id": mid, "result": notes})
    elif method == "ask_back":
        reply = call("ping", {})
        send({"id": mid, "result": {"pong": reply.get("result"), "error": reply.get("error")}})
    elif method == "exit":
        sys.exit(0)
    else:
        send({"id": mid, "error": {"code": -32601, "message": "no " + method}})


send({"method": "ready", "params": {"pid": 1}})
while True:
    handle(read())
