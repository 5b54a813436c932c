"""Per-workspace dataset statistics store.

Statistics live in ``<workspace>/.vantorel/metadata.json`` (outside the
generated project, which is rewritten at will), so every ``Metadata`` object on
one workspace sees the same store. The file maps a dataset name to
``{"dataset_id", "rows", "fields": [...], "partitions"}``; each field is a
``FieldMetadata`` record. Writes replace the file atomically. Each change is
read, made and written under a lock: of the threads of this process (hooks may
save statistics from worker threads), and of the file ``metadata.json.lock``
beside it, for other processes (the worker processes of Kedro's ParallelRunner,
a ``kedro run`` beside the host).

During a run the statistics are held in memory (``hold()``): every store of the
workspace in this process reads and writes the held copy, and the file is
written once, when the hold is released. A hold that is never released (an
interrupted run) is written out when the next hold on the workspace begins,
when its handle is collected, or at interpreter exit. Released, it writes
over the file's statistics only those it changed, so that what other
processes stored meanwhile stays. A hold belongs to the process that made
it: a forked process (a ParallelRunner worker) writes to the file itself.
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import logging
import os
import tempfile
import threading
import weakref
import dataclasses
from dataclasses import asdict, dataclass
from pathlib import Path

import numpy as np
import pandas as pd

from vantorel.colsense import _column_summary
from vantorel.security import checked_folder, checked_target

logger = logging.getLogger(__name__)

_LOCK = threading.RLock()


class _Held:
    """A workspace's statistics kept in memory; `dirty` once anything changed them."""

    def __init__(self, workspace: Path, path: Path, content: dict):
        self.workspace = workspace
        self.path = path
        self.content = content
        self.dirty = False
        self.changed: set[str] = set()  # the names stored while held
        self.cleared = False


# Real path of a metadata file -> its held statistics.
_HELD: dict[str, _Held] = {}


def _read_path(path: Path) -> dict:
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except (FileNotFoundError, json.JSONDecodeError):
        return {}


@contextlib.contextmanager
def _file_lock(workspace: Path, path: Path):
    """The lock other processes take to change the same statistics file."""
    folder = checked_folder(path.parent, workspace, replace_links=True)
    fd = os.open(folder / f"{path.name}.lock", os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def _forget_holds_in_child() -> None:
    # After a fork the holds and the lock's state are the parent's: the child
    # writes its statistics to the file itself.
    global _LOCK
    _LOCK = threading.RLock()
    _HELD.clear()


os.register_at_fork(after_in_child=_forget_holds_in_child)


def _write_file(workspace: Path, path: Path, content: dict) -> None:
    # A link planted in place of the store's folder is replaced, never followed.
    checked_folder(path.parent, workspace, replace_links=True)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=".metadata-", suffix=".json")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(json.dumps(content))
        os.replace(tmp, path)
    except BaseException:
        Path(tmp).unlink(missing_ok=True)
        raise


def _release(key: str, held: _Held) -> None:
    """Writes held statistics once and ends their hold, if it is still theirs."""
    with _LOCK:
        if _HELD.get(key) is not held:
            return
        del _HELD[key]
        if not held.dirty:
            return
        with _file_lock(held.workspace, held.path):
            content = {} if held.cleared else _read_path(held.path)
            for name in held.changed:
                if name in held.content:
                    content[name] = held.content[name]
            _write_file(held.workspace, held.path, content)


def _release_unattended(key: str, held: _Held) -> None:
    # Runs from the garbage collector or at exit, where an error has no caller.
    try:
        _release(key, held)
    except Exception as error:  # noqa: BLE001
        logger.warning("Could not write the statistics of %s: %s", held.path, error)


class HeldStatistics:
    """The handle of a hold: `release()` writes the statistics once. A handle
    dropped or left at exit without it releases its hold then."""

    def __init__(self, key: str, held: _Held):
        self._finalizer = weakref.finalize(self, _release_unattended, key, held)

    def release(self) -> None:
        detached = self._finalizer.detach()
        if detached is not None:
            _release(*detached[2])


@dataclass(init=False)
class FieldMetadata:
    """One column's statistics. Stored and listed under the VisuSpec names
    (``dataType``, ``unit``, ...); the viewer connector makes and reads them
    under ``data_type``, ``units``, ``distinct_count``, ``min_value`` and
    ``max_value``, which name the same values."""

    id: str
    name: str
    dataType: str = "STRING"
    unit: str = ""
    distinctCount: int = 0
    fieldMin: object = None
    fieldMax: object = None

    def __init__(self, id, name, dataType=None, unit=None, distinctCount=None, fieldMin=None, fieldMax=None, *,
                 data_type=None, units=None, distinct_count=None, min_value=None, max_value=None):
        def first(*values, default=None):
            return next((v for v in values if v is not None), default)

        self.id = id
        self.name = name
        self.dataType = first(dataType, data_type, default="STRING")
        self.unit = first(unit, units, default="")
        self.distinctCount = first(distinctCount, distinct_count, default=0)
        self.fieldMin = first(fieldMin, min_value)
        self.fieldMax = first(fieldMax, max_value)

    data_type = property(lambda self: self.dataType)
    units = property(lambda self: self.unit)
    distinct_count = property(lambda self: self.distinctCount)
    min_value = property(lambda self: self.fieldMin)
    max_value = property(lambda self: self.fieldMax)


