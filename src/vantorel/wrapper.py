"""Generates the Kedro project of a workspace under ``<workspace>/pipeline``.

``ManagedProjectBuilder(ws).build(spec, transform_registry, include_viz_hooks=...)``
writes a standard Kedro 1.x project: ``bootstrap_project``, ``KedroSession`` and
``kedro run`` in the folder accept it, with any of Kedro's runners.

* ``pyproject.toml`` (package ``viz_wrapper``, source folder ``src``), ``.telemetry``;
* ``conf/base/catalog.yml``: one entry per dataset, the inputs first, then the
  output ports in node order;
* ``conf/base/parameters.yml``: the literal port values, one mapping per node
  (``<node name>: {<port>: value}``), converted by port type; the node reads it
  as one input, ``params:<node name>``, and
  ``kedro run --params <node name>.<port>=<value>`` overrides a value;
* ``conf/local/``;
* ``graph/nodes/<node name>.json``: one file per node (its type, the datasets
  and parameters it reads, the datasets it writes with their IDs), read by the
  generated pipeline registry at call time, so the generated ``.py`` files never
  change with the spec (no stale bytecode);
* ``src/viz_wrapper/{__init__,settings,pipeline_registry}.py``; the settings
  register the hooks that need nothing of the host (``vantorel.hooks``), so
  that ``kedro run`` in the folder gives what ``Vantorel.run`` gives;
* ``data/`` and ``data/inputs/``, created when missing and never emptied.

Every string in the configuration files is written quoted, and ``${`` is
escaped, so Kedro's configuration loader takes each value as it is: a literal
never reads another setting or the environment.

Each node becomes a Kedro node named ``<type>_<id>`` whose callable is a
``NodeFunction``: it finds the registry function by type when it runs, gathers
same-named ports into a list and converts each parameter by port type
(``convert_parameter``). It holds only texts and small tables, so it pickles,
and ParallelRunner can send it to another process. Dataset names and file
stems come from the spec's names (``VantorelSpec.get_name``). All catalog paths
are absolute.

How a build writes:

* A whole build (the default: at open, before a run, before a catalog read)
  works everything out from the spec afresh and makes the project folder hold
  exactly the builder's output (``make_tree_match``), whatever a received
  workspace brought along. Its own files are compared byte for byte and
  rewritten when they differ; anything else is removed (other configuration
  files, modules, bytecode, records) except ``data/``, which keeps run outputs
  and materialised or promoted inputs, and the regular files directly in
  ``.viz/``, which Kedro-Viz's hooks write after each run. A link in place of
  the project folder, of one of its folders or files, is replaced by a real
  one; nothing is written through it.
* A build after a graph edit (inside ``after_edit()``, as the core makes it)
  compares the spec with what the last build of the same folder in this
  process wrote, kept in memory, never in the workspace, and writes only the
  files whose content changed: a node appended costs its own file and the two
  configuration files. Records are compared by identity: adding, removing or
  replacing a record is seen at once, a change made inside a record in place
  reaches the project at the next whole build. Without such a record, or when
  the project's folders are no longer those it wrote into, the build is whole.

Building never fails for a spec the core allows: unknown node types raise
``ValueError("Unknown node type '<t>'")`` when the node runs, inputs whose format
has no dataset (spreadsheets, unknown words) are left out of the catalog, and
inputs whose ID would lead a file path out of ``data/inputs`` are left out too.
EDF and BDF recordings both get the EDF dataset (pyedflib reads both).
"""

from __future__ import annotations

import contextlib
import contextvars
import hashlib
import json
import logging
import os
import re
import shutil
import stat
from pathlib import Path
from typing import Any

import pandas as pd
import yaml
from kedro.io import AbstractDataset
from kedro.io.core import DatasetError

from vantorel.parser import DatasetNames as _Names

try:
    from yaml import CSafeDumper as _SafeDumper
except ImportError:  # PyYAML built without libyaml
    from yaml import SafeDumper as _SafeDumper  # type: ignore[assignment]
from vantorel.parser import VantorelSpec

logger = logging.getLogger(__name__)

PACKAGE_NAME = "viz_wrapper"
NODES_FOLDER = "graph/nodes"
CATALOG_FILE = "conf/base/catalog.yml"
PARAMETERS_FILE = "conf/base/parameters.yml"
# The input of a node that takes its parameters (with "_" added while a port has that name).
PARAMETERS_INPUT = "__parameters__"
# Folders of the project besides those that hold its files; "data" is kept as it is.
_FOLDERS = ("conf/local", "data", "data/inputs", "graph", NODES_FOLDER)
# Folders that hold the files an edit may write: a build after an edit trusts
# its record only while they are the folders it wrote into.
_WRITTEN_FOLDERS = ("", "conf/base", NODES_FOLDER, f"src/{PACKAGE_NAME}")
_VIZ_FOLDER = ".viz"

