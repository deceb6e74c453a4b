#!/usr/bin/env python3
"""The server object's standby interface over the wire.

Usage:
  standby_wire.py CLIENT_DIR SOCKET state        prints {"hr", "active", "type", "connected", "states"}
  standby_wire.py CLIENT_DIR SOCKET demand 0|1   the administrator's demand: prints {"hr"}

Exits 0 when the calls answered (whatever their result), 1 when the wire failed.
"""
import asyncio
import base64
import json
import sys

if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
    print(__doc__.strip())
    sys.exit(0 if len(sys.argv) >= 2 else 2)
sys.path.insert(0, sys.argv[1])
try:
    import comclient  # noqa: E402
except ImportError as missing:
    sys.exit("%s: %s (Debian's python3-websockets; run it with /usr/bin/python3)" % (sys.argv[0], missing))


async def main(socket, command, args):
    client = await comclient.ComClient.connect(socket=socket)
    try:
        standby = await client.create("TarvoSrv.SClPBX", "IClStandby")
        if command == "state":
            hr, out = await standby.call("GetServerStateAndType")
            shr, sout = await standby.call("GetStates")
            states = sout.get("states")
            if states:
                for field in ("peerAddress", "clientAddresses"):
                    raw = base64.b64decode(states[field])
                    states[field] = [".".join(str(b) for b in raw[i:i + 4]) for i in range(0, len(raw), 4)]
            answer = {"hr": hr, "active": out.get("active"), "type": out.get("type"),
                      "connected": out.get("connected"), "statesHr": shr, "states": states}
        else:
            hr, _ = await standby.call("SetServerState", int(args[0]))
            answer = {"hr": hr}
        await standby.release()
        print(json.dumps(answer, sort_keys=True))
    finally:
        await client.close()


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[2], sys.argv[3], sys.argv[4:]))
    except Exception as e:  # noqa: BLE001 - the caller reads the reason
        print(json.dumps({"error": repr(e)}))
        sys.exit(1)
