#!/usr/bin/env python3
"""The running server's control, status and active calls over the wire.

  control_wire.py CLIENT_DIR SOCKET calls COUNT    the active calls (COUNT of alice's calls to bob), then
                                                   the status record
  control_wire.py CLIENT_DIR SOCKET status         the status record of version 7
  control_wire.py CLIENT_DIR SOCKET control TRUNK  forced log-offs (TRUNK: a registered link's trunk id),
                                                   routing switched, link addresses
  control_wire.py CLIENT_DIR SOCKET user           what an ordinary account is refused

Prints one line per failed check and exits 1 when there was any; otherwise exits 0 and prints, as
its last line, the JSON of what the mode read (the status record, or the calls).
"""
import asyncio
import json
import sys
import time

sys.path.insert(0, sys.argv[1])
import comclient  # noqa: E402

E_FAIL = 0x80004005 - (1 << 32)
E_ACCESSDENIED = 0x80070005 - (1 << 32)
S_FALSE = 1
IID_STATUS7 = "{F8E55491-4C00-11D3-80BC-00105A653379}"
IID_STATUS5 = "{F8E553A4-4C00-11D3-80BC-00105A653379}"
IID_CALLS7 = "{F8E5540B-4C00-11D3-80BC-00105A653379}"
IID_CALLS5 = "{F8E553C3-4C00-11D3-80BC-00105A653379}"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


async def sub_object(client, pbx, iid):
    hr, out = await pbx.call("GetStatusInterface", iid)
    if hr != 0:
        return hr, None
    described = await client.describe(iid=iid)
    table = next(t for t in described["interfaces"] if t["iid"].upper() == iid.upper())
    return hr, comclient.Proxy(client, out["status"], table, described["interfaces"])


async def status7(client, pbx):
    hr, status = await sub_object(client, pbx, IID_STATUS7)
    check(hr == 0, "GetStatusInterface(ICl7TarvoServerStatus) gave %s" % comclient.hresult(hr))
    if not status:
        return {}
    hr, out = await status.call("GetStatus")
    check(hr == 0, "GetStatus gave %s" % comclient.hresult(hr))
    await status.release()
    return out.get("pStatus", {})


async def calls_of(client, pbx, iid):
    hr, walker = await sub_object(client, pbx, iid)
    check(hr == 0, "GetStatusInterface(%s) gave %s" % (iid, comclient.hresult(hr)))
    if not walker:
        return []
    calls = []
    while True:
        hr, out = await walker.call("Next", 2)
        calls += out.get("rgelt", [])
        if hr != 0:
            break
    await walker.release()
    return calls


async def check_calls(client, pbx, count):
    # The calls connect one after the other: the snapshot is asked again until all are there.
    calls = []
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        calls = await calls_of(client, pbx, IID_CALLS7)
        if len(calls) >= count and all(c["m_State"] == 1 for c in calls):
            break
        await asyncio.sleep(0.2)
    check(len(calls) == count, "%d active calls listed, not %d: %s" % (len(calls), count, calls))
    ids = [c["m_CallId"] for c in calls]
    check(ids == sorted(ids) and len(set(ids)) == len(ids), "call ids not ascending: %s" % ids)
    for c in calls:
        check(c["m_OrigNumber"] == "201" and c["m_DestNumber"] == "202", "parties of %s" % c)
        check(c["m_OrigName"] != "" and c["m_DestName"] != "", "names of %s" % c)
        # A connected call's state, its start this year and its duration of seconds, not days.
        check(c["m_State"] == 1, "state of %s" % c)
        check(c["m_Start"][0] >= 2024 and c["m_Duration"][:3] == [0, 0, 0], "times of %s" % c)
        check(c["m_validEntries"] & 0x2000 and c["m_validEntries"] & 0x3C3 == 0x3C3, "valid bits of %s" % c)
        check(c["m_Charges"].endswith("0,00"), "charges of %s" % c)
    # Version 5 lists the same calls without their ids.
    five = await calls_of(client, pbx, IID_CALLS5)
    check(len(five) == count and all("m_CallId" not in c for c in five), "version 5 calls: %s" % five)
    return calls


