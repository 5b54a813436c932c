"""A source check of the C++ modules: no range-for over a list or dict whose
body runs Python code.

nanobind walks an `nb::list` by position up to the length it read when the loop
began, and an `nb::dict` through borrowed entries. Python code run by the loop
body (a str(), a comparison, a logging handler, a pandas call) can reach the
list through gc.get_referrers and shorten it, and the next read lies past its
end: the interpreter dies. Such loops read a snapshot() (a tuple) instead.

The check reads the sources: it strips comments and literals, finds every
range-for, works out whether its range is an `nb::list` or `nb::dict` (a
variable declared so, a function of the modules or of nanobind returning one),
and whether its body calls Python: the C API calls that run Python code, the
common helpers that do, an `nb::object` called or subscripted, or a function
of the modules that does any of these."""

from __future__ import annotations

import re
from functools import lru_cache
from pathlib import Path

import pytest

NATIVE = Path(__file__).resolve().parents[2] / "native"

# Loops over a list or dict whose body calls into Python and is nevertheless
# safe, each with the reason why: (file relative to native/, the loop's
# range-for header with blanks collapsed) to the reason. None at present: a
# loop is made safe by reading a snapshot() rather than by an entry here.
ALLOWED: dict[tuple[str, str], str] = {}

# Calls that run Python code: the C API, nanobind and the common helpers.
PYTHON_CALLS = re.compile(
    r"\.attr\s*\(|\battr\s*\("
    r"|\bPyObject_(?!TypeCheck\b|GC_|Free\b|Malloc\b)\w+\s*\("
    r"|\bPy(?:Sequence|Number|Mapping|Iter|Unicode_(?:FromFormat\w*|Format|Join|Split|Contains)|Dict_(?:SetItem|GetItem\w*|DelItem|Contains|SetDefault\w*)|Set_(?:Add|Contains|Discard))\w*\s*\("
    r"|\b(?:str_of|utf8_of|utf8_exact|truthy|length|contains|equal|int_of|getattr_or|import_module|import_name"
    r"|module_attr|snapshot|new_list|values_of|has_column|assign_column|is_dataframe|print_text)\s*\("
    r"|\bnb::(?:len|str|repr|hash|cast|int_|float_|bool_|iter)\s*\("
    r"|\.(?:equal|contains|add|get)\s*\("
    r"|\blogger(?:\(\))?\s*\.\s*\w+\s*\("
)

DECLARATION = r"(?:\bnb::(?P<nb>\w+)|\b(?P<other>auto|LazyAttr|LazyStr|[A-Za-z_][\w:]*))(?:\s*<[^<>;]*>)?\s*[&*]*\s*"


def strip_comments_and_literals(text: str) -> str:
    """The source with comments and the insides of string and character
    literals blanked, lines kept, so that positions stay."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            delimiter = text[i + 2 : text.index("(", i)]
            end = text.index(")" + delimiter + '"', i) + len(delimiter) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2 : end]))
            i = end
        elif c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator (1'000), or a suffix
            out.append(c)
            i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def closing(text: str, start: int) -> int:
    """The position just after the bracket that closes the one at `start`."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    stack = []
    for i in range(start, len(text)):
        c = text[i]
        if c in pairs:
            stack.append(pairs[c])
        elif c in ")}]":
            if not stack or stack.pop() != c:
                raise ValueError(f"unbalanced {c!r} at {i}")
            if not stack:
                return i + 1
    raise ValueError("unclosed bracket")


def statement_end(text: str, start: int) -> int:
    """The end of the statement that begins at or after `start`."""
    i = start
    while text[i].isspace():
        i += 1
    if text[i] == "{":
        return closing(text, i)
    keyword = re.match(r"(if|for|while|switch)\b\s*", text[i:])
    if keyword:
        end = statement_end(text, closing(text, i + keyword.end()))
        if keyword.group(1) == "if":
            following = re.match(r"\s*else\b", text[end:])
            if following:
                end = statement_end(text, end + following.end())
        return end
    depth = 0
    while True:
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == ";" and depth == 0:
            return i + 1
        i += 1


