#!/usr/bin/env python3
"""Splits a test executable's sources into batches compiled as one unit each.

usage: unity_groups.py [--cache FILE] BATCH_SIZE SOURCE...
prints one line per source: "<batch number> <source>".

Two sources share a batch only if nothing one of them declares at namespace
scope, nor any header only one of them includes, could clash with what the
other sees: the test sources' own constants, helpers and fixture types would
be redefinitions in one unit, and a header's macro or declaration would reach
code written without it. Declarations are read by a small scanner that errs
on the side of a clash. FILE keeps what was read of each file (by time and
size) for the next target and the next configure.
"""
import marshal
import os
import re
import sys

# GoogleTest's macros at namespace scope declare their own uniquely named
# classes; they are not names of the file.
MACROS = {
    "TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P", "TYPED_TEST_SUITE", "TYPED_TEST_SUITE_P",
    "INSTANTIATE_TEST_SUITE_P", "INSTANTIATE_TYPED_TEST_SUITE_P", "REGISTER_TYPED_TEST_SUITE_P",
    "GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST", "static_assert",
}
KEYWORDS = {
    "const", "constexpr", "static", "inline", "extern", "unsigned", "signed", "volatile", "struct", "class",
    "union", "enum", "typename", "template", "auto", "void", "int", "char", "bool", "long", "short", "float",
    "double", "noexcept", "override", "final", "return", "thread_local", "alignas", "decltype", "sizeof",
}
TOKEN = re.compile(r'R"(?P<d>[^(]*)\((?:.|\n)*?\)(?P=d)"|"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|'
                   r'//[^\n]*|/\*(?:.|\n)*?\*/|^[ \t]*#(?:\\\n|[^\n])*|[A-Za-z_]\w*|::|->|\S', re.M)


def tokens(text):
    for m in TOKEN.finditer(text):
        t = m.group(0)
        if t.startswith(("//", "/*", '"', "'", 'R"')) or t.lstrip().startswith("#"):
            continue
        yield t


def declared_name(stmt):
    """The name a namespace-scope declaration introduces, or None."""
    if not stmt:
        return None
    if stmt[0] in MACROS:
        return None
    if stmt[0] in ("using", "namespace", "typedef"):
        return None  # aliases: alias_of()
    if stmt[0] == "template":
        # Drop the template header: template < ... >
        depth = 0
        for i, t in enumerate(stmt):
            if t == "<":
                depth += 1
            elif t == ">":
                depth -= 1
                if depth == 0:
                    return declared_name(stmt[i + 1:])
        return None
    for i, t in enumerate(stmt):
        if t in ("struct", "class", "union", "enum") and i + 1 < len(stmt):
            j = i + 1
            if stmt[j] in ("class", "struct"):
                j += 1
            # struct X { / struct X : base / struct X; but not "struct X* p" etc.
            if j < len(stmt) and re.match(r"[A-Za-z_]\w*$", stmt[j]):
                if j + 1 >= len(stmt) or stmt[j + 1] in ("{", ":", ";", "final"):
                    return stmt[j]
    last = None
    angle = 0
    for i, t in enumerate(stmt):
        if t == "<":
            angle += 1
        elif t == ">" and angle:
            angle -= 1
        elif angle:
            continue
        elif t == "operator":
            return "operator" + (stmt[i + 1] if i + 1 < len(stmt) else "")
        elif t in ("(", "=", "[", "{", ";", ":"):
            if t == ":" and i + 1 < len(stmt) and stmt[i + 1] == ":":
                continue
            return last
        elif re.match(r"[A-Za-z_]\w*$", t) and t not in KEYWORDS:
            # A::f names what a header declared: no new name of the file.
            last = None if i and stmt[i - 1] == "::" else t
    return last


def alias_of(stmt):
    """(name, what it stands for) for "using A = T;", "namespace A = N;" and
    "typedef T A;": the same alias in two sources is no conflict."""
    if stmt[0] in ("using", "namespace") and len(stmt) > 3 and stmt[2] == "=":
        return stmt[1], " ".join(stmt[3:-1])
    if stmt[0] == "using" and len(stmt) > 4 and stmt[-3] == "::" and stmt[1] != "namespace":
        return stmt[-2], " ".join(stmt[1:-1])
    if stmt[0] == "typedef" and len(stmt) > 3 and re.match(r"[A-Za-z_]\w*$", stmt[-2]):
        return stmt[-2], " ".join(stmt[1:-2])
    return None


