"""Kedro hooks of a project run.

The generated project's settings register the hooks that need nothing of the
host application, so that ``kedro run`` in the project folder, with any of
Kedro's runners, gives what ``Vantorel.run`` gives:

* ``SaveTargetHook(workspace)``: the catalog's datasets (``vantorel.wrapper.datasets``)
  write only beneath the project's data folder, from held folders, never
  through a link; the hook refuses, with a ValueError naming it, the save of
  any other dataset that would write a file, and the load of a local file that
  is a FIFO, a socket or a device (which would wait for a writer or never end).
* ``ColsenseHook(workspace)``: infers column dtypes of DataFrames loaded from
  CSV datasets, in place;
* ``MetadataStatsHook(store)``: records the statistics of every saved dataset
  in the workspace's statistics store, held in memory while the pipeline runs
  and written once when it ends, also when it fails. A store that cannot be
  read or written fails the run with the store's error, which names it.

* ``RunEventsHook()``: each session gets its own Kedro-Viz run hook, which
  otherwise keeps the events of every run of the process.

``Vantorel.run`` adds the one hook that needs the host:
``DataInjectionHook(memory_datasets)`` puts its in-memory DataFrames into the
catalog in place of the datasets of the same names.

The settings also name the run's catalog and configuration loader classes,
Kedro's own made quicker where a host runs the project again and again:

* ``ProjectCatalog`` keeps parameters in memory datasets told how to copy them;
* ``ProjectConfigLoader`` hands out again, copied, the catalog configuration and
  the parameters it read last, while the configuration files hold the same bytes;
  given the project's graph folder, it adds the nodes' literals to the
  parameters, under ``--params`` overrides.

``Vantorel.run`` reads no configuration file: ``GeneratedConfigLoader`` hands
out the catalog and parameters the build generated in the same process
(``vantorel.wrapper.session``).

The hooks learn the catalog's datasets when the session creates it. A worker
process of ParallelRunner started afresh (spawn, forkserver) makes its own
hooks from the settings and never sees that moment: they then read the
datasets from the project's ``conf/base/catalog.yml``.

Runners may load and save on worker threads (ThreadRunner, Kedro's
asynchronous mode), so the hooks may be called from them. Dtype inference and the statistics of a dataset never fail a
run: their errors are logged and swallowed.
"""

from __future__ import annotations

import copy
import hashlib
import logging
import os
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

from kedro.config import AbstractConfigLoader, OmegaConfigLoader
from kedro.framework.hooks import hook_impl
from kedro.io import DataCatalog, MemoryDataset
from kedro.io.core import is_parameter

from vantorel.metadata import StatisticsStoreError
from vantorel.security import check_input, is_inside, read_file
from vantorel.wrapper.layout import split_output_dataset

logger = logging.getLogger(__name__)


def _project_catalog(workspace) -> dict:
    """The catalog configuration the builder wrote for the workspace's project."""
    from vantorel.wrapper.yaml_text import catalog_config

    workspace = os.path.abspath(workspace)
    path = os.path.join(workspace, "pipeline", "conf", "base", "catalog.yml")
    return catalog_config(read_file(path, workspace, what="Catalog file").decode("utf-8"))


def _csv_names(config: dict) -> set[str]:
    """The names of the CSV datasets of a catalog configuration."""
    return {name for name, entry in config.items()
            if isinstance(entry, dict) and str(entry.get("type", "")).endswith("CSVDataset")}


def _csv_files(config: dict) -> dict[str, object]:
    """The file of each CSV dataset of a catalog configuration."""
    return {name: entry.get("filepath") for name, entry in config.items()
            if isinstance(entry, dict) and str(entry.get("type", "")).endswith("CSVDataset")}


class DataInjectionHook:
    def __init__(self, memory_datasets: dict):
        self.memory_datasets = dict(memory_datasets)

    @hook_impl
    def after_catalog_created(self, catalog) -> None:
        for name, data in self.memory_datasets.items():
            catalog[name] = MemoryDataset(data=data)


class RunEventsHook:
    """Kedro-Viz's run hook is one object per process, which keeps the events of
    every run it has seen and writes them all to ``.viz/`` after each: a host
    that runs its project again and again would write ever longer files, and
    hold ever more events. Each session gets an instance of its own, as each
    ``kedro run`` does."""

    @hook_impl
    def after_context_created(self, context) -> None:
        manager = getattr(context, "_hook_manager", None)
        if manager is None:
            return
        for name, plugin in list(manager.list_name_plugin()):
            kind = type(plugin)
            if kind.__name__ == "PipelineRunStatusHook" and kind.__module__.startswith("kedro_viz."):
                manager.unregister(plugin=plugin)
                manager.register(kind(), name=name)


