"""Generates the Kedro project of a workspace under ``<workspace>/pipeline``.

``ManagedProjectBuilder(ws).build(spec, transform_registry, include_viz_hooks=...)``
writes a standard Kedro 1.x project: ``bootstrap_project``, ``KedroSession`` and
``kedro run`` in the folder accept it, with any of Kedro's runners.

* ``pyproject.toml`` (package ``viz_wrapper``, source folder ``src``), ``.telemetry``;
* ``.git``: a file naming a git folder that cannot exist (``/dev/null``), so that
  git, which Kedro asks about the project at every session, stops its search in
  the project folder and never reads a repository around or inside the workspace;
* ``conf/base/catalog.yml``: one entry per input, then one dataset-factory
  pattern per form of output, ``"{name}#parquet"`` (a table),
  ``"{name}#json"`` (a number) and ``"{name}#partitioned"`` (a mapping of
  tables): an output port's dataset is named ``<name>#<form>``, its file is
  ``data/<name>.parquet``, ``data/<name>.json`` or ``data/<name>_partitioned/``.
  The catalog's size does not grow with the graph, so OmegaConf's limit of
  YAML nodes per file is never reached;
* ``conf/base/parameters.yml``: ``{}``;
* ``conf/local/``;
* ``graph/nodes.jsonl``: the nodes, one JSON record a line in spec order (its
  name and type, the datasets and parameters it reads, the datasets it writes
  with their IDs, its literals converted by port type), read by the generated
  pipeline registry at call time, so the generated ``.py`` files never change
  with the spec (no stale bytecode). A node's literals are its Kedro
  parameters, one mapping per node named like the node, which it reads as one
  input, ``params:<node name>``: the settings give the project's configuration
  loader (``vantorel.hooks.ProjectConfigLoader``) the graph folder, and it
  adds the literals to the parameters, under what ``parameters.yml`` and
  ``kedro run --params <node name>.<port>=<value>`` give;
* ``src/viz_wrapper/{__init__,settings,pipeline_registry,cli}.py``; the settings
  register the hooks that need nothing of the host (``vantorel.hooks``), so
  that ``kedro run`` in the folder gives what ``Vantorel.run`` gives; the
  command line (``vantorel.wrapper.cli``) is Kedro's, but ``kedro run``
  without ``--runner`` runs with the runner of ``Vantorel.run``
  (``vantorel.vantorel.ProjectRunner``);
  ``main_settings.py`` and ``global_settings.py``, empty: Dynaconf, which reads
  the settings, would otherwise run files of those names that it finds from
  the working folder upwards;
* ``conf/logging.yml``: Kedro's log lines written plainly to the console (a
  run writes several per node, which Kedro's default console dresses at a
  cost that grows with the graph);
* ``data/`` and ``data/inputs/``, created when missing and never emptied.

Every string in the catalog is written quoted, and ``${`` in an input's
location is escaped, so Kedro's configuration loader takes each value as it is
and reads no text as a number; literals never pass through it, so neither a
literal nor a file name reads another setting or the environment.

The catalog names the package's datasets (``vantorel.wrapper.datasets``):
kedro-datasets' own, but saving only beneath the workspace's data folder, from
held folders, never through a link, and refusing to read a FIFO or a device.

Each node becomes a Kedro node named ``<type>_<id>`` whose callable is a
``NodeFunction``: it finds the registry function by type when it runs, gathers
same-named ports into a list and converts each parameter by port type
(``convert_parameter``). It holds only texts and small tables, so it pickles,
and ParallelRunner can send it to another process. Dataset names and file
stems come from the spec's names (``VantorelSpec.get_name``). All catalog paths
are absolute. ``named_outputs`` gives the core's catalog an entry for every
output under its own name, made from its form's pattern.

A build returns what it generated: the files' texts but the graph file's
(``files``), the nodes' records (``records()``) and the catalog configuration
(``catalog_config()``). ``Vantorel.run`` sets Kedro up from them
(``vantorel.wrapper.session.configure_project``), the core's catalog is made
from them, and the viewer's copy of the project is written from them: none of
them reads back a file that another process may have renamed over the
builder's own since it was written.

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
  files whose content changed: a node appended costs its record, appended to
  the graph file. Records are compared by identity: adding, removing or
  replacing a record is seen at once, a change made inside a record in place
  reaches the project at the next whole build. Without such a record, or when
  the project's folders are no longer those it wrote into, the build is whole.

Building never fails for a spec the core allows: unknown node types raise
``ValueError("Unknown node type '<t>'")`` when the node runs, inputs whose format
has no dataset (spreadsheets, unknown words) are left out of the catalog, and
inputs whose ID would lead a file path out of ``data/inputs`` are left out too.
EDF and BDF recordings both get the EDF dataset (pyedflib reads both).
"""

from vantorel.wrapper.builder import ManagedProjectBuilder, after_edit
from vantorel.wrapper.layout import (
    CATALOG_FILE,
    NODES_FILE,
    PACKAGE_NAME,
    PARAMETERS_FILE,
    PARAMETERS_INPUT,
)
from vantorel.wrapper.nodes import NodeFunction, convert_parameter, named_outputs, read_literals, read_pipeline

__all__ = [
    "CATALOG_FILE",
    "NODES_FILE",
    "PACKAGE_NAME",
    "PARAMETERS_FILE",
    "PARAMETERS_INPUT",
    "ManagedProjectBuilder",
    "MemoryInputDataset",
    "NodeFunction",
    "PathDataset",
    "TemporalFilesDataset",
    "after_edit",
    "convert_parameter",
    "named_outputs",
    "read_literals",
    "read_pipeline",
]


_DATASETS = ("MemoryInputDataset", "PathDataset", "TemporalFilesDataset")


def __getattr__(name: str):
    # The datasets import kedro-datasets: only a catalog that names them needs it.
    if name in _DATASETS:
        from vantorel.wrapper import datasets

        return getattr(datasets, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
