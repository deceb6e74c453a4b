#!/usr/bin/env python3
"""A desktop client of the running server over the wire, for the client-interface tests.

Usage:
  client_wire.py CLIENT_DIR SOCKET logon USER INTERVAL [silent]
                                                        log on by account as user id USER, announce
                                                        INTERVAL and keep the login alive (silent: once)
  client_wire.py CLIENT_DIR SOCKET watch USER NUMBER...  log on by account, watch the numbers' users
  client_wire.py CLIENT_DIR SOCKET pin USER RIGHT WRONG MAC  a right PIN logs USER on; then wrong ones
  client_wire.py CLIENT_DIR SOCKET mac MAC             a logon by MAC address alone
  client_wire.py CLIENT_DIR SOCKET calls USER NUMBER RTPPORT [FIRST SECOND GATES]
                                                        log on, place a call to NUMBER with media at
                                                        RTPPORT, hold it, take it back and hang up; then
                                                        answer the next incoming call and wait for its
                                                        end; then (once GATES/transfer exists) call
                                                        FIRST and SECOND and join them; once
                                                        GATES/blind exists, call FIRST and hand it
                                                        to SECOND while SECOND rings; once
                                                        GATES/conference exists, call both and ask to
                                                        join them in a conference
  client_wire.py CLIENT_DIR SOCKET deaf USER           log on with a sink that never answers an
                                                        incoming call
  client_wire.py CLIENT_DIR SOCKET guess COUNT FIRST [SPAN]
                                                        COUNT PINs from FIRST on (the SPAN PINs from
                                                        FIRST over and over, wrapping at 10000), each
                                                        from a new MAC, a new connection and phone
                                                        every 100
  client_wire.py CLIENT_DIR SOCKET timing RIGHT WRONG COUNT MAC
                                                        once the MAC is locked out, COUNT right and COUNT
                                                        wrong PINs in turn; prints the answers and the
                                                        median answer time of each in microseconds
  client_wire.py CLIENT_DIR SOCKET pin-once PIN MAC USER
                                                        one PIN logon ("pin-once HRESULT"), logged off
                                                        again as USER
  client_wire.py CLIENT_DIR SOCKET many USER COUNT     COUNT phones log on by account at once
  client_wire.py CLIENT_DIR SOCKET book                the users' lines of the server's phone book
                                                        ("book NAME STATE")

Each line it prints is one fact the test waits for ("logged-on 1", "status 1 2", "event ForcedLogOff",
"pin-wrong 0x80070005"...). The logon and watch modes run until they are killed or lose the server.
"""
import asyncio
import base64
import os
import statistics
import sys
import time

if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
    print(__doc__.strip())
    sys.exit(0 if len(sys.argv) >= 2 else 2)
sys.path.insert(0, sys.argv[1])
try:
    import comclient  # noqa: E402
except ImportError as missing:
    sys.exit("%s: %s (Debian's python3-websockets; run it with /usr/bin/python3)" % (sys.argv[0], missing))

IID_ICLUSER = "{F8E55282-4C00-11D3-80BC-00105A653379}"
IID_ICL2EVENT = "{F8E552FB-4C00-11D3-80BC-00105A653379}"
IID_ICL7EVENT = "{F8E5541F-4C00-11D3-80BC-00105A653379}"
IID_ICLCALL = "{F8E55283-4C00-11D3-80BC-00105A653379}"
EVENT_NAMES = {0: "IncomingCall", 2: "CallDialAck", 3: "CallAlerting", 4: "CallConnected", 6: "CallDisconnected",
               7: "CallHold", 10: "ServerDown", 11: "CallMediaReq", 12: "ForcedLogOff", 13: "StatusIndication"}
LOOPBACK = 0x0100007F  # 127.0.0.1 as the wire carries addresses
CODECS = [{"codec": 1, "frameSize": 20}, {"codec": 2, "frameSize": 20}]


def say(text):
    print(text, flush=True)


def unsigned(hr):
    return "0x%08X" % (hr & 0xFFFFFFFF)


async def logon(client, user_id):
    phone = await client.create("TarvoSrv.SClPhone", "IClPhone")
    hr, out = await phone.call("LogonUser", "", 0x0100007F, IID_ICLUSER, 0)
    if hr != 0:
        say("logon-failed %s" % unsigned(hr))
        return phone, None
    say("logged-on %d" % user_id)
    return phone, user_id


