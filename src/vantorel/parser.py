"""Spec records and the reader of the spec file ``vantorel.xml``.

Records are plain mutable objects; ``NodeSpec`` keeps the port lists it is given
(no copy). ``VantorelSpec`` holds the lists ``inputs``, ``nodes`` and ``outputs``.

Dataset names (``VantorelSpec.get_name``), used as catalog keys, file stems and
statistics keys:

* an input: ``slug(label)``, or ``input_<id>`` without a label;
* an output port: ``slug(port.label or node.label or node.type)``, followed by
  ``_<port name>`` unless the port is named ``result``;
* ``slug`` replaces every character outside ``[A-Za-z0-9_]`` with ``_`` and puts
  ``d_`` before a result made of digits only;
* names already taken, in spec order (inputs, then the ports of each node), get
  ``_<id>`` appended until they are unique; after three such appends (records
  of one name and one ID, or IDs that make the same text), ``_2``, ``_3``, ...
  instead.

IDs are compared by their text form; an unknown ID is returned unchanged.

The names are worked out once and kept until the spec changes: every
attribute write on a record counts as an edit, and the lists (``inputs``,
``nodes``, each node's ``output_ports``) are compared with the copies taken
when the names were made, so appending, removing or replacing a record is seen
too. A spec holding records of other types is never served from the kept names.

The reader never loads a DTD, resolves entities or reaches the network; a
document that declares a DTD is refused, and so is an input element of more
than ``MAX_ATTRIBUTES`` attributes (all of an input's attributes are read, its
options among them, and lxml lists them in time quadratic in their number). A
spec file is read only when it is a regular file reached without a link at its
name, of at most ``vantorel.security.MAX_FILE_BYTES``; anything else is a
ValueError naming it. A spec is read in time about linear in its size.

Locations are kept as the file holds them. The writer stores the location of a
file inside the workspace relative to the workspace, so that a workspace moved
or copied elsewhere reads its own files: readers join a relative location to
the workspace (older files hold absolute paths, which are read as they are).
"""

from __future__ import annotations

import os
import re
from pathlib import Path

from lxml import etree

from vantorel.security import read_file

__all__ = [
    "VantorelSpecParser", "InputSpec", "NodeSpec", "OutputSpec", "VantorelSpec",
    "InputPortSpec", "OutputPortSpec", "_sanitize_name",
]

_NOT_WORD = re.compile(r"[^A-Za-z0-9_]")
_FIXED_INPUT_ATTRS = ("id", "label", "location", "format", "visibility", "url")
# Far above what any spec holds (an input has its six attributes and a few options).
MAX_ATTRIBUTES = 1000


def _slug(text) -> str:
    name = _NOT_WORD.sub("_", str(text))
    if name.isdigit():
        name = "d_" + name
    return name


def _sanitize_name(sheet) -> str:
    """An identifier-safe form of a sheet (or any) name: every character
    outside ``[A-Za-z0-9_]`` becomes ``_``, and ``s_`` is prefixed when the
    result is empty or starts with a digit. The same name always gives the
    same text."""
    name = _NOT_WORD.sub("_", str(sheet))
    if not name or name[0].isdigit():
        name = "s_" + name
    return name


# Bumped by every write to an attribute a record already has, and every delete,
# after it: names kept by a spec, and the core's index of IDs, are valid only
# while it holds the value it had when they were made. The first write of each
# attribute makes the record, which no spec holds yet, and is not counted.
_edits = 0


class _Record:
    __slots__ = ()

    def __setattr__(self, name, value):
        global _edits
        made = name in self.__dict__
        object.__setattr__(self, name, value)
        if made:
            _edits += 1

    def __delattr__(self, name):
        global _edits
        object.__delattr__(self, name)
        _edits += 1


class InputSpec(_Record):
    def __init__(self, id, label=None, location="", format="CSV", visibility=False, url=None, options=None):
        self.id = id
        self.label = label
        self.location = location
        self.format = format
        self.visibility = visibility
        self.url = url
        self.options = {} if options is None else options

    def __repr__(self):
        return (f"InputSpec(id={self.id!r}, label={self.label!r}, location={str(self.location)!r}, "
                f"format={self.format!r}, visibility={self.visibility!r}, url={self.url!r}, "
                f"options={self.options!r})")


