"""Stand-in for the packaged transform-graph schema.

``get_transformgraph_xsd()`` returns the text of ``TransformGraph.xsd``, the
schema file installed with the package, read as package data: the file is the
one copy of the schema.
"""

import importlib.resources

__all__ = ["get_transformgraph_xsd"]


def get_transformgraph_xsd() -> str:
    """The transform-graph XSD as text."""
    return importlib.resources.files("vantorel").joinpath("TransformGraph.xsd").read_text(encoding="utf-8")
