"""Label binarisation: a column of delimited free-text labels becomes a long
table of label indicators (the other columns, the label, and "value" 0 or 1).

Annotations of the functions themselves are stored as texts (see each
function's ``__annotations__``); the types below are for readers and editors.
"""

from typing import Any, List

import pandas as pd

def nlp_binarize_labels_auto(df: pd.DataFrame, column: Any, max_labels: int = 30) -> pd.DataFrame:
    """Labels are the ASCII lemmas of the tokens, in the column's detected language."""

def nlp_binarize_labels_hinted(df: pd.DataFrame, column: Any, hints: List[str] | None, max_labels: int = 30) -> pd.DataFrame:
    """Each token takes the hint it matches best (score 80 or more), or its cleaned form."""