_SPREADSHEETS = {"XLSX", "XLS", "ODS", "XLSM"}
_PATH_FORMATS = {"DICOM", "MHD", "ZRAW"}
_NOT_WORD = re.compile(r"[^A-Za-z0-9_]")
_INTERPOLATION = re.compile(r"(\\*)\$\{")
# Node names are slugs of any length; longer file names are cut and made unique.
_LONGEST_STEM = 120

_PIPELINE_REGISTRY = '''"""Generated by vantorel: the pipeline of the node files in graph/nodes."""
from pathlib import Path

from vantorel.wrapper import read_pipeline

# The project's own graph folder, also when Kedro-Viz serves a copy of this
# package from its wrapper folder.
GRAPH = Path(__GRAPH_PATH__)


def register_pipelines():
    return {"__default__": read_pipeline(GRAPH)}
'''

_SETTINGS = '''"""Generated by vantorel: the project's settings.

Every run of the project, by Vantorel.run or by kedro run in this folder, takes
these hooks: saves stay in the project's data folder, DataFrames read from CSV
files get their column types, and saved datasets their statistics in the
workspace's store. The catalog and the configuration loader are Kedro's own,
made quicker for runs repeated in one process (see vantorel.hooks).
"""
from vantorel.hooks import ColsenseHook, MetadataStatsHook, ProjectCatalog, ProjectConfigLoader, SaveTargetHook
from vantorel.metadata import Metadata

WORKSPACE = {workspace!r}

HOOKS = (SaveTargetHook(WORKSPACE), ColsenseHook(WORKSPACE), MetadataStatsHook(Metadata(WORKSPACE)))
CONFIG_LOADER_CLASS = ProjectConfigLoader
DATA_CATALOG_CLASS = ProjectCatalog
DISABLE_HOOKS_FOR_PLUGINS = {plugins!r}
'''


# --- node functions -------------------------------------------------------------


class NodeFunction:
    """The callable of one node: the registry function of its type, called with
    same-named ports gathered into lists and the node's parameters converted by
    port type.

    Kedro passes the node's inputs in order, named by ``arguments``. The node's
    parameters (its literals, ``params:<node name>``) arrive as one mapping
    under the input ``parameters_input``; ``parameters`` tells which key
    feeds which port and the port's type. ``dataset_ids`` maps the names of the
    datasets the node writes to their IDs, for their statistics.

    A plain object rather than a closure or ``functools.partial``: Kedro
    inspects partials of builtins and refuses them, and ParallelRunner pickles
    every node callable. The function is looked up by type when the node runs.
    """

    def __init__(self, node_type: str, lists: dict | None = None, parameters: dict | None = None,
                 parameters_input: str = PARAMETERS_INPUT, dataset_ids: dict | None = None,
                 arguments: list | None = None):
        self.node_type = node_type
        self.arguments = list(arguments or ())  # the input names of the positional values
        self.lists = dict(lists or {})
        self.parameters = dict(parameters or {})  # port -> (key, port type)
        self.parameters_input = parameters_input
        self.dataset_ids = dict(dataset_ids or {})
        self.__name__ = self.__qualname__ = _slug(node_type)
        # Read by Kedro's parameter validation (typing.get_type_hints): nothing to validate.
        self.__annotations__: dict = {}

    def __call__(self, *values, **inputs):
        from vantorel.library import TRANSFORM_REGISTRY

        inputs.update(zip(self.arguments, values))
        entry = TRANSFORM_REGISTRY.get(self.node_type)
        if entry is None:
            raise ValueError(f"Unknown node type '{self.node_type}'")
        given = inputs.pop(self.parameters_input, None) or {}
        for port, (key, port_type) in self.parameters.items():
            if key in given:
                inputs[port] = convert_parameter(given[key], port_type)
        for name, keys in self.lists.items():
            inputs[name] = [inputs.pop(key) for key in keys]
        return entry["func"](**inputs)

    def __repr__(self) -> str:
        return f"NodeFunction({self.node_type!r})"


def _convert_literal(value: str, port_type):
    kind = str(port_type or "").upper()
    try:
        if kind in ("FLOAT", "DOUBLE", "NUMBER"):
            return float(value)
        if kind in ("INTEGER", "INT"):
            return int(value)
        if kind in ("BOOLEAN", "BOOL"):
            return value.strip().lower() in ("true", "1", "yes")
        if kind in ("JSON", "LIST") and value.strip()[:1] in ("[", "{"):
            return json.loads(value)
    except (ValueError, TypeError):
        pass
    return value


