#!/usr/bin/env python3
"""The server object over the wire, as an administrator or as an ordinary account.

  admin_wire.py CLIENT_DIR SOCKET admin|user ADMIN_GROUP_SID

Prints one line per failed check and exits 1 when there was any; 0 otherwise.
"""
import asyncio
import base64
import struct
import sys

sys.path.insert(0, sys.argv[1])
import comclient  # noqa: E402

PROGIDS = ("TarvoSrv.SClPBX", "TarvoSrv.SClPBX.1")
E_ACCESSDENIED = 0x80070005 - (1 << 32)
E_NOINTERFACE = 0x80004002 - (1 << 32)
S_FALSE = 1
# The administrator-only methods of the server object with arguments that would otherwise succeed.
ADMIN_ONLY = (("IClPBX", "GetUser", [201, ""]), ("IClPBX", "GetAdminSD", [4096]), ("IClPBX", "SetAdminSD", [0, ""]))

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def decode_sd(blob):
    """The SIDs of the allowing entries of a stored descriptor (see SecurityDescriptor.h)."""
    assert blob[:4] == b"TvSD"
    _, control, total = struct.unpack_from("<HHI", blob, 4)
    assert total == len(blob)
    at = 12
    for bit in (1, 2):
        if control & bit:
            (n,) = struct.unpack_from("<H", blob, at)
            at += 2 + n
    sids = []
    if control & 4:
        (count,) = struct.unpack_from("<H", blob, at)
        at += 2
        for _ in range(count):
            kind, _flags, mask, n = struct.unpack_from("<BBIH", blob, at)
            at += 8
            if kind == 0 and mask == 1:
                sids.append(blob[at:at + n].decode())
            at += n
    return sids


IID_ICLUSER = "{F8E55282-4C00-11D3-80BC-00105A653379}"


async def user_object(client, pbx, user_id):
    hr, out = await pbx.call("GetUser", user_id, IID_ICLUSER)
    check(hr == 0, "GetUser(%d) gave %s" % (user_id, comclient.hresult(hr)))
    if hr != 0:
        return None
    described = await client.describe(iid=IID_ICLUSER)
    return comclient.Proxy(client, out["user"], described["interfaces"][0])


IID_ICLPHONEBOOK = "{F8E55289-4C00-11D3-80BC-00105A653379}"
IID_ICLPHONEBOOKENUM = "{F8E55287-4C00-11D3-80BC-00105A653379}"
E_INVALIDARG = 0x80070057 - (1 << 32)
E_NOTIMPL = 0x80004001 - (1 << 32)


async def raw_invoke(client, proxy, method, args):
    """A call as it stands on the wire, past the client's own checks."""
    return await client.request("invoke", {"obj": proxy.obj, "iid": proxy.iid, "method": method, "args": args})


async def check_config_buffer(client, alice):
    """alice's configuration buffer written and read back at the sizes that matter; over the limit refused."""
    limit = next(a["max"] for a in alice.methods["SetConfigBuffer"]["args"] if a["name"] == "pBuf")
    for size in (0, 1, 10, limit):
        data = bytes((i * 7 + 1) % 256 for i in range(size))
        hr, _ = await alice.call("SetConfigBuffer", size, data)
        check(hr == 0, "SetConfigBuffer of %d bytes gave %s" % (size, comclient.hresult(hr)))
        hr, out = await alice.call("GetConfigBuffer", 0)
        check((hr, out.get("pLenReturned"), out.get("pLenNeeded")) == ((0, 0, 0) if size == 0 else (S_FALSE, 0, size)),
              "GetConfigBuffer(0) after %d bytes gave %s %s" % (size, comclient.hresult(hr), out))
        hr, out = await alice.call("GetConfigBuffer", size)
        check(hr == 0 and out.get("pLenReturned") == size and out.get("pLenNeeded") == 0 and
              out.get("pBuf", b"") == data, "GetConfigBuffer(%d) gave %s, %d bytes" % (size, comclient.hresult(hr),
                                                                                     len(out.get("pBuf", b""))))
    # The length beyond the bytes given, a buffer over the limit and a read over it: refused, the data kept.
    hr, _ = await alice.call("SetConfigBuffer", 5, b"\x01\x02\x03\x04\x05")
    answer = await raw_invoke(client, alice, "SetConfigBuffer", [6, base64.b64encode(b"\x09" * 3).decode()])
    check(answer.get("result", {}).get("hr") == 0x80004003 - (1 << 32), "a length beyond the bytes gave %s" % answer)
    over = base64.b64encode(bytes(limit + 1)).decode()
    for method, args in (("SetConfigBuffer", [limit + 1, over]), ("GetConfigBuffer", [limit + 1])):
        answer = await raw_invoke(client, alice, method, args)
        check("error" in answer and str(limit) in answer["error"].get("message", ""),
              "%s over the limit gave %s" % (method, str(answer)[:200]))
    try:
        await alice.call("SetConfigBuffer", limit + 1, bytes(limit + 1))
        check(False, "the client sent a buffer over the limit")
    except comclient.ComError:
        pass
    hr, out = await alice.call("GetConfigBuffer", 5)
    check(hr == 0 and out.get("pBuf") == b"\x01\x02\x03\x04\x05", "the buffer after the refusals: %s %s" % (
        comclient.hresult(hr), out))


