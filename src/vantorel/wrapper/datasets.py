"""The datasets that the generated catalog names.

``ParquetDataset``, ``JSONDataset``, ``CSVDataset`` and ``PartitionedDataset``
are kedro-datasets' own, but for where their files are read and written:

* A save writes a temporary file beside the target and renames it over the
  target, both from the held folder of the target (``vantorel.security``): a
  link planted at the target or at any folder on the way from the workspace is
  replaced, never written through, whatever another process swaps meanwhile,
  and a save outside the workspace's data folder (``<workspace>/pipeline/data``,
  the folder the target lies in, or that of a partitioned folder's parts) is
  refused. ``kedro run`` in the project folder writes as ``Vantorel.run`` does.
  Only local files are written.
* A load of a local file opens it through ``vantorel.security.open_file`` and
  reads from that descriptor: only a regular file, never waited on (a FIFO, a
  socket or a device is a ValueError naming the file). A file named relative to
  the workspace (``root``, set by the builder) and the project's own data files
  are reached beneath the workspace with no link on the way; an absolute
  location written in the spec follows links: a spec may name any file its
  user can read.

``TemporalFilesDataset``, ``MemoryInputDataset`` and ``PathDataset`` are inputs
of the package's own kinds; their files are opened the same way. The entries
of a time series stay in their input's folder (no absolute name, no ``..``, no
link), and a path input is checked before its node gets the path.
"""

from __future__ import annotations

import contextlib
import copy
import io
import json
import os
from pathlib import Path

import pandas as pd
from kedro.io import AbstractDataset
from kedro.io.core import DatasetError, get_filepath_str
from kedro_datasets.json import JSONDataset as _JSONDataset
from kedro_datasets.pandas import CSVDataset as _CSVDataset
from kedro_datasets.pandas import ParquetDataset as _ParquetDataset
from kedro_datasets.partitions import PartitionedDataset as _PartitionedDataset

from vantorel.security import InputPath, hold_folder, is_inside, open_file, remove, replacing

_LOCAL = ("file", "local")


def _data_folder_of(path) -> str | None:
    """The data folder ``<workspace>/pipeline/data`` that ``path`` lies directly in, or None."""
    parent = os.path.dirname(os.path.abspath(os.fspath(path)))
    if os.path.basename(parent) == "data" and os.path.basename(os.path.dirname(parent)) == "pipeline":
        return parent
    return None


def _outside(path) -> DatasetError:
    return DatasetError(f"Refused to save outside the workspace's data folder: {path}")


def _workspace_of(data_folder: str) -> str:
    """The workspace of its data folder ``<workspace>/pipeline/data``."""
    return os.path.dirname(os.path.dirname(data_folder))


class _SavedBeneath:
    """kedro-datasets' file datasets, saving through the workspace's guard and
    loading a local file through the one door (mixed in before them)."""

    _protocol: str

    def __init__(self, *, data_folder: str | None = None, root: str | None = None, **kwargs):
        super().__init__(**kwargs)  # type: ignore[call-arg]
        # The data folder of a partitioned folder's parts; a file's own folder else.
        self._data_folder = data_folder
        # The workspace a file named relative to it is read beneath; None for an absolute location.
        self._root = root

    def _read_root(self, path: str) -> str | None:
        if self._root is not None:
            return self._root
        folder = self._data_folder or _data_folder_of(path)
        return _workspace_of(folder) if folder is not None else None

    def _write(self, serialise) -> None:
        """Calls ``serialise(file)`` with a new file that then replaces the target."""
        path = get_filepath_str(self._get_save_path(), self._protocol)  # type: ignore[attr-defined]
        folder = self._data_folder or _data_folder_of(self._filepath)  # type: ignore[attr-defined]
        target = os.path.abspath(path)
        if self._protocol not in _LOCAL or folder is None or target == folder or not is_inside(target, folder):
            raise _outside(target if self._protocol in _LOCAL else path)
        # The folder holding pipeline/ is the workspace: the one opened by its path.
        with contextlib.ExitStack() as stack:
            try:
                file = stack.enter_context(replacing(target, _workspace_of(folder), replace_links=True))
            except ValueError as error:  # a name too long, a folder that keeps turning into a link
                raise DatasetError(str(error)) from None
            serialise(file)
        self._invalidate_cache()  # type: ignore[attr-defined]

    def load(self):
        path = str(self._get_load_path())  # type: ignore[attr-defined]
        if self._protocol not in _LOCAL:
            return super().load()  # type: ignore[misc]
        root = self._read_root(path)
        if os.path.isdir(path):  # a folder of parts: a real folder beneath the workspace
            if root is not None:
                hold_folder(path, root).close()
            return super().load()  # type: ignore[misc]
        with open_file(path, root) as file:
            return self._read(file, path)

    def _read(self, file, path: str):
        raise NotImplementedError