def top_level_colon(header: str) -> int:
    """The position of the range-for colon in a for header, or -1."""
    depth = 0
    for i, c in enumerate(header):
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == ";" and depth == 0:
            return -1
        elif c == ":" and depth == 0 and header[i - 1 : i] != ":" and header[i + 1 : i + 2] != ":":
            return i
    return -1


@lru_cache(maxsize=None)
def sources() -> dict[str, str]:
    return {
        str(path.relative_to(NATIVE)): strip_comments_and_literals(path.read_text(encoding="utf-8"))
        for path in sorted(NATIVE.rglob("*"))
        if path.suffix in (".cpp", ".hpp")
    }


def function_definitions(text: str):
    """(name, body) of every function or method defined in the text."""
    for match in re.finditer(r"\b(\w+)\s*\(", text):
        name = match.group(1)
        if name in ("if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof"):
            continue
        try:
            after = closing(text, match.end() - 1)
        except ValueError:
            continue
        tail = re.match(r"\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?(?:->\s*[\w:<>]+\s*)?\{", text[after:])
        before = text[: match.start()].rstrip()
        # A definition follows a type (a name, `>`, `&`, `*`), not an operator or a call's comma.
        if tail and before and (before[-1].isalnum() or before[-1] in "_>&*:"):
            if re.search(r"\b(?:return|else|new|throw)$", before):
                continue
            brace = after + tail.end() - 1
            yield name, text[brace : closing(text, brace)]


@lru_cache(maxsize=None)
def functions_calling_python() -> frozenset[str]:
    """Names of the modules' functions that run Python code, directly or
    through one another (by name: a name defined twice counts if either does)."""
    bodies: dict[str, list[str]] = {}
    for text in sources().values():
        for name, body in function_definitions(text):
            bodies.setdefault(name, []).append(body)
    calling = {name for name, found in bodies.items() if any(PYTHON_CALLS.search(b) for b in found)}
    while True:
        pattern = re.compile(r"\b(?:" + "|".join(map(re.escape, sorted(calling))) + r")\s*\(")
        more = {name for name, found in bodies.items() if name not in calling and any(pattern.search(b) for b in found)}
        if not more:
            return frozenset(calling)
        calling |= more


@lru_cache(maxsize=None)
def functions_returning_containers() -> dict[str, str]:
    """The modules' functions declared to return an nb::list or nb::dict: name to 'list' or 'dict'."""
    kinds = {}
    for text in sources().values():
        for kind, name in re.findall(r"\bnb::(list|dict)\s*&?\s+(?:\w+::)*(\w+)\s*\(", text):
            kinds.setdefault(name, kind)
    return kinds


def declared_type(text: str, position: int, name: str) -> str | None:
    """The type of the nearest declaration of `name` before `position`:
    'list', 'dict', another nanobind type, or the expression an `auto` takes."""
    pattern = re.compile(DECLARATION + r"\b" + re.escape(name) + r"\s*(?P<next>=|;|,|\)|\(|\{)")
    found = None
    for match in pattern.finditer(text, 0, position):
        if match.group("other") in ("return", "else", "case", "delete", "throw", "new"):
            continue
        found = match
    if found is None:
        return None
    if found.group("nb"):
        return found.group("nb")
    if found.group("other") == "auto" and found.group("next") == "=":
        return "auto:" + text[found.end() : statement_end(text, found.end()) - 1]
    return found.group("other")


def container_kind(text: str, position: int, expression: str, depth: int = 0) -> str | None:
    """'list' or 'dict' when the range expression is one, else None."""
    expression = expression.strip()
    if depth > 4:
        return None
    if re.fullmatch(r"\w+", expression):
        kind = declared_type(text, position, expression)
        if kind and kind.startswith("auto:"):
            return container_kind(text, position, kind[5:], depth + 1)
        return kind if kind in ("list", "dict") else None
    call = re.fullmatch(r"(?:[\w:]+::)?(\w+)\s*\((.*)\)", expression, re.S)
    if call and call.group(1) in functions_returning_containers():
        return functions_returning_containers()[call.group(1)]
    members = re.fullmatch(r"(\w+)\s*\.\s*(keys|values|items)\s*\(\s*\)", expression)
    if members and declared_type(text, position, members.group(1)) == "dict":
        return "list"  # nanobind's dict::keys() and the like are new lists
    cast = re.fullmatch(r"nb::(list|dict)\s*\(.*\)", expression, re.S)
    return cast.group(1) if cast else None