def entry(name, number):
    return {"m_Idx": 0, "m_Name": name, "m_Number": number, "m_Status": 0}


async def check_phone_book(client, alice):
    """alice's phone book over the wire: added, searched and paged, edited and deleted, committed."""
    hr, out = await alice.call("GetPhoneBook", IID_ICLPHONEBOOK)
    check(hr == 0, "GetPhoneBook gave %s" % comclient.hresult(hr))
    if hr != 0:
        return
    tables = {}
    for iid in (IID_ICLPHONEBOOK, IID_ICLPHONEBOOKENUM):
        tables.update((t["name"], t) for t in (await client.describe(iid=iid))["interfaces"])
    book = comclient.Proxy(client, out["phoneBook"], tables["IClPhoneBook"])
    for name, number in (("Wire Anna", "0891111"), ("Wire Tom", "0892222"), ("Wirelda", "0301234"), ("100% wire", "0_5")):
        hr, _ = await book.call("Add", entry(name, number))
        check(hr == 0, "Add %s gave %s" % (name, comclient.hresult(hr)))
    hr, _ = await book.call("Add", entry("x" * 51, "1"))
    check(hr == E_INVALIDARG, "Add with a name of 51 characters gave %s" % comclient.hresult(hr))
    hr, out = await book.call("Count")
    check((hr, out.get("pNumItems")) == (0, 4), "Count gave %s %s" % (comclient.hresult(hr), out))
    # Names containing "wire" in any letter case, two at a time; then numbers by prefix, wildcards as they stand.
    hr, out = await book.call("Find", "wire", 2)
    first = [e["m_Name"] for e in out.get("rgelt", [])]
    check((hr, out.get("pceltFound"), len(first)) == (0, 2, 2), "Find wire gave %s %s" % (comclient.hresult(hr), out))
    hr, out = await book.call("Find", None, 2)
    rest = [e["m_Name"] for e in out.get("rgelt", [])]
    check((hr, out.get("pceltFound")) == (0, 2), "Find next gave %s %s" % (comclient.hresult(hr), out))
    check(sorted(first + rest) == ["100% wire", "Wire Anna", "Wire Tom", "Wirelda"], "the pages held %s" % (first + rest))
    hr, out = await book.call("Find", None, 2)
    check((hr, out.get("pceltFound"), out.get("rgelt")) == (S_FALSE, 0, []), "Find past the end gave %s" % out)
    for text, names in (("089", ["Wire Anna", "Wire Tom"]), ("2222", []), ("%", ["100% wire"]), ("_", []), ("*", [])):
        hr, out = await book.call("Find", text, 10)
        got = sorted(e["m_Name"] for e in out.get("rgelt", []))
        check(got == names, "Find %r gave %s" % (text, got))
    for args, says in (([None, 65537], "at most 65536"), (["x", -1], "uint32"), ([7, 1], "text")):
        answer = await raw_invoke(client, book, "Find", args)
        check("error" in answer and says in answer["error"].get("message", ""), "Find %s gave %s" % (args, answer))
    hr, _ = await book.call("CommitChanges")
    check(hr == 0, "CommitChanges gave %s" % comclient.hresult(hr))

    # The enumerator of the same object walks the book it was made with (empty before the commit).
    hr, out = await alice.call("GetPhoneBook", IID_ICLPHONEBOOKENUM)
    check(hr == 0, "GetPhoneBook for the enumerator gave %s" % comclient.hresult(hr))
    if hr != 0:
        return
    walker = comclient.Proxy(client, out["phoneBook"], tables["IClPhoneBookEnum"])
    names, ids = [], {}
    while True:
        hr, out = await walker.call("Next", 3)
        page = out.get("rgelt", [])
        names += [e["m_Name"] for e in page]
        ids.update((e["m_Name"], e["m_Idx"]) for e in page)
        if hr != 0 or not page:
            break
    check(sorted(names) == ["100% wire", "Wire Anna", "Wire Tom", "Wirelda"], "the enumerator gave %s" % names)
    hr, _ = await walker.call("Reset")
    hr, _ = await walker.call("Skip", 3)
    hr, out = await walker.call("Next", 5)
    check((hr, out.get("pceltFetched")) == (S_FALSE, 1), "Next after Skip 3 gave %s %s" % (comclient.hresult(hr), out))
    hr, _ = await walker.call("Clone")
    check(hr == E_NOTIMPL, "Clone gave %s" % comclient.hresult(hr))

    # Edit (delete and add its successor) and delete on the second object, committed.
    edit = comclient.Proxy(client, {"obj": walker.obj}, tables["IClPhoneBook"])
    for name in ("Wire Anna", "100% wire"):
        hr, _ = await edit.call("Delete", ids.get(name, 0))
        check(hr == 0, "Delete %s gave %s" % (name, comclient.hresult(hr)))
    hr, _ = await edit.call("Add", entry("Wire Anna", "0893333"))
    hr, _ = await edit.call("CommitChanges")
    check(hr == 0, "CommitChanges after the edit gave %s" % comclient.hresult(hr))
    await walker.release()
    await book.release()


