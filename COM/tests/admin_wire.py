#!/usr/bin/env python3
"""The server object over the wire, as an administrator or as an ordinary account.

  admin_wire.py CLIENT_DIR SOCKET admin|user ADMIN_GROUP_SID
  admin_wire.py CLIENT_DIR SOCKET lists -
  admin_wire.py CLIENT_DIR SOCKET volume LEVEL
  admin_wire.py CLIENT_DIR SOCKET cancel CALL_ID
  admin_wire.py CLIENT_DIR SOCKET silent PORT

"lists" checks the call lists a call from alice to bob left, as an administrator, and clears them.
"volume" sets the running hold music's level and stores it; the stored level must read back.
"cancel" cancels a call by its id.
"silent" sends 8 test mails at once through a mail server at PORT that never greets; each must fail
in time, the ones beyond those the server sends at once as busy (prints "silent N failed, M busy").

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
E_FAIL = 0x80004005 - (1 << 32)
ERROR_BUSY = 0x800700AA - (1 << 32)
E_NOINTERFACE = 0x80004002 - (1 << 32)
S_FALSE = 1
# The administrator-only methods of the server object with arguments that would otherwise succeed.
ADMIN_ONLY = (("IClPBX", "GetUser", [201, ""]), ("IClPBX", "GetAdminSD", [4096]), ("IClPBX", "SetAdminSD", [0, ""]),
              # Actions on the whole server: any call ended, the hold music's level (running and stored),
              # connections out, routing.
              ("ICl7PBX", "CancelCall", [1]), ("ICl8PBX", "AdjHoldmusicVolume", [0, 1]),
              ("ICl8PBX", "AdjHoldmusicVolume", [50, 0]),
              ("ICl4PBX", "SendTestMail", ["127.0.0.1", "x@wire.example.org"]),
              ("ICl12PBX", "SendTestMail", ["127.0.0.1", "x@wire.example.org", "", "", 1, 0]),
              ("ICl12PBX", "CheckLinkAddress", ["127.0.0.1"]), ("IClPBX", "EnableLCR", [1]))
# Of those, the ones whose success the administrator's checks here show (the rest are run in server_wire.py).
ADMIN_ALLOWED = ("CheckLinkAddress", "EnableLCR")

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


async def interface_proxy(client, obj, iid):
    """The object's interface `iid` through the wire's table of it."""
    answer = (await client.request("qi", {"obj": obj, "iid": iid}))["result"]
    check(answer["hr"] == 0, "QueryInterface %s gave %s" % (iid, comclient.hresult(answer["hr"])))
    described = await client.describe(iid=iid)
    return comclient.Proxy(client, answer["obj"], described["interfaces"][0])


async def walk(client, got, iid, name="enumerator"):
    """Every element of the enumerator a getter gave, two at a time."""
    described = await client.describe(iid=iid)
    walker = comclient.Proxy(client, got[name], described["interfaces"][0])
    elements = []
    while True:
        hr, out = await walker.call("Next", 2)
        elements += out.get("rgelt", [])
        if hr != 0:
            break
    await walker.release()
    return elements


async def check_groups_and_owners(client, pbx, tables):
    """Groups described, a public number's owner, the mail system asked."""
    v2 = await interface_proxy(client, pbx.obj, tables["ICl2PBX"]["iid"])
    hr, out = await v2.call("GetGroupInfo", 1)
    info = out.get("info", {})
    check(hr == 0 and (info.get("m_Name"), info.get("m_Numbers")) == ("Sales", "300"), "GetGroupInfo(1) gave %s" % info)
    hr, _ = await v2.call("GetGroupInfo", 99)
    check(hr == 0x80004005 - (1 << 32), "GetGroupInfo of a missing group gave %s" % comclient.hresult(hr))
    hr, out = await v2.call("HasMailbox", "")
    check(hr == E_INVALIDARG, "HasMailbox of no account gave %s" % comclient.hresult(hr))
    hr, out = await v2.call("HasMailbox", "alice")
    check(hr == S_FALSE and not out.get("displayName"), "HasMailbox without a mail system gave %s %s" % (hr, out))
    await v2.release()
    v8 = await interface_proxy(client, pbx.obj, tables["ICl8PBX"]["iid"])
    hr, out = await v8.call("GetGroupInfo7", 2)
    info = out.get("info", {})
    check(hr == 0 and (info.get("m_InternalName"), info.get("m_bEveryoneGroup"), info.get("m_Numbers")) == ("service", 0, "310"),
          "GetGroupInfo7(2) gave %s" % info)
    await v8.release()
    v12 = await interface_proxy(client, pbx.obj, tables["ICl12PBX"]["iid"])
    for number, owner in (("+4989123450202", [1, 0, 2, "bob"]), ("+4989123450300", [0, 1, 1, "Sales"]),
                          ("+49\x0189", [0, 0, 0, ""])):
        hr, out = await v12.call("GetPublicNumberOwner", number)
        got = [out.get(k) for k in ("isUser", "isGroup", "ownerId", "ownerName")]
        check(hr == 0 and got == owner, "GetPublicNumberOwner(%r) gave %s %s" % (number, comclient.hresult(hr), got))
    await v12.release()