def convert_parameter(value, port_type):
    """A parameter value as its node takes it: converted by port type the way a
    literal of the spec is (``InputPortSpec``). Values that the configuration or
    ``--params`` already typed (5, true) convert as their text would; a list or
    mapping stays as it is for a JSON or LIST port. Converting twice changes nothing."""
    if isinstance(value, str):
        return _convert_literal(value, port_type)
    if isinstance(value, (list, dict)) and str(port_type or "").upper() in ("JSON", "LIST"):
        return value
    return _convert_literal(str(value), port_type)


def read_pipeline(graph_folder):
    """The Kedro pipeline of the node files in ``<graph_folder>/nodes``."""
    from kedro.pipeline import Pipeline, node

    nodes = []
    for path in sorted(Path(graph_folder, "nodes").glob("*.json")):
        record = json.loads(path.read_text(encoding="utf-8"))
        inputs = record["inputs"]
        # The inputs as a list, the function told their names: Kedro works out
        # the inputs of a node given as a mapping from the function's signature
        # at every look-up, and a runner looks them up for every node it runs.
        # The parameters come first: they load at once, so that a runner that
        # loads asynchronously loads the datasets after them on the same
        # thread instead of starting one more.
        names = sorted(inputs, key=lambda name: name != record["parameters_input"])
        nodes.append(node(
            NodeFunction(record["type"], record["lists"], record["parameters"], record["parameters_input"],
                         record["ids"], names),
            inputs=[inputs[name] for name in names] or None,
            outputs=record["outputs"],
            name=record["name"],
        ))
    return Pipeline(nodes)


# --- datasets the catalog names --------------------------------------------------


class TemporalFilesDataset(AbstractDataset):
    """Time-slice files of one input: ``{file_name: loader}`` over the listed files."""

    def __init__(self, *, folder: str, files: list, file_format: str = "CSV", load_args: dict | None = None):
        self._folder = Path(folder)
        self._files = list(files)
        self._format = file_format.upper()
        self._load_args = dict(load_args or {})

    def _reader(self, path: Path):
        if self._format == "PARQUET":
            return lambda: pd.read_parquet(path)
        if self._format == "JSON":
            return lambda: json.loads(path.read_text(encoding="utf-8"))
        return lambda: pd.read_csv(path, **self._load_args)

    def load(self) -> dict:
        return {name: self._reader(self._folder / name) for name in self._files}

    def save(self, data) -> None:
        raise NotImplementedError("Time-slice inputs are read-only.")

    def _describe(self) -> dict:
        return {"folder": str(self._folder), "files": self._files, "format": self._format}


class MemoryInputDataset(AbstractDataset):
    """An in-memory input. The host application hands it to each run of
    ``Vantorel.run``, which puts a DataFrame straight into the run's catalog and
    writes other values to ``<inputs>/<id>.json`` (or ``.parquet``), read here.
    Outside such a run there is nothing to read: loading says so, naming the input."""

    def __init__(self, *, filepath: str, name: str = ""):
        self._filepath = Path(filepath)
        self._name = name or self._filepath.name

    def load(self):
        parquet = self._filepath.with_suffix(".parquet")
        if parquet.exists():
            return pd.read_parquet(parquet)
        document = self._filepath.with_suffix(".json")
        if document.exists():
            return json.loads(document.read_text(encoding="utf-8"))
        raise DatasetError(
            f"Input '{self._name}' is held in memory by the host application: only a run of "
            "Vantorel.run, which the host hands it to, can read it.")

    def save(self, data) -> None:
        raise NotImplementedError("In-memory inputs are written by the run, not by nodes.")

    def _describe(self) -> dict:
        return {"filepath": str(self._filepath), "name": self._name}


class PathDataset(AbstractDataset):
    """An input read by its node from its location (DICOM folders, volumes): the path itself."""

    def __init__(self, *, filepath: str):
        self._filepath = filepath

    def load(self) -> str:
        return self._filepath

    def save(self, data) -> None:
        raise NotImplementedError("Path inputs are read-only.")

    def _describe(self) -> dict:
        return {"filepath": self._filepath}


# --- the builder -----------------------------------------------------------------


def _slug(text) -> str:
    return _NOT_WORD.sub("_", str(text)) or "_"


def _inside(folder: Path, path: Path) -> bool:
    return folder == path.parent and path.name not in ("", ".", "..")


def _escaped(value):
    """``value`` with every ``${`` escaped: Kedro's configuration loader would read
    it as a reference to another setting."""
    if isinstance(value, str):
        return _INTERPOLATION.sub(lambda match: match.group(1) * 2 + "\\${", value)
    if isinstance(value, list):
        return [_escaped(item) for item in value]
    if isinstance(value, dict):
        return {key: _escaped(item) for key, item in value.items()}
    return value