# The data types of NumPy's kinds of items; others (timedeltas, objects, texts) are STRING.
_KIND_TYPES = {"b": "BOOLEAN", "i": "INTEGER", "u": "INTEGER", "f": "FLOAT", "c": "FLOAT", "M": "DATETIME"}


def _data_type(dtype) -> str:
    if isinstance(dtype, np.dtype):
        return _KIND_TYPES.get(dtype.kind, "STRING")
    if pd.api.types.is_bool_dtype(dtype):
        return "BOOLEAN"
    if pd.api.types.is_integer_dtype(dtype):
        return "INTEGER"
    if pd.api.types.is_numeric_dtype(dtype):
        return "FLOAT"
    if pd.api.types.is_datetime64_any_dtype(dtype):
        return "DATETIME"
    return "STRING"


def _plain(value):
    """A JSON-friendly form of a column extreme."""
    if value is None or (isinstance(value, float) and value != value):
        return None
    if hasattr(value, "item"):
        value = value.item()
    if isinstance(value, (int, float, str, bool)):
        return value
    return str(value)


def _distinct_count(series: pd.Series) -> int:
    try:
        return int(series.nunique())
    except TypeError:  # unhashable cells (lists, dicts)
        return int(series.astype(str).nunique())


_FIELD_NAMES = tuple(f.name for f in dataclasses.fields(FieldMetadata))
_PLAIN_TYPES = (str, int, float, bool, type(None))


def _field_record(field) -> dict:
    """The stored form of a field: ``asdict`` of a FieldMetadata (whose deep
    copy is not needed for plain values), ``dict`` of anything else."""
    if not isinstance(field, FieldMetadata):
        return dict(field)
    record = {name: getattr(field, name) for name in _FIELD_NAMES}
    if all(type(value) in _PLAIN_TYPES for value in record.values()):
        return record
    return asdict(field)


def _summary(series: pd.Series, dtype):
    """``(values, distinct, low, high)`` of a column of NumPy items, worked out
    natively (numbers with the interpreter's lock released): its items, the
    number of distinct present values, the positions of its first smallest and
    largest present value (-1 without one). None for other columns."""
    if not isinstance(dtype, np.dtype):
        return None
    values = series.to_numpy()
    if not dtype.isnative:  # read in the machine's byte order, as pandas cannot count them otherwise
        values = values.astype(dtype.newbyteorder("="))
    if dtype.kind in "Mm":  # counts of a unit; NaT is the smallest int64
        summary = _column_summary(values.view(np.int64), nat=True)
    else:
        summary = _column_summary(values)
    return None if summary is None else (values, *summary)


def _field(id, name, data_type, distinct, minimum, maximum) -> FieldMetadata:
    """``FieldMetadata(id=..., name=..., dataType=..., distinctCount=..., fieldMin=...,
    fieldMax=...)`` without its sorting out of other spellings: a run makes one per column."""
    field = FieldMetadata.__new__(FieldMetadata)
    field.id, field.name, field.dataType, field.unit = id, name, data_type, ""
    field.distinctCount, field.fieldMin, field.fieldMax = distinct, minimum, maximum
    return field


class MetadataExtractor:
    @staticmethod
    def extract(df: pd.DataFrame) -> list[FieldMetadata]:
        fields = []
        for position, (column, series) in enumerate(df.items(), start=1):
            dtype = series.dtype
            data_type = _data_type(dtype)
            extremes = data_type in ("INTEGER", "FLOAT", "DATETIME")
            minimum = maximum = None
            summary = _summary(series, dtype)
            if summary is not None:
                values, distinct, low, high = summary
                if extremes and low >= 0:
                    if data_type == "DATETIME":  # as pandas gives them: Timestamps
                        minimum, maximum = _plain(series.iloc[low]), _plain(series.iloc[high])
                    else:
                        minimum, maximum = _plain(values[low]), _plain(values[high])
            else:
                if extremes and series.notna().any():
                    minimum, maximum = _plain(series.min()), _plain(series.max())
                distinct = _distinct_count(series)
            fields.append(_field(str(position), str(column), data_type, distinct, minimum, maximum))
        return fields


