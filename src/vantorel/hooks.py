"""Kedro hooks of a project run.

The generated project's settings register the hooks that need nothing of the
host application, so that ``kedro run`` in the project folder, with any of
Kedro's runners, gives what ``Vantorel.run`` gives:

* ``SaveTargetHook(workspace)``: right before each save it checks where the
  dataset writes (its file, or each part file of a partitioned dataset) to lie
  in the project's data folder with no link on the way. A link planted there
  is removed, never written through; a target elsewhere fails the save with a
  ValueError naming it.
* ``ColsenseHook(workspace)``: infers column dtypes of DataFrames loaded from
  CSV datasets, in place;
* ``MetadataStatsHook(store)``: records the statistics of every saved dataset
  in the workspace's statistics store, held in memory while the pipeline runs
  and written once when it ends, also when it fails.

``Vantorel.run`` adds the one hook that needs the host:
``DataInjectionHook(memory_datasets)`` puts its in-memory DataFrames into the
catalog in place of the datasets of the same names.

The hooks learn the catalog's datasets when the session creates it. A worker
process of ParallelRunner started afresh (spawn, forkserver) makes its own
hooks from the settings and never sees that moment: they then read the
datasets from the project's ``conf/base/catalog.yml``.

The runner loads and saves asynchronously, so the hooks may be called from
worker threads. Dtype inference and statistics never fail a run: their errors
are logged and swallowed.
"""

from __future__ import annotations

import logging
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import pandas as pd
from kedro.framework.hooks import hook_impl
from kedro.io import DataCatalog, MemoryDataset

from vantorel.security import checked_folder, checked_target

logger = logging.getLogger(__name__)


def _project_catalog(workspace) -> dict:
    """The catalog configuration the builder wrote for the workspace's project."""
    import yaml

    path = os.path.join(os.path.abspath(workspace), "pipeline", "conf", "base", "catalog.yml")
    with open(path, encoding="utf-8") as file:
        config = yaml.safe_load(file)
    return config if isinstance(config, dict) else {}


class DataInjectionHook:
    def __init__(self, memory_datasets: dict):
        self.memory_datasets = dict(memory_datasets)

    @hook_impl
    def after_catalog_created(self, catalog) -> None:
        for name, data in self.memory_datasets.items():
            catalog[name] = MemoryDataset(data=data)


class ColsenseHook:
    """Dtype inference for the DataFrames of CSV datasets (text columns of dates, numbers, booleans)."""

    def __init__(self, workspace=None):
        self._workspace = workspace
        self._csv_names: set[str] | None = None  # known once the catalog is

    def _names(self) -> set[str]:
        names = self._csv_names
        if names is None:
            names = set()
            if self._workspace is not None:
                try:
                    names = {name for name, entry in _project_catalog(self._workspace).items()
                             if isinstance(entry, dict) and str(entry.get("type", "")).endswith("CSVDataset")}
                except Exception as error:  # noqa: BLE001 - inference is a refinement, never a failure
                    logger.warning("Could not read the project's catalog: %s", error)
            self._csv_names = names
        return names

    @hook_impl
    def after_catalog_created(self, catalog) -> None:
        names = set()
        for name in catalog.keys():
            try:
                kind = catalog.get_type(name) or ""
            except Exception:  # noqa: BLE001 - a dataset that cannot be described is not CSV
                continue
            if kind.endswith("CSVDataset"):
                names.add(name)
        self._csv_names = names

    @hook_impl
    def after_dataset_loaded(self, dataset_name: str, data) -> None:
        if not isinstance(data, pd.DataFrame) or dataset_name not in self._names():
            return
        try:
            from vantorel.colsense import infer_dtypes

            infer_dtypes(data)
        except Exception as error:  # noqa: BLE001 - inference is a refinement, never a failure
            logger.warning("Could not infer dtypes of '%s': %s", dataset_name, error)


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
            try:
                self._held = hold()
            except Exception as error:  # noqa: BLE001 - statistics never fail a run
                logger.warning("Could not hold statistics in memory: %s", error)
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
        except Exception as error:  # noqa: BLE001 - statistics never fail a run
            logger.warning("Could not write statistics: %s", error)

    @hook_impl
    def after_dataset_saved(self, dataset_name: str, data, node=None) -> None:
        dataset_id = self.ids.get(dataset_name)
        if dataset_id is None:
            ids = getattr(getattr(node, "func", None), "dataset_ids", None)
            dataset_id = ids.get(dataset_name) if isinstance(ids, dict) else None
        worker = self._worker
        if worker is None or os.getpid() != self._pid:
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
            if isinstance(data, dict) and data and all(isinstance(v, pd.DataFrame) for v in data.values()):
                # A partitioned output: one table of all parts, and the number of parts.
                self.store.update_stats(dataset_name, pd.concat(list(data.values()), ignore_index=True),
                                        dataset_id=dataset_id)
                self.store.add_partition_field(dataset_name, len(data), partition_label="partition")
            else:
                self.store.update_stats(dataset_name, data, dataset_id=dataset_id)
        except Exception as error:  # noqa: BLE001 - statistics never fail a run
            logger.warning("Could not store statistics of '%s': %s", dataset_name, error)


class SaveTargetHook:
    """Keeps every save of a run inside ``<workspace>/pipeline/data``."""

    def __init__(self, workspace):
        self.workspace = os.path.abspath(workspace)
        self.data_dir = os.path.join(self.workspace, "pipeline", "data")
        self._catalog = None

    @hook_impl
    def after_catalog_created(self, catalog) -> None:
        self._catalog = catalog

    @hook_impl
    def before_dataset_saved(self, dataset_name: str, data, node) -> None:
        if self._catalog is None:
            self._catalog = DataCatalog.from_config(_project_catalog(self.workspace))
        dataset = self._catalog.get(dataset_name)
        description = dataset._describe() if dataset is not None else {}
        if not isinstance(description, dict):
            return
        target = description.get("filepath", description.get("path"))
        if target is None:
            return  # in memory
        local = description.get("protocol", "file") in ("file", "local")
        target = os.path.abspath(str(target))
        if not local or target == self.data_dir or os.path.commonpath([target, self.data_dir]) != self.data_dir:
            raise ValueError(f"Dataset '{dataset_name}' would be saved outside the data folder: {target}")
        if "path" not in description or not isinstance(data, dict):
            checked_target(target, self.workspace, replace_links=True)
        else:
            # A partitioned dataset writes <path>/<partition id><suffix>; the IDs come from the data.
            checked_folder(target, self.workspace, replace_links=True)
            suffix = getattr(dataset, "_filename_suffix", "")
            for partition_id in data:
                part = f"{partition_id}{suffix}".lstrip("/")  # as the dataset joins it to its path
                checked_target(os.path.join(target, part), target, replace_links=True)
