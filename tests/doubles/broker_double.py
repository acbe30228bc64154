#!/usr/bin/python3
"""A message-broker double for tests: a WebSocket server over TLS (or plain TCP) on loopback, built on
python3-websockets so that the agent's own WebSocket code is checked against another implementation.

It records every connection (the request target exactly as received, the request headers) and every frame
the client sends, control frames included. A control port on 127.0.0.1 takes one JSON command per line and
answers with one JSON line:
  {"op": "state"}                                     -> {"connections": [...], "version": V}
  {"op": "state", "after": V, "timeout_ms": T}        the same, once anything recorded differs from version V
                                                      (or after T ms): a test waits without polling
  {"op": "send", "conn": N, "text": "..."}            push a text message to connection N
  {"op": "ping", "conn": N, "data": "..."}            send a Ping
  {"op": "close", "conn": N, "code": 1000, "reason": ""}   start the closing handshake
  {"op": "abort", "conn": N}                          drop the TCP connection without a Close frame
  {"op": "abort_after", "conn": N, "frames": K}       drop it so, right after K more data frames have arrived
  {"op": "answer_pings", "enabled": false}            stop (or resume) answering Pings
  {"op": "reject", "status": 401}                     refuse later handshakes with this status (0: accept)
When it is listening it writes "READY <websocket port> <control port>" to standard error.
"""

import argparse
import asyncio
import http
import json
import os
import ssl
import sys

from websockets.exceptions import ConnectionClosed
from websockets.legacy.server import WebSocketServerProtocol, serve

OPCODES = {0: "continuation", 1: "text", 2: "binary", 8: "close", 9: "ping", 10: "pong"}
RECORDED_DATA_LIMIT = 1 << 20
CONTROL_LINE_LIMIT = 1 << 28


class Broker:
    def __init__(self):
        self.connections = []
        self.answer_pings = True
        self.reject_status = 0
        self.abort_after = {}
        # Counts the changes of what is recorded, so that a waiting test is answered on the next one.
        self.version = 0
        self.changed = None

    def record_changed(self):
        self.version += 1
        if self.changed is not None:
            self.changed.set()
            self.changed = None

    async def changed_since(self, version, timeout):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while self.version == version:
            remaining = deadline - loop.time()
            if remaining <= 0:
                return
            if self.changed is None:
                self.changed = asyncio.Event()
            try:
                await asyncio.wait_for(self.changed.wait(), remaining)
            except asyncio.TimeoutError:
                return

    def connection(self, number):
        for conn in self.connections:
            if conn["id"] == number:
                return conn
        raise KeyError(f"no connection {number}")


broker = Broker()


class RecordingProtocol(WebSocketServerProtocol):
    record = None

    async def process_request(self, path, request_headers):
        self.record = {
            "id": len(broker.connections) + 1,
            "path": path,
            "headers": [[name, value] for name, value in request_headers.raw_items()],
            "open": False,
            "rejected": broker.reject_status,
            "frames": [],
        }
        broker.connections.append(self.record)
        broker.record_changed()
        if broker.reject_status:
            return http.HTTPStatus(broker.reject_status), [], b"refused by the broker double\n"
        return None

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if self.record is not None:
            entry = {"type": OPCODES.get(frame.opcode, str(frame.opcode)), "length": len(frame.data)}
            if len(frame.data) <= RECORDED_DATA_LIMIT:
                entry["data"] = frame.data.decode("utf-8", errors="replace")
            if frame.opcode == 8 and len(frame.data) >= 2:
                entry["code"] = int.from_bytes(frame.data[:2], "big")
            self.record["frames"].append(entry)
            broker.record_changed()
            number = self.record["id"]
            if frame.opcode in (0, 1, 2) and number in broker.abort_after:
                broker.abort_after[number] -= 1
                if broker.abort_after[number] <= 0:
                    del broker.abort_after[number]
                    self.transport.abort()
        return frame

    async def pong(self, data=b""):
        if broker.answer_pings:
            await super().pong(data)


sockets = {}


async def handle_websocket(websocket, path=None):
    record = websocket.record
    record["open"] = True
    broker.record_changed()
    sockets[record["id"]] = websocket
    try:
        async for _ in websocket:
            pass
    except ConnectionClosed:
        pass
    finally:
        record["open"] = False
        broker.record_changed()


async def run_command(command):
    op = command.get("op")
    if op == "state":
        if "after" in command:
            await broker.changed_since(int(command["after"]), int(command.get("timeout_ms", 0)) / 1000)
        return {"connections": broker.connections, "version": broker.version}
    if op == "answer_pings":
        broker.answer_pings = bool(command["enabled"])
        return {"ok": True}
    if op == "reject":
        broker.reject_status = int(command["status"])
        return {"ok": True}
    websocket = sockets.get(command.get("conn"))
    if websocket is None:
        return {"error": f"no open connection {command.get('conn')}"}
    try:
        if op == "send":
            await websocket.send(command["text"])
        elif op == "ping":
            await websocket.ping(command.get("data", "").encode())
        elif op == "close":
            asyncio.ensure_future(websocket.close(int(command.get("code", 1000)), command.get("reason", "")))
        elif op == "abort":
            websocket.transport.abort()
        elif op == "abort_after":
            broker.abort_after[command["conn"]] = int(command["frames"])
        else:
            return {"error": f"unknown op {op}"}
    except ConnectionClosed as e:
        return {"error": f"connection closed: {e}"}
    return {"ok": True}


async def handle_control(reader, writer):
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            answer = await run_command(json.loads(line))
        except Exception as e:  # a bad command is the test's fault; say so instead of dying
            answer = {"error": repr(e)}
        writer.write((json.dumps(answer) + "\n").encode())
        await writer.drain()
    writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)

    server = await serve(handle_websocket, "127.0.0.1", args.port, ssl=tls, create_protocol=RecordingProtocol,
                         ping_interval=None, max_size=None, max_queue=None, compression=None)
    # Commands carry whole messages, which may be large.
    control = await asyncio.start_server(handle_control, "127.0.0.1", 0, limit=CONTROL_LINE_LIMIT)
    ws_port = server.sockets[0].getsockname()[1]
    control_port = control.sockets[0].getsockname()[1]
    print(f"READY {ws_port} {control_port}", file=sys.stderr, flush=True)
    # A test that dies without cleaning up must not leave the double behind.
    parent = os.getppid()
    while os.getppid() == parent:
        await asyncio.sleep(0.5)


if __name__ == "__main__":
    asyncio.run(main())
