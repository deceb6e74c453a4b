#!/usr/bin/env python3
"""Message-class generator: reads ASN.1 module texts and writes one C++ class per type onto the
ASN.1 runtime (asn/include/asn).

    asngen.py --module FILE --prefix H225_ --out DIR --units N --header NAME [--use PREFIX:HEADER:FILE]...

writes DIR/NAME.h (declarations only), DIR/NAME_unitNN.cpp (N units holding the bodies, classes
dealt out in module order) and DIR/NAME_table.cpp (the table of class names). Each --use names a
module whose types this one imports: its class prefix, its header and its text; the imported types
are that module's classes (asn/HEADER.h is included). A file is rewritten
only when its text changes. Errors in the module text are reported as "file:line: error: ..." and
exit 1.

The module model (load_module) is also read by asncheck.py.
"""

import argparse
import os
import re
import sys


class AsnError(Exception):
    def __init__(self, path, line, message):
        super().__init__(f"{path}:{line}: error: {message}")


# ----------------------------------------------------------------------------------------------
# Lexer

TOKEN_RE = re.compile(
    r"""(?P<space>[ \t\r\f\v]+)
      | (?P<newline>\n)
      | (?P<comment>--)
      | (?P<assign>::=)
      | (?P<ellipsis>\.\.\.)
      | (?P<range>\.\.)
      | (?P<lversion>\[\[)
      | (?P<rversion>\]\])
      | (?P<string>"(?:[^"]|"")*")
      | (?P<number>-?[0-9]+)
      | (?P<word>[A-Za-z][A-Za-z0-9]*(?:-[A-Za-z0-9]+)*)
      | (?P<punct>[{}()\[\],;|^<.])
    """,
    re.VERBOSE,
)


class Token:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line

    def __repr__(self):
        return f"{self.kind}:{self.text}@{self.line}"


def tokenize(path, text):
    tokens = []
    line = 1
    pos = 0
    while pos < len(text):
        m = TOKEN_RE.match(text, pos)
        if not m:
            raise AsnError(path, line, f"unexpected character {text[pos]!r}")
        kind = m.lastgroup
        pos = m.end()
        if kind == "space":
            continue
        if kind == "newline":
            line += 1
            continue
        if kind == "comment":
            # A comment runs to the next "--" or the end of the line.
            end_line = text.find("\n", pos)
            if end_line < 0:
                end_line = len(text)
            end_dash = text.find("--", pos, end_line)
            pos = end_dash + 2 if end_dash >= 0 else end_line
            continue
        value = m.group(kind)
        if kind == "string":
            line += value.count("\n")
            value = value[1:-1].replace('""', '"')
        tokens.append(Token(kind, value, line))
    tokens.append(Token("eof", "", line))
    return tokens


# ----------------------------------------------------------------------------------------------
# Model

STRING_KINDS = {
    # ASN.1 keyword: runtime class, universal tag of a named type of that kind
    "IA5String": ("SAsnIA5String", 22),
    "NumericString": ("SAsnNumericString", 18),
    "PrintableString": ("SAsnPrintableString", 19),
    "VisibleString": ("SAsnVisibleString", 26),
    "GeneralString": ("SAsnGeneralString", 27),
}

SIMPLE_KINDS = {
    # kind: runtime class, tag
    "BOOLEAN": ("SAsnBoolean", 1),
    "INTEGER": ("SAsnInteger", 2),
    "BIT STRING": ("SAsnBitString", 3),
    "OCTET STRING": ("SAsnOctetString", 4),
    "NULL": ("SAsnNull", 5),
    "OBJECT IDENTIFIER": ("SAsnObjectId", 6),
    "BMPString": ("SAsnBmpString", 30),
}
for _k, (_cls, _tag) in STRING_KINDS.items():
    SIMPLE_KINDS[_k] = (_cls, _tag)

MAX_INT = 2147483647


class Constraint:
    """Value range, size range, permitted alphabet and components made present."""

    def __init__(self):
        self.value = None  # (lo, hi, extensible); hi None for MAX
        self.size = None  # (lo, hi, extensible)
        self.alphabet = None  # characters
        self.present = []  # component names (WITH COMPONENTS ... PRESENT)

    def empty(self):
        return self.value is None and self.size is None and self.alphabet is None and not self.present

    def merge(self, other):
        for name in ("value", "size", "alphabet"):
            if getattr(other, name) is not None:
                setattr(self, name, getattr(other, name))
        self.present += other.present


class Type:
    """kind: SEQUENCE, CHOICE, SEQUENCE OF, SET OF, ENUMERATED, a SIMPLE_KINDS key, or REF."""

    def __init__(self, kind, line):
        self.kind = kind
        self.line = line
        self.constraint = Constraint()
        self.root = []  # SEQUENCE / CHOICE: Component list
        self.additions = []
        self.extensible = False
        self.element = None  # SEQUENCE OF
        self.ref = None  # REF: the referenced type name
        self.actuals = []  # REF to a parameterised type
        self.names = []  # ENUMERATED: (name, number) root then additions
        self.enum_root_count = 0
        self.tag = None  # explicit [n]


class Component:
    def __init__(self, name, type_, optional, line):
        self.name = name
        self.type = type_
        self.optional = optional
        self.line = line


class Assignment:
    def __init__(self, name, type_, line, params=None):
        self.name = name
        self.type = type_
        self.line = line
        self.params = params or []


class Module:
    def __init__(self, path, name):
        self.path = path
        self.name = name
        self.assignments = []  # in module order
        self.by_name = {}
        self.imports = {}  # type name -> module name


# ----------------------------------------------------------------------------------------------
# Parser