def _read_parquet(file, load_args: dict | None = None) -> pd.DataFrame:
    """The Parquet file open in ``file``, read by Arrow from a file it opens itself
    on the same descriptor: handed a Python file object, Arrow drops its last
    reference to it on one of its own threads, at a moment of its choosing, and
    when that is during interpreter exit the process aborts."""
    import pyarrow as pa

    with pa.OSFile(f"/dev/fd/{file.fileno()}") as source:
        return pd.read_parquet(source, **(load_args or {}))


class ParquetDataset(_SavedBeneath, _ParquetDataset):
    def _read(self, file, path: str) -> pd.DataFrame:
        return _read_parquet(file, self._load_args)

    def save(self, data: pd.DataFrame) -> None:
        if "partition_cols" in self._save_args:
            raise DatasetError(f"{type(self).__name__} does not support save argument 'partition_cols'.")
        self._write(lambda file: data.to_parquet(file, **self._save_args))


class JSONDataset(_SavedBeneath, _JSONDataset):
    def _read(self, file, path: str):
        return json.loads(file.read())

    def save(self, data) -> None:
        text = json.dumps(data, **self._save_args)
        self._write(lambda file: file.write(text.encode("utf-8")))


class CSVDataset(_SavedBeneath, _CSVDataset):
    def _read(self, file, path: str) -> pd.DataFrame:
        return _read_csv(file, path, self._load_args)

    def save(self, data: pd.DataFrame) -> None:
        def serialise(file):
            text = io.TextIOWrapper(file, encoding="utf-8", newline="")
            data.to_csv(path_or_buf=text, **self._save_args)
            text.flush()
            text.detach()

        self._write(serialise)


