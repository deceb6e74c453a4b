#!/usr/bin/env python3
"""A client of the server's object wire for tests: JSON-RPC 2.0 over WebSocket on the Unix socket or
TLS. Proxies are built from the server's `describe` answer, not from any C++ header.

As a program (the same output as tarvo-comctl):
  comclient.py [--socket PATH] describe PROGID
  comclient.py [--socket PATH] call PROGID METHOD [JSON-ARGS]
  comclient.py [--socket PATH] hang-in-sink PROGID     Advise a sink that never answers, then Fire;
                                                       prints "sink called" when the server calls it
"""
import asyncio
import base64
import itertools
import json
import os
import ssl
import sys

import websockets


class ComError(Exception):
    pass


def _entries(value, kind):
    return len(value) if kind != "bytes" else len(base64.b64decode(value)) if isinstance(value, str) else len(value)


def _check_in(method, inputs, args):
    """The in values as the server checks them: byte arrays as bytes (or base64 text) within their
    limit, arrays within theirs and holding what their count argument says."""
    values = {}
    wire = []
    for info, value in zip(inputs, args):
        kind = info["kind"]
        if kind == "bytes" and isinstance(value, (bytes, bytearray)):
            value = base64.b64encode(bytes(value)).decode()
        if "max" in info and value is not None and _entries(value, kind) > info["max"]:
            raise ComError("%s: argument '%s' holds %d entries, at most %d travel"
                           % (method, info["name"], _entries(value, kind), info["max"]))
        values[info["name"]] = value
        wire.append(value)
    for info in inputs:
        count = values.get(info.get("sizeIs"))
        if count is not None and info["name"] in values and _entries(values[info["name"]], info["kind"]) != count:
            raise ComError("%s: argument '%s' holds %d entries, '%s' says %d"
                           % (method, info["name"], _entries(values[info["name"]], info["kind"]), info["sizeIs"], count))
    return wire


class Proxy:
    """A server object as one of its interfaces, with the methods the description lists. Byte arrays
    go in as bytes (base64 text is taken as it stands) and come out as bytes; records and arrays of
    records are dicts and lists of dicts."""

    def __init__(self, client, ref, table, tables=None):
        self.client = client
        self.obj = ref["obj"]
        self.iid = table["iid"]
        self.methods = {m["name"]: m for m in table["methods"]}
        self.tables = tables or [table]

    def interface(self, name):
        """The same object as another of its class's interfaces (the server asks it for that one)."""
        table = next(t for t in self.tables if name in (t["name"], t["iid"]))
        return Proxy(self.client, {"obj": self.obj}, table, self.tables)

    async def call(self, method, *args):
        info = self.methods.get(method)
        if info is None:
            raise ComError("no method %s" % method)
        inputs = [a for a in info["args"] if a["dir"] in ("in", "inout")]
        if len(args) != len(inputs):
            raise ComError("%s takes %d arguments" % (method, len(inputs)))
        wire = _check_in(method, inputs, args)
        answer = await self.client.request("invoke", {"obj": self.obj, "iid": self.iid, "method": method, "args": wire})
        if "error" in answer:
            raise ComError("%s: %s" % (method, answer["error"].get("message", "refused")))
        result = answer["result"]
        out = result.get("out", {})
        for a in info["args"]:
            if a["kind"] == "bytes" and a["dir"] != "in" and isinstance(out.get(a["name"]), str):
                out[a["name"]] = base64.b64decode(out[a["name"]])
        return result["hr"], out

    async def release(self):
        return (await self.client.request("release", {"obj": self.obj}))["result"]


