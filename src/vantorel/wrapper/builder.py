"""The builder: a spec and the transform registry to the files of the project."""

from __future__ import annotations

import contextlib
import contextvars
import copy
import json
import logging
import os
import re
import stat
from pathlib import Path
from typing import Any

from vantorel.parser import DatasetNames as _SpecNames
from vantorel.parser import VantorelSpec
from vantorel.wrapper.layout import (
    CATALOG_FILE,
    CLI_TEMPLATE,
    ENV_SETTINGS_MODULES,
    ENV_SETTINGS_TEXT,
    GIT_STOP_FILE,
    GIT_STOP_TEXT,
    GRAPH_FOLDER,
    LOGGING_FILE,
    LOGGING_TEXT,
    NODES_FILE,
    PACKAGE_NAME,
    PARAMETERS_FILE,
    PARAMETERS_INPUT,
    PIPELINE_REGISTRY_TEMPLATE,
    PORT_FORMS,
    PROJECT_FOLDERS,
    SETTINGS_TEMPLATE,
    WRITTEN_FOLDERS,
    output_dataset,
    slug,
)
from vantorel.wrapper.nodes import convert_literal
from vantorel.wrapper.tree import match_tree
from vantorel.wrapper.yaml_text import catalog_config, escaped, to_yaml

logger = logging.getLogger("vantorel.wrapper")

_SPREADSHEETS = {"XLSX", "XLS", "ODS", "XLSM"}
# The workbook a tidy node reads, stored relative to the workspace when inside it.
_WORKBOOK_PORT = ("tidy_excel_data", "path_excel")
_PATH_FORMATS = {"DICOM", "MHD", "ZRAW"}
# The dataset types the catalog names: the package's own (vantorel.wrapper.datasets),
# kedro-datasets' types that save only beneath the workspace's data folder and
# never wait on a FIFO named as an input.
_DATASET_TYPES = {
    "csv": "vantorel.wrapper.datasets.CSVDataset",
    "parquet": "vantorel.wrapper.datasets.ParquetDataset",
    "json": "vantorel.wrapper.datasets.JSONDataset",
    "partitioned": "vantorel.wrapper.datasets.PartitionedDataset",
}


def _literal_separator(sep):
    """A field separator that pandas splits on literally: one longer than a
    character would be read as a regular expression, which a received spec could
    make backtrack without end, so it is escaped. Spellings that read as before:
    pandas' own whitespace form ``\\s+`` (no expression), and one character
    escaped (``\\t``, ``\\|``), which is that character."""
    if not isinstance(sep, str) or len(sep) < 2 or sep == r"\s+":
        return sep
    if len(sep) == 2 and sep[0] == "\\":
        if sep[1] == "t":
            return "\t"
        if not sep[1].isalnum():
            return sep[1]
    return re.escape(sep)


def _inside(folder: Path, path: Path) -> bool:
    from vantorel.security import is_inside

    # A name in the folder itself, never a path below or beside it.
    return is_inside(path, folder) and path.parent == folder and path.name not in ("", ".", "..")


def _output_type(registry: dict, node):
    record = registry.get(node.type) if isinstance(node.type, str) else None
    return record.get("output_type") if isinstance(record, dict) else None


def _port_form(port, output_type) -> str:
    """The form of an output port's dataset: a JSON document for a number, Parquet
    parts for a mapping of tables, a Parquet file for anything else."""
    kind = str(port.type or "").upper()
    if output_type in (float, int) or (output_type is not dict and kind in ("FLOAT", "INTEGER", "INT")):
        return "json"
    if output_type is dict or kind == "DICT":
        return "partitioned"
    return "parquet"


