#!/usr/bin/env python3
"""The server object's lists over the wire: the server's phone books, users, recording codecs,
installed file versions, least-cost-routing rates and the desk phones' firmware settings.

  server_lists_wire.py CLIENT_DIR SOCKET admin|user

As the administrator: the editable phone book is added to (texts checked, a 64 KiB name refused,
wildcard characters kept as they stand), changed and cut; the server's phone book lists the demo
users and the editable entries; the firmware password comes masked. As an ordinary account the
firmware settings are refused. Prints one line per failed check and exits 1 when there was any.
"""
import asyncio
import sys

sys.path.insert(0, sys.argv[1])
import comclient  # noqa: E402

S_FALSE = 1
E_NOTIMPL = 0x80004001 - (1 << 32)
E_FAIL = 0x80004005 - (1 << 32)
E_INVALIDARG = 0x80070057 - (1 << 32)
E_ACCESSDENIED = 0x80070005 - (1 << 32)
REGDB_E_CLASSNOTREG = 0x80040154 - (1 << 32)
IID = {
    "ICl5EditablePhoneBook": "{F8E5538B-4C00-11D3-80BC-00105A653379}",
    "ICl12EnumPBXPhoneBook": "{F8E55507-4C00-11D3-80BC-00105A653379}",
    "IClEnumPBXPhoneBook": "{F8E552A8-4C00-11D3-80BC-00105A653379}",
    "ICl9EnumUser": "{F8E55515-4C00-11D3-80BC-00105A653379}",
    "ICl7EnumRecordingCodec": "{F8E55406-4C00-11D3-80BC-00105A653379}",
    "IClEnumLCR": "{F8E552BF-4C00-11D3-80BC-00105A653379}",
    "IClLCRConfig": "{F8E552C0-4C00-11D3-80BC-00105A653379}",
    "ICl4LCRConfig": "{F8E5534E-4C00-11D3-80BC-00105A653379}",
    "ICl5FirmwareUpdConfig": "{F8E5544E-4C00-11D3-80BC-00105A653379}",
}
DEMO_USERS = ["Alice Archer", "Bob Baker", "Carol Cooper", "Dave Dyer", "Erin Evans", "Fax Machine"]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


async def tables_of(client, *names):
    tables = {}
    for name in names:
        tables.update((t["name"], t) for t in (await client.describe(iid=IID[name]))["interfaces"])
    return tables


async def get(client, pbx, interface, method, name):
    """The object `method` of the server object hands out for `name`, as a proxy (None on failure)."""
    hr, out = await pbx.interface(interface).call(method, IID[name])
    check(hr == 0, "%s(%s) gave %s" % (method, name, comclient.hresult(hr)))
    if hr != 0:
        return None
    value = next(iter(out.values()))
    return comclient.Proxy(client, value, (await tables_of(client, name))[name])


async def everything(enumerator, batch=50):
    items = []
    while True:
        hr, out = await enumerator.call("Next", batch)
        items += out.get("rgelt", [])
        if hr != 0:
            return items


def entry(idx, name, number, description):
    return {"m_Idx": idx, "m_Name": name, "m_Number": number, "m_Description": description}


async def check_phone_books(client, pbx):
    book = await get(client, pbx, "IClPBX", "GetPhoneBookEnumerator", "ICl5EditablePhoneBook")
    if book is None:
        return
    ids = {}
    for name, number, description in (("Wire Pizza", "089 1234", "Fridays"), ("100% _off*", "0_5", ""),
                                      ("Wire Taxi", "0895555", "d" * 256)):
        hr, out = await book.call("Add", entry(0, name, number, description))
        ids[name] = out.get("pEntry", {}).get("m_Idx", 0)
        check(hr == 0 and ids[name] > 0, "Add %s gave %s %s" % (name, comclient.hresult(hr), out))
    for bad in (entry(0, "x" * 65536, "1", ""), entry(0, "Cafe", "1", "d" * 257), entry(0, "", "1", "")):
        hr, _ = await book.call("Add", bad)
        check(hr == E_INVALIDARG, "Add of %d characters gave %s" % (len(bad["m_Name"]), comclient.hresult(hr)))
    hr, _ = await book.call("Modify", entry(987654, "Nobody", "1", ""))
    check(hr == E_INVALIDARG, "Modify of an unknown id gave %s" % comclient.hresult(hr))
    hr, _ = await book.call("Modify", entry(ids["Wire Pizza"], "Wire Pizza Palace", "089 9999", "Fridays"))
    check(hr == 0, "Modify gave %s" % comclient.hresult(hr))
    hr, _ = await book.call("Delete", ids["Wire Taxi"])
    check(hr == 0, "Delete gave %s" % comclient.hresult(hr))
    hr, out = await book.call("Count")
    check((hr, out.get("pNumItems")) == (0, 3), "Count gave %s %s" % (comclient.hresult(hr), out))
    await book.release()

    for name in ("ICl12EnumPBXPhoneBook", "IClEnumPBXPhoneBook"):
        walker = await get(client, pbx, "IClPBX", "GetPhoneBookEnumerator", name)
        if walker is None:
            continue
        lines = await everything(walker)
        users = [e["m_Name"] for e in lines if e["m_Idx"] == 0]
        check(users == DEMO_USERS, "%s lists the users %s" % (name, users))
        check(all(e["m_Status"] in (0, 1) and e["m_bEditable"] == 0 for e in lines if e["m_Idx"] == 0),
              "%s: users' lines %s" % (name, lines))
        editable = {e["m_Name"]: (e["m_Number"], e["m_Description"], e["m_Status"], e["m_bEditable"])
                    for e in lines if e["m_Idx"] != 0}
        check(editable.get("Wire Pizza Palace") == ("089 9999", "Fridays", 3, 1)
              and editable.get("100% _off*") == ("0_5", "", 3, 1) and "Wire Taxi" not in editable,
              "%s: editable entries %s" % (name, editable))
        if name == "ICl12EnumPBXPhoneBook":
            hr, _ = await walker.call("NotImplemented1")
            check(hr == E_NOTIMPL, "the enumerator's further method gave %s" % comclient.hresult(hr))
            hr, _ = await walker.call("Clone")
            check(hr == E_NOTIMPL, "Clone gave %s" % comclient.hresult(hr))
        await walker.release()