class ComClient:
    def __init__(self, ws):
        self.ws = ws
        self.ids = itertools.count(1)
        self.waiting = {}
        self.sinks = {}
        self.sink_ids = itertools.count(1)
        self.released = []
        self.reader = asyncio.ensure_future(self._read())

    @classmethod
    async def connect(cls, socket=None, host=None, port=None, cert=None, key=None, ca=None):
        if socket:
            # A Unix socket path holds at most 107 bytes: a longer one is reached through a
            # descriptor of its folder, as the server binds it.
            folder = None
            if len(os.fsencode(socket)) > 107:
                folder = os.open(os.path.dirname(socket) or ".", os.O_PATH | os.O_DIRECTORY)
                socket = "/proc/self/fd/%d/%s" % (folder, os.path.basename(socket))
            try:
                ws = await websockets.unix_connect(socket, "ws://localhost/", max_size=64 << 20)
            finally:
                if folder is not None:
                    os.close(folder)
        else:
            context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=ca)
            context.minimum_version = ssl.TLSVersion.TLSv1_2
            if cert:
                context.load_cert_chain(cert, key)
            ws = await websockets.connect("wss://%s:%d/" % (host, port), ssl=context, max_size=64 << 20)
        return cls(ws)

    async def _read(self):
        try:
            async for text in self.ws:
                message = json.loads(text)
                if "method" not in message:
                    future = self.waiting.pop(message.get("id"), None)
                    if future and not future.done():
                        future.set_result(message)
                elif "id" not in message:
                    if message["method"] == "release":
                        self.released.append(message["params"]["cobj"])
                else:
                    asyncio.ensure_future(self._serve(message))
        except websockets.ConnectionClosed:
            pass
        for future in self.waiting.values():
            if not future.done():
                future.set_exception(ComError("connection closed"))

    async def _serve(self, message):
        params = message["params"]
        handler = self.sinks.get(params.get("cobj"))
        if handler is None:
            result = {"hr": 0x80010114}
        else:
            hr, out = await handler(params["method"], params.get("args", []))
            result = {"hr": hr, "out": out}
        await self.ws.send(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}))

    async def request(self, method, params, timeout=30):
        request_id = next(self.ids)
        future = asyncio.get_event_loop().create_future()
        self.waiting[request_id] = future
        await self.ws.send(json.dumps({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params}))
        return await asyncio.wait_for(future, timeout)

    async def describe(self, progid=None, iid=None):
        params = {"progid": progid} if progid else {"iid": iid} if iid else {}
        return (await self.request("describe", params))["result"]

    async def create(self, progid, interface=None):
        """The object as the class's first interface (or the one named), built from `describe`."""
        described = await self.describe(progid)
        if described["hr"] != 0:
            raise ComError("describe %s: 0x%08X" % (progid, described["hr"] & 0xFFFFFFFF))
        tables = described["interfaces"]
        table = next(t for t in tables if interface in (None, t["name"], t["iid"]))
        answer = (await self.request("create", {"progid": progid, "iid": table["iid"]}))["result"]
        if answer["hr"] != 0:
            raise ComError("create %s: 0x%08X" % (progid, answer["hr"] & 0xFFFFFFFF))
        return Proxy(self, answer["obj"], table, tables)

    def sink(self, handler):
        """An object of this client: `handler(method, args)` -> (hr, out)."""
        number = next(self.sink_ids)
        self.sinks[number] = handler
        return {"cobj": number}

    async def close(self):
        await self.ws.close()
        await self.reader


def hresult(hr):
    return "0x%08X" % (hr & 0xFFFFFFFF)


async def _main(argv):
    socket = os.path.join(os.environ.get("TARVO_HOME", "/var/lib/tarvo"), "run", "com.sock")
    if len(argv) >= 2 and argv[0] == "--socket":
        socket, argv = argv[1], argv[2:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        client = await ComClient.connect(socket=socket)
    except OSError as e:
        print("comclient: cannot connect: %s" % e, file=sys.stderr)
        return 3
    try:
        if argv[0] == "describe" and len(argv) == 2:
            result = await client.describe(argv[1])
            print(json.dumps(result, separators=(",", ":"), ensure_ascii=False))
            return 0 if result["hr"] >= 0 else 1
        if argv[0] == "call" and len(argv) in (3, 4):
            described = await client.describe(argv[1])
            table = next((t for t in described.get("interfaces", []) if any(m["name"] == argv[2] for m in t["methods"])), None)
            if table is None:
                print("0x80020006", file=sys.stderr)
                return 1
            proxy = await client.create(argv[1], table["iid"])
            args = json.loads(argv[3]) if len(argv) == 4 else []
            hr, out = await proxy.call(argv[2], *args)
            await proxy.release()
            # Printed as the wire carries them.
            out = {k: base64.b64encode(v).decode() if isinstance(v, bytes) else v for k, v in out.items()}
            if hr < 0:
                print(hresult(hr), file=sys.stderr)
                return 1
            print(json.dumps({"hr": hr, "out": out}, separators=(",", ":"), ensure_ascii=False))
            return 0
        if argv[0] == "hang-in-sink" and len(argv) == 2:
            async def never(method, args):
                print("sink called", flush=True)
                await asyncio.Event().wait()
            proxy = await client.create(argv[1])
            await proxy.call("Advise", client.sink(never))
            await proxy.call("Fire", "ring")
            return 0
        print(__doc__, file=sys.stderr)
        return 2
    finally:
        await client.close()


if __name__ == "__main__":
    sys.exit(asyncio.run(_main(sys.argv[1:])))