class DatasetRecord:
    def __init__(self, name, fields=None, rows=0, dataset_id=None, partitions=None):
        self.name = name
        self.fields = fields or []
        self.rows = rows
        self.dataset_id = dataset_id
        self.partitions = partitions

    @property
    def row_count(self):
        return self.rows

    def to_dict(self) -> dict:
        return {
            "name": self.name,
            "id": self.dataset_id,
            "rows": self.rows,
            "fields": [asdict(f) for f in self.fields],
            "partitions": self.partitions,
        }


class MetadataCache(dict):
    """Dataset name -> DatasetRecord."""

    def to_api_format(self) -> list[dict]:
        return [record.to_dict() for record in self.values()]


class Metadata:
    def __init__(self, workspace_path):
        self.workspace_path = Path(workspace_path)
        self.path = self.workspace_path / ".vantorel" / "metadata.json"

    def _key(self) -> str:
        key = self.__dict__.get("_real_path")
        if key is None:
            key = self.__dict__["_real_path"] = os.path.realpath(self.path)
        return key

    def _read_file(self) -> dict:
        return _read_path(self.path)

    def _read(self) -> dict:
        """The statistics to read; call under _LOCK. While held, the held dict itself."""
        held = _HELD.get(self._key()) if _HELD else None
        return held.content if held is not None else self._read_file()

    @contextlib.contextmanager
    def _changing(self, name: str):
        """The statistics for the block to change the record ``name`` in: while
        held, the held dict; else the file's, written back after the block."""
        with _LOCK:
            held = _HELD.get(self._key()) if _HELD else None
            if held is not None:
                yield held.content
                held.dirty = True
                held.changed.add(name)
                return
            with _file_lock(self.workspace_path, self.path):
                content = self._read_file()
                yield content
                _write_file(self.workspace_path, self.path, content)

    def hold(self) -> HeldStatistics:
        """Keeps the workspace's statistics in memory until the handle's `release()`."""
        key = self._key()
        with _LOCK:
            previous = _HELD.get(key)
            if previous is not None:
                # Left by a run that never finished: written before the new hold starts.
                _release(key, previous)
            held = _HELD[key] = _Held(self.workspace_path, self.path, self._read_file())
            return HeldStatistics(key, held)

    def read_from_cache(self) -> MetadataCache:
        cache = MetadataCache()
        with _LOCK:
            for name, raw in self._read().items():
                fields = [FieldMetadata(**f) for f in raw.get("fields", [])]
                cache[name] = DatasetRecord(name, fields, raw.get("rows", 0), raw.get("dataset_id"),
                                            raw.get("partitions"))
        return cache

    def store_stats(self, name, fields, rows, dataset_id=None) -> None:
        record = {
            "dataset_id": None if dataset_id is None else str(dataset_id),
            "rows": int(rows),
            "fields": [_field_record(f) for f in fields],
        }
        with self._changing(name) as content:
            record["partitions"] = content.get(name, {}).get("partitions")
            content[name] = record

    def update_stats(self, name, data, dataset_id=None):
        """Statistics of a DataFrame; anything else is not described."""
        if not isinstance(data, pd.DataFrame):
            return None
        fields = MetadataExtractor.extract(data)
        self.store_stats(name, fields, len(data), dataset_id=dataset_id)
        return fields

    def add_partition_field(self, name, count, partition_label="partition") -> None:
        partitions = {"count": int(count), "label": partition_label}
        with self._changing(name) as content:
            record = content.setdefault(name, {"dataset_id": None, "rows": 0, "fields": []})
            record["partitions"] = partitions

    def clear(self) -> None:
        with _LOCK:
            held = _HELD.get(self._key()) if _HELD else None
            if held is not None:
                held.content = {}
                held.changed.clear()
                held.dirty, held.cleared = False, True
            checked_target(self.path, self.workspace_path, replace_links=True).unlink(missing_ok=True)

    def _describe_mhd(self, location) -> list[FieldMetadata]:
        """Fields of an MHD volume from its text header; a minimal list when unreadable."""
        header = {}
        try:
            for line in Path(location).read_text(encoding="utf-8", errors="replace").splitlines():
                key, sep, value = line.partition("=")
                if sep:
                    header[key.strip()] = value.strip()
        except OSError:
            pass
        element = header.get("ElementType", "MET_UNKNOWN")
        data_type = "FLOAT" if element in ("MET_FLOAT", "MET_DOUBLE") else "INTEGER"
        fields = [FieldMetadata(id="1", name="value", dataType=data_type)]
        for position, axis in enumerate(header.get("DimSize", "").split(), start=2):
            fields.append(FieldMetadata(id=str(position), name=f"dim_{position - 2}", dataType="INTEGER",
                                        distinctCount=int(axis) if axis.isdigit() else 0))
        return fields