class _QuotedDumper(_SafeDumper):
    """Writes every string double-quoted: Kedro's loader reads plain scalars such
    as 1e3 as numbers."""


_QuotedDumper.add_representer(
    str, lambda dumper, text: dumper.represent_scalar("tag:yaml.org,2002:str", text, style='"'))


def _yaml(mapping: dict) -> str:
    """``mapping`` as a YAML block, every string double-quoted."""
    lines: list[str] = []
    if _block(mapping, "", lines):
        return "".join(lines)
    return yaml.dump(mapping, Dumper=_QuotedDumper, sort_keys=False)


# Printable ASCII but for '"' and '\': written between double quotes as it is.
_PLAIN_TEXT = re.compile(r'[ !#-\[\]-~]*')


def _scalar(value) -> str | None:
    """``value`` as a YAML scalar, or None when it takes the YAML library to write
    it (escapes, long keys, other types)."""
    if isinstance(value, str):
        return f'"{value}"' if len(value) <= 1000 and _PLAIN_TEXT.fullmatch(value) else None
    if value is None:
        return "null"
    if value is True or value is False:
        return "true" if value else "false"
    if type(value) is int:
        return str(value)
    if type(value) is float:
        if value != value:
            return ".nan"
        if value in (float("inf"), float("-inf")):
            return ".inf" if value > 0 else "-.inf"
        text = repr(value).lower()
        return text.replace("e", ".0e", 1) if "." not in text and "e" in text else text
    return None


def _block(mapping: dict, indent: str, lines: list) -> bool:
    """Writes the common shapes of the configuration files the way the YAML library
    would read them back, a fraction of its time; False for anything else."""
    for key, value in mapping.items():
        key_text = _scalar(key) if isinstance(key, str) else None
        if key_text is None:
            return False
        if isinstance(value, dict) and value:
            lines.append(f"{indent}{key_text}:\n")
            if not _block(value, indent + "  ", lines):
                return False
        elif isinstance(value, list) and value:
            lines.append(f"{indent}{key_text}:\n")
            for item in value:
                item_text = _scalar(item)
                if item_text is None:
                    return False
                lines.append(f"{indent}- {item_text}\n")
        else:
            text = "{}" if isinstance(value, dict) else "[]" if isinstance(value, list) else _scalar(value)
            if text is None:
                return False
            lines.append(f"{indent}{key_text}: {text}\n")
    return True


def _node_file(node_name: str, occurrence: int) -> str:
    """The node file of the ``occurrence``-th node of that name (names are unique
    in a valid graph; Kedro refuses the others when it runs them)."""
    stem = node_name if occurrence == 1 else f"{node_name}~{occurrence}"
    if len(stem) > _LONGEST_STEM:
        stem = f"{stem[:80]}-{hashlib.sha256(stem.encode('utf-8')).hexdigest()[:32]}"
    return f"{NODES_FOLDER}/{stem}.json"


class _NodePart:
    """What one node adds to the project: its node file, its catalog entries and
    its parameters, with the dataset names they were worked out from."""

    __slots__ = ("name", "text", "catalog", "parameters", "uses", "unknown")

    def __init__(self, name, text, catalog, parameters, uses, unknown):
        self.name = name
        self.text = text
        self.catalog = catalog  # [(dataset name, catalog.yml text)]
        self.parameters = parameters  # parameters.yml text, or None
        self.uses = uses  # ((ID, name when unknown, name used), ...)
        self.unknown = unknown  # the IDs it reads that no record holds

    def named_as(self, names: dict) -> bool:
        return all(names.get(id_text, fallback) == name for id_text, fallback, name in self.uses)


class _Build:
    """What one build of a project folder wrote, kept to tell what an edit changes."""

    def __init__(self, registry, viz: bool):
        self.registry = registry
        self.viz = viz
        self.inputs: list = []
        self.nodes: list = []
        self.parts: list[_NodePart] = []
        # Names are kept when they are the spec's own (a VantorelSpec): the names
        # of every record, ready to take more, and those of the inputs alone.
        self.names_kept = False
        self.names = _Names()
        self.input_names = _Names()
        self.inputs_catalog: dict[str, str] = {}  # the catalog entries of the inputs
        self.catalog: dict[str, str] = {}
        self.parameters: dict[str, str] = {}
        self.occurrences: dict[str, int] = {}
        self.unknown: set[str] = set()  # IDs read that no record holds
        self.files: dict[str, str] = {}
        self.folders = None

    def add(self, node, part: _NodePart) -> str:
        """Adds a node after the others; returns its node file."""
        self.nodes.append(node)
        self.parts.append(part)
        self.unknown.update(part.unknown)
        for name, text in part.catalog:
            self.catalog[name] = text
        if part.parameters is not None:
            self.parameters[part.name] = part.parameters
        occurrence = self.occurrences.get(part.name, 0) + 1
        self.occurrences[part.name] = occurrence
        relative = _node_file(part.name, occurrence)
        self.files[relative] = part.text
        return relative

    def configuration(self) -> dict[str, str]:
        return {CATALOG_FILE: "".join(self.catalog.values()) or self.configuration_when_empty(CATALOG_FILE),
                PARAMETERS_FILE: "".join(self.parameters.values()) or self.configuration_when_empty(PARAMETERS_FILE)}

    @staticmethod
    def configuration_when_empty(relative: str) -> str:
        return "{}\n" if relative == PARAMETERS_FILE else ""