async def version_proxy(client, user, iid):
    answer = (await client.request("qi", {"obj": user.obj, "iid": iid}))["result"]
    check(answer["hr"] == 0, "QueryInterface %s gave %s" % (iid, comclient.hresult(answer["hr"])))
    described = await client.describe(iid=iid)
    return comclient.Proxy(client, answer["obj"], described["interfaces"][0])


async def check_attribute_versions(client, alice):
    """The later record versions over the wire: version 8's recording codec written and read back with the
    fields version 8 adds, a version 1 record refused by version 2."""
    v8 = await version_proxy(client, alice, "{F8E55468-4C00-11D3-80BC-00105A653379}")
    hr, out = await v8.call("GetAttributes8")
    record = out.get("attributes", {})
    check(hr == 0 and record.get("m_Name") == "alice" and "m_Version" not in record,
          "GetAttributes8: %s %s" % (comclient.hresult(hr), sorted(record)[:3]))
    record.update(m_validEntries=0, m_validEntries2=1 << 14, m_RecordingCodec=4, m_NTAccounts=[],
                  m_NumNTAccounts=0)
    hr, _ = await v8.call("SetAttributes8", record)
    check(hr == 0, "SetAttributes8 gave %s" % comclient.hresult(hr))
    hr, out = await v8.call("GetAttributes8")
    record = out.get("attributes", {})
    check(record.get("m_RecordingCodec") == 4 and record.get("m_validEntries2", 0) & (1 << 14)
          and "m_SIPPassword" in record and record.get("m_SIPAuthMode") in (0, 1, 2),
          "version 8 read back: %s %s" % (record.get("m_SIPUserName"), record.get("m_RecordingCodec")))
    await v8.release()
    v2 = await version_proxy(client, alice, "{F8E552E8-4C00-11D3-80BC-00105A653379}")
    hr, out = await v2.call("GetAttributes2")
    record = out.get("attributes", {})
    check(hr == 0 and record.get("m_Version") == 2 and record.get("m_Size", 0) >= 172,
          "GetAttributes2: %s %s" % (comclient.hresult(hr), record.get("m_Size")))
    record.update(m_Version=1, m_Size=164, m_validEntries=1 << 26, m_validEntries2=0, m_Comment="v1 record")
    hr, _ = await v2.call("SetAttributes2", record)
    check(hr == E_INVALIDARG, "a version 1 record to SetAttributes2 gave %s" % comclient.hresult(hr))
    await v2.release()


async def check_users(client, pbx):
    """alice's record read and changed; a new user added."""
    alice = await user_object(client, pbx, 1)
    if alice is None:
        return
    hr, out = await alice.call("GetAttributes")
    record = out.get("attributes", {})
    check(hr == 0 and record.get("m_Name") == "alice" and record.get("m_UserId") == 1,
          "alice's attributes: %s %s" % (comclient.hresult(hr), record.get("m_Name")))
    check(record.get("m_validEntries", 0) & 0x3 == 0x3 and record.get("m_validEntries2", 0) & 0xE == 0xE,
          "alice's valid bits: %x %x" % (record.get("m_validEntries", 0), record.get("m_validEntries2", 0)))
    record.update(m_validEntries=(1 << 17) | (1 << 26), m_validEntries2=0,
                  m_EMailAddress="alice@wire.example.org", m_Comment="changed over the wire")
    hr, _ = await alice.call("SetAttributes", record)
    check(hr == 0, "SetAttributes for alice gave %s" % comclient.hresult(hr))
    await check_config_buffer(client, alice)
    await check_phone_book(client, alice)
    await check_attribute_versions(client, alice)
    record.update(m_validEntries=1 << 26, m_Comment="c" * 4001)
    hr, _ = await alice.call("SetAttributes", record)
    check(hr == 0x80070057 - (1 << 32), "a comment of 4001 characters gave %s" % comclient.hresult(hr))
    await alice.release()
    new = await user_object(client, pbx, 0)
    if new is None:
        return
    record.update(m_validEntries=(1 << 1) | (1 << 17), m_Name="wireuser", m_EMailAddress="wire@example.org",
                  m_UserId=0, m_NumNTAccounts=0, m_NTAccounts=[])
    hr, _ = await new.call("SetAttributes", record)
    check(hr == 0, "SetAttributes for a new user gave %s" % comclient.hresult(hr))
    await new.release()