class InputPortSpec:
    """One input port of a node: fed by a dataset (``source_ref``, the ID of an
    input or of another node's output port) or holding a literal ``value``.

    A literal reaches the node function as its text (``str(value)``, also what
    the spec file holds), converted by the port's ``type`` (any case):

    * "FLOAT" ("DOUBLE", "NUMBER"): ``float(text)``;
    * "INTEGER" ("INT"): ``int(text)``;
    * "BOOLEAN" ("BOOL"): True for "true", "1" or "yes" (any case), else False;
    * "JSON", "LIST": parsed as JSON when the text starts with ``[`` or ``{``;
    * no type, any other word, or a text that does not convert: the text itself.

    So ``value=False`` without a type arrives as the text "False", and a node
    that takes a flag refuses it (``sort_values``: "expected type bool") or, as
    the text is not empty, takes it as true (``return_mask``). Give flags their
    type: ``InputPortSpec("return_mask", value=False, type="BOOLEAN")``; numbers
    likewise arrive as texts unless typed "FLOAT" or "INTEGER".
    """

    def __init__(self, name, source_ref=None, value=None, type=None):
        self.name = name
        self.source_ref = source_ref
        self.value = value
        self.type = type

    def __repr__(self):
        return (f"InputPortSpec(name={self.name!r}, source_ref={self.source_ref!r}, "
                f"value={self.value!r}, type={self.type!r})")


class OutputPortSpec(_Record):
    def __init__(self, id, name, type, visibility, label=None):
        self.id = id
        self.name = name
        self.type = type
        self.visibility = visibility
        self.label = label

    def __repr__(self):
        return (f"OutputPortSpec(id={self.id!r}, name={self.name!r}, type={self.type!r}, "
                f"visibility={self.visibility!r}, label={self.label!r})")


class NodeSpec(_Record):
    def __init__(self, id, label, type, input_ports, output_ports):
        self.id = id
        self.label = label
        self.type = type
        self.input_ports = input_ports
        self.output_ports = output_ports

    def __repr__(self):
        return (f"NodeSpec(id={self.id!r}, label={self.label!r}, type={self.type!r}, "
                f"input_ports={self.input_ports!r}, output_ports={self.output_ports!r})")


class OutputSpec:
    def __init__(self, id):
        self.id = id

    def __repr__(self):
        return f"OutputSpec(id={self.id!r})"


# How many times a name taken already gets the record's ID appended before a
# number is appended instead.
_SUFFIXES = 3


class DatasetNames:
    """The dataset names of records taken in spec order: inputs first, then the
    ports of each node. More records can be taken later; the names given stay."""

    def __init__(self, names=None, taken=None, counted=None):
        self.names: dict[str, str] = {} if names is None else names
        self.taken: set[str] = set() if taken is None else taken
        # Per name, the next number to try after it (see _claim).
        self.counted: dict[str, int] = {} if counted is None else counted

    def copy(self) -> "DatasetNames":
        return DatasetNames(dict(self.names), set(self.taken), dict(self.counted))

    def _claim(self, id_text: str, base: str) -> None:
        suffix = f"_{_NOT_WORD.sub('_', id_text)}"
        name = base
        for _ in range(_SUFFIXES):
            if name not in self.taken:
                break
            name += suffix
        else:
            if name in self.taken:
                # Many records of one name and one ID (or IDs alike once made
                # names) would each take a name longer than the one before:
                # they are numbered instead.
                number = self.counted.get(name, 2)
                while f"{name}_{number}" in self.taken:
                    number += 1
                self.counted[name] = number + 1
                name = f"{name}_{number}"
        self.taken.add(name)
        self.names.setdefault(id_text, name)

    def add_input(self, inp) -> None:
        id_text = str(inp.id)
        self._claim(id_text, _slug(inp.label) if inp.label else f"input_{_NOT_WORD.sub('_', id_text)}")

    def add_ports(self, node) -> None:
        for port in node.output_ports or ():
            base = _slug(port.label or node.label or node.type or f"node_{node.id}")
            if port.name != "result":
                base = f"{base}_{_slug(port.name)}"
            self._claim(str(port.id), base)


class VantorelSpec:
    def __init__(self):
        self.inputs = []
        self.nodes = []
        self.outputs = []

    def __str__(self):
        # Built from the content only (no addresses): it stands in for the spec
        # file in the project hash.
        lines = ["VantorelSpec"]
        lines += [f"  {record!r}" for record in self.inputs]
        lines += [f"  {record!r}" for record in self.nodes]
        lines += [f"  {record!r}" for record in self.outputs]
        return "\n".join(lines)

    __repr__ = __str__

    def dataset_names(self) -> dict:
        """ID text -> dataset name, for every input and output port."""
        return dict(self._names())

    def get_name(self, id):
        return self._names().get(str(id), id)

    def _names(self) -> dict:
        kept = self.__dict__.get("_kept_names")
        if kept is not None:
            edits, inputs, nodes, held, ports, names = kept
            # The same records, none written to since: each node still holds the
            # port list it held then, which is compared with its copy.
            if edits == _edits and self.inputs == inputs and self.nodes == nodes and held == ports:
                return names
        edits = _edits
        inputs, nodes = self.inputs, self.nodes
        names = self._make_names(inputs, nodes)
        snapshot = _snapshot(inputs, nodes)
        self.__dict__["_kept_names"] = None if snapshot is None else (edits, *snapshot, names)
        return names

    @staticmethod
    def _make_names(inputs, nodes) -> dict:
        names = DatasetNames()
        for inp in inputs:
            names.add_input(inp)
        for node in nodes:
            names.add_ports(node)
        return names.names

    def get_node_for_output_port(self, id):
        id_text = str(id)
        for node in self.nodes:
            for port in node.output_ports or ():
                if str(port.id) == id_text:
                    return node
        return None


