#!/usr/bin/env python3
"""The settings reference generator and the documentation's name check, on small fixtures."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
GENERATOR = os.path.join(ROOT, "scripts", "settings_doc.py")
CHECKER = os.path.join(HERE, "doc_names_check.py")
FIXTURE = os.path.join(HERE, "settings_fixture.tsv")
HEADER = "key\tname\ttype\tdefault\trange\trestart\tmeaning\n"
OPTIONS = r"HKLM\SOFTWARE\Tarvo\TarvoSrv\CurrentVersion\Options"


def run(*args):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, encoding="utf-8")


class SettingsReference(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.tmp.name, "settings.md")

    def tearDown(self):
        self.tmp.cleanup()

    def table(self, body):
        path = os.path.join(self.tmp.name, "table.tsv")
        with open(path, "w", encoding="utf-8") as f:
            f.write(body)
        return path

    def test_page_groups_by_key_and_keeps_every_field(self):
        r = run(GENERATOR, FIXTURE, self.out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.out, encoding="utf-8") as f:
            page = f.read()
        sections = [line for line in page.splitlines() if line.startswith("## ")]
        self.assertEqual(sections, ["## `" + OPTIONS.replace("Options", k) + "`" for k in ("General", "Options", "Tracing")])
        # a row of each kind: range of choices with its pipes escaped, empty default, placeholder name
        self.assertIn('| "NoH323" | string | (none) | `Yes\\|No\\|0\\|1` | yes |', page)
        self.assertIn('| "SIPListenerPort" | dword | `5060` | `1..65535` | yes | The port the SIP listener binds', page)
        self.assertIn('| "DBPollingInterval" | dword | `5` | `1..3600` | no |', page)
        self.assertIn('"&lt;module>"', page)
        self.assertIn("qu'il annonce", page)  # UTF-8 kept
        # within a key, by name; every row has the header's six cells
        options = page.split("## `" + OPTIONS + "`")[1].split("## ")[0]
        names = [line.split("|")[1].strip() for line in options.splitlines() if line.startswith('| "')]
        self.assertEqual(names, ['"DBPollingInterval"', '"NoH323"', '"SIPListenerPort"'])
        for line in page.splitlines():
            if line.startswith("| "):
                self.assertEqual(len(line.replace("\\|", "").split("|")), 8, line)

    def test_check_tells_a_stale_page(self):
        self.assertEqual(run(GENERATOR, "--check", FIXTURE, self.out).returncode, 1)  # missing
        self.assertEqual(run(GENERATOR, FIXTURE, self.out).returncode, 0)
        self.assertEqual(run(GENERATOR, "--check", FIXTURE, self.out).returncode, 0)
        with open(FIXTURE, encoding="utf-8") as f:
            table = self.table(f.read().replace("5060", "5070"))
        r = run(GENERATOR, "--check", table, self.out)
        self.assertEqual(r.returncode, 1)
        self.assertIn("not up to date", r.stderr)

    def test_bad_tables_are_refused_with_their_line(self):
        good = f"{OPTIONS}\tSIPMaxCalls\tdword\t4000\t0..100000\tno\tNew calls at once.\n"
        cases = {
            "header": ("key\tname\ttype\tdefault\trange\tmeaning\n" + good, ":1: header"),
            "fields": (HEADER + good + f"{OPTIONS}\tX\tdword\t1\n", ":3: 4 fields"),
            "type": (HEADER + good.replace("dword", "int"), ":2: type 'int'"),
            "restart": (HEADER + good.replace("\tno\t", "\tmaybe\t"), ":2: restart"),
            "range": (HEADER + good.replace("0..100000", "0-100000"), ":2: range"),
            "meaning": (HEADER + good.replace("New calls at once.", ""), ":2: the meaning"),
            "name": (HEADER + good.replace("SIPMaxCalls", ""), ":2: key and name"),
            "twice": (HEADER + good + good.replace("SIPMaxCalls", "sipmaxcalls"), ":3: sipmaxcalls"),
            "empty": ("", ":1: empty table"),
        }
        for name, (body, message) in cases.items():
            with self.subTest(name):
                r = run(GENERATOR, self.table(body), self.out)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(self.out))


class NameCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.root = self.tmp.name
        os.makedirs(os.path.join(root, "scripts"))
        os.makedirs(os.path.join(root, "docs"))
        os.makedirs(os.path.join(root, "bench"))
        os.makedirs(os.path.join(root, "bin"))
        for path in ("scripts/run.sh", "bin/tarvo-cds", "bench/cdr_bench.cpp"):
            open(os.path.join(root, path), "w").close()
        with open(os.path.join(root, "docs", "tools.md"), "w") as f:
            f.write("# Tools\n\n## tarvo-cds\n\nThe store.\n")

    def tearDown(self):
        self.tmp.cleanup()

    def check(self, text):
        page = os.path.join(self.root, "README.md")
        with open(page, "w") as f:
            f.write(text)
        return run(CHECKER, self.root, os.path.join(self.root, "bin"), page)

    def test_existing_names_pass(self):
        r = self.check("Run `scripts/run.sh --address 127.0.0.1`, see [tools](docs/tools.md#tarvo-cds)\n"
                       "and [the web](https://example.org/x).\n\n"
                       "    TARVO_HOME=.tarvo build/release/bin/tarvo-cds dump users\n"
                       "    groupadd -f tarvo-clients\n\n"
                       "`cdr_bench` and `$TARVO_HOME/cdr/TarvoCDR0.txt`, `tarvo-cds set-user`.\n")
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_each_missing_name_is_reported(self):
        r = self.check("See [tools](docs/tool.md) and [its part](docs/tools.md#tarvo-vbs).\n\n"
                       "    scripts/soak.sh 5\n"
                       "    TARVO_HOME=.tarvo tarvo-frob --help\n\n"
                       "`build/release/bin/tarvo-gone` and `sip_bench`.\n")
        self.assertEqual(r.returncode, 1)
        for fault in ("README.md:1: link to docs/tool.md: no such file",
                      "README.md:1: link to docs/tools.md#tarvo-vbs: no heading #tarvo-vbs",
                      "README.md:3: scripts/soak.sh: no such file",
                      "README.md:4: program tarvo-frob is not built",
                      "README.md:6: program tarvo-gone is not built",
                      "README.md:6: benchmark sip_bench has no bench/sip_bench.cpp"):
            self.assertIn(fault, r.stdout)


if __name__ == "__main__":
    unittest.main()
