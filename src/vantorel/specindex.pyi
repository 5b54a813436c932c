"""The catalogue of node functions, their ports and port types, read from the transform-graph XSD.

The catalogue is {"functions": name -> function spec, "types": port type -> {"description"}};
queries hand out the cached dicts themselves.
"""

import re as re
from pathlib import Path as Path
from typing import Any as Any, Dict as Dict, Optional as Optional

from lxml import etree as etree  # type: ignore[import-untyped]

XS_NS: str
_catalogue_cache: Optional[Dict[str, Any]]
_xsd_mtime: Optional[float]
_xsd_path: Optional[str]

def _extract_port_type_from_complex_type(complex_type_name: str) -> str:
    """The port type word of a schema type name; names not in the table are STRING."""

def _is_connected_port(complex_type_name: str) -> bool:
    """Whether ports of this schema type take upstream data rather than a fixed value."""

def _extract_comment_before_element(element: etree._Element) -> Optional[str]:
    """The stripped text of the comment right before the element, or None."""

def _extract_function_from_complex_type(complex_type: etree._Element, root: etree._Element) -> Optional[Dict[str, Any]]:
    """{name: function spec} for a complexType that declares a node function, else None."""

def _extract_types_from_xsd(root: etree._Element) -> Dict[str, Any]:
    """The port types of the schema's PortType enumeration and the fixed ones, with descriptions."""

def load_function_catalogue_from_xsd(xsd_path: Optional[Path] = None) -> Dict[str, Any]:
    """The function catalogue {"functions", "types"} of the XSD, cached by its path and modification time."""

def get_function_spec(function_name: str, xsd_path: Optional[Path] = None) -> Optional[Dict[str, Any]]:
    """The spec of one function of the catalogue, or None."""

def get_port_type_info(port_type: str, xsd_path: Optional[Path] = None) -> Optional[Dict[str, Any]]:
    """The record of one port type of the catalogue, or None."""

def list_functions(xsd_path: Optional[Path] = None) -> list[str]:
    """The names of the catalogue's functions, in schema order."""

def generate_catalogue_text(xsd_path: Optional[Path] = None) -> str:
    """The catalogue as Markdown text, headed "# Available Transformation Functions"."""

def clear_cache() -> None:
    """Forget the cached catalogue; the next query reads the XSD."""
