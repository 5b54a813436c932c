"""The function catalogue: cached look-ups and reading a large XSD.

1. A cached `get_function_spec` against the same look-up written in plain
   Python (existence and status of the XSD file, then dict look-ups), and
   against its parts: the two file-system queries alone and a bare dict look-up.
   The overhead printed is what the look-up costs beyond those parts. Then the
   same without a path (the packaged schema), which costs one os.stat.
2. Reading an XSD of N functions (cache cleared each time) against the same
   reader written in plain Python over lxml, after checking that both give
   the same catalogue.

Medians of alternating runs in one process; nothing is asserted.

    python benchmarks/bench_specindex.py [--functions N] [--repeat K]
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import tempfile
import time
from pathlib import Path

from lxml import etree

from vantorel import specindex

XS = "{http://www.w3.org/2001/XMLSchema}"
PORT_TYPES = ["ConnectedDataFramePort", "StaticColumnNamePort", "StaticIntegerPort", "StaticFloatPort",
              "StaticBooleanPort", "StaticStringPort", "StaticColumnNameOrListPort"]


def make_schema(functions: int) -> str:
    parts = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">',
             '<xs:simpleType name="PortType"><xs:restriction base="xs:string">',
             *(f'<xs:enumeration value="{w}"/>' for w in ("DATAFRAME", "COLUMN_NAME", "IMAGE", "EXTRA_WORD")),
             "</xs:restriction></xs:simpleType>"]
    for i in range(functions):
        parts.append(f"  <!-- Node function number {i} -->")
        parts.append(f'  <xs:complexType name="f{i}"><xs:annotation><xs:appinfo>'
                     f'<function name="function_{i}" group="g{i % 7}"/><notes>Notes {i}</notes>'
                     "</xs:appinfo></xs:annotation><xs:sequence>")
        for j in range(6):
            marker = " (Semantic: COLUMN_NAME)" if j == 2 else ""
            optional = ' minOccurs="0"' if j > 3 else ""
            parts.append(f"    <!-- Port {j} of function {i}{marker} -->")
            parts.append(f'    <xs:element name="p{j}" type="{PORT_TYPES[(i + j) % len(PORT_TYPES)]}"{optional}/>')
        parts.append("  </xs:sequence></xs:complexType>")
    parts.append("</xs:schema>")
    return "\n".join(parts)


# --- the same catalogue in plain Python, for comparison ---------------------

TYPE_TABLE = {
    "ConnectedDataFramePort": "DATAFRAME", "StaticColumnNamePort": "COLUMN_NAME",
    "StaticColumnNameOrListPort": "COLUMN_NAME_OR_LIST", "StaticListPort": "LIST", "StaticFloatPort": "FLOAT",
    "StaticIntegerPort": "INTEGER", "StaticBooleanPort": "BOOLEAN", "StaticStringPort": "STRING",
    "DataFrame": "DATAFRAME", "Image": "IMAGE", "String": "STRING", "Float": "FLOAT", "Integer": "INTEGER",
    "Boolean": "BOOLEAN", "List": "LIST", "Json": "JSON", "Dict": "JSON",
}
FIXED = {
    "DATAFRAME": "A pandas DataFrame", "COLUMN_NAME": "A string representing a column name",
    "COLUMN_NAME_OR_LIST": "A column name or a list of column names",
    "LIST": "A list of values (comma-separated string)", "FLOAT": "A floating-point number",
    "INTEGER": "An integer number", "BOOLEAN": "A boolean value (true/false)", "STRING": "A string value",
    "JSON": "A JSON object or list",
}
SEMANTIC = re.compile(r"\(Semantic:\s*(\w+)\)")


def comment_before(element):
    prev = element.getprevious()
    while prev is not None:
        if isinstance(prev, etree._Comment):
            return prev.text.strip()
        if prev.tag is not None:
            return None
        prev = prev.getprevious()
    return None


def python_function(complex_type):
    appinfo = complex_type.find(f".//{XS}appinfo")
    if appinfo is None:
        return None
    function = appinfo.find("function")
    if function is None or not function.get("name"):
        return None
    name = function.get("name")
    description = comment_before(complex_type)
    group = function.get("group")
    notes_elem = appinfo.find("notes")
    notes = notes_elem.text if notes_elem is not None else None
    ports = {}
    sequence = complex_type.find(f"{XS}sequence")
    if sequence is not None:
        elements = list(sequence.findall(f"{XS}element"))
        for choice in sequence.findall(f"{XS}choice"):
            elements.extend(choice.findall(f"{XS}element"))
        for element in elements:
            port, ref = element.get("name"), element.get("type")
            min_occurs, max_occurs = element.get("minOccurs", "1"), element.get("maxOccurs", "1")
            if not port or not ref:
                continue
            port_type = TYPE_TABLE.get(ref, "STRING")
            connected = ref.startswith("Connected") or ref in ("DataFrame", "Image")
            desc = comment_before(element)
            if desc:
                match = SEMANTIC.search(desc)
                if match:
                    port_type = match.group(1).strip()
            spec = {"type": port_type, "description": desc or f"The {port} parameter",
                    "connection": "connected" if connected else "static", "required": min_occurs != "0"}
            if max_occurs == "unbounded":
                spec["multiple"] = True
            ports[port] = spec
    spec = {"description": description or f"Function {name}", "input_ports": ports,
            "output_ports": {"result": {"type": "DATAFRAME", "description": "The resulting DataFrame"}}}
    if group:
        spec["group"] = group
    if notes:
        spec["notes"] = notes
    return {name: spec}


def python_types(root):
    types = {}
    for simple_type in root.findall(f"{XS}simpleType"):
        if simple_type.get("name") != "PortType":
            continue
        restriction = simple_type.find(f"{XS}restriction")
        if restriction is None:
            continue
        for enumeration in restriction.findall(f"{XS}enumeration"):
            value = enumeration.get("value")
            if value:
                types[value] = {"description": f"A {value.lower().replace('_', ' ')} value"}
    for word, description in FIXED.items():
        types.setdefault(word, {})["description"] = description
    return types


class PythonCatalogue:
    def __init__(self):
        self.cache = self.mtime = self.path = None

    def load(self, path: Path):
        mtime = path.stat().st_mtime if path.exists() else None
        key = str(path) if mtime is not None else None
        if self.cache is not None and self.mtime == mtime and self.path == key:
            return self.cache
        parser = etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False)
        root = etree.parse(str(path), parser).getroot()
        functions = {}
        for complex_type in root.findall(f"{XS}complexType"):
            found = python_function(complex_type)
            if found:
                functions.update(found)
        self.cache, self.path, self.mtime = {"functions": functions, "types": python_types(root)}, key, mtime
        return self.cache

    def get_function_spec(self, name, path):
        return self.load(path).get("functions", {}).get(name)


# --- timing -----------------------------------------------------------------

def per_call(fn, calls: int) -> float:
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def medians(candidates: dict, repeat: int, calls: int) -> dict:
    times = {name: [] for name in candidates}
    for _ in range(repeat):
        for name, fn in candidates.items():
            times[name].append(per_call(fn, calls))
    return {name: statistics.median(t) for name, t in times.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--functions", type=int, default=500)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "TransformGraph.xsd"
        path.write_text(make_schema(args.functions), encoding="utf-8")
        python = PythonCatalogue()

        specindex.clear_cache()
        assert specindex.load_function_catalogue_from_xsd(path) == python.load(path)
        name = f"function_{args.functions // 2}"
        plain = {"functions": {name: 1}}

        lookups = medians({
            "vantorel get_function_spec": lambda: specindex.get_function_spec(name, path),
            "plain Python get_function_spec": lambda: python.get_function_spec(name, path),
            "path.exists() + path.stat()": lambda: (path.exists(), path.stat().st_mtime),
            "dict look-up": lambda: plain.get("functions", {}).get(name),
        }, args.repeat, 20_000)
        print(f"Cached look-up ({args.functions} functions), median per call:")
        for label, seconds in lookups.items():
            print(f"  {label:34s} {seconds * 1e9:8.0f} ns")
        overhead = (lookups["vantorel get_function_spec"] - lookups["path.exists() + path.stat()"]
                    - lookups["dict look-up"])
        print(f"  overhead beyond file queries and dict look-up: {overhead * 1e9:.0f} ns")
        print(f"  ratio plain Python / vantorel: "
              f"{lookups['plain Python get_function_spec'] / lookups['vantorel get_function_spec']:.2f}")

        # Without a path: the packaged schema beside the module, asked with one os.stat.
        default = Path(specindex.__file__).parent / "TransformGraph.xsd"
        specindex.clear_cache()
        default_python = PythonCatalogue()
        assert specindex.load_function_catalogue_from_xsd() == default_python.load(default)
        defaults = medians({
            "vantorel get_function_spec()": lambda: specindex.get_function_spec("join"),
            "plain Python, default path": lambda: default_python.get_function_spec("join", default),
            "os.stat(path).st_mtime": lambda: os.stat(default).st_mtime,
        }, args.repeat, 20_000)
        print("Cached look-up in the packaged schema, no path given, median per call:")
        for label, seconds in defaults.items():
            print(f"  {label:34s} {seconds * 1e9:8.0f} ns")
        print(f"  overhead beyond one os.stat and a dict look-up: "
              f"{(defaults['vantorel get_function_spec()'] - defaults['os.stat(path).st_mtime'] - lookups['dict look-up']) * 1e9:.0f} ns")
        print(f"  ratio plain Python / vantorel: "
              f"{defaults['plain Python, default path'] / defaults['vantorel get_function_spec()']:.2f}")

        def read_vantorel():
            specindex.clear_cache()
            specindex.load_function_catalogue_from_xsd(path)

        def read_python():
            python.cache = None
            python.load(path)

        reads = medians({"vantorel": read_vantorel, "plain Python over lxml": read_python}, args.repeat, 3)
        print(f"Reading an XSD of {args.functions} functions ({path.stat().st_size // 1024} KiB), median:")
        for label, seconds in reads.items():
            print(f"  {label:34s} {seconds * 1e3:8.2f} ms")
        print(f"  ratio plain Python / vantorel: {reads['plain Python over lxml'] / reads['vantorel']:.2f}")
    specindex.clear_cache()


if __name__ == "__main__":
    main()