def calls_python(text: str, position: int, body: str) -> bool:
    """Whether the body, which ends at `position`, runs Python code."""
    if PYTHON_CALLS.search(body):
        return True
    calling = functions_calling_python()
    for match in re.finditer(r"(?<![\w.>])(\w+)\s*(\(|\[)", body):
        name, bracket = match.groups()
        if bracket == "(" and name in calling:
            return True
        # An object called or subscripted runs its own __call__ or __getitem__.
        if declared_type(text, position, name) in ("object", "handle", "LazyAttr", "dict", "list", "module_"):
            if bracket == "(" or declared_type(text, position, name) != "list":
                return True
    return False


def range_loops():
    """(file, line, header, kind, body, end of the body) of every range-for over a list or dict."""
    for file, text in sources().items():
        for match in re.finditer(r"\bfor\s*\(", text):
            open_at = match.end() - 1
            end = closing(text, open_at)
            header = text[open_at + 1 : end - 1]
            colon = top_level_colon(header)
            if colon < 0:
                continue
            kind = container_kind(text, match.start(), header[colon + 1 :])
            if kind:
                body_end = statement_end(text, end)
                header = " ".join(text[match.start() : end].split())
                line = text.count("\n", 0, match.start()) + 1
                yield file, line, header, kind, text[end:body_end], body_end


def test_no_loop_over_a_list_or_dict_runs_python_code():
    offending = []
    for file, line, header, kind, body, position in range_loops():
        if (file, header) in ALLOWED:
            continue
        if calls_python(sources()[file], position, body):
            offending.append(f"{file}:{line}: {header} (an nb::{kind}) runs Python code in its body")
    assert not offending, "read a snapshot() instead:\n" + "\n".join(offending)


def test_every_allowed_loop_still_exists():
    found = {(file, header) for file, _, header, *_ in range_loops()}
    assert set(ALLOWED) <= found, set(ALLOWED) - found


@pytest.mark.parametrize(
    "source, flagged",
    [
        ("void f(nb::list names) { for (nb::handle n : names) str_of(n); }", True),
        ("void f() { nb::dict d; for (auto [k, v] : d) logger.info(\"%s\", k); }", True),
        ("void f(nb::dict d) { for (nb::handle k : d.keys()) k.attr(\"x\"); }", True),
        ("void f() { nb::list w; for (nb::handle x : w)\n  if (x.is_none()) out.append(x); else g(x); }", False),
        ("void f() { nb::list w; for (nb::handle x : snapshot(w)) str_of(x); }", False),
        ("void f(nb::object o) { for (nb::handle x : o) str_of(x); }", False),
        ("void f() { nb::tuple t; for (nb::handle x : t) str_of(x); }", False),
        ("void f() { std::vector<int> v; for (int x : v) str_of(nb::int_(x)); }", False),
        ("void f(nb::list w, nb::object call) { for (nb::handle x : w) call(x); }", True),
        ("void f(nb::list w) { for (nb::handle x : w) { // str_of(x)\n out.append(x); } }", False),
        ("void f(nb::list w) { long n = 1'000; for (nb::handle x : w) g(\"')\", n); }", False),
    ],
)
def test_the_check_tells_python_calls_apart(source, flagged, monkeypatch):
    text = strip_comments_and_literals(source)
    monkeypatch.setitem(globals(), "sources", lambda: {"case.cpp": text})
    functions_calling_python.cache_clear()
    functions_returning_containers.cache_clear()
    try:
        loops = list(range_loops())
        found = [calls_python(text, position, body) for *_, body, position in loops]
        assert any(found) == flagged, (loops, found)
    finally:
        functions_calling_python.cache_clear()
        functions_returning_containers.cache_clear()