class _Names:
    """The dataset names of a spec's records: the spec's own names (``DatasetNames``)
    and the names the pipeline reads them by, an output port's with its form."""

    __slots__ = ("spec", "readable")

    def __init__(self, spec: _SpecNames | None = None, readable: dict | None = None):
        self.spec = _SpecNames() if spec is None else spec
        self.readable: dict[str, str] = {} if readable is None else readable

    def copy(self) -> _Names:
        return _Names(self.spec.copy(), dict(self.readable))

    def add_input(self, inp) -> None:
        self.spec.add_input(inp)
        id_text = str(inp.id)
        self.readable.setdefault(id_text, self.spec.names[id_text])

    def add_ports(self, node, registry: dict) -> None:
        self.spec.add_ports(node)
        ports = node.output_ports
        if ports:
            self.add_forms(ports, _output_type(registry, node))

    def add_forms(self, ports, output_type) -> None:
        names, readable = self.spec.names, self.readable
        for port in ports:
            id_text = str(port.id)
            if id_text not in readable:
                readable[id_text] = output_dataset(names[id_text], _port_form(port, output_type))


class _NodePart:
    """What one node adds to the project: its line of the graph file, with the
    dataset names it was worked out from."""

    __slots__ = ("name", "text", "uses", "writes", "unknown")

    def __init__(self, name, text, uses, writes, unknown):
        self.name = name
        self.text = text  # its record, one line
        self.uses = uses  # ((ID, name when unknown, name read), ...)
        self.writes = writes  # ((port ID, name), ...)
        self.unknown = unknown  # the IDs it reads that no record holds

    def named_as(self, names: _Names) -> bool:
        readable, spec_names = names.readable, names.spec.names
        return (all(readable.get(id_text, fallback) == name for id_text, fallback, name in self.uses)
                and all(spec_names.get(id_text, id_text) == name for id_text, name in self.writes))


