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
) -> None:
    """Register data files (and DICOM folders) as inputs of the workspace's vantorel.xml.

    CSV and JSON files are characterised, each workbook gets an Excel tidy node,
    time series are folded into one input, and files already in the spec are skipped;
    another file of the name of one already there is a ValueError (rename one).

    Without ``existing_xml`` the spec starts empty: vantorel.xml is rewritten with
    these files' inputs only, and the inputs and graph it held are dropped, so a
    second call without it loses the first one's work. To add files to a
    workspace's spec, pass ``existing_xml=<workspace>/vantorel.xml``: its inputs and
    nodes are kept and new IDs follow the largest one in use.

    A file that is a FIFO, a socket or a device (among ``file_paths`` or a time
    series' files) is refused with a ValueError naming it before anything is read
    or written. A link, a FIFO or a folder in place of ``vantorel.xml`` is refused
    the same way, never followed. Locations of files inside the workspace are
    written relative to it.
    """
def remove_vantorel_inputs(workspace_path: str | os.PathLike[str], filenames: Sequence[str]) -> List[str]: ...
def count_vantorel_inputs(workspace_path: str | os.PathLike[str]) -> int: ...
def create_specifications_xml(workspace_path: str | os.PathLike[str]) -> None: ...
def extract_datasets_metadata(workspace_path: str | os.PathLike[str]) -> List[dict[str, Any]]: ...
def _indent(elem: etree._Element, level: int = 0) -> None: ...