class ColsenseHook:
    """Dtype inference for the DataFrames of CSV datasets (text columns of dates, numbers, booleans).

    A pipeline may read one CSV input in many nodes, and each node loads it
    afresh. Within a run, the columns inferred at the first load of a dataset
    are kept while more loads of it are to come, and laid over each later load
    that comes from the same file state with the same columns, length and
    dtypes; anything else is inferred again. What is kept goes when the last
    load of the dataset is done, and at the end of the run."""

    def __init__(self, workspace=None):
        self._workspace = workspace
        self._csv_names: set[str] | None = None  # known once the catalog is
        self._files: dict[str, object] = {}  # CSV dataset name -> its file location
        self._lock = threading.Lock()
        self._pid = None  # the process the pipeline runs in
        self._loads: dict[str, int] = {}  # loads still to come this run, by dataset name
        self._inferred: dict[str, tuple] = {}  # name -> (what it was loaded from, kept columns)

    def _names(self) -> set[str]:
        names = self._csv_names
        if names is None:
            names = set()
            if self._workspace is not None:
                try:
                    config = _project_catalog(self._workspace)
                    names = _csv_names(config)
                    self._files = _csv_files(config)
                except Exception as error:  # noqa: BLE001 - inference is a refinement, never a failure
                    logger.warning("Could not read the project's catalog: %s", error)
            self._csv_names = names
        return names

    @hook_impl
    def after_catalog_created(self, conf_catalog) -> None:
        # The configuration the catalog was made from tells each dataset's type
        # without making the dataset.
        config = conf_catalog if isinstance(conf_catalog, dict) else {}
        self._csv_names = _csv_names(config)
        self._files = _csv_files(config)
        self._forget()

    @hook_impl
    def before_pipeline_run(self, pipeline) -> None:
        names = self._names()
        loads: dict[str, int] = {}
        for node in pipeline.nodes:
            for name in node.inputs:
                if name in names:
                    loads[name] = loads.get(name, 0) + 1
        with self._lock:
            self._inferred.clear()
            self._loads = loads
            self._pid = os.getpid()

    @hook_impl
    def after_pipeline_run(self) -> None:
        self._forget()

    @hook_impl
    def on_pipeline_error(self) -> None:
        self._forget()

    def _forget(self) -> None:
        with self._lock:
            self._inferred.clear()
            self._loads = {}
            self._pid = None

    @hook_impl
    def after_dataset_loaded(self, dataset_name: str, data) -> None:
        if not _is_frame(data) or dataset_name not in self._names():
            return
        try:
            from vantorel.colsense import _is_string_like, infer_dtypes

            source = self._source(dataset_name, data)
            with self._lock:
                more = self._loads.get(dataset_name, 0) - 1
                if more >= 0:
                    self._loads[dataset_name] = more
                kept = self._inferred.get(dataset_name)
                if more <= 0:
                    self._inferred.pop(dataset_name, None)
            if kept is not None and source is not None and kept[0] == source:
                for position, column in kept[1]:
                    data.isetitem(position, column)
                return
            before = data.dtypes.tolist()
            infer_dtypes(data)
            if more <= 0 or source is None or os.getpid() != self._pid:
                return
            # The columns inference may have written (text columns, and any whose
            # dtype changed), copied: a node may change its frame in place.
            columns = tuple((position, data.iloc[:, position].copy())
                            for position, (old, new) in enumerate(zip(before, data.dtypes.tolist()))
                            if old != new or _is_string_like(old))
            with self._lock:
                if self._loads.get(dataset_name, 0) > 0 and os.getpid() == self._pid:
                    self._inferred.setdefault(dataset_name, (source, columns))
        except Exception as error:  # noqa: BLE001 - inference is a refinement, never a failure
            logger.warning("Could not infer dtypes of '%s': %s", dataset_name, error)

    def _source(self, dataset_name: str, data) -> tuple | None:
        """What a load of the dataset came from and gave, as far as inference
        depends on it: the file's identity, size and times, the columns, the
        length and the dtypes. None for what cannot be told apart so (no local
        file, repeated column labels)."""
        location = self._files.get(dataset_name)
        if not isinstance(location, (str, os.PathLike)) or "://" in str(location):
            return None
        columns = data.columns
        if not columns.is_unique:
            return None
        try:
            info = os.stat(location)
        except (OSError, ValueError):
            return None
        return ((info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns),
                tuple(columns), len(data.index), tuple(data.dtypes.tolist()))


