"""The datasets that the generated catalog names besides kedro-datasets' own."""

from __future__ import annotations

import json
from pathlib import Path

import pandas as pd
from kedro.io import AbstractDataset
from kedro.io.core import DatasetError


def _read_parquet(path: Path) -> pd.DataFrame:
    """A local Parquet file opened by Arrow itself: read from a Python file
    object, the file object is released later on an Arrow thread, which aborts
    the process when that happens during interpreter exit."""
    from pyarrow.fs import LocalFileSystem

    return pd.read_parquet(path, filesystem=LocalFileSystem())


class TemporalFilesDataset(AbstractDataset):
    """Time-slice files of one input: ``{file_name: loader}`` over the listed files."""

    def __init__(self, *, folder: str, files: list, file_format: str = "CSV", load_args: dict | None = None):
        self._folder = Path(folder)
        self._files = list(files)
        self._format = file_format.upper()
        self._load_args = dict(load_args or {})

    def _reader(self, path: Path):
        if self._format == "PARQUET":
            return lambda: _read_parquet(path)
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
            return _read_parquet(parquet)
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
