"""Data files to the inputs of a workspace's vantorel.xml; input removal and
counting; the VisuSpec skeleton specifications.xml."""

import json as json
import logging
import os as os
import zlib as zlib
from pathlib import Path as Path
from typing import Any, List as List, Optional as Optional, Sequence

from lxml import etree as etree

from .security import safe_path as safe_path

logger: logging.Logger

def _stable_input_id(stem: str) -> str: ...
def build_vantorel_inputs(
    workspace_path: str | os.PathLike[str],
    file_paths: Sequence[str | os.PathLike[str] | None],
    existing_xml: Optional[str] = None,
    temporal_info: Optional[dict[str, dict[str, Any]]] = None,
) -> None: ...
def remove_vantorel_inputs(workspace_path: str | os.PathLike[str], filenames: Sequence[str]) -> List[str]: ...
def count_vantorel_inputs(workspace_path: str | os.PathLike[str]) -> int: ...
def create_specifications_xml(workspace_path: str | os.PathLike[str]) -> None: ...
def extract_datasets_metadata(workspace_path: str | os.PathLike[str]) -> List[dict[str, Any]]: ...
def _indent(elem: etree._Element, level: int = 0) -> None: ...