class Parser:
    def __init__(self, path, text):
        self.path = path
        self.tokens = tokenize(path, text)
        self.pos = 0

    # token helpers
    def peek(self, ahead=0):
        return self.tokens[min(self.pos + ahead, len(self.tokens) - 1)]

    def next(self):
        tok = self.tokens[self.pos]
        if tok.kind != "eof":
            self.pos += 1
        return tok

    def error(self, message, tok=None):
        tok = tok or self.peek()
        return AsnError(self.path, tok.line, message)

    def at(self, text):
        return self.peek().text == text and self.peek().kind != "string"

    def accept(self, text):
        if self.at(text):
            return self.next()
        return None

    def expect(self, text):
        tok = self.peek()
        if not self.at(text):
            shown = tok.text if tok.kind != "eof" else "end of file"
            raise self.error(f"expected '{text}', found '{shown}'")
        return self.next()

    def word(self, what="a name"):
        tok = self.peek()
        if tok.kind != "word":
            shown = tok.text if tok.kind != "eof" else "end of file"
            raise self.error(f"expected {what}, found '{shown}'")
        return self.next()

    def number(self):
        tok = self.peek()
        if tok.kind != "number":
            raise self.error(f"expected a number, found '{tok.text}'")
        self.next()
        return int(tok.text)

    # module
    def parse_module(self):
        name = self.word("the module name")
        module = Module(self.path, name.text)
        if self.at("{"):
            self.skip_braces()
        self.expect("DEFINITIONS")
        while not self.at("::="):
            tok = self.next()
            if tok.kind == "eof":
                raise self.error("expected '::='", tok)
        self.expect("::=")
        self.expect("BEGIN")
        if self.accept("EXPORTS"):
            while not self.accept(";"):
                if self.next().kind == "eof":
                    raise self.error("expected ';' after EXPORTS")
        if self.accept("IMPORTS"):
            self.parse_imports(module)
        while not self.accept("END"):
            tok = self.peek()
            if tok.kind == "eof":
                raise self.error("expected END")
            assignment = self.parse_assignment()
            if assignment.name in module.by_name:
                raise self.error(f"type '{assignment.name}' defined twice", tok)
            module.assignments.append(assignment)
            module.by_name[assignment.name] = assignment
        if self.peek().kind != "eof":
            raise self.error(f"text after END: '{self.peek().text}'")
        return module

    def skip_braces(self):
        depth = 0
        while True:
            tok = self.next()
            if tok.kind == "eof":
                raise self.error("unclosed '{'", tok)
            if tok.text == "{":
                depth += 1
            elif tok.text == "}":
                depth -= 1
                if depth == 0:
                    return

    def parse_imports(self, module):
        names = []
        while not self.accept(";"):
            tok = self.word("an imported name")
            names.append(tok.text)
            if self.accept(","):
                continue
            if self.accept("FROM"):
                source = self.word("a module name").text
                if self.at("{"):
                    self.skip_braces()
                for n in names:
                    module.imports[n] = source
                names = []
        if names:
            raise self.error("IMPORTS names without FROM")

    def parse_assignment(self):
        tok = self.word("a type assignment")
        if not tok.text[0].isupper():
            raise self.error(f"value assignment '{tok.text}' is not supported", tok)
        params = []
        if self.accept("{"):
            while True:
                params.append(self.word("a parameter").text)
                if self.accept("}"):
                    break
                self.expect(",")
        self.expect("::=")
        type_ = self.parse_type()
        return Assignment(tok.text, type_, tok.line, params)

    # types
    def parse_type(self):
        tok = self.peek()
        tag = None
        if self.accept("["):
            if self.accept("APPLICATION") or self.accept("PRIVATE") or self.accept("UNIVERSAL"):
                raise self.error("only context-specific tags are supported", tok)
            tag = self.number()
            self.expect("]")
            if self.accept("EXPLICIT"):
                raise self.error("EXPLICIT tags are not supported", tok)
            self.accept("IMPLICIT")
            tok = self.peek()
        t = self.parse_untagged_type()
        t.tag = tag
        while self.at("("):
            t.constraint.merge(self.parse_constraint(t))
        return t

    def parse_untagged_type(self):
        tok = self.peek()
        line = tok.line
        if tok.kind != "word":
            raise self.error(f"expected a type, found '{tok.text}'")
        text = tok.text
        if text in ("SEQUENCE", "SET"):
            self.next()
            if self.at("{"):
                if text == "SET":
                    raise self.error("SET types are not supported", tok)
                t = Type("SEQUENCE", line)
                self.parse_components(t, choice=False)
                return t
            t = Type(text + " OF", line)
            if self.at("SIZE"):
                t.constraint.size = self.parse_size()
            elif self.at("("):
                t.constraint.merge(self.parse_constraint(t))
            self.expect("OF")
            if self.peek().kind == "word" and self.peek().text[0].islower() and self.peek(1).kind == "word":
                self.next()  # element name (SEQUENCE OF name Type)
            t.element = self.parse_type()
            return t
        if text == "CHOICE":
            self.next()
            t = Type("CHOICE", line)
            self.parse_components(t, choice=True)
            return t
        if text == "ENUMERATED":
            self.next()
            t = Type("ENUMERATED", line)
            self.parse_enumerated(t)
            return t
        if text == "INTEGER":
            self.next()
            t = Type("INTEGER", line)
            if self.at("{"):
                self.skip_braces()  # named numbers: values only, nothing to generate
            return t
        if text in ("OCTET", "BIT", "OBJECT"):
            self.next()
            second = {"OCTET": "STRING", "BIT": "STRING", "OBJECT": "IDENTIFIER"}[text]
            self.expect(second)
            t = Type(f"{text} {second}", line)
            if text == "BIT" and self.at("{"):
                self.skip_braces()  # named bits
            return t
        if text in ("BOOLEAN", "NULL", "BMPString") or text in STRING_KINDS:
            self.next()
            return Type(text, line)
        if text in ("REAL", "UTF8String", "ANY", "EXTERNAL", "TeletexString", "UniversalString",
                    "GraphicString", "VideotexString", "GeneralizedTime", "UTCTime", "RELATIVE-OID"):
            raise self.error(f"type {text} is not supported")
        if text[0].isupper():
            self.next()
            t = Type("REF", line)
            t.ref = text
            if self.at("{"):
                self.next()
                while True:
                    t.actuals.append(self.parse_type())
                    if self.accept("}"):
                        break
                    self.expect(",")
            return t
        raise self.error(f"expected a type, found '{text}'")

    def parse_components(self, t, choice):
        self.expect("{")
        in_additions = False
        if self.accept("}"):
            return
        while True:
            tok = self.peek()
            if self.accept("..."):
                if in_additions:
                    raise self.error("a second extension marker is not supported", tok)
                in_additions = True
                t.extensible = True
                if self.at("!"):
                    raise self.error("exception identifiers (!) are not supported")
            elif self.accept("[["):
                if not in_additions:
                    raise self.error("a version bracket outside the additions", tok)
                while True:
                    t.additions.append(self.parse_component(choice))
                    if self.accept("]]"):
                        break
                    self.expect(",")
            else:
                if tok.text == "COMPONENTS":
                    raise self.error("COMPONENTS OF is not supported", tok)
                c = self.parse_component(choice)
                (t.additions if in_additions else t.root).append(c)
            if self.accept("}"):
                break
            self.expect(",")
        seen = set()
        for c in t.root + t.additions:
            if c.name in seen:
                raise AsnError(self.path, c.line, f"component '{c.name}' appears twice")
            seen.add(c.name)

    def parse_component(self, choice):
        name = self.word("a component name")
        if not name.text[0].islower():
            raise self.error(f"component name '{name.text}' must start with a lower-case letter", name)
        type_ = self.parse_type()
        optional = False
        if not choice:
            if self.accept("OPTIONAL"):
                optional = True
            elif self.at("DEFAULT"):
                raise self.error("DEFAULT values are not supported")
        return Component(name.text, type_, optional, name.line)

    def parse_enumerated(self, t):
        self.expect("{")
        number = 0
        in_additions = False
        used = set()
        while True:
            tok = self.peek()
            if self.accept("..."):
                t.extensible = True
                in_additions = True
                t.enum_root_count = len(t.names)
            else:
                name = self.word("an enumeration name").text
                if self.accept("("):
                    number = self.number()
                    self.expect(")")
                if number in used:
                    raise self.error(f"enumeration value {number} used twice", tok)
                used.add(number)
                t.names.append((name, number))
                number += 1
                while number in used:
                    number += 1
            if self.accept("}"):
                break
            self.expect(",")
        if not in_additions:
            t.enum_root_count = len(t.names)

    # constraints
    def parse_bound(self):
        if self.accept("MIN"):
            return None
        if self.accept("MAX"):
            return None
        return self.number()

    def parse_range(self):
        tok = self.peek()
        lo_is_min = self.at("MIN")
        lo = self.parse_bound()
        if lo_is_min:
            raise self.error("a range from MIN is not supported", tok)
        hi = lo
        if self.accept(".."):
            hi_tok = self.peek()
            hi = self.parse_bound()
            if hi is not None and hi < lo:
                raise self.error("the upper bound lies below the lower bound", hi_tok)
        extensible = False
        if self.accept(","):
            self.expect("...")
            extensible = True
        return (lo, hi, extensible)

    def parse_size(self):
        self.expect("SIZE")
        self.expect("(")
        r = self.parse_range()
        self.expect(")")
        return r

    def parse_constraint(self, t):
        c = Constraint()
        self.expect("(")
        while True:
            tok = self.peek()
            if self.at("SIZE"):
                c.size = self.parse_size()
            elif self.accept("FROM"):
                self.expect("(")
                s = self.peek()
                if s.kind != "string":
                    raise self.error("FROM takes one character string", s)
                self.next()
                c.alphabet = s.text
                self.expect(")")
            elif self.accept("WITH"):
                self.expect("COMPONENTS")
                self.expect("{")
                self.expect("...")
                while self.accept(","):
                    name = self.word("a component name").text
                    if self.accept("PRESENT"):
                        c.present.append(name)
                    elif self.accept("ABSENT") or self.accept("OPTIONAL"):
                        pass
                    else:
                        raise self.error("expected PRESENT, ABSENT or OPTIONAL")
                self.expect("}")
            elif tok.kind == "number" or self.at("MIN"):
                c.value = self.parse_range()
                if c.value[2]:
                    self.expect(")")
                    return c
            elif tok.kind == "string":
                raise self.error("single string values are not supported", tok)
            else:
                raise self.error(f"constraint '{tok.text}' is not supported", tok)
            if self.accept(")"):
                return c
            if self.accept("^"):
                continue
            if self.at(","):
                self.next()
                self.expect("...")
                self.expect(")")
                if c.size is not None:
                    c.size = (c.size[0], c.size[1], True)
                return c
            raise self.error(f"expected ')', found '{self.peek().text}'")


