"""An outside websocket client (Debian's python3-websockets) for mnemor.

Usage: mnemor_ws_client.py PORT READ_TIMEOUT_SECONDS TOKEN

Runs the checks below against a running daemon whose read time-out is the
given number of seconds. Prints "ok <check>" per passed check; on the first
failure prints what was expected and what came, and exits with status 1.
"""
import asyncio
import json
import sys

import websockets

PORT = int(sys.argv[1])
READ_TIMEOUT = float(sys.argv[2])
TOKEN = sys.argv[3]
URL = f"ws://127.0.0.1:{PORT}/ws"
TOPIC = "0123456789abcdef"
ZERO = "0001-01-01T00:00:00Z"


class Failure(Exception):
    pass


def connect(token=None, **kwargs):
    """A connection that presents the daemon's token (or the one given)."""
    token = TOKEN if token is None else token
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    return websockets.connect(URL, extra_headers=headers, **kwargs)


async def refused(what, status, **kwargs):
    try:
        async with connect(ping_interval=None, **kwargs):
            raise Failure(f"{what} accepted")
    except websockets.exceptions.InvalidStatusCode as e:
        expect(f"{what} status", e.status_code, status)


def expect(what, got, want):
    if got != want:
        raise Failure(f"{what}: got {got!r}, want {want!r}")


async def ask(ws, text):
    await ws.send(text)
    return await asyncio.wait_for(ws.recv(), 10)


def index_frame(rid, session, idx, user, reply=""):
    turn = {"session_id": session, "turn_idx": idx, "turn_at": "2026-01-31T09:00:00Z", "user_text": user}
    if reply:
        turn["reply_snip"] = reply
    return json.dumps({"type": "index", "id": rid, "turn": turn}, ensure_ascii=False)


def search_frame(rid, text):
    return json.dumps({"type": "search", "id": rid, "query": {"text": text, "after": ZERO, "before": ZERO}},
                      ensure_ascii=False)


async def frame_script():
    # The replies are compared as text: key order and left-out keys matter.
    async with connect(ping_interval=None, max_size=None) as ws:
        rows = [
            ('{"type":"ping","id":"p1"}', '{"type":"pong"}'),
            (index_frame("i0", "s", 0, "x"),
             '{"type":"error","id":"i0","msg":"index: no topic opened (call open first)","code":"no_topic"}'),
            ('{"type":"open","id":"o0"}', '{"type":"error","id":"o0","msg":"open: missing topic_id","code":"refused"}'),
            ('{"type":"OPEN","id":"u"}',
             '{"type":"error","id":"u","msg":"unknown message type: OPEN","code":"refused"}'),
            (f'{{"type":"open","id":"o1","topic_id":"{TOPIC}","cwd":"/w"}}',
             f'{{"type":"opened","id":"o1","topic_id":"{TOPIC}"}}'),
            (index_frame("i1", "s", 0, "deploy the 服务器 with docker compose", "ran compose up"),
             '{"type":"indexed","id":"i1","ok":true}'),
            ('{"type":"search","id":"q0"}', '{"type":"error","id":"q0","msg":"search: missing query","code":"refused"}'),
            (search_frame("q1", "nothing-like-it"),
             '{"type":"search_result","id":"q1","result":{"total":0,"page":1,"pages":1,"hits":null}}'),
        ]
        for send, want in rows:
            expect(send, await ask(ws, send), want)

        got = json.loads(await ask(ws, search_frame("q2", "服务器 && compose")))
        expect("search type", got["type"], "search_result")
        expect("search total", got["result"]["total"], 1)
        expect("hit text", got["result"]["hits"][0]["user_text"], "deploy the 服务器 with docker compose")

        bad = json.loads(await ask(ws, "{not json"))
        expect("bad json has no id", "id" in bad, False)
        expect("bad json prefix", bad["msg"].startswith("bad json: "), True)
        expect("bad json is refused as it is", bad.get("code"), "refused")

        # A binary message is not answered: the next answer is the pong.
        await ws.send(b"\x00\x01")
        expect("after binary", await ask(ws, '{"type":"ping"}'), '{"type":"pong"}')
    print("ok frame-script")


async def message_limit():
    async with connect(ping_interval=None, max_size=None) as ws:
        await ask(ws, f'{{"type":"open","id":"o","topic_id":"{TOPIC}"}}')
        frame = index_frame("big", "s", 1, "y" * 40000)
        await ws.send(frame)
        try:
            reply = await asyncio.wait_for(ws.recv(), 10)
            raise Failure(f"oversized frame answered: {reply[:80]!r}")
        except websockets.ConnectionClosed:
            pass
        expect("close code", ws.close_code, 1009)
    print("ok message-limit")


async def read_timeout():
    # Silent apart from websocket pings, which do not count as messages:
    # dropped after the time-out, without a close frame.
    async with connect(ping_interval=READ_TIMEOUT / 4, max_size=None) as silent:
        try:
            await asyncio.wait_for(silent.recv(), READ_TIMEOUT * 5)
            raise Failure("silent connection got a message")
        except websockets.ConnectionClosed:
            pass
        except asyncio.TimeoutError:
            raise Failure("silent connection was not dropped")
        expect("dropped without close frame", silent.close_code, 1006)
    # "ping" frames well inside the time-out keep a connection for several
    # time-outs.
    async with connect(ping_interval=None, max_size=None) as busy:
        loop = asyncio.get_running_loop()
        until = loop.time() + READ_TIMEOUT * 3
        while loop.time() < until:
            expect("keep-alive pong", await ask(busy, '{"type":"ping"}'), '{"type":"pong"}')
            await asyncio.sleep(READ_TIMEOUT / 3)
    print("ok read-timeout")


async def origin():
    async with connect(ping_interval=None, origin=f"http://127.0.0.1:{PORT}") as ws:
        expect("same origin", await ask(ws, '{"type":"ping"}'), '{"type":"pong"}')
    await refused("foreign origin", 403, origin="http://evil.example")
    await refused("another loopback port's origin", 403, origin=f"http://127.0.0.1:{PORT + 1}")
    print("ok origin")


async def token():
    await refused("no token", 401, token="")
    await refused("wrong token", 401, token="0" * len(TOKEN))
    print("ok token")


async def main():
    for check in (frame_script, message_limit, read_timeout, origin, token):
        await check()


try:
    asyncio.run(main())
except Failure as f:
    print(f"FAIL {f}")
    sys.exit(1)