async def check_control(client, pbx, trunk):
    before = await status7(client, pbx)
    # alice (user 1) has her SIP phone registered: forced off, it is counted no more.
    hr, _ = await pbx.call("ForceLogOffUser", 1)
    check(hr == 0, "ForceLogOffUser(1) gave %s" % comclient.hresult(hr))
    # The gatekeeper counts its devices a moment after they go.
    deadline = time.monotonic() + 10
    while True:
        after = await status7(client, pbx)
        if after.get("LoggedInDevicesSIP") == before.get("LoggedInDevicesSIP", 0) - 1 or time.monotonic() > deadline:
            break
        await asyncio.sleep(0.2)
    check(after.get("LoggedInDevicesSIP") == before.get("LoggedInDevicesSIP", 0) - 1,
          "SIP devices %s before, %s after alice was forced off" % (before.get("LoggedInDevicesSIP"),
                                                                    after.get("LoggedInDevicesSIP")))
    # A user who is not logged on, and again alice: nothing to do.
    for user in (4, 1, 0):
        hr, _ = await pbx.call("ForceLogOffUser", user)
        check(hr == 0, "ForceLogOffUser(%d) gave %s" % (user, comclient.hresult(hr)))
    # A gateway and a link without registered devices.
    hr, _ = await pbx.call("ForceLogOffGateway", 3)
    check(hr == E_FAIL, "ForceLogOffGateway(3) gave %s" % comclient.hresult(hr))
    hr, _ = await pbx.interface("ICl5PBX").call("ForceLinkDisconnect", 77)
    check(hr == E_FAIL, "ForceLinkDisconnect(77) gave %s" % comclient.hresult(hr))
    # A link registered at its provider withdraws its registration there.
    hr, _ = await pbx.interface("ICl5PBX").call("ForceLinkDisconnect", trunk)
    check(hr == 0, "ForceLinkDisconnect(%d) gave %s" % (trunk, comclient.hresult(hr)))
    # Least-cost routing switched off and on in the running server.
    for value in (0, 1):
        hr, _ = await pbx.call("EnableLCR", value)
        check(hr == 0, "EnableLCR(%d) gave %s" % (value, comclient.hresult(hr)))
    # Link addresses by their form; a connection to the loopback's call-signalling port.
    v12 = pbx.interface("ICl12PBX")
    for address, results in (("10.0.0.256", (2,)), ("host_1", (2,)), ("10.0.1", (2,)), ("1.2.3.4x", (2,)),
                             ("127.0.0.1", (1, 4))):
        hr, out = await v12.call("CheckLinkAddress", address)
        check(hr == 0 and out.get("result") in results, "CheckLinkAddress(%s) gave %s %s" % (address, hr, out))
    hr, _ = await pbx.call("VerifyNTAccount", "root")
    check(hr == 0, "VerifyNTAccount(root) gave %s" % comclient.hresult(hr))
    hr, _ = await pbx.call("VerifyNTAccount", ".\\nobody")
    check(hr == 0, "VerifyNTAccount(.\\nobody) gave %s" % comclient.hresult(hr))
    return after


async def check_user(client, pbx):
    for method, args in (("ForceLogOffUser", [2]), ("ForceLogOffGateway", [1]), ("VerifyNTAccount", ["root"]),
                         ("GetStatusInterface", [IID_STATUS7]), ("GetStatusInterface", [IID_CALLS7])):
        hr, _ = await pbx.call(method, *args)
        check(hr == E_ACCESSDENIED, "%s%s gave %s" % (method, args, comclient.hresult(hr)))
    # Connecting out to an address and switching routing are the administrators' too.
    hr, out = await pbx.interface("ICl12PBX").call("CheckLinkAddress", "127.0.0.1")
    check(hr == E_ACCESSDENIED and "result" not in out, "CheckLinkAddress(127.0.0.1) gave %s %s" % (hr, out))
    hr, _ = await pbx.call("EnableLCR", 1)
    check(hr == E_ACCESSDENIED, "EnableLCR(1) gave %s" % comclient.hresult(hr))
    return {}


async def main():
    socket, mode = sys.argv[2], sys.argv[3]
    client = await comclient.ComClient.connect(socket=socket)
    pbx = await client.create("TarvoSrv.SClPBX", "IClPBX")
    if mode == "calls":
        # The status record read at once while the calls run, for comparison with the counters.
        calls = await check_calls(client, pbx, int(sys.argv[4]))
        result = {"calls": calls, "status": await status7(client, pbx)}
    elif mode == "status":
        result = await status7(client, pbx)
    elif mode == "control":
        result = await check_control(client, pbx, int(sys.argv[4]))
    else:
        result = await check_user(client, pbx)
    await pbx.release()
    await client.close()
    for line in failures:
        print(line)
    if not failures:
        print(json.dumps(result))
    return 1 if failures else 0


sys.exit(asyncio.run(main()))
