#!/usr/bin/env python3
"""The wire from other processes: the Python client built from `describe`, tarvo-comctl, a client
killed during a call of its sink, and the identity of an ordinary account.

  wire_clients_test.py TEST-SERVER TARVO-COMCTL COMCLIENT-FOLDER
"""
import asyncio
import base64
import grp
import json
import os
import pty
import pwd
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SERVER, COMCTL, CLIENT_DIR = sys.argv[1:4]
sys.path.insert(0, CLIENT_DIR)
import comclient  # noqa: E402

PROGID = "TarvoTest.RemoteObject"
TIME = {"year": 2024, "month": 2, "dayOfWeek": 4, "day": 29, "hour": 23, "minute": 59, "second": 59, "milliseconds": 999}


class Server:
    """The test server on a socket of its own, its trace collected."""

    def __init__(self, folder, *extra, files=None):
        self.socket = os.path.join(folder, "com.sock")
        # `files`: the most descriptors the server may hold.
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))) if files else None
        self.process = subprocess.Popen([SERVER, "--socket", self.socket, *extra], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, preexec_fn=limit)
        line = self.process.stdout.readline()
        if not line.startswith("ready"):
            raise RuntimeError("server did not start: " + self.process.stderr.read())
        self.tls_port = int(line.split()[1])
        self.trace = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            self.trace.append((time.monotonic(), line))

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=20)
        self.reader.join(timeout=5)
        self.process.stdout.close()
        self.process.stderr.close()

    def wait_trace(self, text, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for stamp, line in list(self.trace):
                if text in line:
                    return stamp
            time.sleep(0.02)
        return None


def run(coroutine):
    return asyncio.run(coroutine)


class WireClients(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="comwire-")
        os.chmod(self.folder, 0o711)
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_every_argument_kind_sinks_and_lifetime(self):
        self.server = Server(self.folder)

        async def body():
            probe = await comclient.ComClient.connect(socket=self.server.socket)
            counter = await probe.create(PROGID)
            _, out = await counter.call("LiveObjects")
            before = out["count"]

            client = await comclient.ComClient.connect(socket=self.server.socket)
            obj = await client.create(PROGID)
            record = {"name": "r", "count": 1, "flags": 4294967295, "active": True, "when": TIME}
            hr, out = await obj.call("Echo", -2147483647, 4294967295, False, "grüße", "AQID", TIME, record)
            self.assertEqual(hr, 0)
            self.assertEqual(out["iOut"], -2147483648)
            self.assertEqual(out["uOut"], 0)
            self.assertEqual(out["bOut"], True)
            self.assertEqual(out["sOut"], "<grüße>")
            self.assertEqual(out["dataOut"], b"\x03\x02\x01")
            self.assertEqual(out["tOut"], dict(TIME, year=2025))
            self.assertEqual(out["recOut"], dict(record, count=2, name="r*"))
            hr, _ = await obj.call("Retired")
            self.assertEqual(hr & 0xFFFFFFFF, 0x80004001)

            events = []

            async def sink(method, args):
                events.append((method, args))
                return 0x80004005 - (1 << 32), {"ack": 5}

            self.assertEqual((await obj.call("Advise", client.sink(sink)))[0], 0)
            hr, out = await obj.call("Fire", "ring")
            self.assertEqual((hr, out["sinkHr"] & 0xFFFFFFFF, out["ack"]), (0, 0x80004005, 5))
            self.assertEqual(events, [("OnEvent", ["ring", 7])])
            for _ in range(3):
                await obj.call("GetChild")
            _, out = await counter.call("LiveObjects")
            self.assertEqual(out["count"], before + 4)
            await client.close()
            for _ in range(100):
                _, out = await counter.call("LiveObjects")
                if out["count"] == before:
                    break
                await asyncio.sleep(0.05)
            self.assertEqual(out["count"], before)
            await probe.close()

        run(body())

    def test_record_arrays_and_byte_arrays_with_their_limits(self):
        self.server = Server(self.folder)

        async def body():
            client = await comclient.ComClient.connect(socket=self.server.socket)
            obj = await client.create(PROGID)
            records = [{"name": "r%d" % i, "count": i, "flags": 0, "active": i % 2 == 0, "when": TIME} for i in range(3)]
            # Records out, as many as asked for and as many as there are.
            hr, out = await obj.call("Records", 3, records, 2)
            self.assertEqual((hr, out["found"], [r["name"] for r in out["recsOut"]]), (0, 2, ["r2", "r1"]))
            self.assertEqual(out["recsOut"][0]["count"], 3)
            hr, out = await obj.call("Records", 3, records, 5)
            self.assertEqual((hr, out["found"], len(out["recsOut"])), (1, 3, 3))
            hr, out = await obj.call("Records", 0, [], 0)
            self.assertEqual((hr, out["found"], out["recsOut"]), (0, 0, []))
            # Byte arrays go in as bytes and come out as bytes, up to the limit.
            limit = next(a["max"] for a in obj.methods["Echo"]["args"] if a["name"] == "data")
            for size in (0, 1, limit):
                data = bytes(i % 251 for i in range(size))
                hr, out = await obj.call("Echo", 1, 2, True, "s", data, TIME, records[0])
                self.assertEqual((hr, out["dataOut"]), (0, data[::-1]), size)
            # The client refuses what the server would; the server refuses it as well when it comes anyway.
            with self.assertRaises(comclient.ComError):
                await obj.call("Echo", 1, 2, True, "s", bytes(limit + 1), TIME, records[0])
            with self.assertRaises(comclient.ComError):
                await obj.call("Records", 4, records, 1)

            async def raw(method, args):
                return await client.request("invoke", {"obj": obj.obj, "iid": obj.iid, "method": method, "args": args})

            over = base64.b64encode(bytes(limit + 1)).decode()
            bad = [("Echo", [1, 2, True, "s", over, TIME, records[0]], "at most %d bytes" % limit),
                   ("Records", [4, records, 1], "holds 3 entries, 'count' says 4"),
                   ("Records", [2, records[:1] + ["x"], 1], "array entry 1"),
                   ("Records", [1, [dict(records[0], when=[TIME])], 1], "array entry 0"),
                   ("Records", [1, {"0": records[0]}, 1], "array of at most"),
                   ("Records", [0, [], 65537], "at most 65536")]
            for method, args, says in bad:
                answer = await raw(method, args)
                self.assertIn("error", answer, says)
                self.assertIn(says, answer["error"]["message"])
            # The connection and the object outlive the refusals.
            hr, out = await obj.call("Records", 1, records[:1], 1)
            self.assertEqual((hr, out["found"]), (0, 1))
            await client.close()

        run(body())

    def test_killed_client_during_a_sink_call(self):
        self.server = Server(self.folder, "--deadline", "10000")
        victim = subprocess.Popen([sys.executable, os.path.join(CLIENT_DIR, "comclient.py"), "--socket", self.server.socket,
                                   "hang-in-sink", PROGID], stdout=subprocess.PIPE, text=True)
        self.assertEqual(victim.stdout.readline().strip(), "sink called")
        killed = time.monotonic()
        victim.kill()
        victim.wait()
        victim.stdout.close()
        stamp = self.server.wait_trace("ITestSink.OnEvent -> 0x80010108", 12)
        self.assertIsNotNone(stamp, "".join(line for _, line in self.server.trace))
        self.assertLess(stamp - killed, 10)
        self.assertIsNotNone(self.server.wait_trace("closed, ", 5))

    def test_comctl_prints_what_the_python_client_sees(self):
        self.server = Server(self.folder)
        socket = self.server.socket
        client_py = os.path.join(CLIENT_DIR, "comclient.py")
        for command in (["describe", PROGID], ["call", PROGID, "Login", '["alice","s3cret"]'],
                        ["call", PROGID, "Echo", json.dumps([1, 2, True, "x", "", TIME,
                                                             {"name": "", "count": 0, "flags": 0, "active": False, "when": TIME}])]):
            ours = subprocess.run([COMCTL, "--socket", socket, *command], capture_output=True, text=True, timeout=60)
            theirs = subprocess.run([sys.executable, client_py, "--socket", socket, *command], capture_output=True, text=True, timeout=60)
            self.assertEqual((ours.returncode, theirs.returncode), (0, 0), ours.stderr + theirs.stderr)
            self.assertEqual(json.loads(ours.stdout), json.loads(theirs.stdout))
        # On a terminal describe indents its tables; the same JSON as the one line a pipe gets.
        piped = subprocess.run([COMCTL, "--socket", socket, "describe", PROGID], capture_output=True, text=True, timeout=60)
        controller, terminal = pty.openpty()
        shown = subprocess.run([COMCTL, "--socket", socket, "describe", PROGID], stdout=terminal,
                               stderr=subprocess.DEVNULL, timeout=60)
        os.close(terminal)
        text = b""
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:
                break
            if not chunk:
                break
            text += chunk
        os.close(controller)
        self.assertEqual(shown.returncode, 0)
        self.assertEqual(piped.stdout.count("\n"), 1)
        self.assertIn(b'\n  "', text)
        self.assertEqual(json.loads(text.decode().replace("\r\n", "\n")), json.loads(piped.stdout))
        # watch prints the events sent to its sink, one JSON line each, until interrupted.
        watch = subprocess.Popen([COMCTL, "--socket", socket, "watch", PROGID, "AdviseAndRing", '["$sink","bell"]'],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = watch.stdout.readline()
        watch.send_signal(signal.SIGINT)
        self.assertEqual(watch.wait(timeout=20), 0)
        watch.stdout.close()
        self.assertEqual(json.loads(line), {"method": "OnEvent", "args": ["bell", 7]})
        # Exit codes: a failed call, usage, no server.
        failed = subprocess.run([COMCTL, "--socket", socket, "call", PROGID, "Retired"], capture_output=True, text=True)
        self.assertEqual(failed.returncode, 1)
        self.assertIn("0x80004001", failed.stderr)
        self.assertEqual(subprocess.run([COMCTL, "frobnicate"], capture_output=True).returncode, 2)
        self.assertEqual(subprocess.run([COMCTL, "--socket", os.path.join(self.folder, "none"), "describe", PROGID],
                                        capture_output=True).returncode, 3)
        # The secret argument never reaches the trace.
        self.assertIsNotNone(self.server.wait_trace('password=****', 5))
        self.assertFalse(any("s3cret" in line for _, line in self.server.trace))

    def test_tls_with_certificates_made_by_openssl(self):
        certs = os.path.join(self.folder, "certs")
        os.mkdir(certs)

        def openssl(*args):
            subprocess.run(["openssl", *args], cwd=certs, check=True, capture_output=True)

        def leaf(name, ca, *extra):
            openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=" + name,
                    "-keyout", name + ".key", "-out", name + ".csr")
            openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-CAcreateserial",
                    "-days", "2", "-out", name + ".crt", *extra)

        for ca in ("ca", "otherca"):
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=" + ca, "-keyout", ca + ".key", "-out", ca + ".crt")
        with open(os.path.join(certs, "san.ext"), "w") as ext:
            ext.write("subjectAltName=IP:127.0.0.1\n")
        leaf("server", "ca", "-extfile", "san.ext")
        for name, ca in (("desk", "ca"), ("stranger", "ca"), ("rogue", "otherca")):
            leaf(name, ca)
        mapping = os.path.join(certs, "com-clients.map")
        with open(mapping, "w") as out:
            out.write("root subject:CN=desk\n")
        os.chmod(mapping, 0o600)
        path = lambda name: os.path.join(certs, name)  # noqa: E731
        self.server = Server(self.folder, "--tls", "--cert", path("server.crt"), "--key", path("server.key"),
                             "--ca", path("ca.crt"), "--map", mapping)

        async def connect(who):
            return await comclient.ComClient.connect(host="127.0.0.1", port=self.server.tls_port, ca=path("ca.crt"),
                                                     cert=path(who + ".crt") if who else None,
                                                     key=path(who + ".key") if who else None)

        async def body():
            desk = await connect("desk")
            obj = await desk.create(PROGID)
            record = {"name": "t", "count": 0, "flags": 1, "active": False, "when": TIME}
            hr, out = await obj.call("Echo", 5, 6, True, "tls", "", TIME, record)
            self.assertEqual((hr, out["iOut"], out["sOut"], out["recOut"]["count"]), (0, 4, "<tls>", 1))

            async def sink(method, args):
                return 0, {"ack": len(args[0])}

            await obj.call("Advise", desk.sink(sink))
            hr, out = await obj.call("Fire", "four")
            self.assertEqual((hr, out["sinkHr"], out["ack"]), (0, 0, 4))
            _, out = await obj.call("WhoAmI")
            self.assertIn("S-1-5-32-544", out["sids"].split(","))
            self.assertEqual(out["principal"], "tls:CN=desk")
            await desk.close()

            # A certificate of the CA that no account is mapped to: refused whatever it asks.
            stranger = await connect("stranger")
            with self.assertRaisesRegex(comclient.ComError, "0x80070005"):
                await stranger.create(PROGID)
            await stranger.close()

            for who in ("rogue", None):
                with self.assertRaises(Exception, msg=str(who)):
                    client = await connect(who)
                    # TLS 1.3 may report the refusal only at the first read.
                    await client.describe(PROGID)

        run(body())

    def test_descriptors_used_up_neither_spin_nor_end_the_listener(self):
        with open(SERVER, "rb") as program:
            if b"__ubsan_handle" in program.read():
                # The undefined-behaviour checker reads memory through a pipe of its own: with no
                # descriptor free it takes every virtual call for a bad one and ends the program.
                self.skipTest("the sanitizers need free descriptors of their own")
        self.server = Server(self.folder, files=40)
        stat = "/proc/%d/stat" % self.server.process.pid

        def cpu_seconds():
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        held = []
        for _ in range(60):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.server.socket)
            held.append(s)
        self.assertIsNotNone(self.server.wait_trace("accepting a connection failed", 20),
                             "".join(line for _, line in self.server.trace))
        before = cpu_seconds()
        time.sleep(2)
        self.assertLess(cpu_seconds() - before, 1.0, "the listener spins while no descriptor is free")
        for s in held:
            s.close()

        async def served():
            client = await comclient.ComClient.connect(socket=self.server.socket)
            try:
                return (await client.describe(PROGID))["hr"]
            finally:
                await client.close()
        end = time.monotonic() + 30
        while True:
            try:
                self.assertEqual(run(asyncio.wait_for(served(), 10)), 0)
                break
            except (OSError, asyncio.TimeoutError, comclient.ComError):
                if time.monotonic() > end:
                    raise
                time.sleep(0.2)
        failures = [l for _, l in self.server.trace if "accepting a connection failed" in l]
        self.assertEqual(len(failures), 1, failures)  # once a minute

    def test_an_ordinary_account_holds_its_own_sid_only(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to call as another account")
        try:
            nobody = pwd.getpwnam("nobody")
            group = grp.getgrgid(nobody.pw_gid).gr_name
        except KeyError:
            self.skipTest("no account 'nobody'")
        self.server = Server(self.folder, "--group", group)
        client_py = os.path.join(CLIENT_DIR, "comclient.py")
        results = {}
        for who, prefix in (("root", []), ("nobody", ["setpriv", "--reuid", str(nobody.pw_uid), "--regid", str(nobody.pw_gid),
                                                      "--clear-groups"])):
            done = subprocess.run(prefix + [sys.executable, client_py, "--socket", self.server.socket, "call", PROGID, "WhoAmI"],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            results[who] = json.loads(done.stdout)["out"]["sids"].split(",")
        self.assertIn("S-1-5-32-544", results["root"])
        self.assertIn("S-1-22-1-%d" % nobody.pw_uid, results["nobody"])
        self.assertNotIn("S-1-5-32-544", results["nobody"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