IID_ICL7ENUMPHONECALL = "{F8E55402-4C00-11D3-80BC-00105A653379}"
IID_ICLENUMPHONECB = "{F8E55290-4C00-11D3-80BC-00105A653379}"
IID_ICL7ENUMREDIAL = "{F8E55403-4C00-11D3-80BC-00105A653379}"
IID_ICL2ENUMEXT = "{F8E552E9-4C00-11D3-80BC-00105A653379}"
IID_ICL2EXTENSIONS = "{F8E552EA-4C00-11D3-80BC-00105A653379}"
IID_ICLMSNS = "{F8E552AD-4C00-11D3-80BC-00105A653379}"
IID_ICL12NUMBERMAPPING = "{F8E5550C-4C00-11D3-80BC-00105A653379}"


async def check_user_lists(client, bob):
    """bob's lists, numbers, groups and location over the wire."""
    for getter, iid in (("GetPhoneCallEnumerator", IID_ICL7ENUMPHONECALL), ("GetPhoneCBEnumerator", IID_ICLENUMPHONECB),
                        ("GetRedialListEnumerator", IID_ICL7ENUMREDIAL)):
        hr, out = await bob.call(getter, iid)
        check(hr == 0, "%s gave %s" % (getter, comclient.hresult(hr)))
        if hr == 0:
            await walk(client, out, iid)
    hr, _ = await bob.call("GetRedialListEnumerator", IID_ICLUSER)
    check(hr == E_INVALIDARG, "GetRedialListEnumerator of a foreign interface gave %s" % comclient.hresult(hr))
    hr, out = await bob.call("GetExtensionEnumerator", IID_ICL2ENUMEXT)
    numbers = await walk(client, out, IID_ICL2ENUMEXT) if hr == 0 else []
    check(numbers == [{"m_Number": "202", "m_bHide": 0}], "bob's extensions: %s %s" % (comclient.hresult(hr), numbers))
    for getter, iid, count in (("GetExtensions", IID_ICL2EXTENSIONS, 1), ("GetMSNs", IID_ICLMSNS, 0)):
        hr, out = await bob.call(getter, iid)
        check(hr == 0, "%s gave %s" % (getter, comclient.hresult(hr)))
        if hr == 0:
            described = await client.describe(iid=iid)
            collection = comclient.Proxy(client, out["extensions" if getter == "GetExtensions" else "msns"],
                                         described["interfaces"][0])
            hr, got = await collection.call("Count")
            check((hr, got.get("count")) == (0, count), "%s Count gave %s %s" % (getter, comclient.hresult(hr), got))
            await collection.release()
    for name, method, args in (("DeletePhoneCallList", "DeletePhoneCallList", []), ("DeleteRedialList", "DeleteRedialList", []),
                               ("DeletePhoneCBList", "DeletePhoneCBList", [])):
        hr, _ = await bob.call(method, *args)
        check(hr == 0, "%s gave %s" % (name, comclient.hresult(hr)))
    v4 = await version_proxy(client, bob, "{F8E55348-4C00-11D3-80BC-00105A653379}")
    hr, out = await v4.call("GetGroupMembership", 0)
    check((hr, out.get("pceltNeeded")) == (S_FALSE, 2), "GetGroupMembership(0) gave %s %s" % (comclient.hresult(hr), out))
    hr, out = await v4.call("GetGroupMembership", 2)
    check((hr, out.get("grpIds"), out.get("pceltFetched")) == (0, [1, 2], 2), "GetGroupMembership(2) gave %s" % out)
    await v4.release()
    v7 = await version_proxy(client, bob, "{F8E55404-4C00-11D3-80BC-00105A653379}")
    hr, _ = await v7.call("SetPhoneCallbackState", 1, 1)
    check(hr == E_INVALIDARG, "SetPhoneCallbackState to requested gave %s" % comclient.hresult(hr))
    await v7.release()
    v12 = await version_proxy(client, bob, "{F8E5550B-4C00-11D3-80BC-00105A653379}")
    hr, out = await v12.call("GetNumberMappingEnum")
    mappings = await walk(client, out, IID_ICL12NUMBERMAPPING) if hr == 0 else []
    check(mappings == [{"m_InternalNumber": "202", "m_PublicNumber": "+4989123450202"}], "bob's mappings: %s" % mappings)
    hr, out = await v12.call("GetAttributes12")
    record = out.get("attributes", {})
    check(hr == 0 and (record.get("m_CountryCode"), record.get("m_AreaCode"), record.get("m_PublicAccessPrefixes")) == ("49", "89", "0")
          and record.get("m_validEntries2", 0) & (0x3F << 21) == (0x3F << 21) and record.get("m_validEntries3", 0) & 2,
          "GetAttributes12: %s %s" % (comclient.hresult(hr), {k: record.get(k) for k in ("m_CountryCode", "m_validEntries3")}))
    # The location is read-only: a record that changes it writes nothing of it.
    record.update(m_validEntries=0, m_validEntries2=0x7F << 21, m_CountryCode="1", m_NTAccounts=[], m_NumNTAccounts=0)
    hr, _ = await v12.call("SetAttributes12", record)
    check(hr == 0, "SetAttributes12 gave %s" % comclient.hresult(hr))
    await v12.release()
    v13 = await version_proxy(client, bob, "{F8E5555D-4C00-11D3-80BC-00105A653379}")
    hr, out = await v13.call("GetAttributes13")
    record = out.get("attributes", {})
    check(hr == 0 and record.get("m_CountryCode") == "49" and "m_validEntries3" not in record
          and record.get("m_validEntries2", 0) & (1 << 29) and not record.get("m_validEntries2", 0) & (1 << 30),
          "GetAttributes13: %s %s" % (comclient.hresult(hr), record.get("m_validEntries2")))
    await v13.release()


