"""The pipeline core: the project object of one workspace and its transform graph.

Method annotations are stored as texts (see each method's ``__annotations__``);
the types below are for readers and editors.
"""

import contextlib as contextlib
import hashlib as hashlib
import json as json
import logging
import os as os
import sys as sys
import tempfile as _tf
from pathlib import Path as Path
from typing import Any as Any, Callable as Callable, Dict as Dict, List as List, Optional as Optional
from typing import Tuple as Tuple, Union as Union

import pandas as pd
from kedro.framework.session import KedroSession as KedroSession
from kedro.framework.startup import bootstrap_project as bootstrap_project
from kedro.io import DataCatalog as DataCatalog
from kedro.runner import SequentialRunner as SequentialRunner
from lxml import etree as etree

from vantorel.connectors import CacheProxy as _CacheProxy
from vantorel.library import TRANSFORM_REGISTRY as TRANSFORM_REGISTRY
from vantorel.metadata import Metadata as Metadata
from vantorel.parser import InputPortSpec as InputPortSpec, InputSpec as InputSpec, NodeSpec as NodeSpec
from vantorel.parser import OutputPortSpec as OutputPortSpec, OutputSpec as OutputSpec
from vantorel.parser import VantorelSpec as VantorelSpec, VantorelSpecParser as VantorelSpecParser
from vantorel.security import safe_path as safe_path
from vantorel.wrapper import ManagedProjectBuilder as ManagedProjectBuilder

# Set only when the logging silencer wrote or chose the file.
_log_cfg: Path

logger: logging.Logger

class _WorkingDirectory:
    # Made by pushd only: calling the class raises TypeError.
    def __init__(self, *args: object, **kwargs: object) -> None: ...
    def __enter__(self) -> None: ...
    def __exit__(self, exc_type: object | None, exc_val: object | None, exc_tb: object | None) -> bool: ...

def pushd(new_dir: str | os.PathLike[str]) -> _WorkingDirectory:
    """Changes the working directory to the checked path for the duration of a with block."""

class ProjectRunner(SequentialRunner):
    """Kedro's SequentialRunner that works the pipeline's free inputs and outputs out
    once per pipeline, instead of once per input of every node that finishes.
    Vantorel.run runs with it, and so does kedro run in the generated project
    unless --runner names another."""

    @property
    def _logger(self) -> logging.Logger:
        """The logger of Kedro's sequential runner."""
    def _release_datasets(self, node: Any, catalog: Any, load_counts: Any, pipeline: Any) -> None:  # type: ignore[override]
        """Releases the datasets no later node reads; the pipeline's free inputs and outputs are worked out once per pipeline."""
    def __repr__(self) -> str:
        """Names the runner and the Kedro runner it is."""

