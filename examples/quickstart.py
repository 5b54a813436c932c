"""Quickstart: characterise a JSON document, flatten it, filter, summarise and
join the table.

    make example      (or: python examples/quickstart.py)
"""

import json
from pathlib import Path

import pandas as pd

from vantorel.library import (
    aggregate_mean,
    analyse_json,
    filter_greater_than,
    flatten_json,
    get_top_n,
    join,
)

pd.set_option("display.width", 120)

document = json.loads((Path(__file__).parent / "data" / "sensor_readings.json").read_text(encoding="utf-8"))

# 1. Where are the rows, and what columns would a table of them have?
analysis = analyse_json(document)
print(f"pattern: {analysis['pattern']}, rows: {analysis['row_count']}, under: {analysis['root_key']!r}")
for field in analysis["fields"]:
    print(f"  {field['name']:<25} {field['dtype']}")

# 2. Flatten the rows found there into a DataFrame (nested keys joined with "_").
readings = flatten_json(document, root_key=analysis["root_key"])
print(f"\n{len(readings)} readings, {len(readings.columns)} columns")

# 3. Keep the warm readings; the mask shows which rows were kept.
warm = filter_greater_than(readings, "temperature", "22.5", return_mask=True)
print("\nreadings above 22.5 degrees:")
print(warm["result"][["time", "station_name", "temperature", "alert"]].to_string())
print(f"\nmask: {int(warm['mask']['temperature'].sum())} of {len(warm['mask'])} rows kept")

# 4. The three warmest readings, warmest first.
print("\nwarmest readings:")
print(get_top_n(readings, "temperature", 3)[["time", "station_name", "temperature"]].to_string())

# 5. Mean of every numeric column per station.
per_station = aggregate_mean(readings, "station_name", suffix="_avg")
print("\nper station:")
print(per_station[["station_name", "temperature_avg", "humidity_avg"]].to_string())

# 6. Join the readings with a table of districts, keyed on the station code.
districts = pd.DataFrame({"station_code": ["ST-01", "ST-02", "ST-03"], "district": ["Lend", "Innere Stadt", "Feldkirchen"]})
located = join(readings=readings, districts=districts, on="station_code")
print("\nreadings per district:")
print(located.groupby("district").size().to_string())