async def check_real_call_lists(client, pbx):
    """After alice called bob: bob's phone-call list names alice's call, alice's redial list bob's number;
    both lists cleared."""
    bob = await user_object(client, pbx, 2)
    alice = await user_object(client, pbx, 1)
    if bob is None or alice is None:
        return
    async def lists():
        hr, out = await bob.call("GetPhoneCallEnumerator", IID_ICL7ENUMPHONECALL)
        calls = await walk(client, out, IID_ICL7ENUMPHONECALL) if hr == 0 else []
        hr, out = await alice.call("GetRedialListEnumerator", IID_ICL7ENUMREDIAL)
        redial = await walk(client, out, IID_ICL7ENUMREDIAL) if hr == 0 else []
        return calls, redial

    # The call hub writes the lists in the background once the call has ended.
    for _ in range(100):
        calls, redial = await lists()
        if calls and redial:
            break
        await asyncio.sleep(0.1)
    check(any(c["m_CallingNumber"] == "201" and c["m_CalledNumber"] == "202" and c["m_PhoneCallId"] > 0
              and c["m_Time"][0] >= 2020 for c in calls), "bob's phone-call list: %s" % calls)
    # The number as alice dialled it.
    check(any(r["m_Number"] in ("202", "sip:202@tarvo.local") and r["m_Id"] > 0 for r in redial),
          "alice's redial list: %s" % redial)
    for user in (bob, alice):
        for method in ("DeletePhoneCallList", "DeleteRedialList"):
            hr, _ = await user.call(method)
            check(hr == 0, "%s gave %s" % (method, comclient.hresult(hr)))
    check(await lists() == ([], []), "the lists after their deletion: %s" % (await lists(),))
    await bob.release()
    await alice.release()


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