class PartitionedDataset(_PartitionedDataset):
    """Parts are saved by the inner dataset, one of the above, told the data
    folder the partitioned folder lies in; a partition whose ID would lead out
    of the partitioned folder is refused before anything is written."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self._data_folder = _data_folder_of(self._path) if self._protocol in _LOCAL else None
        if self._data_folder is not None and issubclass(self._dataset_type, _SavedBeneath):
            self._dataset_config["data_folder"] = self._data_folder

    def save(self, data: dict) -> None:
        folder = os.path.abspath(self._filesystem._strip_protocol(self._normalized_path))
        if self._data_folder is None or not issubclass(self._dataset_type, _SavedBeneath):
            raise _outside(self._path)
        parts = []
        for partition_id, partition_data in sorted(data.items()):
            path = os.path.abspath(self._partition_to_path(partition_id))
            if not is_inside(path, folder) or path == folder:
                raise DatasetError(f"Partition '{partition_id}' would be saved outside its folder {folder}.")
            parts.append((path, partition_data))
        if self._overwrite:
            remove(folder, _workspace_of(self._data_folder))
        for path, partition_data in parts:
            kwargs = copy.deepcopy(self._dataset_config)
            kwargs[self._filepath_arg] = self._join_protocol(path)
            dataset = self._dataset_type(**kwargs)
            if callable(partition_data) and self._save_lazily:
                partition_data = partition_data()
            dataset.save(partition_data)
        self._invalidate_caches()


def _read_csv(file, path: str, load_args: dict) -> pd.DataFrame:
    if "compression" not in load_args:  # as pandas infers it from a file's name
        from pandas.io.common import infer_compression

        load_args = {**load_args, "compression": infer_compression(path, "infer")}
    return pd.read_csv(file, **load_args)


def _reader(path: str, root: str, file_format: str, load_args: dict):
    def load():
        with open_file(path, root) as file:
            if file_format == "PARQUET":
                return _read_parquet(file)
            if file_format == "JSON":
                return json.loads(file.read())
            return _read_csv(file, str(path), load_args)

    return load


class TemporalFilesDataset(AbstractDataset):
    """Time-slice files of one input: ``{file_name: loader}`` over the listed files,
    which stay in the input's folder: an absolute name, a ``..`` or a link on the
    way is refused, and a folder named relative to the workspace (``root``) is
    reached beneath it with no link."""

    def __init__(self, *, folder: str, files: list, file_format: str = "CSV", load_args: dict | None = None,
                 root: str | None = None):
        self._folder = Path(folder)
        self._files = list(files)
        self._format = file_format.upper()
        self._load_args = dict(load_args or {})
        self._root = root

    def load(self) -> dict:
        folder = os.path.abspath(self._folder)
        loaders = {}
        for name in self._files:
            text = str(name)
            path = os.path.join(folder, text)
            if os.path.isabs(text) or ".." in Path(text).parts or not is_inside(path, folder) \
                    or os.path.abspath(path) == folder:
                raise DatasetError(f"Time-slice file '{text}' is not a file inside its input's folder {folder}.")
            # Beneath the workspace when the input was named relative to it, else beneath its folder.
            loaders[text] = _reader(path, self._root or folder, self._format, self._load_args)
        return loaders

    def save(self, data) -> None:
        raise NotImplementedError("Time-slice inputs are read-only.")

    def _describe(self) -> dict:
        return {"folder": str(self._folder), "files": self._files, "format": self._format}


class MemoryInputDataset(AbstractDataset):
    """An in-memory input. The host application hands it to each run of
    ``Vantorel.run``, which puts a DataFrame straight into the run's catalog and
    writes other values to ``<inputs>/<id>.json`` (or ``.parquet``), read here.
    Outside such a run there is nothing to read: loading says so, naming the input."""

    def __init__(self, *, filepath: str, name: str = "", root: str | None = None):
        self._filepath = Path(filepath)
        self._name = name or self._filepath.name
        self._root = root

    def load(self):
        for suffix, read in ((".parquet", _read_parquet), (".json", lambda file: json.loads(file.read()))):
            try:
                file = open_file(self._filepath.with_suffix(suffix), self._root)
            except FileNotFoundError:
                continue
            with file:
                return read(file)
        raise DatasetError(
            f"Input '{self._name}' is held in memory by the host application: only a run of "
            "Vantorel.run, which the host hands it to, can read it.")

    def save(self, data) -> None:
        raise NotImplementedError("In-memory inputs are written by the run, not by nodes.")

    def _describe(self) -> dict:
        return {"filepath": str(self._filepath), "name": self._name}


class PathDataset(AbstractDataset):
    """An input read by its node from its location (DICOM folders, volumes): the
    path itself, as an ``InputPath`` that the node opens through the one door.
    A file is checked here first (a regular file; beneath the workspace, ``root``,
    with no link on the way when named relative to it), a folder is a real one."""

    def __init__(self, *, filepath: str, root: str | None = None):
        self._filepath = filepath
        self._root = root

    def load(self) -> str:
        path = InputPath(self._filepath, self._root)
        if self._root is None:
            if os.path.isdir(path):
                return path
        else:
            with contextlib.suppress(NotADirectoryError, FileNotFoundError, ValueError):
                hold_folder(path, self._root).close()
                return path
        # A file, or what the door refuses with a message naming it.
        with open_file(path):
            pass
        return path

    def save(self, data) -> None:
        raise NotImplementedError("Path inputs are read-only.")

    def _describe(self) -> dict:
        return {"filepath": self._filepath}
