"""Per-workspace dataset statistics store.

Statistics live in ``<workspace>/.vantorel/metadata.json`` (outside the
generated project, which is rewritten at will), so every ``Metadata`` object on
one workspace sees the same store. The file maps a dataset name to
``{"dataset_id", "rows", "fields": [...], "partitions"}``; each field is a
``FieldMetadata`` record. Writes replace the file atomically under a lock, since
hooks may save statistics from worker threads.
"""

from __future__ import annotations

import json
import os
import tempfile
import threading
from dataclasses import asdict, dataclass
from pathlib import Path

import pandas as pd

from vantorel.security import checked_folder, checked_target

_LOCK = threading.RLock()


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


def _data_type(series: pd.Series) -> str:
    if pd.api.types.is_bool_dtype(series):
        return "BOOLEAN"
    if pd.api.types.is_integer_dtype(series):
        return "INTEGER"
    if pd.api.types.is_numeric_dtype(series):
        return "FLOAT"
    if pd.api.types.is_datetime64_any_dtype(series):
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


class MetadataExtractor:
    @staticmethod
    def extract(df: pd.DataFrame) -> list[FieldMetadata]:
        fields = []
        for position, column in enumerate(df.columns, start=1):
            series = df.iloc[:, position - 1]
            data_type = _data_type(series)
            minimum = maximum = None
            if data_type in ("INTEGER", "FLOAT", "DATETIME") and series.notna().any():
                minimum, maximum = _plain(series.min()), _plain(series.max())
            try:
                distinct = int(series.nunique())
            except TypeError:  # unhashable cells (lists, dicts)
                distinct = int(series.astype(str).nunique())
            fields.append(FieldMetadata(id=str(position), name=str(column), dataType=data_type,
                                        distinctCount=distinct, fieldMin=minimum, fieldMax=maximum))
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

    def _read(self) -> dict:
        try:
            return json.loads(self.path.read_text(encoding="utf-8"))
        except (FileNotFoundError, json.JSONDecodeError):
            return {}

    def _write(self, content: dict) -> None:
        # A link planted in place of the store's folder is replaced, never followed.
        checked_folder(self.path.parent, self.workspace_path, replace_links=True)
        fd, tmp = tempfile.mkstemp(dir=self.path.parent, prefix=".metadata-", suffix=".json")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(content, f)
            os.replace(tmp, self.path)
        except BaseException:
            Path(tmp).unlink(missing_ok=True)
            raise

    def read_from_cache(self) -> MetadataCache:
        cache = MetadataCache()
        for name, raw in self._read().items():
            fields = [FieldMetadata(**f) for f in raw.get("fields", [])]
            cache[name] = DatasetRecord(name, fields, raw.get("rows", 0), raw.get("dataset_id"),
                                        raw.get("partitions"))
        return cache

    def store_stats(self, name, fields, rows, dataset_id=None) -> None:
        with _LOCK:
            content = self._read()
            previous = content.get(name, {})
            content[name] = {
                "dataset_id": None if dataset_id is None else str(dataset_id),
                "rows": int(rows),
                "fields": [asdict(f) if isinstance(f, FieldMetadata) else dict(f) for f in fields],
                "partitions": previous.get("partitions"),
            }
            self._write(content)

    def update_stats(self, name, data, dataset_id=None):
        """Statistics of a DataFrame; anything else is not described."""
        if not isinstance(data, pd.DataFrame):
            return None
        fields = MetadataExtractor.extract(data)
        self.store_stats(name, fields, len(data), dataset_id=dataset_id)
        return fields

    def add_partition_field(self, name, count, partition_label="partition") -> None:
        with _LOCK:
            content = self._read()
            record = content.setdefault(name, {"dataset_id": None, "rows": 0, "fields": []})
            record["partitions"] = {"count": int(count), "label": partition_label}
            self._write(content)

    def clear(self) -> None:
        with _LOCK:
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