class Vantorel:
    """The project object of one workspace: its spec (the transform graph),
    in-memory inputs, listeners and caches, and the generated Kedro project.

    Graph edits (add_input, add_node, remove_node, remove_input, leaf promotion)
    change the spec in memory and regenerate the Kedro project under
    <workspace>/pipeline; the spec file is not written.
    ``export_to_xml(<workspace>/vantorel.xml)`` saves them: without it they are
    lost when the object goes, and the next Vantorel object of the workspace
    reads the older file. An edit that raises leaves the project as it was.

    An object is for one thread at a time. Runs of different projects in one
    process take turns: each holds a process-wide lock, re-entrant within its
    thread, while it works in the shared working directory and module table.
    """

    workspace_path: Path | None
    external_inputs: Dict[str, Any]
    kedro_viz: bool
    _listeners: list[Callable[[str, Any], None]]
    _data_cache: dict[str, Any]
    _spec_hash: str | None
    _last_run_hash: str | None
    _id_name_map: dict[Any, str]
    _catalog_instance: DataCatalog | None
    spec: VantorelSpec
    transform_registry: dict[str, dict[str, Any]]

    def __init__(
        self,
        xml_spec: Union[str, Path] | None = None,
        external_inputs: Dict[str, Any] | None = None,
        workspace_path: Union[str, Path] | None = None,
        kedro_viz: bool = True,
    ) -> None: ...
    @property
    def _datasets_metadata(self) -> Optional[Metadata]: ...
    @property
    def _data_dir(self) -> Path: ...
    @property
    def _inputs_dir(self) -> Path: ...
    def _get_project_hash(self) -> str: ...
    def _ensure_wrapper(self) -> Any: ...
    def _get_catalog(self) -> DataCatalog: ...
    def get_xsd(self) -> str: ...
    def run(self, lazy: bool = True) -> Tuple[bool, str]:
        """Runs the project in a Kedro session, unless lazy and nothing changed since
        the last run. Runs in one process take turns."""
    def _rebuild_id_map(self) -> None: ...
    _CATALOG_SUFFIXES: tuple[str, str]
    def get_dataset(self, data_id: str, time: int | None = None) -> Any: ...
    def list_data(self) -> List[str]: ...
    def get_id_for_name(self, name: str) -> Optional[str]: ...
    def get_datasets_metadata(self) -> List[Dict[str, Any]]: ...
    def update_from_spec(self, xml_spec: Union[str, Path]) -> None: ...
    def export_to_xml(self, save_to_path: Union[str, Path]) -> None:
        """Writes the spec to an XML file. Graph edits are saved only this way:
        write <workspace>/vantorel.xml, the file that a Vantorel object of the
        workspace reads when it is made. In a file inside the workspace, the
        locations of files inside it are written relative to it, so that the
        workspace can be copied or moved."""
    def add_input(
        self,
        id: str,
        location: str = "",
        format: str = "CSV",
        label: str | None = None,
        visibility: bool = False,
        url: str | None = None,
        data: Any = None,
        **options: Any,
    ) -> None:
        """Adds an input, or replaces the input of that ID; in-memory data makes it a
        MEMORY input. The edit is made in memory and in the generated project;
        export_to_xml saves the spec."""
    def add_node(
        self,
        id: str,
        type: str,
        input_ports: List[InputPortSpec],
        output_ports: List[OutputPortSpec] | None = None,
        label: str | None = None,
    ) -> None:
        """Adds a node, replacing every node of that ID; without ports it gets one
        DataFrame result. The edit is made in memory and in the generated project;
        export_to_xml saves the spec."""
    def remove_node(self, id: str) -> None:
        """Removes every node of that ID. The edit is made in memory and in the
        generated project; export_to_xml saves the spec."""
    def remove_input(self, id: str) -> None:
        """Removes the inputs of that ID and their output entries. The edit is made
        in memory and in the generated project; export_to_xml saves the spec."""
    def subscribe(self, callback: Callable[[str, Any], None]) -> None: ...
    def unsubscribe(self, callback: Callable[[str, Any], None]) -> None: ...
    def _emit(self, event_type: str, payload: Any) -> None: ...
    @staticmethod
    def _purge_wrapper_modules() -> None: ...
    def close(self) -> None: ...
    def reset_spec(self) -> None: ...
    def __enter__(self) -> Vantorel: ...
    def __exit__(self, exc_type: object, exc_val: object, exc_tb: object) -> bool: ...
    def load(
        self,
        xml_spec: Union[str, Path] | None = None,
        external_inputs: Dict[str, Any] | None = None,
        workspace_path: Union[str, Path] | None = None,
    ) -> None: ...
    def get_inputs(self) -> List[Tuple[str, str]]: ...
    def get_visibles(self) -> List[Tuple[str, str]]: ...
    def get_leaves(self) -> List[Tuple[str, str]]: ...
    def find_node_for_output_port(self, output_port_id: str) -> Optional[NodeSpec]: ...
    def give_id(self) -> str: ...
    def _find_output_file(self, name: str, ext: str) -> Optional[Path]: ...
    def _remove_orphaned_sources(self, node: NodeSpec) -> None: ...
    _NON_PROCESSABLE_FORMATS: set[str]
    def _remove_non_processable_inputs(self) -> None: ...
    def _promote_output(
        self,
        output_port_id: str | None = None,
        dataset_name: str | None = None,
        location: str | None = None,
        format: str = "PARQUET",
        visibility: bool = True,
        **options: Any,
    ) -> str: ...
    convert_dataset_into_input = _promote_output
    def _promote_partitioned(self, output_port_id: str, resolved_name: str) -> List[Tuple[str, str]]: ...
    def promote_leaves(self, remove_source_nodes: bool = True) -> List[Tuple[str, str]]:
        """Promotes every leaf, removes source nodes whose leaves all went, and clears
        spreadsheet inputs. Only tables are promoted: a leaf's <name>.parquet, or the
        parts of its partitioned folder; a number saved as JSON stays a result, with
        the warning that no files were found. Every leaf is checked before the first
        file moves, and a move that fails puts back the files moved before it; inputs
        are added once every file has moved. The edits are made in memory and in the
        generated project; export_to_xml saves the spec."""
    promote_leaves_as_inputs = promote_leaves