class MetadataStatsHook:
    """Statistics of each saved dataset, keyed by its name and the ID whose name it is.

    The ID comes from the spec when one is given, else from the node that saved
    the dataset (the generated nodes know the IDs of what they write).

    While a pipeline runs, the statistics are worked out on one thread of the
    hook's own, beside the pipeline, and kept in memory; they are written once
    when the pipeline ends or fails. At most a few saved datasets wait for it,
    so that a slow column never keeps many frames alive. In a worker process of
    ParallelRunner, which saves with its own copy of the hook, each dataset's
    statistics go to the store at once.
    """

    _WAITING = 2
    # Tables up to this many cells are described at once: handing them to the
    # thread costs the pipeline more than their statistics.
    _INLINE_CELLS = 50_000

    def __init__(self, store, spec=None):
        self.store = store
        self._held = None
        self._worker = None
        self._pid = None  # the process the pipeline runs in
        self._slots = threading.BoundedSemaphore(self._WAITING)
        self.ids: dict[str, str] = {}
        records = list(getattr(spec, "inputs", []))
        for node in getattr(spec, "nodes", []):
            records.extend(getattr(node, "output_ports", None) or [])
        for record in records:
            try:
                self.ids.setdefault(str(spec.get_name(record.id)), str(record.id))
            except Exception:  # noqa: BLE001 - a record without a name has no statistics
                continue

    @hook_impl
    def before_pipeline_run(self) -> None:
        hold = getattr(self.store, "hold", None)
        if hold is not None:
            # A store that cannot be read fails the run before it starts.
            self._held = hold()
        self._worker = ThreadPoolExecutor(max_workers=1, thread_name_prefix="vantorel-statistics")
        self._pid = os.getpid()

    @hook_impl
    def after_pipeline_run(self) -> None:
        self._finish()

    @hook_impl
    def on_pipeline_error(self) -> None:
        # What was saved before the failure keeps its statistics.
        self._finish()

    def _finish(self) -> None:
        worker, self._worker = self._worker, None
        if worker is not None:
            worker.shutdown(wait=True)
        held, self._held = self._held, None
        if held is None:
            return
        try:
            held.release()
        except StatisticsStoreError:
            raise  # a store that cannot be written fails the run
        except Exception as error:  # noqa: BLE001 - statistics never fail a run
            logger.warning("Could not write statistics: %s", error)

    @hook_impl
    def after_dataset_saved(self, dataset_name: str, data, node=None) -> None:
        ids = getattr(getattr(node, "func", None), "dataset_ids", None)
        dataset_id = ids.get(dataset_name) if isinstance(ids, dict) else None
        # An output is saved as "<name>#<form>": its statistics go under its name.
        dataset_name = split_output_dataset(dataset_name)[0]
        dataset_id = self.ids.get(dataset_name, dataset_id)
        worker = self._worker
        if worker is None or os.getpid() != self._pid or _cells(data) <= self._INLINE_CELLS:
            self._store(dataset_name, data, dataset_id)
            return
        self._slots.acquire()
        try:
            worker.submit(self._store_and_free, dataset_name, data, dataset_id)
        except RuntimeError:  # the run has just ended: no more work for the thread
            self._slots.release()
            self._store(dataset_name, data, dataset_id)

    def _store_and_free(self, dataset_name: str, data, dataset_id) -> None:
        try:
            self._store(dataset_name, data, dataset_id)
        finally:
            self._slots.release()

    def _store(self, dataset_name: str, data, dataset_id) -> None:
        try:
            if isinstance(data, dict) and data and all(_is_frame(v) for v in data.values()):
                # A partitioned output: one table of all parts, and the number of parts.
                import pandas as pd

                self.store.update_stats(dataset_name, pd.concat(list(data.values()), ignore_index=True),
                                        dataset_id=dataset_id)
                self.store.add_partition_field(dataset_name, len(data), partition_label="partition")
            else:
                self.store.update_stats(dataset_name, data, dataset_id=dataset_id)
        except StatisticsStoreError:
            raise  # a store that cannot be written fails the run
        except Exception as error:  # noqa: BLE001 - statistics never fail a run
            logger.warning("Could not store statistics of '%s': %s", dataset_name, error)