async def keep_alive(client, phone, user_id, interval, silent=False):
    alive = phone.interface("ICl3Phone")
    while True:
        hr, out = await alive.call("IsLoggedIn", user_id, interval)
        if hr != 0 or out.get("state") != 0:
            say("not-logged-in %s %s" % (unsigned(hr), out.get("state")))
            return
        if silent:
            await asyncio.sleep(3600)
        # Much more often than the interval asks: the tests shorten the server's timer.
        await asyncio.sleep(0.3)


async def advise(client, phone):
    async def on_event(method, args):
        record = args[0]
        name = EVENT_NAMES.get(record["type"], str(record["type"]))
        if record["type"] == 13:
            say("status %d %d" % (record["words"][0], record["words"][1]))
        else:
            say("event %s" % name)
        return 0, {}
    hr, out = await phone.call("SetEventInterface", IID_ICL2EVENT, client.sink(on_event))
    if hr != 0:
        say("advise-failed %s" % unsigned(hr))


async def call_proxy(client, ref):
    """A call object the server handed over ({"obj": N}), as IClCall."""
    described = await client.describe(iid=IID_ICLCALL)
    return comclient.Proxy(client, ref, described["interfaces"][0])


async def watch_call(client, call, label, events):
    """Registers a sink on the call that prints each event as "LABEL NAME" and queues its type."""
    async def on_event(method, args):
        record = args[0]
        say("%s %s" % (label, EVENT_NAMES.get(record["type"], str(record["type"]))))
        events.put_nowait(record)
        return 0, {}
    hr, out = await call.call("SetEventInterface", IID_ICL7EVENT, client.sink(on_event))
    say("%s advise %s" % (label, unsigned(hr)))


async def until(events, type_, timeout=30):
    while True:
        record = await asyncio.wait_for(events.get(), timeout)
        if record["type"] == type_:
            return record


async def placed(client, phone, label, number, audio, reached=4):
    """A call placed to NUMBER, once it is connected (or reached the event type `reached`), with the
    queue of its events."""
    hr, out = await phone.call("CreateCall", IID_ICLCALL)
    call = await call_proxy(client, out["call"])
    events = asyncio.Queue()
    await watch_call(client, call, label, events)
    await call.call("SetAudioAddress", audio, len(CODECS), CODECS)
    hr, out = await call.call("Dial", number, 0)
    say("%s dial %s" % (label, unsigned(hr)))
    await until(events, reached)
    return call, events


async def gate(folder, name):
    """Waits until the test has opened the gate `name` (a file of that name in `folder`)."""
    path = os.path.join(folder, name)
    while not os.path.exists(path):
        await asyncio.sleep(0.05)


