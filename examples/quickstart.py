"""Quickstart: characterise a JSON document, flatten it, filter, summarise and
join the table, then make a project of the data.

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

# 7. The same functions as node types of a transform graph: the registry maps
#    each type name to its function and the type of its result.
from vantorel.library import TRANSFORM_REGISTRY

print(f"\n{len(TRANSFORM_REGISTRY)} node types:")
for name, entry in TRANSFORM_REGISTRY.items():
    print(f"  {name:<28} -> {entry['output_type'].__name__}")

# A graph node calls its function with its port values as keyword arguments.
hottest = TRANSFORM_REGISTRY["calculate_max"]["func"](df=readings, column="temperature")
cool = TRANSFORM_REGISTRY["filter_less_than"]["func"](df=readings, column="temperature", value="20")
print(f"\nhottest reading through the registry: {hottest}; {len(cool)} readings below 20 degrees")

# 8. Make a project of the data: the files become the inputs of vantorel.xml,
#    and the viewer gets its VisuSpec skeleton specifications.xml.
import shutil
import tempfile

from vantorel.inputforge import (
    build_vantorel_inputs,
    count_vantorel_inputs,
    create_specifications_xml,
    extract_datasets_metadata,
)

workspace = Path(tempfile.mkdtemp(prefix="vantorel-quickstart-"))
source = shutil.copy(Path(__file__).parent / "data" / "sensor_readings.json", workspace)
warm_csv = workspace / "warm_readings.csv"
warm["result"].to_csv(warm_csv, sep=";", index=False)
build_vantorel_inputs(str(workspace), [str(source), str(warm_csv)])
create_specifications_xml(str(workspace))
print(f"\nworkspace {workspace}: {count_vantorel_inputs(str(workspace))} inputs")
print((workspace / "vantorel.xml").read_text(encoding="utf-8"))
print(f"datasets described for the viewer so far: {extract_datasets_metadata(str(workspace))}")
