#!/usr/bin/python3
"""A WebSocket peer on Python's websockets for the tests of the JSON over WebSocket transport.

  websocket_peer.py client URL   runs the client scenarios against a JsonWebsocketServer that has
                                 the methods "answer" (42), "add" (a + b) and "slow" (sleeps ms,
                                 returns tag); prints "client scenarios passed" or fails
  websocket_peer.py server TEXT  listens on 127.0.0.1 on a free port and prints the port; answers
                                 the first message of one connection with TEXT (an empty TEXT:
                                 closes normally without answering), prints what it received, exits
Every wait has a deadline; the whole run ends within 20 s.
"""
import asyncio
import json
import sys

import websockets

DEADLINE = 5


def check(condition, what):
    if not condition:
        raise AssertionError(what)


async def recv_json(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), DEADLINE))


async def client(url):
    async with websockets.connect(url, open_timeout=DEADLINE, close_timeout=DEADLINE) as ws:
        await ws.send(json.dumps({"method": "add", "request": {"a": 1, "b": 2}}))
        check(await recv_json(ws) == {"result": 3}, "a call")

        # Two requests before reading: answered in order, though the first takes longer.
        await ws.send(json.dumps({"method": "slow", "request": {"ms": 100, "tag": "one"}}))
        await ws.send(json.dumps({"method": "answer"}))
        check(await recv_json(ws) == {"result": "one"}, "first pipelined answer")
        check(await recv_json(ws) == {"result": 42}, "second pipelined answer")

        await ws.send("this is not json")
        reply = await recv_json(ws)
        check(reply.get("error") is True, "error flag for text that is not JSON")
        check(reply.get("result", "").startswith("[json.exception.parse_error.101]"), "parser's message")
        await ws.send(json.dumps({"method": "answer"}))
        check(await recv_json(ws) == {"result": 42}, "connection open after text that is not JSON")

    # The closing handshake starts while the server still works on the request.
    ws = await websockets.connect(url, open_timeout=DEADLINE, close_timeout=DEADLINE)
    await ws.send(json.dumps({"method": "slow", "request": {"ms": 200, "tag": "unread"}}))
    await ws.close()
    check(ws.close_code == 1000, "normal closure while a request is answered, got %s" % ws.close_code)

    # Gone in the middle of a frame: the header promises 256 bytes, 9 come.
    ws = await websockets.connect(url, open_timeout=DEADLINE, close_timeout=DEADLINE)
    ws.transport.write(bytes([0x81, 0xFE, 0x01, 0x00, 0, 0, 0, 0]) + b'{"method"')
    ws.transport.abort()

    async with websockets.connect(url, open_timeout=DEADLINE, close_timeout=DEADLINE) as ws:
        await ws.send(json.dumps({"method": "answer"}))
        check(await recv_json(ws) == {"result": 42}, "a call after the others")
    print("client scenarios passed", flush=True)


async def server(answer):
    finished = asyncio.get_running_loop().create_future()

    async def handler(ws, path):
        try:
            text = await asyncio.wait_for(ws.recv(), DEADLINE)
            print("received", text, "on", path, flush=True)
            if answer:
                await ws.send(answer)
                await asyncio.wait_for(ws.wait_closed(), DEADLINE)
            else:
                await ws.close()
        finally:
            if not finished.done():
                finished.set_result(None)

    async with websockets.serve(handler, "127.0.0.1", 0, close_timeout=DEADLINE) as listening:
        print(listening.sockets[0].getsockname()[1], flush=True)
        await finished


def main():
    mode, argument = sys.argv[1], sys.argv[2]
    work = client(argument) if mode == "client" else server(argument)
    asyncio.run(asyncio.wait_for(work, 20))


if __name__ == "__main__":
    main()