# The last build of each project folder in this process, most recent last.
_LAST_BUILDS: dict[str, _Build] = {}
_KEPT_BUILDS = 8
_AFTER_EDIT = contextvars.ContextVar("vantorel_after_edit", default=False)


@contextlib.contextmanager
def after_edit():
    """Builds made inside this block follow a graph edit: they compare the spec
    with what the last build of the same folder wrote and write only what changed."""
    token = _AFTER_EDIT.set(True)
    try:
        yield
    finally:
        _AFTER_EDIT.reset(token)


class ManagedProjectBuilder:
    def __init__(self, workspace_path):
        # Absolute, so that catalog paths hold whatever the working directory;
        # links below the workspace are never resolved into paths.
        self.workspace_path = Path(os.path.abspath(workspace_path))
        self.project_path = self.workspace_path / "pipeline"
        self._data_dir = str(self.project_path / "data")

    # Catalog entries ------------------------------------------------------------

    def _input_entry(self, inp, name: str) -> dict | None:
        fmt = str(inp.format or "").upper()
        options = inp.options or {}
        location = str(inp.location or "")
        data_dir = self.project_path / "data"
        inputs_dir = data_dir / "inputs"
        if fmt == "MEMORY" or not location:
            if fmt in _SPREADSHEETS or fmt in _PATH_FORMATS:
                return None
            stem = inputs_dir / str(inp.id)
            if not _inside(inputs_dir, stem):
                logger.warning("Input ID %r cannot name a file; left out of the catalog.", inp.id)
                return None
            if fmt == "MEMORY":
                return {"type": "vantorel.wrapper.MemoryInputDataset", "filepath": str(stem), "name": name}
            if fmt == "JSON":
                return {"type": "json.JSONDataset", "filepath": f"{stem}.json"}
            return {"type": "pandas.ParquetDataset", "filepath": f"{stem}.parquet"}
        path = Path(location)
        if not path.is_absolute():
            path = self.workspace_path / path
        path = Path(os.path.abspath(path))
        if fmt in _SPREADSHEETS:
            return None
        if fmt in _PATH_FORMATS:
            return {"type": "vantorel.wrapper.PathDataset", "filepath": str(path)}
        load_args: dict[str, Any] = {}
        if fmt in ("CSV", "TSV", "TXT", ""):
            sep = options.get("fieldSeparator")
            load_args["sep"] = sep if sep else ("\t" if fmt == "TSV" else ",")
            if "header" in options:
                load_args["header"] = 0 if str(options["header"]) == "True" else None
            skip = str(options.get("skipLines", "") or "").strip()
            if skip.isdigit() and int(skip):
                load_args["skiprows"] = int(skip)
        temporal = options.get("temporalFiles")
        if temporal:
            return {"type": "vantorel.wrapper.TemporalFilesDataset", "folder": str(path.parent),
                    "files": [f for f in str(temporal).split("|") if f],
                    "file_format": fmt or "CSV", "load_args": load_args}
        if fmt in ("CSV", "TSV", "TXT", ""):
            return {"type": "pandas.CSVDataset", "filepath": str(path), "load_args": load_args}
        if fmt == "PARQUET":
            return {"type": "pandas.ParquetDataset", "filepath": str(path)}
        if fmt == "JSON":
            return {"type": "json.JSONDataset", "filepath": str(path)}
        if fmt in ("EDF", "BDF"):
            return {"type": "vantorel.datasets.edf.EDFDataset", "filepath": str(path)}
        return None

    def _port_entry(self, port, output_type, name: str) -> dict:
        data_dir = self._data_dir  # names are slugs: joined as text
        kind = str(port.type or "").upper()
        if output_type in (float, int) or (output_type is not dict and kind in ("FLOAT", "INTEGER", "INT")):
            return {"type": "json.JSONDataset", "filepath": f"{data_dir}/{name}.json"}
        if output_type is dict or kind == "DICT":
            return {"type": "partitions.PartitionedDataset", "path": f"{data_dir}/{name}_partitioned",
                    "dataset": {"type": "pandas.ParquetDataset"}, "filename_suffix": ".parquet"}
        return {"type": "pandas.ParquetDataset", "filepath": f"{data_dir}/{name}.parquet"}

    def _inputs_catalog(self, inputs, names: dict) -> dict[str, str]:
        catalog: dict[str, str] = {}
        for inp in inputs:
            name = names.get(str(inp.id), str(inp.id))
            entry = self._input_entry(inp, name)
            if entry is not None:
                catalog[name] = _yaml({name: entry})
        return catalog

    # Nodes ------------------------------------------------------------------------

    def _node_part(self, node, registry: dict, names: dict) -> _NodePart:
        record = registry.get(node.type) if isinstance(node.type, str) else None
        output_type = record.get("output_type") if isinstance(record, dict) else None
        node_name = _slug(f"{node.type}_{node.id}")
        uses = []
        unknown = []
        sources: dict[str, list] = {}
        literals: dict[str, tuple] = {}
        for port in node.input_ports or ():
            port_name = str(port.name)
            if port.source_ref is not None:
                ref = str(port.source_ref)
                fallback = _slug(ref)
                dataset = names.get(ref)
                if dataset is None:
                    dataset = fallback
                    unknown.append(ref)
                uses.append((ref, fallback, dataset))
                sources.setdefault(port_name, []).append(dataset)
            elif port.value is not None:
                literals[port_name] = (str(port.value), port.type)
        inputs: dict[str, str] = {}
        lists: dict[str, list] = {}
        for port_name, datasets in sources.items():
            if len(datasets) == 1:
                inputs[port_name] = datasets[0]
            else:
                keys = [f"{port_name}__{i}" for i in range(len(datasets))]
                inputs.update(zip(keys, datasets))
                lists[port_name] = keys
        # Literals become the node's parameters, one mapping read as one input;
        # a port fed by a dataset takes no literal.
        parameters: dict[str, Any] = {}
        parameter_ports: dict[str, list] = {}
        for port_name, (text, port_type) in literals.items():
            if port_name in sources:
                continue
            key = _slug(port_name)
            while key in parameters:
                key += "_"
            parameters[key] = _convert_literal(text, port_type)
            parameter_ports[port_name] = [key, None if port_type is None else str(port_type)]
        parameters_input = PARAMETERS_INPUT
        while parameters_input in inputs or parameters_input in literals:
            parameters_input += "_"
        if parameters:
            inputs[parameters_input] = f"params:{node_name}"
        catalog = []
        ids: dict[str, str] = {}
        ports = list(node.output_ports or ())
        for port in ports:
            id_text = str(port.id)
            name = names.get(id_text, id_text)
            uses.append((id_text, id_text, name))
            catalog.append((name, _yaml({name: self._port_entry(port, output_type, name)})))
            ids.setdefault(name, id_text)
        outputs: str | dict[str, str]
        if not ports:
            # Kedro refuses a node with neither inputs nor outputs; a
            # throw-away memory output keeps such a node in the run.
            outputs = f"{node_name}__done"
        elif len(ports) == 1:
            outputs = names.get(str(ports[0].id), str(ports[0].id))
        else:
            outputs = {str(p.name): names.get(str(p.id), str(p.id)) for p in ports}
        text = json.dumps({"name": node_name, "type": str(node.type), "inputs": inputs, "lists": lists,
                           "parameters": parameter_ports, "parameters_input": parameters_input,
                           "outputs": outputs, "ids": ids})
        parameters_text = _yaml({node_name: _escaped(parameters)}) if parameters else None
        return _NodePart(node_name, text, catalog, parameters_text, tuple(uses), tuple(unknown))

    # Files ------------------------------------------------------------------------

    def _fixed_files(self, include_viz_hooks: bool) -> dict[str, str]:
        import kedro

        plugins = ("kedro-telemetry",) if include_viz_hooks else ("kedro-telemetry", "kedro-viz")
        return {
            "pyproject.toml": (
                "[tool.kedro]\n"
                f'package_name = "{PACKAGE_NAME}"\n'
                'project_name = "vantorel project"\n'
                f'kedro_init_version = "{kedro.__version__}"\n'
                'source_dir = "src"\n'
            ),
            ".telemetry": "consent: false\n",
            f"src/{PACKAGE_NAME}/__init__.py": '"""Generated by vantorel."""\n',
            f"src/{PACKAGE_NAME}/settings.py": _SETTINGS.format(plugins=plugins,
                                                                workspace=str(self.workspace_path)),
            f"src/{PACKAGE_NAME}/pipeline_registry.py": _PIPELINE_REGISTRY.replace(
                "__GRAPH_PATH__", repr(str(self.workspace_path.resolve() / "pipeline" / "graph"))),
        }

    def build(self, spec, transform_registry, include_viz_hooks: bool = True) -> None:
        registry = transform_registry if isinstance(transform_registry, dict) else {}
        viz = bool(include_viz_hooks)
        key = str(self.project_path)
        # Taken out while building: a build that fails leaves no record to trust.
        last = _LAST_BUILDS.pop(key, None)
        if (_AFTER_EDIT.get() and last is not None and last.names_kept and last.registry is registry
                and last.viz == viz and type(spec) is VantorelSpec and last.folders == self._folder_ids()):
            state = self._build_after_edit(last, spec)
        else:
            state = self._build_whole(spec, registry, viz)
        _LAST_BUILDS[key] = state
        while len(_LAST_BUILDS) > _KEPT_BUILDS:
            _LAST_BUILDS.pop(next(iter(_LAST_BUILDS)))

    def _build_whole(self, spec, registry: dict, viz: bool) -> _Build:
        state = _Build(registry, viz)
        state.inputs, nodes = list(spec.inputs), list(spec.nodes)
        if type(spec) is VantorelSpec:
            names = _Names()
            for inp in state.inputs:
                names.add_input(inp)
            state.input_names = names.copy()
            for node in nodes:
                names.add_ports(node)
            state.names, state.names_kept, known = names, True, names.names
        else:
            known = spec.dataset_names() if hasattr(spec, "dataset_names") else {}
        state.inputs_catalog = self._inputs_catalog(state.inputs, known)
        state.catalog = dict(state.inputs_catalog)
        for node in nodes:
            state.add(node, self._node_part(node, registry, known))
        state.files.update(state.configuration())
        state.files.update(self._fixed_files(viz))
        self.make_tree_match(state.files)
        state.folders = self._folder_ids()
        return state

    def _build_after_edit(self, last: _Build, spec) -> _Build:
        inputs, nodes = spec.inputs, spec.nodes
        count = len(last.nodes)
        if (type(nodes) is list and inputs == last.inputs and nodes[:count] == last.nodes
                and self._append_nodes(last, nodes[count:])):
            return last  # the settings, the registry and the folders stay as they are
        state = self._rebuilt(last, spec)
        state.files.update(state.configuration())
        state.files.update(self._fixed_files(state.viz))
        for relative in set(last.files) | set(state.files):
            text = state.files.get(relative)
            if text is None:
                self._delete(self.project_path / relative)
            elif last.files.get(relative) != text:
                self._replace(self.project_path / relative, text.encode("utf-8"))
        state.folders = self._folder_ids()
        return state

    def _append_nodes(self, last: _Build, fresh: list) -> bool:
        """Writes the nodes added after the others: their own files, and their
        entries added at the end of the catalog and the parameters. False, with
        nothing written, when the others change too: an entry of theirs would be
        replaced, or one of them reads a port that only now exists."""
        if not fresh:
            return True
        for node in fresh:
            last.names.add_ports(node)
        if any(str(port.id) in last.unknown for node in fresh for port in node.output_ports or ()):
            return False  # a node read a port that only now exists
        parts = [self._node_part(node, last.registry, last.names.names) for node in fresh]
        datasets = [name for part in parts for name, _ in part.catalog]
        parameters = [part.name for part in parts if part.parameters is not None]
        if (len(set(datasets)) != len(datasets) or any(name in last.catalog for name in datasets)
                or len(set(parameters)) != len(parameters) or any(name in last.parameters for name in parameters)):
            return False
        for node, part in zip(fresh, parts):
            relative = last.add(node, part)
            self._replace(self.project_path / relative, part.text.encode("utf-8"))
        self._extend(last, CATALOG_FILE, "".join(text for part in parts for _, text in part.catalog))
        self._extend(last, PARAMETERS_FILE, "".join(part.parameters for part in parts if part.parameters))
        return True

    def _extend(self, state: _Build, relative: str, added: str) -> None:
        """Adds ``added`` at the end of a configuration file: appended in place when
        the file is still the one written last, else written whole."""
        if not added:
            return
        old = state.files[relative]
        empty = old == state.configuration_when_empty(relative)
        text = added if empty else old + added
        state.files[relative] = text
        path = self.project_path / relative
        if empty or not self._append(path, len(old) if old.isascii() else len(old.encode("utf-8")),
                                     added.encode("utf-8")):
            self._replace(path, text.encode("utf-8"))

    def _append(self, path: Path, size: int, data: bytes) -> bool:
        """Appends ``data`` to the regular file at ``path`` when it is ``size`` bytes
        long, has no other name and is reached without a link; False otherwise."""
        from vantorel.security import checked_target

        try:
            target = checked_target(path, self.workspace_path)
            fd = os.open(target, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except (OSError, ValueError):
            return False
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode) or info.st_nlink != 1 or info.st_size != size:
                return False
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            return True
        finally:
            os.close(fd)

    def _rebuilt(self, last: _Build, spec) -> _Build:
        """The build of ``spec`` made from ``last``: the parts of nodes kept whose
        dataset names did not change are taken over."""
        state = _Build(last.registry, last.viz)
        state.inputs, nodes = list(spec.inputs), list(spec.nodes)
        if state.inputs == last.inputs:
            state.input_names, state.inputs_catalog = last.input_names, last.inputs_catalog
        else:
            state.input_names = _Names()
            for inp in state.inputs:
                state.input_names.add_input(inp)
            state.inputs_catalog = self._inputs_catalog(state.inputs, state.input_names.names)
        state.catalog = dict(state.inputs_catalog)
        names = state.input_names.copy()
        for node in nodes:
            names.add_ports(node)
        state.names, state.names_kept = names, True
        kept = {id(node): part for node, part in zip(last.nodes, last.parts)}
        for node in nodes:
            part = kept.get(id(node))
            if part is None or not part.named_as(names.names):
                part = self._node_part(node, last.registry, names.names)
            state.add(node, part)
        return state

    # The tree -------------------------------------------------------------------------

    def _folder_ids(self):
        """The identities of the folders the builder writes into, or None when one is
        missing or not a real folder."""
        identities = []
        for relative in _WRITTEN_FOLDERS:
            try:
                info = os.lstat(self.project_path / relative)
            except OSError:
                return None
            if not stat.S_ISDIR(info.st_mode):
                return None
            identities.append((info.st_dev, info.st_ino))
        return tuple(identities)

    def make_tree_match(self, files: dict[str, str]) -> None:
        """Makes ``pipeline/`` hold exactly ``files`` (relative path -> text) and the
        project's folders, keeping ``data/`` and the regular files of ``.viz/``."""
        self.workspace_path.mkdir(parents=True, exist_ok=True)
        project = self.project_path
        _real_folder(project)
        folders = set(_FOLDERS)
        for relative in files:
            parent = relative.rpartition("/")[0]
            while parent:
                folders.add(parent)
                parent = parent.rpartition("/")[0]
        _prune(project, "", files, folders)
        for relative in sorted(folders, key=lambda f: f.count("/")):
            _real_folder(project / relative)
        for relative, text in files.items():
            self._write(project / relative, text)

    def _write(self, path: Path, text: str) -> None:
        data = text.encode("utf-8")
        if not _holds(path, data):
            self._replace(path, data)

    def _replace(self, path: Path, data: bytes) -> None:
        from vantorel.security import replacing

        with replacing(path, self.workspace_path) as temporary:
            temporary.write_bytes(data)

    def _delete(self, path: Path) -> None:
        from vantorel.security import checked_target

        with contextlib.suppress(FileNotFoundError):
            _remove(checked_target(path, self.workspace_path, replace_links=True))


