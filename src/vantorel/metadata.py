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

The store may have come with a received workspace. It is read only as a
regular file reached without a link, of bounded size, and only when it holds
what the store writes (dataset names mapped to records of plain values); it is
written by replacing the file from the held folder ``.vantorel``, never through
a link. A store that cannot be read or written raises ``StatisticsStoreError``
(a ValueError) naming the file.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import json
import logging
import os
import stat
import threading
import weakref
import dataclasses
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import TYPE_CHECKING

from vantorel.security import hold_folder, open_file, read_file, remove

# pandas, NumPy and the column summary are imported where data is described:
# the project's settings import this module, and a kedro command that reads no
# data (the Kedro-Viz launcher among them) then starts without them.
if TYPE_CHECKING:
    import pandas as pd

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


class StatisticsStoreError(ValueError):
    """The workspace's statistics store cannot be read or written; the text names it."""


_STORE = "Statistics store"
_MHD_HEADER_BYTES = 1 << 20


def _read_path(workspace: Path, path: Path, folder=None) -> dict:
    """The statistics of the file, read from the held folder when one is given;
    an empty store when there is none."""
    try:
        data = folder.read(path.name, what=_STORE) if folder is not None else read_file(path, workspace, what=_STORE)
    except FileNotFoundError:
        return {}
    except ValueError as error:
        raise StatisticsStoreError(str(error)) from None
    except OSError as error:
        raise StatisticsStoreError(f"{_STORE} '{path}' cannot be read: {error.strerror or error}") from None
    return _parsed(path, data)


# What a stored field may hold, under every name FieldMetadata takes.
_FIELD_KEYS = frozenset(("id", "name", "dataType", "unit", "distinctCount", "fieldMin", "fieldMax", "data_type",
                         "units", "distinct_count", "min_value", "max_value"))
_SCALARS = (str, int, float, bool, type(None))


def _parsed(path: Path, data: bytes) -> dict:
    """The statistics a file holds, when it holds what the store writes."""
    def malformed(reason: str) -> StatisticsStoreError:
        return StatisticsStoreError(f"{_STORE} '{path}' is malformed: {reason}.")

    try:
        content = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError) as error:
        raise StatisticsStoreError(f"{_STORE} '{path}' is not JSON the store wrote: {error}") from None
    if not isinstance(content, dict):
        raise malformed("it is not a mapping of dataset names")
    for name, record in content.items():
        if not isinstance(record, dict):
            raise malformed(f"the record of '{name}' is not a mapping")
        rows = record.get("rows", 0)
        if type(rows) is not int:
            raise malformed(f"the rows of '{name}' are not a whole number")
        if not isinstance(record.get("dataset_id"), (str, int, type(None))) or type(record.get("dataset_id")) is bool:
            raise malformed(f"the ID of '{name}' is not a text")
        partitions = record.get("partitions")
        if partitions is not None and not (isinstance(partitions, dict)
                                           and all(isinstance(v, _SCALARS) for v in partitions.values())):
            raise malformed(f"the partitions of '{name}' are not a mapping of plain values")
        fields = record.get("fields", [])
        if not isinstance(fields, list):
            raise malformed(f"the fields of '{name}' are not a list")
        for field in fields:
            if not isinstance(field, dict) or not {"id", "name"} <= field.keys() <= _FIELD_KEYS:
                raise malformed(f"a field of '{name}' is not a field record")
            if not all(isinstance(value, _SCALARS) for value in field.values()):
                raise malformed(f"a field of '{name}' holds a value that is not plain")
    return content


def _open_lock(folder, name: str) -> int:
    # The lock file holds nothing: a link or any other entry at its name is
    # replaced by a file of ours, never followed.
    for _ in range(3):
        try:
            fd = folder.open(name, os.O_RDWR | os.O_CREAT | os.O_NONBLOCK, 0o600)
        except OSError as error:
            if error.errno != errno.ELOOP:
                raise
            folder.remove(name)
            continue
        if stat.S_ISREG(os.fstat(fd).st_mode):
            return fd
        os.close(fd)
        folder.remove(name)
    raise StatisticsStoreError(f"{_STORE} lock '{folder.entry(name)}' keeps being replaced by another entry.")


