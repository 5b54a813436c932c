"""Projects for the viewer-connector tests: the spec of a workspace with a CSV
input and a filter node, and the project class."""

from pathlib import Path

import pandas as pd

from vantorel.vantorel import Vantorel

# A workspace spec: a CSV input "sales" and a filter node "cheap" on it.
SPEC_XML = (Path(__file__).resolve().parents[1] / "data" / "sales_spec.xml").read_text(encoding="utf-8")

SALES = pd.DataFrame({"item": ["a", "b", "c"], "price": [5.0, 12.0, 7.5]})


def project_class():
    return Vantorel