def _remove(path) -> None:
    """Removes an entry without following it: a link goes, what it points to stays."""
    if stat.S_ISDIR(os.lstat(path).st_mode):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def _real_folder(path: Path) -> None:
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        os.mkdir(path)
        return
    if not stat.S_ISDIR(info.st_mode):  # a link, a file
        _remove(path)
        os.mkdir(path)


def _holds(path: Path, data: bytes) -> bool:
    """Whether the regular file at ``path`` holds exactly ``data`` (a link never does)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        return f.read(len(data) + 1) == data


def _prune(folder: Path, prefix: str, files: dict, folders: set) -> None:
    with os.scandir(folder) as entries:
        found = list(entries)
    for entry in found:
        relative = prefix + entry.name
        if relative in files:
            if not entry.is_file(follow_symlinks=False):
                _remove(entry.path)
        elif relative in folders:
            if not entry.is_dir(follow_symlinks=False):
                _remove(entry.path)
            elif relative != "data":
                _prune(Path(entry.path), relative + "/", files, folders)
        elif relative == _VIZ_FOLDER and entry.is_dir(follow_symlinks=False):
            # Kedro-Viz's run outputs (stats.json and the like) are written in
            # place: only regular files with no other name stay.
            with os.scandir(entry.path) as viz_entries:
                for viz_entry in list(viz_entries):
                    if not viz_entry.is_file(follow_symlinks=False) or viz_entry.stat(
                            follow_symlinks=False).st_nlink > 1:
                        _remove(viz_entry.path)
        else:
            _remove(entry.path)
