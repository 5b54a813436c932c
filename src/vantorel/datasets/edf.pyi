"""Read-only Kedro dataset for recordings in the European Data Format (EDF)."""

from pathlib import Path
from typing import Any

from kedro.io import AbstractDataset
from kedro.io.core import DatasetError

class EDFDataset(AbstractDataset[Any, Any]):
    _filepath: Path
    _metadata: dict[str, Any]
    def __init__(self, filepath: str, metadata: dict[str, Any] | None = None) -> None: ...
    def _load(self) -> Any: ...
    def _save(self, data: Any) -> None: ...
    def _describe(self) -> dict[str, Any]: ...
