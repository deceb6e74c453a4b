#!/usr/bin/env python3
"""Users changed as an administrator changes them: through the running server's object over its wire.

  user_admin.py CLIENT_DIR SOCKET NEW_NAME NEW_PASSWORD USER_ID PASSWORD

Adds the user NEW_NAME who logs on over SIP as NEW_NAME with NEW_PASSWORD, then gives the user
USER_ID the SIP password PASSWORD. Exits 0 once the server has taken both; otherwise prints what it
answered and exits 1.
"""
import asyncio
import sys

sys.path.insert(0, sys.argv[1])
import comclient  # noqa: E402

IID_ICLUSER = "{F8E55282-4C00-11D3-80BC-00105A653379}"
IID_ICL8USER = "{F8E55468-4C00-11D3-80BC-00105A653379}"
NAME_VALID = 1 << 1


def later_field_valid(number):
    """The validity bit in m_validEntries2 of the record's later field `number`."""
    return 1 << (number + 4)


SIP_LOGIN_ALLOWED, SIP_USER_ID, SIP_USER_NAME, SIP_PASSWORD, SIP_AUTH_MODE = (later_field_valid(n) for n in range(11, 16))


async def user_record(client, pbx, user_id):
    """The user object `user_id` (0: a new one) as its version 8 record interface, and its record."""
    hr, out = await pbx.call("GetUser", user_id, IID_ICLUSER)
    if hr != 0:
        raise comclient.ComError("GetUser(%d) gave %s" % (user_id, comclient.hresult(hr)))
    answer = (await client.request("qi", {"obj": out["user"]["obj"], "iid": IID_ICL8USER}))["result"]
    await client.request("release", {"obj": out["user"]["obj"]})
    if answer["hr"] != 0:
        raise comclient.ComError("QueryInterface of user %d gave %s" % (user_id, comclient.hresult(answer["hr"])))
    described = await client.describe(iid=IID_ICL8USER)
    user = comclient.Proxy(client, answer["obj"], described["interfaces"][0])
    hr, out = await user.call("GetAttributes8")
    if hr != 0:
        raise comclient.ComError("GetAttributes8 of user %d gave %s" % (user_id, comclient.hresult(hr)))
    return user, out["attributes"]


async def write(user, record, what):
    hr, _ = await user.call("SetAttributes8", record)
    await user.release()
    if hr != 0:
        raise comclient.ComError("%s: SetAttributes8 gave %s" % (what, comclient.hresult(hr)))


async def main(socket, new_name, new_password, user_id, password):
    client = await comclient.ComClient.connect(socket=socket)
    try:
        pbx = await client.create("TarvoSrv.SClPBX", "IClPBX")
        user, record = await user_record(client, pbx, 0)
        record.update(m_validEntries=NAME_VALID, m_Name=new_name, m_UserId=0, m_NumNTAccounts=0, m_NTAccounts=[],
                      m_validEntries2=SIP_LOGIN_ALLOWED | SIP_USER_ID | SIP_USER_NAME | SIP_PASSWORD | SIP_AUTH_MODE,
                      m_bSIPLoginAllowed=1, m_SIPUserID=new_name, m_SIPUserName=new_name,
                      m_SIPPassword=new_password, m_SIPAuthMode=2)
        await write(user, record, "the new user " + new_name)
        user, record = await user_record(client, pbx, user_id)
        record.update(m_validEntries=0, m_validEntries2=SIP_PASSWORD, m_SIPPassword=password)
        await write(user, record, "the password of user %d" % user_id)
        await pbx.release()
    finally:
        await client.close()


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6]))
    except comclient.ComError as e:
        print(e)
        sys.exit(1)
