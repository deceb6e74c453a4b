#!/usr/bin/env python3
"""A SIP phone of a user that watches its message-waiting state over UDP.

  mwi_watch.py SERVER_PORT USER PASSWORD READY_FILE COUNT SECONDS

Registers USER with digest, subscribes to "message-summary" (digest too), answers every NOTIFY and
writes READY_FILE once the subscription stands. Exits 0 when a NOTIFY says "Voice-Message: COUNT/"
within SECONDS, 1 otherwise; prints the NOTIFY bodies it got.
"""
import hashlib
import random
import re
import socket
import sys
import time

port, user, password, ready, count, seconds = (int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4],
                                               sys.argv[5], float(sys.argv[6]))
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
local = sock.getsockname()[1]
server = ("127.0.0.1", port)
uri = "sip:tarvo.local"
tag = "%08x" % random.getrandbits(32)
bodies = []


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def request(method, call_id, cseq, target, extra="", authorization=""):
    branch = "z9hG4bK%08x" % random.getrandbits(32)
    return ("%s %s SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;branch=%s;rport\r\nMax-Forwards: 70\r\n"
            "From: <sip:%s@tarvo.local>;tag=%s\r\nTo: <sip:%s@tarvo.local>\r\nCall-ID: %s\r\nCSeq: %d %s\r\n"
            "Contact: <sip:%s@127.0.0.1:%d>\r\n%s%sContent-Length: 0\r\n\r\n") % (
                method, target, local, branch, user, tag, user, call_id, cseq, method, user, local, extra,
                authorization)


def answer_notify(data):
    """200 OK to a NOTIFY, its body noted."""
    head, _, body = data.partition("\r\n\r\n")
    lines = head.split("\r\n")
    keep = [line for line in lines[1:] if line.split(":", 1)[0].lower() in ("via", "from", "to", "call-id", "cseq")]
    sock.sendto(("SIP/2.0 200 OK\r\n%s\r\nContent-Length: 0\r\n\r\n" % "\r\n".join(keep)).encode(), server)
    bodies.append(body)


def exchange(message, deadline=5):
    """The final answer to a request; NOTIFYs that come meanwhile are answered."""
    end = time.monotonic() + deadline
    sock.sendto(message.encode(), server)
    while time.monotonic() < end:
        sock.settimeout(max(0.05, end - time.monotonic()))
        try:
            data = sock.recv(65535).decode(errors="replace")
        except socket.timeout:
            break
        if data.startswith("NOTIFY "):
            answer_notify(data)
            continue
        status = int(data.split(" ", 2)[1])
        if status >= 200:
            return status, data
    return None, ""


def with_digest(method, target, extra):
    call_id = "mwi-%08x@127.0.0.1" % random.getrandbits(32)
    status, data = exchange(request(method, call_id, 1, target, extra))
    if status not in (401, 407):
        return status
    line = next(x for x in data.split("\r\n") if x.lower().startswith(("www-authenticate:", "proxy-authenticate:")))
    params = dict(re.findall(r'(\w+)="?([^",]*)"?', line.split(":", 1)[1]))
    response = md5("%s:%s:%s" % (md5("%s:%s:%s" % (user, params["realm"], password)), params["nonce"],
                                 md5("%s:%s" % (method, target))))
    header = "Authorization" if status == 401 else "Proxy-Authorization"
    authorization = '%s: Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s", algorithm=MD5\r\n' % (
        header, user, params["realm"], params["nonce"], target, response)
    status, _ = exchange(request(method, call_id, 2, target, extra, authorization))
    return status


ok = with_digest("REGISTER", uri, "Expires: 120\r\n") == 200
ok = ok and with_digest("SUBSCRIBE", "sip:%s@tarvo.local" % user,
                        "Event: message-summary\r\nAccept: application/simple-message-summary\r\nExpires: 120\r\n") in (200, 202)
if not ok:
    print("registration or subscription refused")
    sys.exit(1)
open(ready, "w").close()
end = time.monotonic() + seconds
wanted = "Voice-Message: %s/" % count
while time.monotonic() < end and not any(wanted in b for b in bodies):
    sock.settimeout(max(0.05, end - time.monotonic()))
    try:
        data = sock.recv(65535).decode(errors="replace")
    except socket.timeout:
        break
    if data.startswith("NOTIFY "):
        answer_notify(data)
for body in bodies:
    print(body.replace("\r\n", " | "))
sys.exit(0 if any(wanted in b for b in bodies) else 1)