async def calls(client, user_id, number, rtp_port, transfer=None, gates=None):
    incoming = asyncio.Queue()

    async def on_phone_event(method, args):
        record = args[0]
        if record["type"] == 0 and len(args) > 1 and args[1]:
            say("incoming %s" % record["texts"][4])
            incoming.put_nowait(args[1])
        return 0, {}
    phone, user_id = await logon(client, user_id)
    if not user_id:
        return
    hr, out = await phone.call("SetEventInterface", IID_ICL7EVENT, client.sink(on_phone_event))
    audio = {"ipAddress": LOOPBACK, "port": rtp_port, "controlPort": rtp_port + 1}

    # The call this client places.
    hr, out = await phone.call("CreateCall", IID_ICLCALL)
    say("create %s" % unsigned(hr))
    call = await call_proxy(client, out["call"])
    events = asyncio.Queue()
    await watch_call(client, call, "call1", events)
    hr, out = await call.call("SetAudioAddress", audio, len(CODECS), CODECS)
    say("offer %s" % unsigned(hr))
    hr, out = await call.call("SetCaller", "209")
    say("caller-foreign %s" % unsigned(hr))
    hr, out = await call.call("SetCaller", "+4989123450%d" % (200 + user_id))  # the user's public number
    say("caller-public %s" % unsigned(hr))
    hr, out = await call.call("SetCaller", str(200 + user_id))
    say("caller %s" % unsigned(hr))
    hr, out = await call.call("Dial", number, 0)
    say("dial %s" % unsigned(hr))
    await until(events, 4)
    # On hold and back: the called phone sees both as re-INVITEs.
    hr, out = await call.call("Hold", 0)
    say("hold %s" % unsigned(hr))
    record = await until(events, 7)
    say("held %d" % record["words"][0])
    hr, out = await call.call("Activate", audio, len(CODECS), CODECS)
    say("activate %s" % unsigned(hr))
    await until(events, 4)
    say("active")
    await asyncio.sleep(0.5)
    hr, out = await call.call("Disconnect")
    say("hangup %s" % unsigned(hr))
    await until(events, 6)
    await call.release()

    # The call this client answers.
    say("waiting")
    call = await call_proxy(client, await asyncio.wait_for(incoming.get(), 60))
    events = asyncio.Queue()
    await watch_call(client, call, "call2", events)
    hr, out = await call.call("Alert", {"m_Info": 0, "m_AlertedNumber": "", "m_AlertedName": "", "m_bRedirected": 0})
    say("alert %s" % unsigned(hr))
    hr, out = await call.call("SetAudioAddress", audio, len(CODECS), CODECS)
    hr, out = await call.call("Accept")
    say("accept %s" % unsigned(hr))
    await until(events, 6)
    await call.release()
    say("done")

    if transfer:
        # Two calls of this client joined: both parties talk on, the client's legs end.
        if gates:
            await gate(gates, "transfer")
        first, first_events = await placed(client, phone, "call3", transfer[0], audio)
        second, second_events = await placed(client, phone, "call4", transfer[1], audio)
        hr, out = await first.call("Transfer", IID_ICLCALL, {"obj": second.obj})
        say("transfer %s" % unsigned(hr))
        await until(first_events, 6)
        await until(second_events, 6)
        say("transferred")
    if gates:
        # A blind transfer: the second call, still ringing, is transferred to the first one's party.
        await gate(gates, "blind")
        first, first_events = await placed(client, phone, "call5", transfer[0], audio)
        second, second_events = await placed(client, phone, "call6", transfer[1], audio, reached=3)
        hr, out = await second.call("Transfer", IID_ICLCALL, {"obj": first.obj})
        say("blind-transfer %s" % unsigned(hr))
        await until(first_events, 6)
        await until(second_events, 6)
        say("blind-transferred")
        # A conference of two calls: the calls stay as they were whatever the answer, and end.
        await gate(gates, "conference")
        first, first_events = await placed(client, phone, "call7", transfer[0], audio)
        second, second_events = await placed(client, phone, "call8", transfer[1], audio)
        hr, out = await first.call("JoinConference", IID_ICLCALL, {"obj": second.obj})
        say("conference %s" % unsigned(hr))
        for call, events in ((first, first_events), (second, second_events)):
            hr, out = await call.call("Disconnect")
            await until(events, 6)
        say("conference-ended")
    await keep_alive(client, phone, user_id, 10)


async def deaf(client, user_id):
    async def never(method, args):
        if args[0]["type"] == 0:
            say("incoming-unanswered")
            await asyncio.Event().wait()
        return 0, {}
    phone, user_id = await logon(client, user_id)
    if user_id:
        await phone.call("SetEventInterface", IID_ICL7EVENT, client.sink(never))
        say("deaf")
        await keep_alive(client, phone, user_id, 10)


async def guess(socket, client, count, first, span=10000):
    """PIN guesses from ever new phones, MACs and connections; prints what the server answered."""
    answers = {}
    phone = None
    for i in range(count):
        if i % 100 == 0:
            if phone:
                await client.close()
                client = await comclient.ComClient.connect(socket=socket)
            phone = await client.create("TarvoSrv.SClPhone", "IClPhone")
        mac = base64.b64encode(bytes([0, 0x0b, 0x82, (i >> 16) & 255, (i >> 8) & 255, i & 255])).decode()
        hr, _ = await phone.call("LogonUserPin", "%04d" % ((first + i % span) % 10000), 0x0100007F, mac, 0, IID_ICLUSER)
        answers[unsigned(hr)] = answers.get(unsigned(hr), 0) + 1
    await client.close()
    say("guessed %s" % " ".join("%s=%d" % item for item in sorted(answers.items())))


async def timing(client, right, wrong, count, mac):
    """Right and wrong PINs in turn while the caller waits; the median time of each."""
    phone = await client.create("TarvoSrv.SClPhone", "ICl11Phone")

    async def attempt(pin):
        start = time.perf_counter()
        hr, _ = await phone.call("LogonUserPin", pin, 0x0100007F, mac, 0, "", 1, IID_ICLUSER)
        return unsigned(hr), (time.perf_counter() - start) * 1e6

    for _ in range(6):
        await attempt(wrong)
    times = {right: [], wrong: []}
    answers = set()
    for _ in range(count):
        for pin in (right, wrong):
            hr, took = await attempt(pin)
            answers.add(hr)
            times[pin].append(took)
    say("timing-answers %s" % " ".join(sorted(answers)))
    say("timing %d %d" % (statistics.median(times[right]), statistics.median(times[wrong])))