def _snapshot(inputs, nodes):
    """Copies of the lists that names are made from, to tell later whether they
    changed: the inputs, the nodes, the port list each node holds and a copy of
    it; None when a list or record is of a kind whose edits are not counted."""
    if type(inputs) is not list or type(nodes) is not list:
        return None
    if any(type(record) is not InputSpec for record in inputs):
        return None
    held: list[list | tuple | None] = []
    ports: list[list | tuple | None] = []
    for node in nodes:
        if type(node) is not NodeSpec:
            return None
        listed = node.output_ports
        if listed is not None and (type(listed) not in (list, tuple)
                                   or any(type(port) is not OutputPortSpec for port in listed)):
            return None
        held.append(listed)
        ports.append(list(listed) if type(listed) is list else listed)
    return list(inputs), list(nodes), held, ports


def _attributes(elem):
    """The element's attributes, refused when there are more than any spec holds."""
    attrs = elem.attrib
    if len(attrs) > MAX_ATTRIBUTES:
        raise ValueError(f"Spec element <{elem.tag}> on line {elem.sourceline} has {len(attrs)} attributes; "
                         f"at most {MAX_ATTRIBUTES} are read.")
    return attrs


def _xml_parser() -> etree.XMLParser:
    return etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False)


class VantorelSpecParser:
    @staticmethod
    def parse(xml_spec) -> VantorelSpec:
        """Reads a spec from a file name (str or path) or from the XML text itself."""
        if isinstance(xml_spec, (bytes, bytearray)):
            data = bytes(xml_spec)
        elif isinstance(xml_spec, str) and xml_spec.lstrip().startswith("<"):
            # A declaration must open the document: blanks before it are dropped.
            data = xml_spec.lstrip().encode("utf-8")
        else:
            path = Path(os.fspath(xml_spec))
            try:
                # A spec file may have come with a received workspace: never a
                # link, a FIFO or a device, never larger than a workspace file may be.
                data = read_file(path, what="Spec file")
            except FileNotFoundError:
                raise FileNotFoundError(f"Spec file '{path}' not found.") from None
        root = etree.fromstring(data, _xml_parser())
        if root.getroottree().docinfo.doctype:
            raise ValueError("Spec files must not declare a DTD.")
        if root.tag != "vantorel":
            raise ValueError(f"Root element must be 'vantorel', not '{root.tag}'.")
        return VantorelSpecParser._read(root)

    @staticmethod
    def _read(root) -> VantorelSpec:
        spec = VantorelSpec()
        for elem in root.iterfind("inputs/input"):
            attrs = _attributes(elem)
            options = {k: v for k, v in attrs.items() if k not in _FIXED_INPUT_ATTRS}
            inp = InputSpec(
                id=attrs.get("id"),
                label=attrs.get("label"),
                location=attrs.get("location", ""),
                format=attrs.get("format", "CSV"),
                visibility=attrs.get("visibility") == "true",
                url=attrs.get("url"),
                options=options,
            )
            spec.inputs.append(inp)
            if inp.visibility:
                spec.outputs.append(OutputSpec(id=inp.id))
        # Nodes and ports are read by name (each look-up a pass over the
        # element's attributes): time linear in their number.
        for elem in root.iterfind("pipeline/node"):
            input_ports, output_ports = [], []
            for port in elem:
                if port.tag == "inputPort":
                    input_ports.append(InputPortSpec(
                        name=port.get("name"), source_ref=port.get("sourceRef"),
                        value=port.get("value"), type=port.get("type")))
                elif port.tag == "outputPort":
                    output_ports.append(OutputPortSpec(
                        id=port.get("id"), name=port.get("name"), type=port.get("type"),
                        visibility=port.get("visibility") == "true", label=port.get("label")))
            spec.nodes.append(NodeSpec(id=elem.get("id"), label=elem.get("label"), type=elem.get("type"),
                                       input_ports=input_ports, output_ports=output_ports))
            for port in output_ports:
                if port.visibility:
                    spec.outputs.append(OutputSpec(id=port.id))
        return spec