async def operation(client, role, arg):
    """One of the server object's operations on the running server, by an administrator."""
    tables = {t["name"]: t for t in (await client.describe(PROGIDS[0]))["interfaces"]}
    pbx = await client.create(PROGIDS[0], "IClPBX")
    if role == "lists":
        await check_real_call_lists(client, pbx)
    elif role == "volume":
        music = await interface_proxy(client, pbx.obj, tables["ICl8PBX"]["iid"])
        hr, _ = await music.call("AdjHoldmusicVolume", int(arg), 1)
        check(hr == 0, "AdjHoldmusicVolume(%s, 1) gave %s" % (arg, comclient.hresult(hr)))
        hr, out = await music.call("GetHoldMusicVolume")
        check(hr == 0 and out.get("volume") == int(arg), "GetHoldMusicVolume gave %s %r" % (comclient.hresult(hr), out))
        await music.release()
    elif role == "silent":
        mail = await interface_proxy(client, pbx.obj, tables["ICl12PBX"]["iid"])
        results = await asyncio.gather(*(mail.call("SendTestMail", "127.0.0.1", "admin@wire.example.org", "", "", int(arg), 0)
                                         for _ in range(8)))
        failed = sum(1 for hr, _ in results if hr == E_FAIL)
        busy = sum(1 for hr, _ in results if hr == ERROR_BUSY)
        print("silent %d failed, %d busy" % (failed, busy), flush=True)
        check(failed + busy == 8, "test mails through a silent server: %s" % [comclient.hresult(hr) for hr, _ in results])
        await mail.release()
    elif role == "cancel":
        calls = await interface_proxy(client, pbx.obj, tables["ICl7PBX"]["iid"])
        hr, _ = await calls.call("CancelCall", int(arg))
        check(hr == 0, "CancelCall(%s) gave %s" % (arg, comclient.hresult(hr)))
        await calls.release()
    await pbx.release()


async def main(socket, role, admin_group):
    client = await comclient.ComClient.connect(socket=socket)
    try:
        if role in ("lists", "volume", "cancel", "silent"):
            await operation(client, role, admin_group)
            return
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
            for interface, method, args in ADMIN_ONLY:
                if role == "admin" and method not in ADMIN_ALLOWED:
                    continue
                proxy = pbx
                if interface != "IClPBX":
                    answer = (await client.request("qi", {"obj": pbx.obj, "iid": tables[interface]["iid"]}))["result"]
                    proxy = comclient.Proxy(client, answer["obj"], tables[interface])
                hr, _ = await proxy.call(method, *args)
                if role == "admin":
                    check(hr != E_ACCESSDENIED, "the administrator's %s.%s was refused" % (interface, method))
                else:
                    check(hr == E_ACCESSDENIED, "%s.%s gave %s" % (interface, method, comclient.hresult(hr)))
                if proxy is not pbx:
                    await proxy.release()
            if role == "admin" and progid == PROGIDS[0]:
                await check_users(client, pbx)
                await check_groups_and_owners(client, pbx, tables)
                bob = await user_object(client, pbx, 2)
                if bob is not None:
                    await check_user_lists(client, bob)
                    await bob.release()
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
