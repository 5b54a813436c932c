"""Geographic node functions: geocoding of place names and country contours.

Annotations of the functions themselves are stored as texts (see each
function's ``__annotations__``); the types below are for readers and editors.
"""

from typing import Any, Literal

import pandas as pd

def geocode_location(df: pd.DataFrame, column: Any, scope: Literal["country", "city", "unknown"] | str = "unknown") -> pd.DataFrame:
    """Appends latitude, longitude, country, iso2 and iso3 for each place name in `column`."""

def get_country_contours(df: pd.DataFrame, column: Any) -> pd.DataFrame:
    """Appends `geometry`: the GeoJSON text of the country whose ADM0_A3 code a row holds.

    Reads assets/ne_10m_admin_0_countries.zip under the package root."""