def more_declarators(stmt):
    """The names after the first in "T a = 1, b = 2;"."""
    names = set()
    depth = 0
    for i, t in enumerate(stmt):
        if t in ("(", "["):
            depth += 1
        elif t in (")", "]"):
            depth -= 1
        elif t == "," and depth == 0:
            j = i + 1
            while j < len(stmt) and stmt[j] in ("*", "&", "const"):
                j += 1
            if j + 1 < len(stmt) and re.match(r"[A-Za-z_]\w*$", stmt[j]) and stmt[j + 1] in ("=", "[", ",", ";", "{"):
                names.add(stmt[j])
    return names


def scan(text, own):
    """name -> set of signatures of what a file declares at namespace scope.

    own: the file is the source itself (its definitions clash with any other
    declaration of the name), not a header (whose definitions are the same
    in every source that includes it).
    """
    names = {}
    define = None if own else "def"

    def add(name, sig):
        names.setdefault(name, set()).add(sig)

    scopes = []  # True for a namespace (or extern "C") brace, False for any other
    stmt = []
    for t in tokens(text):
        at_file_scope = all(scopes)
        if t == "{":
            if at_file_scope:
                if stmt[:1] == ["namespace"] or stmt == ["extern"]:
                    scopes.append(True)
                    stmt = []
                    continue
                name = declared_name(stmt + ["{"])
                if name:
                    add(name, define)
                stmt = ["<block>"]
            scopes.append(False)
            continue
        if t == "}":
            if scopes:
                scopes.pop()
            if all(scopes) and stmt[:1] != ["<block>"]:
                stmt = []
            continue
        if not at_file_scope:
            continue
        if t == ";":
            if stmt and stmt[:1] != ["<block>"]:
                full = stmt + [";"]
                alias = alias_of(full)
                if alias:
                    add(alias[0], "alias " + alias[1])
                else:
                    name = declared_name(full)
                    if len(full) == 3 and full[0] in ("struct", "class", "union"):
                        add(full[1], "fwd")  # a forward declaration
                    elif name:
                        first = next((x for x in full if x in ("(", "=")), None)
                        declaration = first == "(" or (full[0] == "extern" and first is None)
                        add(name, "decl" if declaration else define)
                        for more in more_declarators(full):
                            add(more, define)
            stmt = []
            continue
        if stmt[:1] == ["<block>"]:
            stmt = []
        stmt.append(t)
    for m in re.finditer(r"^[ \t]*#[ \t]*define[ \t]+(\w+)(.*)$", text, re.M):
        # The same macro in two headers is one if it says the same.
        add(m.group(1), "macro " + " ".join(m.group(2).split()) if not own else None)
    return names


INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)