def _cells(data) -> int:
    """The cells of a saved table, or of all parts of a partitioned one."""
    if _is_frame(data):
        return len(data.index) * len(data.columns)  # DataFrame.size asks NumPy for the product
    if isinstance(data, dict):
        return sum(_cells(part) for part in data.values() if _is_frame(part))
    return 0


def _is_frame(data) -> bool:
    """Whether ``data`` is a pandas DataFrame. pandas is imported by the datasets
    that make frames, not here: a kedro command that reads no data (the
    Kedro-Viz launcher among them) imports these settings without it."""
    pandas = sys.modules.get("pandas")
    return pandas is not None and isinstance(data, pandas.DataFrame)


class SaveTargetHook:
    """Keeps every save of a run inside ``<workspace>/pipeline/data`` and every load
    off FIFOs and devices.

    The catalog's own datasets save through the workspace's guard themselves;
    any other dataset that would write a local or remote file is refused, as
    only a write from a held folder holds against links swapped in meanwhile."""

    def __init__(self, workspace):
        self.workspace = os.path.abspath(workspace)
        self.data_dir = os.path.join(self.workspace, "pipeline", "data")
        self._catalog = None

    @hook_impl
    def after_catalog_created(self, catalog) -> None:
        self._catalog = catalog

    def _dataset(self, dataset_name: str):
        if self._catalog is None:
            self._catalog = DataCatalog.from_config(_project_catalog(self.workspace))
        return self._catalog.get(dataset_name)

    @hook_impl
    def before_dataset_saved(self, dataset_name: str, data, node) -> None:
        from vantorel.wrapper.datasets import PartitionedDataset, _SavedBeneath

        dataset = self._dataset(dataset_name)
        if isinstance(dataset, (_SavedBeneath, PartitionedDataset)):
            return  # they write beneath the data folder, or refuse
        description = dataset._describe() if dataset is not None else {}
        if not isinstance(description, dict):
            return
        target = description.get("filepath", description.get("path"))
        if target is None:
            return  # in memory
        target = os.path.abspath(str(target))
        if description.get("protocol", "file") in ("file", "local") and target != self.data_dir \
                and is_inside(target, self.data_dir):
            raise ValueError(f"Dataset '{dataset_name}' would be saved without the workspace's guard: {target}")
        raise ValueError(f"Dataset '{dataset_name}' would be saved outside the data folder: {target}")

    @hook_impl
    def before_dataset_loaded(self, dataset_name: str, node) -> None:
        # The catalog's own datasets, path inputs included, open what they read
        # through the one door; others (EDF recordings) are checked here, by their path.
        dataset = self._dataset(dataset_name)
        if dataset is None or type(dataset).__module__ == "vantorel.wrapper.datasets":
            return
        description = dataset._describe()
        target = description.get("filepath") if isinstance(description, dict) else None
        if isinstance(target, (str, os.PathLike)) and description.get("protocol", "file") in ("file", "local"):
            check_input(target)


# --- the catalog and the configuration loader of the project's runs ---------------

# What the configuration loader makes of parameters.yml and --params.
_PLAIN_TYPES = (dict, list, str, int, float, bool, type(None))


class ProjectCatalog(DataCatalog):
    """Kedro's catalog, but for parameters of plain values: they are kept in
    memory datasets that copy them deeply, as Kedro's default does for such
    values, told so rather than working it out at every load. That works it out
    by trying to import optional libraries, whose search of the import path
    lets other threads run in the middle of a load: a runner that loads
    asynchronously then starts one more thread for the next input of the node."""

    def __setitem__(self, key, value) -> None:
        if isinstance(key, str) and is_parameter(key) and type(value) in _PLAIN_TYPES:
            value = MemoryDataset(data=value, copy_mode="deepcopy")
        super().__setitem__(key, value)


def _copied(value):
    """A copy of configuration data: new dicts and lists all the way down."""
    kind = type(value)
    if kind is dict:
        return {key: _copied(item) for key, item in value.items()}
    if kind is list:
        return [_copied(item) for item in value]
    if kind in _PLAIN_TYPES:
        return value
    return copy.deepcopy(value)


# (configuration folder, key, environment) -> (what was read, what it gave),
# the most recent last.
_READ: dict[tuple, tuple[bytes, object]] = {}
_KEPT_READS = 16


