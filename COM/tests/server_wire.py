#!/usr/bin/env python3
"""The server's attribute records over the wire, as an administrator or as an ordinary account.

  server_attributes_wire.py CLIENT_DIR SOCKET admin|user SIP_PORT REALM HOLD_MUSIC

Reads every version through its own interface and checks its validity words against what the
running server's store holds; the realm the record gives must be the one a REGISTER is challenged
with. Prints one line per failed check and exits 1 when there was any; 0 otherwise.
"""
import asyncio
import hashlib
import random
import re
import socket
import sys

sys.path.insert(0, sys.argv[1])
import comclient  # noqa: E402

# The demo store: country and area code, public access prefix "0", data folders, the call prefixes,
# LCR switch, sender address; from version 4 the CDR file settings, OS name, reserved, version,
# charging unit; from 7 CDR mode and codec; from 10 SIP authentication, login devices and the
# number for undeliverable calls. The hold music is set by the test.
BASE = 0x1 | 0x2 | 0x10 | 0x20 | 0x80 | 0x400 | 0x800 | 0x1000 | 0x8000 | 0x10000
V4 = BASE | 0x40000 | 0x80000 | 0x200000 | 0x400000 | 0x800000 | 0x1000000 | 0x2000000
V7 = V4 | 0x20000 | 0x10000000
V10 = V7 | 0x20000000 | 0x40000000 | 0x80000000
# Version, interface, method, first word, second word for an administrator and for another caller.
VERSIONS = ((1, "IClPBX", "GetAttributes", BASE, 0, 0), (2, "ICl2PBX", "GetAttributes2", BASE, 0, 0),
            (4, "ICl4PBX", "GetAttributes4", V4, 0, 0), (7, "ICl7PBX", "GetAttributes7", V7, 0, 0),
            (10, "ICl10PBX", "GetAttributes10", V10, 0, 0), (11, "ICl11PBX", "GetAttributes11", V10, 0, 0),
            (12, "ICl12PBX", "GetAttributes12", V10, 0x39 | 0x40, 0x1 | 0x40))

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def register(port, password=None):
    """The status and challenge realm of the final answer alice's REGISTER gets over UDP; with a
    password the challenge is answered (digest, MD5) and the answer to that is given."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(5)
    local = sock.getsockname()[1]
    call_id = "attr-%08x" % random.getrandbits(32)
    uri = "sip:127.0.0.1:%d" % port

    def request(cseq, authorization=""):
        branch = "z9hG4bK%08x" % random.getrandbits(32)
        return ("REGISTER %s SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=%s;rport\r\n"
                "Max-Forwards: 70\r\nFrom: <sip:alice@127.0.0.1>;tag=%s\r\nTo: <sip:alice@127.0.0.1>\r\n"
                "Call-ID: %s@127.0.0.1\r\nCSeq: %d REGISTER\r\nContact: <sip:alice@127.0.0.1:%d>\r\n"
                "%sExpires: 60\r\nContent-Length: 0\r\n\r\n") % (uri, local, branch, call_id, call_id, cseq,
                                                                local, authorization)

    def exchange(message):
        for _ in range(3):
            sock.sendto(message.encode(), ("127.0.0.1", port))
            try:
                while True:
                    data = sock.recv(65535).decode(errors="replace")
                    status = int(data.split(" ", 2)[1])
                    if status >= 200:
                        return status, data
            except socket.timeout:
                continue
        return None, ""

    def challenge(data):
        for line in data.split("\r\n"):
            if line.lower().startswith(("www-authenticate:", "proxy-authenticate:")):
                return dict(re.findall(r'(\w+)="?([^",]*)"?', line.split(":", 1)[1]))
        return {}

    try:
        status, data = exchange(request(1))
        params = challenge(data)
        if password is None or status not in (401, 407):
            return status, params.get("realm")
        realm, nonce = params.get("realm", ""), params.get("nonce", "")
        md5 = lambda text: hashlib.md5(text.encode()).hexdigest()  # noqa: E731
        response = md5("%s:%s:%s" % (md5("alice:%s:%s" % (realm, password)), nonce, md5("REGISTER:" + uri)))
        header = "Authorization" if status == 401 else "Proxy-Authorization"
        authorization = ('%s: Digest username="alice", realm="%s", nonce="%s", uri="%s", response="%s", '
                         'algorithm=MD5\r\n') % (header, realm, nonce, uri, response)
        status, _ = exchange(request(2, authorization))
        return status, realm
    finally:
        sock.close()


async def operations(client, pbx, tables, sip_port, realm, password, extra):
    """The administrator's operations on the running server."""
    smtp_port, cdr_folder, good_db, bad_db = extra
    itf = {}
    for name in ("ICl4PBX", "ICl7PBX", "ICl8PBX", "ICl11PBX", "ICl12PBX"):
        answer = (await client.request("qi", {"obj": pbx.obj, "iid": tables[name]["iid"]}))["result"]
        itf[name] = comclient.Proxy(client, answer["obj"], tables[name])
    for versions, expected in (((6, 20, 2, 0), 1), ((6, 21, 2, 0), 0), ((5, 99, 1, 99), 1)):
        hr, out = await pbx.call("VerifyServerVersion", *versions)
        check(hr == 0 and out.get("bMatch") == expected, "VerifyServerVersion%r gave %s %r" % (versions, comclient.hresult(hr), out))
    ops = itf["ICl7PBX"]
    hr, out = await ops.call("CallsLoginsEnabled")
    check(hr == 0 and out == {"bCallsEnabled": 1, "bLoginsEnabled": 1}, "CallsLoginsEnabled gave %s %r" % (comclient.hresult(hr), out))
    hr, _ = await ops.call("EnableCallsLogins", 1, 0)
    check(hr == 0, "EnableCallsLogins(1, 0) gave %s" % comclient.hresult(hr))
    hr, out = await ops.call("CallsLoginsEnabled")
    check(out == {"bCallsEnabled": 1, "bLoginsEnabled": 0}, "after switching logins off: %r" % out)
    status, _ = register(sip_port, password)
    check(status is not None and status != 200, "a REGISTER with logins off got %s" % status)
    hr, _ = await ops.call("EnableCallsLogins", 1, 1)
    check(hr == 0, "EnableCallsLogins(1, 1) gave %s" % comclient.hresult(hr))
    status, got = register(sip_port, password)
    check(status == 200 and got == realm, "a REGISTER with logins on got %s realm %r" % (status, got))
    hr, _ = await pbx.call("LoadLCR", 1)
    check(hr == 0, "LoadLCR(1) gave %s" % comclient.hresult(hr))
    hr, _ = await ops.call("CancelCall", 999999)
    check(hr == 0, "CancelCall of a call that does not exist gave %s" % comclient.hresult(hr))
    hr, _ = await itf["ICl12PBX"].call("SendTestMail", "127.0.0.1", "admin@wire.example.org", "", "", int(smtp_port), 0)
    check(hr == 0, "SendTestMail gave %s" % comclient.hresult(hr))
    for path, expected in ((cdr_folder + "/cdr.txt", 0), (cdr_folder + "/none/cdr.txt", 0x80070002 - (1 << 32)),
                           ("cdr.txt", 0x800700A1 - (1 << 32))):
        hr, _ = await itf["ICl4PBX"].call("CheckCDRFilePath", path)
        check(hr == expected, "CheckCDRFilePath(%s) gave %s" % (path, comclient.hresult(hr)))
    hr, out = await itf["ICl11PBX"].call("TestCDRDBConnection", good_db)
    check(hr == 0, "TestCDRDBConnection of a working database gave %s %r" % (comclient.hresult(hr), out))
    hr, out = await itf["ICl11PBX"].call("TestCDRDBConnection", bad_db)
    check(hr == 1 and out.get("error") and "wire-secret" not in out.get("error"),
          "TestCDRDBConnection of an unreachable database gave %s %r" % (comclient.hresult(hr), out))
    hr, _ = await itf["ICl8PBX"].call("AdjHoldmusicVolume", 40000, 0)
    check(hr == 0x80070057 - (1 << 32), "AdjHoldmusicVolume(40000) gave %s" % comclient.hresult(hr))
    hr, _ = await itf["ICl8PBX"].call("AdjHoldmusicVolume", 80, 1)
    hr2, out = await itf["ICl8PBX"].call("GetHoldMusicVolume")
    check(hr == 0 and hr2 == 0 and out.get("volume") == 80, "the stored volume: %s %s %r" % (hr, hr2, out))
    for proxy in itf.values():
        await proxy.release()