def load_module(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    module = Parser(path, text).parse_module()
    return module


# ----------------------------------------------------------------------------------------------
# Classes: the module's types resolved into the classes to generate


class Member:
    """A SEQUENCE component, CHOICE alternative or SEQUENCE OF element as the owner builds it."""

    def __init__(self, name, cls, tag, constraint, optional, line, is_set=False):
        self.name = name
        self.cls = cls  # runtime class or generated class name
        self.tag = tag
        self.tag_class = 0
        self.constraint = constraint
        self.optional = optional
        self.line = line
        self.is_set = is_set


class GenClass:
    def __init__(self, name, kind, line):
        self.name = name
        self.kind = kind  # SEQUENCE, CHOICE, ARRAY, ENUMERATED, SIMPLE, DERIVED
        self.line = line
        self.base = None  # runtime base or generated base class
        self.root = []  # Members
        self.additions = []
        self.mandatory_additions = []  # presence indexes switched on by the constructor
        self.extensible = False
        self.element = None  # Member (ARRAY)
        self.constraint = Constraint()  # own constraint (SIMPLE, named ARRAY)
        self.names = []  # (name, number) CHOICE/ENUMERATED
        self.enum_max_root = 0
        self.present = []  # DERIVED: the enumerators of the presence indexes to include
        self.is_set = False  # ARRAY: a SET OF type
        self.params = []  # a parameterised SEQUENCE: its class template's parameter names
        self.instances = []  # ... and the INSTANCE classes made of it, in order of first use
        self.actuals = []  # INSTANCE: the actual parameters' classes (base is the template)
        self.foreign = None  # INSTANCE of another module's template: that module's header

    @property
    def optional_count(self):
        return sum(1 for m in self.root if m.optional)

    def optional_fields(self):
        """(presence index, member) of a SEQUENCE's optional root components, then its additions."""
        fields = [m for m in self.root if m.optional] + self.additions
        return list(enumerate(fields))

    def alternative_numbers(self, ber):
        """(number, member) of a CHOICE's alternatives: the position, or for a BER module the tag
        number; an untagged CHOICE alternative of a BER module, and tag numbers two alternatives
        share, have none."""
        members = self.root + self.additions
        if not ber:
            return list(enumerate(members))
        tagged = [m for m in members if m.tag_class != 0 or m.tag != 0]
        shared = {m.tag for m in tagged if sum(1 for o in tagged if o.tag == m.tag) > 1}
        return [(m.tag, m) for m in tagged if m.tag not in shared]


class UsedModule:
    """A module whose types another one imports: its text, class prefix, header and classes."""

    def __init__(self, module, prefix, header, classes):
        self.module = module
        self.prefix = prefix
        self.header = header
        self.classes = classes


class Generator:
    def __init__(self, module, prefix, used=None):
        self.module = module
        self.prefix = prefix
        self.classes = []
        self.by_name = {}
        self.used = {u.module.name: u for u in (used or [])}
        # Parameterised types: instances by class name with the actual types, and while a template
        # is built, its parameters' tags.
        self.instances = {}
        self.params = {}
        # The used modules' own classes (imported names resolve to these).
        self.foreign = {c.name: c for u in (used or []) for c in u.classes}

    def error(self, line, message):
        return AsnError(self.module.path, line, message)

    @staticmethod
    def ident(name):
        return name.replace("-", "_")

    def lookup(self, name, line, module=None):
        """The assignment of a type name as seen from `module` (this one by default), the module
        that defines it and that module's class prefix."""
        module = module or self.module
        a = module.by_name.get(name)
        if a is not None:
            prefix = self.prefix if module is self.module else self.used[module.name].prefix
            return a, module, prefix
        if name in module.imports:
            source = module.imports[name]
            used = self.used.get(source)
            if used is None:
                raise self.error(line, f"type '{name}' is imported from '{source}', which no --use names")
            if name not in used.module.by_name:
                raise self.error(line, f"module '{source}' defines no type '{name}'")
            return used.module.by_name[name], used.module, used.prefix
        raise self.error(line, f"undefined type '{name}'")

    def resolve(self, name, line, module=None):
        a, _, _ = self.lookup(name, line, module)
        if a.params:
            raise self.error(line, f"parameterised type '{name}' used without its parameters")
        return a

    def class_name(self, name, line, module=None):
        """The class of a referenced type: this module's or the defining module's prefix."""
        _, _, prefix = self.lookup(name, line, module)
        return prefix + self.ident(name)

    def ultimate(self, t, seen=None):
        """The underlying kind of a type, following references (into the modules it imports)."""
        seen = seen or set()
        module = self.module
        while t.kind == "REF":
            if (module.name, t.ref) in seen:
                raise self.error(t.line, f"type '{t.ref}' is defined through itself")
            seen.add((module.name, t.ref))
            a, module, _ = self.lookup(t.ref, t.line, module)
            if a.params:
                if len(t.actuals) != len(a.params):
                    raise self.error(t.line, f"parameterised type '{t.ref}' takes {len(a.params)} parameters")
                return a.type
            t = a.type
        return t

    def tag_of(self, t, inline):
        u = self.ultimate(t)
        kind = u.kind
        if kind in STRING_KINDS:
            return 18 if inline and t.kind != "REF" else STRING_KINDS[kind][1]
        if kind in SIMPLE_KINDS:
            return SIMPLE_KINDS[kind][1]
        return {"SEQUENCE": 16, "SEQUENCE OF": 16, "SET OF": 17, "CHOICE": 0, "ENUMERATED": 10}[kind]

    def add(self, cls):
        if cls.name in self.by_name:
            raise self.error(cls.line, f"class '{cls.name}' would be generated twice")
        self.by_name[cls.name] = cls
        self.classes.append(cls)
        return cls

    def run(self):
        # Templates last: their parameters' tags are those of the actual types used.
        for a in self.module.assignments:
            if not a.params:
                self.named_class(a)
        for a in self.module.assignments:
            if a.params:
                self.template_class(a)
        return self.classes

    def instance(self, t):
        """The class of a parameterised type with its actual parameters (named types), made once."""
        a, module, prefix = self.lookup(t.ref, t.line)
        if not a.params:
            raise self.error(t.line, f"type '{t.ref}' takes no parameters")
        if len(t.actuals) != len(a.params):
            raise self.error(t.line, f"parameterised type '{t.ref}' takes {len(a.params)} parameters")
        classes = []
        for actual in t.actuals:
            if actual.kind != "REF" or actual.actuals or not actual.constraint.empty() or actual.tag is not None:
                raise self.error(actual.line, "an actual parameter must be a named type")
            if actual.ref in self.params:
                raise self.error(actual.line, "a template parameter as an actual parameter is not supported")
            self.resolve(actual.ref, actual.line)
            classes.append(self.class_name(actual.ref, actual.line))
        name = f"{prefix}{self.ident(a.name)}<{', '.join(classes)}>"
        if name not in self.instances:
            cls = self.add(GenClass(name, "INSTANCE", t.line))
            cls.base = prefix + self.ident(a.name)
            cls.actuals = classes
            # An instance of another module's template is made by this module.
            if module is not self.module:
                cls.foreign = self.used[module.name].header
            self.instances[name] = (a.name, t.actuals, cls)
        return name

    def template_class(self, a):
        """A parameterised SEQUENCE: one class template; each parameter member takes the tag of the
        actual types (which must agree)."""
        if a.type.kind != "SEQUENCE":
            raise self.error(a.line, f"parameterised type '{a.name}' must be a SEQUENCE")
        self.params = {}
        for i, p in enumerate(a.params):
            tags = {self.tag_of(actuals[i], False) for ref, actuals, _ in self.instances.values() if ref == a.name}
            if len(tags) > 1:
                raise self.error(a.line, f"the actual types of parameter '{p}' of '{a.name}' differ in tag")
            self.params[p] = tags.pop() if tags else 16
        try:
            cls = self.type_class(self.prefix + self.ident(a.name), a.type, a.line, named=True)
        finally:
            params, self.params = self.params, {}
        cls.params = list(params)
        cls.instances = [c for ref, _, c in self.instances.values() if ref == a.name]

    def named_class(self, a):
        name = self.prefix + self.ident(a.name)
        t = a.type
        if t.kind == "REF" and t.actuals:
            if not t.constraint.empty():
                raise self.error(t.line, "a constraint on a parameterised type is not supported")
            cls = GenClass(name, "DERIVED", a.line)
            cls.base = self.instance(t)
            self.add(cls)
            return
        if t.kind == "REF":
            self.resolve(t.ref, t.line)
            cls = GenClass(name, "DERIVED", a.line)
            cls.base = self.class_name(t.ref, t.line)
            target = self.ultimate(t)
            if t.constraint.present:
                if target.kind != "SEQUENCE":
                    raise self.error(t.line, "WITH COMPONENTS on a type that is not a SEQUENCE")
                index = self.presence_indexes(target)
                for n in t.constraint.present:
                    if n not in index:
                        raise self.error(t.line, f"'{n}' is no optional component of '{t.ref}'")
                    cls.present.append(field_enumerator(self.ident(n)))
            elif not t.constraint.empty():
                raise self.error(t.line, "a further constraint on a defined type is not supported yet")
            self.add(cls)
            return
        self.type_class(name, t, a.line, named=True)

    @staticmethod
    def presence_indexes(t):
        index = {}
        n = 0
        for c in t.root:
            if c.optional:
                index[c.name] = n
                n += 1
        for c in t.additions:
            index[c.name] = n
            n += 1
        return index

    def type_class(self, name, t, line, named):
        kind = t.kind
        if kind == "SEQUENCE":
            cls = self.add(GenClass(name, "SEQUENCE", line))
            cls.base = "SAsnSequence"
            cls.extensible = t.extensible
            for c in t.root:
                cls.root.append(self.member(name, c.name, c.type, c.optional, c.line))
            first = cls.optional_count
            for i, c in enumerate(t.additions):
                cls.additions.append(self.member(name, c.name, c.type, True, c.line))
                if not c.optional:
                    cls.mandatory_additions.append(first + i)
        elif kind == "CHOICE":
            cls = self.add(GenClass(name, "CHOICE", line))
            cls.base = "SAsnChoice"
            cls.extensible = t.extensible
            for c in t.root:
                cls.root.append(self.member(name, c.name, c.type, False, c.line))
            for c in t.additions:
                cls.additions.append(self.member(name, c.name, c.type, False, c.line))
            cls.names = [(self.ident(m.name), None) for m in cls.root + cls.additions]
        elif kind in ("SEQUENCE OF", "SET OF"):
            cls = self.add(GenClass(name, "ARRAY", line))
            cls.base = "SAsnArray"
            cls.is_set = kind == "SET OF" and named
            # A named or inline list sets its own size bound; a shared ArrayOf_ class gets it from
            # its owner.
            cls.constraint = t.constraint
            cls.element = self.member(name, None, t.element, False, t.element.line)
        elif kind == "ENUMERATED":
            cls = self.add(GenClass(name, "ENUMERATED", line))
            cls.base = "SAsnEnumeration"
            cls.extensible = t.extensible
            cls.names = list(t.names)
            root = t.names[: t.enum_root_count]
            cls.enum_max_root = max((n for _, n in root), default=0)
        elif kind in SIMPLE_KINDS:
            if kind == "NULL":
                raise self.error(line, "a NULL type assignment is not supported")
            cls = self.add(GenClass(name, "SIMPLE", line))
            cls.base = SIMPLE_KINDS[kind][0]
            cls.constraint = t.constraint
            self.check_constraint(kind, t.constraint, line)
        else:
            raise self.error(line, f"type kind {kind} is not supported here")
        return cls

    def check_constraint(self, kind, c, line):
        if c.value is not None and kind != "INTEGER":
            raise self.error(line, f"a value range on {kind}")
        if c.size is not None and kind in ("INTEGER", "BOOLEAN", "NULL", "OBJECT IDENTIFIER"):
            raise self.error(line, f"a SIZE constraint on {kind}")
        if c.alphabet is not None and kind not in STRING_KINDS and kind != "BMPString":
            raise self.error(line, f"a FROM constraint on {kind}")
        if c.present:
            raise self.error(line, f"WITH COMPONENTS on {kind}")

    def array_name(self, owner, field, t):
        """The class of an inline SEQUENCE OF: shared ArrayOf_ for an unconstrained named or
        built-in element, else an inline class."""
        e = t.element
        if e.kind == "REF" and e.ref in self.params:
            raise self.error(e.line, f"a list of parameter '{e.ref}' is not supported")
        if e.kind == "REF" and e.constraint.empty() and not e.actuals:
            self.resolve(e.ref, e.line)
            return self.prefix + "ArrayOf_" + self.ident(e.ref), True
        if e.kind in SIMPLE_KINDS and e.constraint.empty() and e.kind != "NULL":
            return self.prefix + "ArrayOf_" + SIMPLE_KINDS[e.kind][0], True
        return owner + "_" + self.ident(field), False

    def member(self, owner, field, t, optional, line):
        """Resolves what an owner builds for a component (field given) or an element (field None)."""
        m = self.untagged_member(owner, field, t, optional, line)
        if t.tag is not None:
            m.tag, m.tag_class = t.tag, 2
        return m

    def untagged_member(self, owner, field, t, optional, line):
        fname = self.ident(field) if field else None
        kind = t.kind
        if kind == "REF" and t.ref in self.params:
            if not t.constraint.empty() or t.actuals:
                raise self.error(t.line, f"a constraint on parameter '{t.ref}' is not supported")
            return Member(fname, t.ref, self.params[t.ref], Constraint(), optional, line)
        if kind == "REF" and t.actuals:
            if not t.constraint.empty():
                raise self.error(t.line, "a constraint on a parameterised type is not supported")
            return Member(fname, self.instance(t), 16, Constraint(), optional, line)
        if kind == "REF":
            self.resolve(t.ref, t.line)
            u = self.ultimate(t)
            if u.kind in SIMPLE_KINDS:
                self.check_constraint(u.kind, t.constraint, t.line)
            elif u.kind not in ("SEQUENCE OF", "SET OF") and (t.constraint.value or t.constraint.size
                                                             or t.constraint.alphabet):
                raise self.error(t.line, f"a constraint on a reference to a {u.kind}")
            if t.constraint.present:
                raise self.error(t.line, "WITH COMPONENTS is supported on type assignments only")
            return Member(fname, self.class_name(t.ref, t.line), self.tag_of(t, False), t.constraint, optional, line)
        if kind in SIMPLE_KINDS:
            self.check_constraint(kind, t.constraint, t.line)
            return Member(fname, SIMPLE_KINDS[kind][0], self.tag_of(t, True), t.constraint, optional, line)
        if kind in ("SEQUENCE OF", "SET OF"):
            name, shared = self.array_name(owner, field if field is not None else "subtype", t)
            if shared:
                if name not in self.by_name:
                    cls = self.add(GenClass(name, "ARRAY", t.line))
                    cls.base = "SAsnArray"
                    cls.element = self.member(name, None, t.element, False, t.element.line)
            size = Constraint()
            if shared:
                size.size = t.constraint.size
            else:
                self.type_class(name, t, t.line, named=False)
            return Member(fname, name, 17 if kind == "SET OF" else 16, size, optional, line, is_set=kind == "SET OF")
        if kind in ("SEQUENCE", "CHOICE", "ENUMERATED"):
            # An inline element type is the list's class name followed by "_subtype".
            name = owner + "_" + (fname if field is not None else "subtype")
            self.type_class(name, t, t.line, named=False)
            return Member(fname, name, self.tag_of(t, True), Constraint(), optional, line)
        raise self.error(t.line, f"type kind {kind} is not supported here")


# ----------------------------------------------------------------------------------------------
# C++ output


def cpp_string(text):
    out = []
    for ch in text:
        if ch in '\\"':
            out.append("\\" + ch)
        elif 32 <= ord(ch) < 127:
            out.append(ch)
        else:
            out.append("\\%03o" % ord(ch))
    return '"' + "".join(out) + '"'


def bound_text(v):
    if v is None:
        return str(MAX_INT)
    if v > MAX_INT:
        return f"static_cast<int>({v}u)"
    return str(v)


def constraint_calls(target, cls_name, c, simple_base=None):
    """Statements that set a constraint on `target` (an expression ending in '.' or '->')."""
    out = []
    if c.value is not None:
        lo, hi, ext = c.value
        kind = 3 if ext else (1 if hi is None else 2)
        out.append(f"{target}SetConstraintBounds({kind}, {bound_text(lo)}, {bound_text(hi)});")
    if c.size is not None:
        lo, hi, ext = c.size
        kind = 3 if ext else (1 if hi is None else 2)
        call = "SetSizeConstraint" if cls_name in ("SAsnOctetString", "SAsnBitString") or simple_base in (
            "SAsnOctetString", "SAsnBitString") else "SetConstraintBounds"
        out.append(f"{target}{call}({kind}, {bound_text(lo)}, {bound_text(hi)});")
    if c.alphabet is not None:
        out.append(f"{target}SetCharacterSet(2, {cpp_string(c.alphabet)});")
    return out


def construct_expr(m):
    """Arguments that build a member of class m.cls."""
    if m.cls == "SAsnBoolean":
        return f"false, {m.tag}, {m.tag_class}"
    if m.cls == "SAsnInteger":
        return f"{m.tag}, {m.tag_class}, 0"
    return f"{m.tag}, {m.tag_class}"


def root_fields(c):
    """(presence index enumerator or None, member) of each root component of a SEQUENCE class."""
    for m in c.root:
        yield (field_enumerator(m.name) if m.optional else None), m


def enumeration(name, values):
    """The lines of a class's unscoped enumeration of (number, enumerator)."""
    return [f"  enum {name} : unsigned {{"] + [f"    {e} = {i}," for i, e in values] + ["  };"]


def value_operations(n, base):
    """Copy constructor, destructor and Clone of a class without members of its own."""
    return [f"{n}::{n}(const {n}& other) : {base}(other) {{}}", f"{n}::~{n}() = default;",
            f"Tools::SObject* {n}::Clone() const {{ return new {n}(*this); }}"]


def symbol(name):
    """A C++ identifier made of a class name (a template instance's brackets and commas become _)."""
    return re.sub(r"\W", "_", name)


def field_enumerator(name):
    """The enumerator that names a component's presence index, or a CHOICE alternative."""
    return "e_" + name


def guarded(index, statement):
    return f"  {statement}" if index is None else f"  if (HasOptionalField({index})) {statement}"


class Emitter:
    def __init__(self, classes, prefix, header, units, path="<model>", used=None, ber=False):
        self.path = path
        # A module coded with BER selects a CHOICE's alternative by its tag number, not its position.
        self.ber = ber
        self.classes = classes
        self.own = {c.name for c in classes}
        # The used modules' classes too: bases and members may be theirs.
        self.by_name = {c.name: c for u in (used or []) for c in u.classes}
        self.by_name.update({c.name: c for c in classes})
        # The names the used modules declare: an instance among them is made there.
        self.used_names = {c.name for u in (used or []) for c in u.classes}
        self.prefix = prefix
        self.header = header
        self.units = units
        self.used = used or []

    def runtime_base(self, cls):
        while cls.kind == "DERIVED":
            cls = self.by_name[cls.base]
        return cls.base if cls.kind == "SIMPLE" else None

    def header_order(self):
        """Classes ordered so that every class a SEQUENCE holds by value, and every base, comes first."""
        done = set()
        order = []
        visiting = set()

        def visit(c):
            if c.name in done:
                return
            if c.name in visiting:
                raise AsnError(self.path, c.line, f"class '{c.name}' holds itself by value")
            visiting.add(c.name)
            deps = []
            if c.kind == "SEQUENCE":
                deps = [m.cls for m in c.root + c.additions]
            elif c.kind == "DERIVED":
                deps = [c.base]
            elif c.kind == "INSTANCE":
                deps = [c.base] + c.actuals
            for d in deps:
                if d in self.own:
                    visit(self.by_name[d])
            visiting.discard(c.name)
            done.add(c.name)
            order.append(c)

        for c in self.classes:
            visit(c)
        return order

    @staticmethod
    def template_head(c):
        return "template <" + ", ".join(f"class {p}" for p in c.params) + ">"

    def declare(self, c):
        n = c.name
        if c.kind == "INSTANCE":
            return f"extern template class {n};"
        lines = [f"class {n} : public {c.base} {{", "public:"]
        if c.params:
            lines.insert(0, self.template_head(c))
        lines.append(f"  {n}(unsigned tag, int tagClass);")
        lines.append(f"  {n}(const {n}& other);")
        lines.append(f"  {n}& operator=(const {n}& other) = default;")
        if c.kind in ("SIMPLE", "DERIVED"):
            # The value's own assignments (an integer, a string, octets) stay usable.
            lines.append(f"  using {c.base}::operator=;")
        lines.append(f"  ~{n}() override;")
        lines.append("  Tools::SObject* Clone() const override;")
        if c.kind == "SEQUENCE":
            fields = c.optional_fields()
            if fields:
                # Presence goes by these names only: a bare number does not compile against the class.
                lines.append("")
                lines.append("  // The presence indexes: the optional root components, then the extension additions.")
                lines += enumeration("OptionalField", [(i, field_enumerator(m.name)) for i, m in fields])
                lines.append("  bool HasOptionalField(OptionalField field) const;")
                lines.append("  void IncludeOptionalField(OptionalField field);")
                lines.append("  void RemoveOptionalField(OptionalField field);")
                lines.append("")
            if c.root or c.additions:
                lines.append("  int Compare(const Tools::SObject& other) const override;")
            lines.append("  void PrintOn(std::ostream& out) const override;")
            lines.append("  int GetContentLength() const override;")
            lines.append("  bool Decode(SAsnStream& stream) override;")
            lines.append("  void Encode(SAsnStream& stream) const override;")
            if c.root or c.additions:
                lines.append("")
            for m in c.root + c.additions:
                lines.append(f"  {m.cls} {m.name};")
        elif c.kind == "CHOICE":
            lines.append("  bool CreateAlternative() override;")
            numbers = c.alternative_numbers(self.ber)
            if numbers:
                lines.append("")
                lines.append("  // The alternatives' indexes, as SetTag takes them and GetTag returns them"
                             + (" (BER: tag numbers)." if self.ber else "."))
                lines += enumeration("Alternative", [(i, field_enumerator(m.name)) for i, m in numbers])
        elif c.kind == "ARRAY":
            lines.append("  SAsnObject* CreateElement() override;")
        lines.append("};")
        return "\n".join(lines)

    def names_text(self, names):
        parts = []
        expect = 0
        for name, number in names:
            if number is not None and number != expect:
                parts.append(f"{name}={number} ")
            else:
                parts.append(name + " ")
            expect = (number if number is not None else expect) + 1
        return "".join(parts)

    def alternative_calls(self, m):
        return constraint_calls("value->", m.cls, m.constraint,
                                self.runtime_base(self.by_name[m.cls]) if m.cls in self.by_name else None)

    def indexed_alternatives(self, c):
        """CreateAlternative's body: the stored index is the alternative's position."""
        out = ["  switch (tag) {"]
        for i, m in enumerate(c.root + c.additions):
            calls = self.alternative_calls(m)
            if calls:
                out.append(f"    case {i}: {{")
                out.append(f"      auto* value = new {m.cls}({construct_expr(m)});")
                out += ["      " + s for s in calls]
                out.append("      choice = value;")
                out.append("      return true;")
                out.append("    }")
            else:
                out.append(f"    case {i}: choice = new {m.cls}({construct_expr(m)}); return true;")
        out.append("    default: choice = nullptr; return false;")
        out.append("  }")
        return out

    def is_choice(self, name):
        c = self.by_name.get(name)
        while c is not None and c.kind == "DERIVED":
            c = self.by_name.get(c.base)
        return c is not None and c.kind == "CHOICE"

    def ber_alternatives(self, c):
        """CreateAlternative's body for BER: the stored index is a tag number; the alternatives are
        tried in order and the first whose tag has that number is made (the class is not compared).
        An untagged CHOICE alternative (tag 0) counts only when it has an alternative of its own for
        that tag, made with the stored tag and class."""
        out = []
        for m in c.root + c.additions:
            nested = m.tag == 0 and m.tag_class == 0 and self.is_choice(m.cls)
            out.append(f"  if (tag == {m.tag}) {{")
            if nested:
                out.append(f"    auto* value = new {m.cls}(tag, tagClass);")
                out.append("    if (value->CreateAlternative()) {")
                out.append("      choice = value;")
                out.append("      return true;")
                out.append("    }")
                out.append("    delete value;")
            else:
                out.append(f"    auto* value = new {m.cls}({construct_expr(m)});")
                out += ["    " + s for s in self.alternative_calls(m)]
                out.append("    choice = value;")
                out.append("    return true;")
            out.append("  }")
        out.append("  choice = nullptr;")
        out.append("  return false;")
        return out

    def define(self, c):
        if c.kind == "INSTANCE":
            if c.foreign is None:
                return ""  # instantiated with its template's definitions
            if c.name in self.used_names:
                return ""  # a used module made this instance already
            # Another module's template: its definitions are in that module's templates header.
            return f'#include "asn/{c.foreign}_templates.h"\n\ntemplate class {c.name};'
        if not c.params:
            return self.define_class(c)
        # A class template: the definitions are in the templates header, which a module that
        # instantiates the template with its own types includes too; this module's instances are
        # made here.
        out = [f'#include "asn/{self.header}_templates.h"', ""]
        out += [f"template class {i.name};" for i in c.instances]
        return "\n".join(out)

    def define_template(self, c):
        """The member definitions of a class template: each gets the template head and the
        qualified name."""
        n = c.name
        qualified = f"{n}<{', '.join(c.params)}>"
        head = self.template_head(c)
        out = []
        for line in self.define_class(c).split("\n"):
            if not line.startswith(" ") and f"{n}::" in line:
                out.append(head)
                line = line.replace(f"{n}::", f"{qualified}::", 1)
            out.append(line)
        return "\n".join(out)

    def define_class(self, c):
        n = c.name
        out = []
        if c.kind == "SEQUENCE":
            members = c.root + c.additions
            inits = [f"{c.base}(tag, tagClass, {c.optional_count}, {str(c.extensible).lower()}, {len(c.additions)})"]
            inits += [f"{m.name}({construct_expr(m)})" for m in members]
            body = []
            for m in members:
                body += constraint_calls(f"{m.name}.", m.cls, m.constraint, self.runtime_base(self.by_name[m.cls])
                                         if m.cls in self.by_name else None)
            body += [f"IncludeOptionalField({field_enumerator(c.additions[i - c.optional_count].name)});"
                     for i in c.mandatory_additions]
            out.append(f"{n}::{n}(unsigned tag, int tagClass)\n    : " + ",\n      ".join(inits) + " {")
            out += ["  " + b for b in body]
            out.append("}")
            copies = [f"{c.base}(other)"] + [f"{m.name}(other.{m.name})" for m in members]
            out.append(f"{n}::{n}(const {n}& other)\n    : " + ",\n      ".join(copies) + " {}")
            out.append(f"{n}::~{n}() = default;")
            out.append(f"Tools::SObject* {n}::Clone() const {{ return new {n}(*this); }}")
            if c.optional_fields():
                out.append(f"bool {n}::HasOptionalField(OptionalField field) const {{ "
                           "return SAsnSequence::HasOptionalField(field); }")
                out.append(f"void {n}::IncludeOptionalField(OptionalField field) {{ "
                           "SAsnSequence::IncludeOptionalField(field); }")
                out.append(f"void {n}::RemoveOptionalField(OptionalField field) {{ "
                           "SAsnSequence::RemoveOptionalField(field); }")
            if members:
                out.append(f"int {n}::Compare(const Tools::SObject& other) const {{")
                out.append(f"  const auto* that = dynamic_cast<const {n}*>(&other);")
                out.append("  if (that == nullptr) return SAsnObject::Compare(other);")
                out.append("  int r;")
                for m in members:
                    out.append(f"  if ((r = {m.name}.Compare(that->{m.name})) != 0) return r;")
                out.append("  return SAsnObject::Compare(other);")
                out.append("}")
            # PrintOn
            out.append(f"void {n}::PrintOn(std::ostream& out) const {{")
            out.append("  const int indent = int(out.precision()) + 2;")
            out.append("  out << \"{\\n\" << Tools::TraceContinuationChar;")
            for index, m in root_fields(c):
                out.append(guarded(index, f"AsnPrintField(out, indent, {cpp_string(m.name + ' = ')}, {m.name});"))
            for m in c.additions:
                out.append(f"  if (HasOptionalField({field_enumerator(m.name)})) "
                           f"AsnPrintField(out, indent, {cpp_string(m.name + ' = ')}, {m.name});")
            out.append("  out << std::setw(indent - 1) << \"}\";")
            out.append("}")
            # GetContentLength
            out.append(f"int {n}::GetContentLength() const {{")
            out.append("  int length = 0;")
            for index, m in root_fields(c):
                out.append(guarded(index, f"length += {m.name}.GetEncodedLength();"))
            out.append("  return length;")
            out.append("}")
            # Decode
            out.append(f"bool {n}::Decode(SAsnStream& stream) {{")
            out.append("  if (!DecodePreamble(stream)) return false;")
            for index, m in root_fields(c):
                if index is None:
                    out.append(f"  if (!{m.name}.Decode(stream)) return false;")
                else:
                    if self.ber:
                        # BER carries no presence bits: the received elements tell.
                        out.append(f"  if (!DecodeOptionalField(stream, {index}, {m.name})) return false;")
                    else:
                        out.append(f"  if (HasOptionalField({index}) && !{m.name}.Decode(stream)) return false;")
            for m in c.additions:
                out.append(f"  if (!DecodeKnownExtension(stream, {field_enumerator(m.name)}, {m.name})) return false;")
            out.append("  return DecodeUnknownExtensions(stream);")
            out.append("}")
            # Encode
            out.append(f"void {n}::Encode(SAsnStream& stream) const {{")
            out.append("  EncodePreamble(stream);")
            for index, m in root_fields(c):
                out.append(guarded(index, f"{m.name}.Encode(stream);"))
            for m in c.additions:
                out.append(f"  EncodeKnownExtension(stream, {field_enumerator(m.name)}, {m.name});")
            out.append("  EncodeUnknownExtensions(stream);")
            out.append("}")
        elif c.kind == "CHOICE":
            names = c.names
            if self.ber:
                # An untagged CHOICE alternative of a BER module has no name of its own: it stands
                # for its own alternatives' tags.
                names = [nm for nm, m in zip(c.names, c.root + c.additions)
                         if not (m.tag == 0 and m.tag_class == 0 and self.is_choice(m.cls))]
            names = self.names_text(names)
            out.append(f"static const char {n}_names[] = {cpp_string(names)};")
            out.append(f"{n}::{n}(unsigned tag, int tagClass)\n    : SAsnChoice(tag, tagClass, {len(c.root)}, "
                       f"{str(c.extensible).lower()}, {n}_names) {{}}")
            out += value_operations(n, "SAsnChoice")
            out.append(f"bool {n}::CreateAlternative() {{")
            out += self.ber_alternatives(c) if self.ber else self.indexed_alternatives(c)
            out.append("}")
        elif c.kind == "ARRAY":
            out.append(f"{n}::{n}(unsigned tag, int tagClass) : SAsnArray(tag, tagClass) {{")
            out += ["  " + s for s in constraint_calls("", "SAsnArray", c.constraint)]
            out.append("}")
            out += value_operations(n, "SAsnArray")
            m = c.element
            calls = constraint_calls("value->", m.cls, m.constraint,
                                     self.runtime_base(self.by_name[m.cls]) if m.cls in self.by_name else None)
            out.append(f"SAsnObject* {n}::CreateElement() {{")
            out.append(f"  auto* value = new {m.cls}({construct_expr(m)});")
            out += ["  " + s for s in calls]
            out.append("  return value;")
            out.append("}")
        elif c.kind == "ENUMERATED":
            names = self.names_text(c.names)
            out.append(f"static const char {n}_names[] = {cpp_string(names)};")
            out.append(f"{n}::{n}(unsigned tag, int tagClass)\n    : SAsnEnumeration(tag, tagClass, {c.enum_max_root}, "
                       f"{str(c.extensible).lower()}, {n}_names, 0) {{}}")
            out += value_operations(n, "SAsnEnumeration")
        elif c.kind == "SIMPLE":
            args = "tag, tagClass, 0" if c.base == "SAsnInteger" else (
                "false, tag, tagClass" if c.base == "SAsnBoolean" else "tag, tagClass")
            out.append(f"{n}::{n}(unsigned tag, int tagClass) : {c.base}({args}) {{")
            out += ["  " + s for s in constraint_calls("", c.base, c.constraint)]
            out.append("}")
            out += value_operations(n, c.base)
        elif c.kind == "DERIVED":
            out.append(f"{n}::{n}(unsigned tag, int tagClass) : {c.base}(tag, tagClass) {{")
            out += [f"  IncludeOptionalField({i});" for i in c.present]
            out.append("}")
            out += value_operations(n, c.base)
        return "\n".join(out)

    def default_tag(self, c):
        while c.kind == "DERIVED":
            c = self.by_name[c.base]
        if c.kind in ("SEQUENCE", "INSTANCE"):
            return 16
        if c.kind == "CHOICE":
            return 0
        if c.kind == "ARRAY":
            return 16
        if c.kind == "ENUMERATED":
            return 10
        for kind, (cls, tag) in SIMPLE_KINDS.items():
            if cls == c.base:
                return tag
        raise AssertionError(c.base)

    def files(self):
        h = self.header
        guard_note = "// Generated by asn/gen/asngen.py from the module text. Do not edit."
        order = self.header_order()
        head = [guard_note, "#pragma once", "", '#include "asn/Asn.h"', '#include "asn/AsnClassTable.h"']
        head += [f'#include "asn/{u.header}.h"' for u in sorted(self.used, key=lambda u: u.header)]
        head.append("")
        head += [f"{self.template_head(c)} class {c.name};" if c.params else f"class {c.name};"
                 for c in sorted(self.classes, key=lambda c: c.name) if c.kind != "INSTANCE"]
        head.append("")
        for c in order:
            head.append(self.declare(c))
            head.append("")
        head.append(f"// Every class of the module by name, sorted; for tools and tests.")
        head.append(f"const SAsnClassEntry* {self.prefix}GetClassTable(size_t& count);")
        files = {f"{h}.h": "\n".join(head) + "\n"}

        # Classes dealt out over the units in module order, in equal runs.
        per_unit = -(-len(self.classes) // self.units) if self.classes else 0
        for u in range(self.units):
            part = self.classes[u * per_unit:(u + 1) * per_unit]
            body = [guard_note, f'#include "{h}.h"', "", '#include "velklib/TraceUtil.h"', "",
                    "#include <iomanip>", "#include <ostream>", "", "namespace {", "",
                    "[[maybe_unused]] void AsnPrintField(std::ostream& out, int indent, const char* label,",
                    "                                    const SAsnObject& value) {",
                    "  out << std::setw(indent + int(std::char_traits<char>::length(label))) << label;",
                    "  out << std::setprecision(indent);", "  value.PrintOn(out);",
                    "  out << '\\n' << Tools::TraceContinuationChar;", "}", "", "}  // namespace", ""]
            for c in part:
                body.append(self.define(c))
                body.append("")
            files[f"{h}_unit{u:02d}.cpp"] = "\n".join(body)

        # The class templates' definitions, for the units that instantiate them (a unit includes
        # it after its print helper).
        templates = [guard_note, "#pragma once", "", f'#include "asn/{h}.h"', ""]
        for c in self.classes:
            if c.params:
                templates += [self.define_template(c), ""]
        files[f"{h}_templates.h"] = "\n".join(templates)

        table = [guard_note, f'#include "{h}.h"', "", "#include <iterator>", "", "namespace {", ""]
        # Templates are no class; their instances are.
        ordered = sorted((c for c in self.classes if not c.params), key=lambda c: c.name)
        for c in ordered:
            table.append(f"SAsnObject* Create_{symbol(c.name)}() {{ return new {c.name}({self.default_tag(c)}, 0); }}")
        table += ["", "const SAsnClassEntry entries[] = {"]
        table += [f"    {{\"{c.name}\", Create_{symbol(c.name)}}}," for c in ordered]
        table += ["};", "", "}  // namespace", "",
                  f"const SAsnClassEntry* {self.prefix}GetClassTable(size_t& count) {{",
                  "  count = std::size(entries);", "  return entries;", "}", ""]
        files[f"{h}_table.cpp"] = "\n".join(table)
        return files


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return False
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)
    return True


def build_classes(path, prefix, used=None):
    module = load_module(path)
    return module, Generator(module, prefix, used).run()


def load_used(specs):
    """UsedModule of each "PREFIX:HEADER:FILE"; a used module's own imports resolve among the
    others named."""
    parsed = []
    for spec in specs:
        parts = spec.split(":", 2)
        if len(parts) != 3 or not all(parts):
            raise ValueError(f"--use takes PREFIX:HEADER:FILE, not '{spec}'")
        parsed.append(parts)
    modules = {path: (load_module(path), prefix, header) for prefix, header, path in parsed}
    done = {}
    building = set()

    def build(path):
        if path in done:
            return done[path]
        if path in building:
            raise ValueError(f"the used modules import each other through '{path}'")
        building.add(path)
        module, prefix, header = modules[path]
        sources = set(module.imports.values())
        others = [build(p) for p, (m, _, _) in modules.items() if p != path and m.name in sources]
        done[path] = UsedModule(module, prefix, header, Generator(module, prefix, others).run())
        building.discard(path)
        return done[path]

    return [build(path) for _, _, path in parsed]


def main(argv=None):
    ap = argparse.ArgumentParser(description="Generates the message classes of an ASN.1 module.")
    ap.add_argument("--module", required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--header", required=True)
    ap.add_argument("--units", type=int, required=True)
    ap.add_argument("--use", action="append", default=[], metavar="PREFIX:HEADER:FILE")
    ap.add_argument("--ber", action="store_true", help="the module is coded with BER: a CHOICE selects "
                    "its alternative by tag number")
    args = ap.parse_args(argv)
    if args.units < 1:
        ap.error("--units must be 1 or more")
    try:
        used = load_used(args.use)
        _, classes = build_classes(args.module, args.prefix, used)
        files = Emitter(classes, args.prefix, args.header, args.units, args.module, used, args.ber).files()
    except ValueError as e:
        ap.error(str(e))
    except AsnError as e:
        print(e, file=sys.stderr)
        return 1
    os.makedirs(args.out, exist_ok=True)
    for name, text in files.items():
        write_if_changed(os.path.join(args.out, name), text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
