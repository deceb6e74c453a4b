"""The generator's command line: errors in module texts, stable output and the unit split."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "..", "asngen.py")
H245 = os.path.join(HERE, "..", "..", "modules", "H245.asn")


def run(module_path, out, units=3, prefix="T_", header="T", use=()):
    return subprocess.run(
        [sys.executable, GEN, "--module", module_path, "--prefix", prefix, "--out", out,
         "--header", header, "--units", str(units)] + [a for u in use for a in ("--use", u)],
        capture_output=True, text=True)


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def module(body):
    return "M DEFINITIONS AUTOMATIC TAGS ::=\nBEGIN\n" + body + "\nEND\n"


class BadModules(unittest.TestCase):
    CASES = [
        # (what, text, line, words in the message)
        ("undefined reference", module("A ::= SEQUENCE {\n  b B\n}"), 4, "undefined type 'B'"),
        ("REAL", module("A ::= SEQUENCE {\n  b REAL\n}"), 4, "REAL is not supported"),
        ("DEFAULT", module("A ::= SEQUENCE {\n  b INTEGER DEFAULT 3\n}"), 4, "DEFAULT"),
        ("missing comma", module("A ::= SEQUENCE {\n  b NULL\n  c NULL\n}"), 5, "expected ','"),
        ("type twice", module("A ::= NULL\n\nA ::= BOOLEAN"), 5, "defined twice"),
        ("component twice", module("A ::= CHOICE {\n  b NULL,\n  b BOOLEAN\n}"), 5, "appears twice"),
        ("range upside down", module("A ::= INTEGER (5..1)"), 3, "below the lower bound"),
        ("size on INTEGER", module("A ::= INTEGER (SIZE (1..2))"), 3, "SIZE constraint on INTEGER"),
        ("value assignment", module("ub INTEGER ::= 5"), 3, "value assignment"),
        ("parameterised CHOICE", module("S {T} ::= CHOICE {\n  t T\n}"), 3,
         "parameterised type 'S' must be a SEQUENCE"),
        ("parameters missing", module("S {T} ::= SEQUENCE { t T }\nA ::= SEQUENCE {\n  a S\n}"), 5,
         "used without its parameters"),
        ("parameters miscounted", module("S {T} ::= SEQUENCE { t T }\nB ::= BOOLEAN\nA ::= SEQUENCE {\n  a S {B, B}\n}"),
         6, "takes 1 parameters"),
        ("actuals of different tags", module("S {T} ::= SEQUENCE { t T }\nI ::= INTEGER\nB ::= BOOLEAN\n"
                                             "A ::= SEQUENCE {\n  a S {I},\n  b S {B}\n}"), 3, "differ in tag"),
        ("self by value", module("A ::= SEQUENCE {\n  a A\n}"), 3, "holds itself by value"),
        ("second extension marker", module("A ::= SEQUENCE {\n  a NULL, ..., b NULL, ...\n}"), 4,
         "second extension marker"),
        ("WITH COMPONENTS of unknown", module("A ::= SEQUENCE { a NULL OPTIONAL }\nB ::= A (WITH COMPONENTS { ..., c PRESENT })"),
         4, "'c' is no optional component"),
        ("no END", "M DEFINITIONS ::= BEGIN\nA ::= NULL\n", 3, "expected END"),
        ("stray character", module("A ::= SEQUENCE { a NULL } $"), 3, "unexpected character"),
        ("import without its module", module("IMPORTS X FROM Other;\nA ::= SEQUENCE {\n  x X\n}"), 5,
         "imported from 'Other', which no --use names"),
    ]

    def test_each_fault_names_file_and_line_and_writes_nothing(self):
        for what, text, line, words in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "M.asn")
                with open(path, "w") as f:
                    f.write(text)
                out = os.path.join(tmp, "out")
                r = run(path, out)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(f"{path}:{line}: error: ", r.stderr)
                self.assertIn(words, r.stderr)
                self.assertFalse(os.path.exists(out))


class Output(unittest.TestCase):
    def test_an_imported_name_the_used_module_lacks(self):
        with tempfile.TemporaryDirectory() as tmp:
            other = os.path.join(tmp, "Other.asn")
            with open(other, "w") as f:
                f.write("Other DEFINITIONS AUTOMATIC TAGS ::=\nBEGIN\nY ::= BOOLEAN\nZ ::= INTEGER (0..7)\nEND\n")
            path = os.path.join(tmp, "M.asn")
            with open(path, "w") as f:
                f.write(module("IMPORTS X, Z FROM Other;\nA ::= SEQUENCE {\n  z Z,\n  x X\n}"))
            r = run(path, os.path.join(tmp, "out"), use=["O_:Other:" + other])
            self.assertEqual(r.returncode, 1)
            self.assertIn(f"{path}:6: error: module 'Other' defines no type 'X'", r.stderr)
            r = run(path, os.path.join(tmp, "out"), use=["O_:" + other])
            self.assertEqual(r.returncode, 2)
            self.assertIn("--use takes PREFIX:HEADER:FILE", r.stderr)

    def test_same_input_same_bytes_and_unchanged_files_keep_their_time(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out")
            self.assertEqual(run(H245, out, units=12, prefix="H245_", header="H245").returncode, 0)
            names = sorted(os.listdir(out))
            self.assertEqual(names, ["H245.h", "H245_table.cpp", "H245_templates.h"] + [f"H245_unit{u:02d}.cpp" for u in range(12)])
            before = {n: read(os.path.join(out, n), "rb") for n in names}
            for n in names:
                os.utime(os.path.join(out, n), ns=(1, 1))
            self.assertEqual(run(H245, out, units=12, prefix="H245_", header="H245").returncode, 0)
            for n in names:
                path = os.path.join(out, n)
                self.assertEqual(read(path, "rb"), before[n], n)
                self.assertEqual(os.stat(path).st_mtime_ns, 1, n)

    def test_header_declares_only_and_every_class_lands_in_one_unit(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out")
            self.assertEqual(run(H245, out, units=5, prefix="H245_", header="H245").returncode, 0)
            header = read(os.path.join(out, "H245.h"))
            self.assertIsNone(re.search(r"\)\s*(const\s*)?(override\s*)?(= default)?\s*\{", header))  # no bodies
            units = "".join(read(os.path.join(out, f"H245_unit{u:02d}.cpp")) for u in range(5))
            for line in header.splitlines():
                if line.startswith("class ") and line.endswith("{"):
                    name = line.split()[1]
                    self.assertEqual(units.count(f"Tools::SObject* {name}::Clone()"), 1, name)

    def test_an_instance_the_used_module_made_is_not_made_again(self):
        # Two explicit instantiations of one class in one program are ill-formed: an instance the
        # template's own module uses is made there only; one it does not use is made by the user.
        with tempfile.TemporaryDirectory() as tmp:
            other = os.path.join(tmp, "Other.asn")
            with open(other, "w") as f:
                f.write("Other DEFINITIONS AUTOMATIC TAGS ::=\nBEGIN\nS {T} ::= SEQUENCE { t T }\n"
                        "B ::= BOOLEAN\nI ::= INTEGER\nU ::= SEQUENCE {\n  b S {B}\n}\nEND\n")
            path = os.path.join(tmp, "M.asn")
            with open(path, "w") as f:
                f.write(module("IMPORTS S, B, I FROM Other;\nA ::= SEQUENCE {\n  b S {B},\n  i S {I}\n}"))
            out = os.path.join(tmp, "out")
            self.assertEqual(run(other, out, units=1, prefix="O_", header="Other").returncode, 0)
            r = run(path, out, units=1, use=["O_:Other:" + other])
            self.assertEqual(r.returncode, 0, r.stderr)
            made = read(os.path.join(out, "Other_unit00.cpp")) + read(os.path.join(out, "T_unit00.cpp"))
            self.assertEqual(made.count("template class O_S<O_B>;"), 1)
            self.assertEqual(made.count("template class O_S<O_I>;"), 1)
            self.assertIn("template class O_S<O_I>;", read(os.path.join(out, "T_unit00.cpp")))


if __name__ == "__main__":
    unittest.main()