async def main(sock_path, role, sip_port, realm, hold_music, password, extra):
    client = await comclient.ComClient.connect(socket=sock_path)
    try:
        described = await client.describe("TarvoSrv.SClPBX")
        tables = {t["name"]: t for t in described["interfaces"]}
        pbx = await client.create("TarvoSrv.SClPBX", "IClPBX")
        for version, interface, method, word1, admin2, other2 in VERSIONS:
            answer = (await client.request("qi", {"obj": pbx.obj, "iid": tables[interface]["iid"]}))["result"]
            proxy = comclient.Proxy(client, answer["obj"], tables[interface])
            hr, out = await proxy.call(method)
            await proxy.release()
            record = out.get("attributes", {})
            check(hr == 0, "%s gave %s" % (method, comclient.hresult(hr)))
            if hr != 0:
                continue
            if version >= 11 and role == "admin":
                word1 |= 0x8000000  # the store's CDR database connection
            check(record.get("m_validEntries") == word1,
                  "%s: first word %x, %x expected" % (method, record.get("m_validEntries", 0), word1))
            second = admin2 if role == "admin" else other2
            check(record.get("m_validEntries2", 0) == second,
                  "%s: second word %x, %x expected" % (method, record.get("m_validEntries2", 0), second))
            check(record.get("m_CountryCode") == "49", "%s: country code %r" % (method, record.get("m_CountryCode")))
            if version <= 2:
                check(record.get("m_Version") == 1 and record.get("m_Size") == 84, "%s: header %r" % (method, record))
            if version == 1 or version >= 4:
                check(record.get("m_HoldMusicFile") == hold_music, "%s: hold music %r" % (method, record.get("m_HoldMusicFile")))
            if version == 2:
                music = record.get("m_HoldMusicFile", "")
                check(music.startswith("\\\\") and music.endswith("\\" + hold_music),
                      "GetAttributes2: hold music %r" % music)
            if version >= 4:
                check(record.get("m_ServerVersion") == [6, 20, 0, 73], "%s: version %r" % (method, record.get("m_ServerVersion")))
            if version == 12:
                check(record.get("m_DefaultSIPRealm") == realm, "realm %r" % record.get("m_DefaultSIPRealm"))
                check((record.get("m_SmtpPort") == 25) == (role == "admin"), "SMTP port %r" % record.get("m_SmtpPort"))
        if role == "admin":
            await operations(client, pbx, tables, sip_port, realm, password, extra)
        await pbx.release()
    finally:
        await client.close()
    status, got = register(sip_port)
    check(status == 401 and got == realm, "a REGISTER got %s realm %r, 401 and %r expected" % (status, got, realm))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6], sys.argv[7], sys.argv[8:12]))
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)