class ProjectConfigLoader(OmegaConfigLoader):
    """Kedro's configuration loader. The catalog configuration and the
    parameters it read last in this process are handed out again, copied,
    while every file of the configuration folder holds the same bytes and the
    run's parameters and the loader's settings are the same: turning a catalog
    or parameters of some hundred entries into OmegaConf objects takes longer
    than the rest of a session's start. Configuration that interpolates
    (``${...}``), remote folders and loaders with resolvers of their own are
    read afresh every time.

    With ``graph_folder`` (the generated settings pass the project's), the
    parameters also hold each node's literals, ``{node name: {key: value}}``,
    read from the graph file as they are, with what the configuration files
    and the run's parameters (``--params``) give laid over them. Read as JSON
    rather than YAML, they neither pass OmegaConf's interpolation nor count
    towards its limit of YAML nodes per file, whatever the size of the graph."""

    _KEPT_KEYS = ("catalog", "parameters")

    def __init__(self, *args, graph_folder=None, **kwargs):
        super().__init__(*args, **kwargs)
        self._graph_folder = graph_folder

    def __getitem__(self, key):
        value = self._configuration(key)
        if key == "parameters" and self._graph_folder is not None and "parameters" not in self.data:
            from vantorel.wrapper.nodes import read_literals

            value = _laid_over(read_literals(self._graph_folder), value)
        return value

    def _configuration(self, key):
        if key not in self._KEPT_KEYS or key in self.data:
            return super().__getitem__(key)
        signature = self._signature(key)
        if signature is None:
            return super().__getitem__(key)
        slot = (self.conf_source, key, self.env)
        kept = _READ.get(slot)
        if kept is not None and kept[0] == signature:
            return _copied(kept[1])
        value = super().__getitem__(key)
        _READ.pop(slot, None)
        if self._signature(key) == signature:  # nothing changed while it was read
            _READ[slot] = (signature, _copied(value))
            while len(_READ) > _KEPT_READS:
                _READ.pop(next(iter(_READ)))
        return value

    def _signature(self, key) -> bytes | None:
        """A digest of everything a read of ``key`` depends on, or None when
        the read may depend on more (interpolations, resolvers, links, remote
        files)."""
        if self._protocol != "file" or self._custom_resolvers or not os.path.isdir(self.conf_source):
            return None
        settings = repr((key, self.env, self.base_env, self.default_run_env, self.config_patterns.get(key),
                         self.merge_strategy, self.ignore_hidden, self.restrict_runtime_params_type_selection,
                         self.runtime_params))
        if "${" in settings:
            return None
        digest = hashlib.blake2b(settings.encode("utf-8"))
        return digest.digest() if _digest_folder(digest, self.conf_source, "") else None


class GeneratedConfigLoader(AbstractConfigLoader):
    """The configuration of a project that the builder generated in this
    process, handed over in memory (``vantorel.wrapper.session``): its catalog,
    its nodes' literals as parameters, with the run's parameters laid over them,
    and no credentials. No file is read: another process may have replaced the
    project's files since they were written."""

    def __init__(self, conf_source, env=None, runtime_params=None, *, configuration, **kwargs):
        super().__init__(conf_source, env=env, runtime_params=runtime_params, **kwargs)
        self._configuration = configuration

    def __getitem__(self, key):
        if key in self.data:
            return self.data[key]
        if key == "catalog":
            return _copied(self._configuration.catalog)
        if key == "parameters":
            return _laid_over(_copied(self._configuration.parameters), _copied(self.runtime_params))
        if key == "credentials":
            return {}
        raise KeyError(key)


def _laid_over(base: dict, over) -> dict:
    """``over`` laid over ``base``: mappings merged key by key, anything else replaced."""
    if not isinstance(over, dict):
        return base if over is None else over
    merged = dict(base)
    for key, value in over.items():
        below = merged.get(key)
        merged[key] = _laid_over(below, value) if isinstance(below, dict) and isinstance(value, dict) else value
    return merged


def _digest_folder(digest, folder: str | os.PathLike[str], relative: str) -> bool:
    """Adds the names and bytes of every file below ``folder`` to ``digest``;
    False for what it cannot vouch for: a link, an unreadable entry, a file
    that interpolates."""
    try:
        with os.scandir(folder) as listing:
            entries = sorted(listing, key=lambda entry: entry.name)
    except OSError:
        return False
    for entry in entries:
        name = f"{relative}/{entry.name}"
        try:
            if entry.is_symlink():
                return False
            if entry.is_dir():
                digest.update(repr(("folder", name)).encode("utf-8"))
                if not _digest_folder(digest, entry.path, name):
                    return False
                continue
            with open(entry.path, "rb") as file:
                data = file.read()
        except OSError:
            return False
        if b"${" in data:
            return False
        digest.update(repr(("file", name, len(data))).encode("utf-8"))
        digest.update(data)
    return True