@contextlib.contextmanager
def _file_lock(workspace: Path, path: Path):
    """The lock other processes take to change the same statistics file; yields the
    store's folder, held open, created as a real folder (a link in its place is
    replaced, never followed)."""
    try:
        folder = hold_folder(path.parent, workspace, create=True, replace_links=True)
        fd = _open_lock(folder, f"{path.name}.lock")
    except StatisticsStoreError:
        raise
    except (OSError, ValueError) as error:
        raise StatisticsStoreError(f"{_STORE} '{path}' cannot be written: {getattr(error, 'strerror', None) or error}"
                                   ) from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield folder
    finally:
        os.close(fd)
        folder.close()


def _forget_holds_in_child() -> None:
    # After a fork the holds and the lock's state are the parent's: the child
    # writes its statistics to the file itself.
    global _LOCK
    _LOCK = threading.RLock()
    _HELD.clear()


os.register_at_fork(after_in_child=_forget_holds_in_child)


def _write_file(folder, path: Path, content: dict) -> None:
    """Replaces the statistics file in its held folder."""
    try:
        with folder.replacing(path.name) as file:
            file.write(json.dumps(content).encode("utf-8"))
    except OSError as error:
        raise StatisticsStoreError(f"{_STORE} '{path}' cannot be written: {error.strerror or error}") from None


def _release(key: str, held: _Held) -> None:
    """Writes held statistics once and ends their hold, if it is still theirs."""
    with _LOCK:
        if _HELD.get(key) is not held:
            return
        del _HELD[key]
        if not held.dirty:
            return
        with _file_lock(held.workspace, held.path) as folder:
            content = {} if held.cleared else _read_path(held.workspace, held.path, folder)
            for name in held.changed:
                if name in held.content:
                    content[name] = held.content[name]
            _write_file(folder, held.path, content)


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
    import numpy as np
    import pandas as pd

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
    import numpy as np

    from vantorel.colsense import _column_summary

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
            key = self.__dict__["_real_path"] = os.path.join(os.path.realpath(self.workspace_path), ".vantorel",
                                                             "metadata.json")
        return key

    def _read_file(self) -> dict:
        return _read_path(self.workspace_path, self.path)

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
            with _file_lock(self.workspace_path, self.path) as folder:
                content = _read_path(self.workspace_path, self.path, folder)
                yield content
                _write_file(folder, self.path, content)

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
        import pandas as pd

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
            try:
                remove(self.path, self.workspace_path)
            except (OSError, ValueError) as error:
                raise StatisticsStoreError(f"{_STORE} '{self.path}' cannot be cleared: "
                                           f"{getattr(error, 'strerror', None) or error}") from None

    def _describe_mhd(self, location, root=None) -> list[FieldMetadata]:
        """Fields of an MHD volume from its text header; a minimal list when unreadable.
        A location named relative to the workspace (``root``) is read beneath it."""
        header = {}
        try:
            # The text header opens the file (in a .mha the volume follows it); a
            # FIFO or a device named as a volume is never waited on.
            with open_file(location, root) as file:
                text = file.read(_MHD_HEADER_BYTES).decode("utf-8", errors="replace")
        except (OSError, ValueError):
            text = ""
        for line in text.splitlines():
            key, sep, value = line.partition("=")
            if sep:
                header[key.strip()] = value.strip()
        element = header.get("ElementType", "MET_UNKNOWN")
        data_type = "FLOAT" if element in ("MET_FLOAT", "MET_DOUBLE") else "INTEGER"
        fields = [FieldMetadata(id="1", name="value", dataType=data_type)]
        for position, axis in enumerate(header.get("DimSize", "").split(), start=2):
            fields.append(FieldMetadata(id=str(position), name=f"dim_{position - 2}", dataType="INTEGER",
                                        distinctCount=int(axis) if axis.isdigit() else 0))
        return fields