class _Build:
    """What one build of a project folder wrote, kept to tell what an edit changes.

    A build returns it: runs and the viewer take the project from it, never from
    the files read back, which another process may have replaced since."""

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
        self.catalog = ""  # the catalog: the inputs' entries and the outputs' patterns
        self.unknown: set[str] = set()  # IDs read that no record holds
        self.files: dict[str, str] = {}  # what it wrote but the graph file
        self.graph_size = 0  # the bytes of the graph file it wrote: the parts' records
        self.folders = None
        self._catalog_config: tuple[str, dict] | None = None  # (catalog, its configuration)

    def add(self, node, part: _NodePart) -> None:
        """Adds a node after the others."""
        self.nodes.append(node)
        self.parts.append(part)
        self.unknown.update(part.unknown)

    def configuration(self) -> dict[str, str]:
        return {CATALOG_FILE: self.catalog, PARAMETERS_FILE: "{}\n"}

    def graph(self) -> bytes:
        """The graph file: the nodes' records, one a line."""
        return "".join([part.text for part in self.parts]).encode("utf-8")

    def records(self) -> list[dict]:
        """The nodes' records, as the graph file holds them."""
        return [json.loads(part.text) for part in self.parts]

    def catalog_config(self) -> dict:
        """The catalog configuration, as Kedro's configuration loader reads the catalog file."""
        kept = self._catalog_config
        if kept is None or kept[0] is not self.catalog:
            kept = self._catalog_config = (self.catalog, catalog_config(self.catalog))
        return copy.deepcopy(kept[1])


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
            # Files the run writes into the workspace: read beneath it.
            root = str(self.workspace_path)
            if fmt == "MEMORY":
                return {"type": "vantorel.wrapper.MemoryInputDataset", "filepath": str(stem), "name": name,
                        "root": root}
            if fmt == "JSON":
                return {"type": _DATASET_TYPES["json"], "filepath": f"{stem}.json", "root": root}
            return {"type": _DATASET_TYPES["parquet"], "filepath": f"{stem}.parquet", "root": root}
        path = Path(location)
        # A location relative to the workspace is read beneath it, with no link on the way.
        beneath: dict[str, str] = {}
        if not path.is_absolute():
            path = self.workspace_path / path
            beneath["root"] = str(self.workspace_path)
        path = Path(os.path.abspath(path))
        if fmt in _SPREADSHEETS:
            return None
        if fmt in _PATH_FORMATS:
            return {"type": "vantorel.wrapper.PathDataset", "filepath": str(path), **beneath}
        load_args: dict[str, Any] = {}
        if fmt in ("CSV", "TSV", "TXT", ""):
            sep = options.get("fieldSeparator")
            load_args["sep"] = _literal_separator(sep) if sep else ("\t" if fmt == "TSV" else ",")
            if "header" in options:
                load_args["header"] = 0 if str(options["header"]) == "True" else None
            skip = str(options.get("skipLines", "") or "").strip()
            if skip.isdigit() and int(skip):
                load_args["skiprows"] = int(skip)
        temporal = options.get("temporalFiles")
        if temporal:
            return {"type": "vantorel.wrapper.TemporalFilesDataset", "folder": str(path.parent),
                    "files": [f for f in str(temporal).split("|") if f],
                    "file_format": fmt or "CSV", "load_args": load_args, **beneath}
        if fmt in ("CSV", "TSV", "TXT", ""):
            return {"type": _DATASET_TYPES["csv"], "filepath": str(path), "load_args": load_args, **beneath}
        if fmt == "PARQUET":
            return {"type": _DATASET_TYPES["parquet"], "filepath": str(path), **beneath}
        if fmt == "JSON":
            return {"type": _DATASET_TYPES["json"], "filepath": str(path), **beneath}
        if fmt in ("EDF", "BDF"):
            return {"type": "vantorel.datasets.edf.EDFDataset", "filepath": str(path), **beneath}
        return None

    def _port_entry(self, form: str, name: str) -> dict:
        """The catalog entry of an output port's dataset of that form (``_port_form``);
        the catalog holds it with ``name`` "{name}", as the form's pattern."""
        data_dir = self._data_dir  # names are slugs: joined as text
        if form == "json":
            return {"type": _DATASET_TYPES["json"], "filepath": f"{data_dir}/{name}.json"}
        if form == "partitioned":
            # Overwritten: the folder holds the parts of the last save only.
            return {"type": _DATASET_TYPES["partitioned"], "path": f"{data_dir}/{name}_partitioned",
                    "dataset": {"type": _DATASET_TYPES["parquet"]}, "filename_suffix": ".parquet",
                    "overwrite": True}
        return {"type": _DATASET_TYPES["parquet"], "filepath": f"{data_dir}/{name}.parquet"}

    def _catalog(self, inputs, names: dict) -> str:
        """catalog.yml: an entry per input, then one dataset-factory pattern per form
        of output, "{name}#<form>", which every output port of that form matches."""
        catalog: dict[str, str] = {}
        for inp in inputs:
            name = names.get(str(inp.id), str(inp.id))
            entry = self._input_entry(inp, name)
            if entry is not None:
                # A location is a file name, never a reference to another setting.
                catalog[name] = to_yaml({name: escaped(entry)})
        for form in PORT_FORMS:
            pattern = output_dataset("{name}", form)
            catalog[pattern] = to_yaml({pattern: self._port_entry(form, "{name}")})
        return "".join(catalog.values())

    # Nodes ------------------------------------------------------------------------

    def _node_part(self, node, registry: dict, names: _Names) -> _NodePart:
        output_type = _output_type(registry, node)
        node_name = slug(f"{node.type}_{node.id}")
        readable, spec_names = names.readable, names.spec.names
        uses = []
        unknown = []
        sources: dict[str, list] = {}
        literals: dict[str, tuple] = {}
        for port in node.input_ports or ():
            port_name = str(port.name)
            if port.source_ref is not None:
                ref = str(port.source_ref)
                fallback = slug(ref)
                dataset = readable.get(ref)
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
            key = slug(port_name)
            while key in parameters:
                key += "_"
            port_entry = [key, None if port_type is None else str(port_type)]
            if (node.type, port_name) == _WORKBOOK_PORT and text and not os.path.isabs(text):
                # Relative to the workspace, as locations, and read beneath it with no link on the way.
                text = os.path.abspath(self.workspace_path / text)
                port_entry.append(os.path.abspath(self.workspace_path))
            parameters[key] = convert_literal(text, port_type)
            parameter_ports[port_name] = port_entry
        parameters_input = PARAMETERS_INPUT
        while parameters_input in inputs or parameters_input in literals:
            parameters_input += "_"
        if parameters:
            inputs[parameters_input] = f"params:{node_name}"
        writes = []
        ids: dict[str, str] = {}
        ports = list(node.output_ports or ())
        written = []
        for port in ports:
            id_text = str(port.id)
            name = spec_names.get(id_text, id_text)
            writes.append((id_text, name))
            dataset = output_dataset(name, _port_form(port, output_type))
            written.append(dataset)
            ids.setdefault(dataset, id_text)
        outputs: str | dict[str, str]
        if not ports:
            # Kedro refuses a node with neither inputs nor outputs; a
            # throw-away memory output keeps such a node in the run.
            outputs = f"{node_name}__done"
        elif len(ports) == 1:
            outputs = written[0]
        else:
            outputs = {str(p.name): dataset for p, dataset in zip(ports, written)}
        record = {"name": node_name, "type": str(node.type), "inputs": inputs, "lists": lists,
                  "parameters": parameter_ports, "parameters_input": parameters_input,
                  "outputs": outputs, "ids": ids}
        if parameters:
            record["literals"] = parameters
        return _NodePart(node_name, json.dumps(record) + "\n", tuple(uses), tuple(writes), tuple(unknown))

    # Files ------------------------------------------------------------------------

    def _fixed_files(self, include_viz_hooks: bool) -> dict[str, str]:
        import kedro

        plugins = ("kedro-telemetry",) if include_viz_hooks else ("kedro-telemetry", "kedro-viz")
        graph = repr(str(self.workspace_path.resolve() / "pipeline" / GRAPH_FOLDER))
        return {
            "pyproject.toml": (
                "[tool.kedro]\n"
                f'package_name = "{PACKAGE_NAME}"\n'
                'project_name = "vantorel project"\n'
                f'kedro_init_version = "{kedro.__version__}"\n'
                'source_dir = "src"\n'
            ),
            ".telemetry": "consent: false\n",
            GIT_STOP_FILE: GIT_STOP_TEXT,
            f"src/{PACKAGE_NAME}/__init__.py": '"""Generated by vantorel."""\n',
            f"src/{PACKAGE_NAME}/settings.py": SETTINGS_TEMPLATE.format(
                plugins=plugins, workspace=str(self.workspace_path), graph=graph),
            f"src/{PACKAGE_NAME}/pipeline_registry.py": PIPELINE_REGISTRY_TEMPLATE.replace("__GRAPH_PATH__", graph),
            f"src/{PACKAGE_NAME}/cli.py": CLI_TEMPLATE,
            LOGGING_FILE: LOGGING_TEXT,
            **{f"src/{PACKAGE_NAME}/{module}.py": ENV_SETTINGS_TEXT for module in ENV_SETTINGS_MODULES},
        }

    def build(self, spec, transform_registry, include_viz_hooks: bool = True) -> _Build:
        """Makes the project what ``spec`` generates and returns what was generated."""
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
        return state

    def _build_whole(self, spec, registry: dict, viz: bool) -> _Build:
        state = _Build(registry, viz)
        state.inputs, nodes = list(spec.inputs), list(spec.nodes)
        if type(spec) is VantorelSpec:
            names = _Names()
            for inp in state.inputs:
                names.add_input(inp)
            state.input_names = names.copy()
            for node in nodes:
                names.add_ports(node, registry)
            state.names_kept = True
        else:
            spec_names = spec.dataset_names() if hasattr(spec, "dataset_names") else {}
            names = _Names(_SpecNames(spec_names))
            for inp in state.inputs:
                id_text = str(inp.id)
                names.readable.setdefault(id_text, spec_names.get(id_text, id_text))
            for node in nodes:
                ports = [port for port in node.output_ports or () if str(port.id) in spec_names]
                names.add_forms(ports, _output_type(registry, node))
        state.names = names
        state.catalog = self._catalog(state.inputs, names.spec.names)
        for node in nodes:
            state.add(node, self._node_part(node, registry, names))
        state.files.update(state.configuration())
        state.files.update(self._fixed_files(viz))
        graph = state.graph()
        # The graph file is not kept as text: an edit appends to it.
        self.make_tree_match({**state.files, NODES_FILE: graph})
        state.graph_size = len(graph)
        state.folders = self._folder_ids()
        return state

    def _build_after_edit(self, last: _Build, spec) -> _Build:
        inputs, nodes = spec.inputs, spec.nodes
        count = len(last.nodes)
        # nodes[:count] == last.nodes, without copying the long part: an edit's
        # cost stays the same as the graph grows.
        fresh = nodes[count:] if type(nodes) is list else []
        last.nodes.extend(fresh)
        try:
            same = type(nodes) is list and nodes == last.nodes
        finally:
            del last.nodes[count:]
        if same and inputs == last.inputs and self._append_nodes(last, fresh):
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
        graph = state.graph()
        if [part.text for part in state.parts] != [part.text for part in last.parts]:
            self._replace(self.project_path / NODES_FILE, graph)
        state.graph_size = len(graph)
        state.folders = self._folder_ids()
        return state

    def _append_nodes(self, last: _Build, fresh: list) -> bool:
        """Writes the nodes added after the others: their records appended to the
        graph file, in place while the file is the one written last, else the
        file written whole. False, with nothing written, when the others change
        too: one of them reads a port that only now exists."""
        if not fresh:
            return True
        if any(str(port.id) in last.unknown for node in fresh for port in node.output_ports or ()):
            return False  # a node read a port that only now exists
        for node in fresh:
            last.names.add_ports(node, last.registry)
        parts = [self._node_part(node, last.registry, last.names) for node in fresh]
        for node, part in zip(fresh, parts):
            last.add(node, part)
        added = "".join([part.text for part in parts]).encode("utf-8")
        path = self.project_path / NODES_FILE
        if not self._append(path, last.graph_size, added):
            self._replace(path, last.graph())
        last.graph_size += len(added)
        return True

    def _append(self, path: Path, size: int, data: bytes) -> bool:
        """Appends ``data`` to the regular file at ``path`` when it is ``size`` bytes
        long, has no other name and is reached without a link; False otherwise."""
        from vantorel.security import hold_folder

        try:
            with hold_folder(path.parent, self.workspace_path) as folder:
                fd = folder.open(path.name, os.O_WRONLY | os.O_APPEND | os.O_NONBLOCK)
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
            state.input_names, state.catalog = last.input_names, last.catalog
        else:
            state.input_names = _Names()
            for inp in state.inputs:
                state.input_names.add_input(inp)
            state.catalog = self._catalog(state.inputs, state.input_names.spec.names)
        names = state.input_names.copy()
        for node in nodes:
            names.add_ports(node, last.registry)
        state.names, state.names_kept = names, True
        kept = {id(node): part for node, part in zip(last.nodes, last.parts)}
        for node in nodes:
            part = kept.get(id(node))
            if part is None or not part.named_as(names):
                part = self._node_part(node, last.registry, names)
            state.add(node, part)
        return state

    # The tree -------------------------------------------------------------------------

    def _folder_ids(self):
        """The identities of the folders the builder writes into, or None when one is
        missing or not a real folder."""
        identities = []
        for relative in WRITTEN_FOLDERS:
            try:
                info = os.lstat(self.project_path / relative)
            except OSError:
                return None
            if not stat.S_ISDIR(info.st_mode):
                return None
            identities.append((info.st_dev, info.st_ino))
        return tuple(identities)

    def make_tree_match(self, files: dict[str, str | bytes]) -> None:
        """Makes ``pipeline/`` hold exactly ``files`` (relative path -> text or bytes) and the
        project's folders, keeping ``data/`` and the regular files of ``.viz/``."""
        folders = set(PROJECT_FOLDERS)
        for relative in files:
            parent = relative.rpartition("/")[0]
            while parent:
                folders.add(parent)
                parent = parent.rpartition("/")[0]
        match_tree(self.workspace_path, self.project_path.name, files, folders)

    def _replace(self, path: Path, data: bytes) -> None:
        from vantorel.security import write_file

        write_file(path, self.workspace_path, data)

    def _delete(self, path: Path) -> None:
        from vantorel.security import remove

        remove(path, self.workspace_path)