async def main(socket, role, admin_group):
    client = await comclient.ComClient.connect(socket=socket)
    try:
        for progid in PROGIDS:
            described = await client.describe(progid)
            tables = {t["name"]: t for t in described["interfaces"]}
            check(len(tables) == 15, "%s offers %d interfaces" % (progid, len(tables)))
            pbx = await client.create(progid, "IClPBX")
            # Every interface version answers QueryInterface on the same object; a foreign IID does not.
            for name, table in tables.items():
                answer = (await client.request("qi", {"obj": pbx.obj, "iid": table["iid"]}))["result"]
                check(answer["hr"] == 0, "%s: QueryInterface %s gave %s" % (progid, name, comclient.hresult(answer["hr"])))
                if answer["hr"] == 0:
                    await client.request("release", {"obj": answer["obj"]["obj"]})
            answer = (await client.request("qi", {"obj": pbx.obj, "iid": "{F8E55281-4C00-11D3-80BC-00105A653379}"}))["result"]
            check(answer["hr"] == E_NOINTERFACE, "QueryInterface of a foreign IID gave %s" % comclient.hresult(answer["hr"]))
            proxies = {}
            for name in ("ICl10PBX", "ICl7PBX"):
                answer = (await client.request("qi", {"obj": pbx.obj, "iid": tables[name]["iid"]}))["result"]
                proxies[name] = comclient.Proxy(client, answer["obj"], tables[name])
            hr, _ = await proxies["ICl10PBX"].call("CheckAdminRights")
            check(hr == (0 if role == "admin" else S_FALSE), "CheckAdminRights gave %s" % comclient.hresult(hr))
            hr, out = await proxies["ICl7PBX"].call("GetAdminSID")
            check(hr == 0 and out.get("sid") == admin_group, "GetAdminSID gave %s %s" % (comclient.hresult(hr), out))
            if role == "admin":
                hr, out = await pbx.call("GetAdminSD", 0)
                check(hr == S_FALSE and out.get("pSDLen", 0) > 0, "GetAdminSD(0) gave %s %s" % (comclient.hresult(hr), out))
                hr, out = await pbx.call("GetAdminSD", out.get("pSDLen", 0))
                check(hr == 0, "GetAdminSD gave %s" % comclient.hresult(hr))
                if hr == 0:
                    blob = out["sd"]
                    sids = decode_sd(blob)
                    for sid in (admin_group, "S-1-5-32-544", "S-1-5-20"):
                        check(sid in sids, "the administrators' descriptor lacks %s: %s" % (sid, sids))
                    # Installed again (stored as "asd"): the administrator keeps the right; a cut blob is refused.
                    hr, _ = await pbx.call("SetAdminSD", len(blob), blob)
                    check(hr == 0, "SetAdminSD gave %s" % comclient.hresult(hr))
                    hr, _ = await pbx.call("SetAdminSD", len(blob) - 2, blob[:-2])
                    check(hr == 0x8007053A - (1 << 32), "SetAdminSD of a cut descriptor gave %s" % comclient.hresult(hr))
                    hr, _ = await proxies["ICl10PBX"].call("CheckAdminRights")
                    check(hr == 0, "CheckAdminRights after SetAdminSD gave %s" % comclient.hresult(hr))
            else:
                for interface, method, args in ADMIN_ONLY:
                    proxy = pbx if interface == "IClPBX" else None
                    hr, _ = await proxy.call(method, *args)
                    check(hr == E_ACCESSDENIED, "%s.%s gave %s" % (interface, method, comclient.hresult(hr)))
            if role == "admin" and progid == PROGIDS[0]:
                await check_users(client, pbx)
            for proxy in proxies.values():
                await proxy.release()
            await pbx.release()
    finally:
        await client.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[2], sys.argv[3], sys.argv[4]))
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)