async def check_phone_books_refused(client, pbx):
    """An ordinary account changes no shared entry and sees no one's state past the signal relations."""
    book = await get(client, pbx, "IClPBX", "GetPhoneBookEnumerator", "ICl5EditablePhoneBook")
    if book is not None:
        _, before = await book.call("Count")
        for method, args in (("Add", [entry(0, "Mallory", "0666", "")]), ("Modify", [entry(1, "Mallory", "0666", "")]),
                             ("Delete", [1])):
            hr, _ = await book.call(method, *args)
            check(hr == E_ACCESSDENIED, "an ordinary account's %s gave %s" % (method, comclient.hresult(hr)))
        _, after = await book.call("Count")
        check(before == after, "the editable phone book changed: %s, then %s" % (before, after))
        await book.release()
    walker = await get(client, pbx, "IClPBX", "GetPhoneBookEnumerator", "ICl12EnumPBXPhoneBook")
    if walker is not None:
        states = [e["m_Status"] for e in await everything(walker) if e["m_Idx"] == 0]
        check(states and all(state == 3 for state in states), "an account without relations saw the states %s" % states)
        await walker.release()


async def check_lists(client, pbx):
    users = await get(client, pbx, "IClPBX", "GetUserEnumerator", "ICl9EnumUser")
    if users is not None:
        got = [(u["m_UserID"], u["m_Reserved"]) for u in await everything(users, 3)]
        check(got[:6] == [(i, "") for i in range(1, 7)], "the users' enumerator gave %s" % got)
        await users.release()
    codecs = await get(client, pbx, "ICl7PBX", "GetRecordingCodecs", "ICl7EnumRecordingCodec")
    if codecs is not None:
        listed = await everything(codecs)
        check(all(len(c) == 6 for c in listed), "the codecs carry six fields: %s" % listed)
        await codecs.release()
    hr, _ = await pbx.interface("IClPBX").call("GetFileVersionEnumerator", IID["IClEnumLCR"])
    check(hr == REGDB_E_CLASSNOTREG, "GetFileVersionEnumerator gave %s" % comclient.hresult(hr))
    # This server runs without the rate library: an empty list, no data date, no rate to switch.
    rates = await get(client, pbx, "IClPBX", "GetLCREnumerator", "IClEnumLCR")
    if rates is not None:
        check(await everything(rates) == [], "the rates without a library")
        tables = await tables_of(client, "IClLCRConfig", "ICl4LCRConfig")
        switches = comclient.Proxy(client, {"obj": rates.obj}, tables["IClLCRConfig"])
        hr, _ = await switches.call("EnableRate", 4711, 1)
        check(hr == E_FAIL, "EnableRate of a rate id that does not exist gave %s" % comclient.hresult(hr))
        dated = comclient.Proxy(client, {"obj": rates.obj}, tables["ICl4LCRConfig"])
        hr, _ = await dated.call("GetLCRDataDate")
        check(hr == E_FAIL, "GetLCRDataDate without rate data gave %s" % comclient.hresult(hr))
        await rates.release()


async def check_firmware(client, pbx, role):
    hr, out = await pbx.interface("ICl4FirmwareUpdConfig").call("GetFwUpdAttribs")
    config = await get(client, pbx, "ICl9PBX", "GetFirmwareUpdConfig", "ICl5FirmwareUpdConfig")
    hr2, out2 = await config.call("GetAttr") if config else (None, {})
    if role == "user":
        check(hr == E_ACCESSDENIED and hr2 == E_ACCESSDENIED,
              "an ordinary account read the firmware settings: %s %s" % (comclient.hresult(hr), comclient.hresult(hr2)))
    else:
        record = out.get("attributes", {})
        check(hr == 0 and record.get("m_Password") == "*" * len("wire-fw-secret")
              and record.get("m_ServerName") == "fw.wire.example.org" and record.get("m_bEnabled") == 1,
              "GetFwUpdAttribs gave %s %s" % (comclient.hresult(hr), record))
        record = out2.get("attributes", {})
        check(hr2 == 0 and record.get("m_Password", "").strip("*") == "" and record.get("m_FirmwarePath") == "/m688",
              "GetAttr gave %s %s" % (comclient.hresult(hr2), record))
        hr, out = await pbx.interface("ICl7FirmwareUpdConfig").call("FirmwareUpdateAvailable")
        check(hr == 0 and out.get("bAvailable") == 0, "FirmwareUpdateAvailable gave %s %s" % (comclient.hresult(hr), out))
    if config:
        await config.release()


async def main(socket, role):
    client = await comclient.ComClient.connect(socket=socket)
    try:
        pbx = await client.create("TarvoSrv.SClPBX", "IClPBX")
        if role == "admin":
            await check_phone_books(client, pbx)
            await check_lists(client, pbx)
        else:
            await check_phone_books_refused(client, pbx)
        await check_firmware(client, pbx, role)
        await pbx.release()
    finally:
        await client.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[2], sys.argv[3]))
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)