async def main(argv):
    socket, mode, args = argv[1], argv[2], argv[3:]
    client = await comclient.ComClient.connect(socket=socket)
    try:
        if mode == "logon":
            phone, user_id = await logon(client, int(args[0]))
            if user_id:
                await advise(client, phone)
                say("advised")
                await keep_alive(client, phone, user_id, int(args[1]), args[2:] == ["silent"])
        elif mode == "watch":
            phone, user_id = await logon(client, int(args[0]))
            if user_id:
                await advise(client, phone)
                numbers = args[1:]
                hr, out = await phone.interface("ICl2Phone").call("RegStatusIndications", len(numbers), numbers)
                if hr != 0:
                    say("watch-failed %s" % unsigned(hr))
                for uid, state in zip(out.get("userIds", []), out.get("states", [])):
                    say("status %d %d" % (uid, state))
                await keep_alive(client, phone, user_id, 10)
        elif mode == "pin":
            user_id, right, wrong = int(args[0]), args[1], args[2]
            mac = base64.b64encode(bytes.fromhex(args[3].replace("-", ""))).decode()
            phone = await client.create("TarvoSrv.SClPhone", "IClPhone")
            hr, out = await phone.call("LogonUserPin", right, 0x0100007F, mac, 0, IID_ICLUSER)
            say("pin-right %s" % unsigned(hr))
            if hr == 0:
                hr, out = await phone.call("LogOff", user_id)
                say("pin-logoff %s" % unsigned(hr))
            other = await client.create("TarvoSrv.SClPhone", "ICl11Phone")
            for _ in range(7):
                hr, out = await other.call("LogonUserPin", wrong, 0x0100007F, mac, 0, "", 1, IID_ICLUSER)
                say("pin-wrong %s %s" % (unsigned(hr), out.get("retryTime")))
            hr, out = await other.call("LogonUserPin", right, 0x0100007F, mac, 0, "", 1, IID_ICLUSER)
            say("pin-locked %s" % unsigned(hr))
        elif mode == "calls":
            await calls(client, int(args[0]), args[1], int(args[2]), args[3:5] if len(args) >= 5 else None,
                        args[5] if len(args) >= 6 else None)
        elif mode == "deaf":
            await deaf(client, int(args[0]))
        elif mode == "guess":
            await guess(socket, client, int(args[0]), int(args[1]), int(args[2]) if len(args) > 2 else 10000)
        elif mode == "timing":
            mac = base64.b64encode(bytes.fromhex(args[3].replace("-", ""))).decode()
            await timing(client, args[0], args[1], int(args[2]), mac)
        elif mode == "pin-once":
            mac = base64.b64encode(bytes.fromhex(args[1].replace("-", ""))).decode()
            phone = await client.create("TarvoSrv.SClPhone", "IClPhone")
            hr, _ = await phone.call("LogonUserPin", args[0], 0x0100007F, mac, 0, IID_ICLUSER)
            say("pin-once %s" % unsigned(hr))
            if hr == 0:
                await phone.call("LogOff", int(args[2]))
        elif mode == "book":
            iid = "{F8E55507-4C00-11D3-80BC-00105A653379}"  # ICl12EnumPBXPhoneBook
            pbx = await client.create("TarvoSrv.SClPBX", "IClPBX")
            hr, out = await pbx.call("GetPhoneBookEnumerator", iid)
            walker = comclient.Proxy(client, next(iter(out.values())), (await client.describe(iid=iid))["interfaces"][0])
            while True:
                hr, out = await walker.call("Next", 50)
                for entry in out.get("rgelt", []):
                    if entry["m_Idx"] == 0:
                        say("book %s %d" % (entry["m_Name"], entry["m_Status"]))
                if hr != 0:
                    break
        elif mode == "many":
            phones = [await client.create("TarvoSrv.SClPhone", "IClPhone") for _ in range(int(args[1]))]
            results = await asyncio.gather(*(p.call("LogonUser", "", 0x0100007F, IID_ICLUSER, 0) for p in phones))
            say("many %d of %d" % (sum(1 for hr, _ in results if hr == 0), len(phones)))
            say("many-refused %s" % " ".join(sorted({unsigned(hr) for hr, _ in results if hr != 0})))
        elif mode == "mac":
            mac = base64.b64encode(bytes.fromhex(args[0].replace("-", ""))).decode()
            phone = await client.create("TarvoSrv.SClPhone", "IClPhone")
            hr, out = await phone.call("AutoLogonPhone", mac, 0, 0x0100007F, IID_ICLUSER)
            say("mac %s" % unsigned(hr))
    finally:
        await client.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(main(sys.argv[1:])))
    except (comclient.ComError, ConnectionError, OSError) as e:
        say("lost %s" % e)
        sys.exit(3)