class Tree:
    """What each source declares, and the project headers it includes."""

    def __init__(self, root, cache=None):
        self.root = root
        self.headers = {}  # path -> (names, includes)
        self.cache_path = cache
        self.cache = {}
        self.changed = False
        if cache and os.path.isfile(cache):
            try:
                with open(cache, "rb") as f:
                    self.cache = marshal.load(f)
            except (EOFError, ValueError, TypeError):
                self.cache = {}

    def save(self):
        if self.cache_path and self.changed:
            with open(self.cache_path + ".tmp", "wb") as f:
                marshal.dump(self.cache, f)
            os.replace(self.cache_path + ".tmp", self.cache_path)

    def scan_file(self, path, own):
        st = os.stat(path)
        key = "%s %d %d %d" % (path, st.st_mtime_ns, st.st_size, own)
        hit = self.cache.get(key)
        if hit is None:
            with open(path, errors="replace") as f:
                text = f.read()
            names = {n: list(x if x != "def" else x + " " + path
                               for x in sigs) for n, sigs in scan(text, own).items()}
            names = {n: [x for x in sigs] for n, sigs in names.items()}
            includes = [p for p in (self.resolve(i, path) for i in INCLUDE.findall(text)) if p]
            hit = [names, includes]
            self.cache[key] = hit
            self.changed = True
        return {n: set(sigs) for n, sigs in hit[0].items()}, hit[1]

    def resolve(self, name, near):
        for base in (os.path.dirname(near), self.root):
            path = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(path):
                return path
        return None

    def header(self, path):
        if path not in self.headers:
            self.headers[path] = self.scan_file(path, own=False)
        return self.headers[path]

    def source(self, path):
        own, includes = self.scan_file(path, own=True)
        seen = set()
        todo = list(includes)
        while todo:
            h = todo.pop()
            if h not in seen:
                seen.add(h)
                todo.extend(self.header(h)[1])
        return own, seen

    def contest(self, sources):
        """Keeps only the names that could clash: those declared in more
        than one way among these sources and the headers they include."""
        seen = {}
        own_count = {}
        headers = set()
        for own, hs in sources:
            headers |= hs
            for n, sigs in own.items():
                seen.setdefault(n, set()).update(sigs)
                own_count[n] = own_count.get(n, 0) + 1
        for h in headers:
            for n, sigs in self.header(h)[0].items():
                seen.setdefault(n, set()).update(sigs)
        self.contested = {n for n, sigs in seen.items()
                          if own_count.get(n, 0) > 1 or any(not compatible(x, y) for x in sigs for y in sigs)}
        self.narrow = {}

    def visible(self, headers):
        names = {}
        for h in headers:
            if h not in self.narrow:
                self.narrow[h] = {n: sigs for n, sigs in self.header(h)[0].items() if n in self.contested}
            for n, sigs in self.narrow[h].items():
                names.setdefault(n, set()).update(sigs)
        return names


def compatible(x, y):
    if x is None or y is None:
        return False  # a source's own definition
    if x == y:
        return True
    kinds = {x.split(" ", 1)[0], y.split(" ", 1)[0]}
    if kinds == {"fwd", "def"}:
        return True  # a type declared and defined
    # A source's alias or using-declaration names what a header defines.
    return kinds == {"alias", "def"}


def clash_names(a, b):
    if len(b) > len(a):
        a, b = b, a
    for n, sigs in b.items():
        if n in a and any(not compatible(x, y) for x in a[n] for y in sigs):
            return True
    return False


class Unit:
    """A batch, or one source: its own names, headers and what they declare."""

    def __init__(self, tree, own, headers, sources):
        self.tree = tree
        self.own = own
        self.headers = headers
        self.all = tree.visible(headers)
        self.sources = sources

    def clash(self, f):
        # What one side declares that the other side's code has not seen (its
        # own names, its headers the other does not include) against all the
        # other side declares.
        only_f = self.tree.visible(f.headers - self.headers)
        only_g = self.tree.visible(self.headers - f.headers)
        return (clash_names(self.own, f.own) or clash_names(self.own, only_f) or clash_names(f.own, only_g)
                or clash_names(only_f, self.all) or clash_names(only_g, f.all))

    def take(self, f):
        for n, sigs in f.own.items():
            self.own.setdefault(n, set()).update(sigs)
        for n, sigs in f.all.items():
            self.all.setdefault(n, set()).update(sigs)
        self.headers |= f.headers
        self.sources += f.sources


def main():
    args = sys.argv[1:]
    cache = None
    if args[0] == "--cache":
        cache, args = args[1], args[2:]
    batch = max(1, int(args[0]))
    tree = Tree(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), cache)
    scanned = [(src,) + tree.source(src) for src in args[1:]]
    tree.contest([(own, headers) for _, own, headers in scanned])
    groups = []
    for src, own, headers in scanned:
        own = {n: sigs for n, sigs in own.items() if n in tree.contested}
        f = Unit(tree, own, headers, [src])
        for g in groups:
            if len(g.sources) < batch and not g.clash(f):
                g.take(f)
                break
        else:
            groups.append(Unit(tree, {n: set(sigs) for n, sigs in own.items()}, set(headers), [src]))
    tree.save()
    for i, g in enumerate(groups):
        for src in g.sources:
            print(i, src)


if __name__ == "__main__":
    main()
