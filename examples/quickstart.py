"""Quickstart: characterise a JSON document, flatten it, filter the table, then make a project of the data
and update its viewers.

    make example      (or: python examples/quickstart.py)
    python examples/quickstart.py --viz     also serves the project's pipeline in Kedro-Viz
"""

import json
from pathlib import Path

import pandas as pd

from vantorel.library import analyse_json, filter_greater_than, flatten_json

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

# 4. The same functions as node types of a transform graph: the registry maps
#    each type name to its function and the type of its result.
from vantorel.library import TRANSFORM_REGISTRY

print(f"\n{len(TRANSFORM_REGISTRY)} node types:")
for name, entry in TRANSFORM_REGISTRY.items():
    print(f"  {name:<28} -> {entry['output_type'].__name__}")

# A graph node calls its function with its port values as keyword arguments.
hottest = TRANSFORM_REGISTRY["calculate_max"]["func"](df=readings, column="temperature")
cool = TRANSFORM_REGISTRY["filter_less_than"]["func"](df=readings, column="temperature", value="20")
print(f"\nhottest reading through the registry: {hottest}; {len(cool)} readings below 20 degrees")

# 5. Make a project of the data: the files become the inputs of vantorel.xml,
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

# 6. Update the viewers. The orvo viewer reads the `datas` element of
#    specifications.xml: the project's datasets, their rows and field statistics.
import sys

from lxml import etree

from vantorel.connectors import OrvoConnector
from vantorel.vantorel import Vantorel

with Vantorel(xml_spec=str(workspace / "vantorel.xml"), workspace_path=workspace) as project:
    connector = OrvoConnector.from_vantorel(project)
    datas = connector.update_visuspec_xml(workspace / "specifications.xml")
    print("\ndatasets written to specifications.xml for the orvo viewer:")
    for raw in etree.fromstring(datas):
        print(f"  {raw.get('id'):>5} {raw.get('name'):<20} {raw.get('rows'):>4} rows, {len(raw.find('fields'))} fields")

# 7. With --viz, serve the generated Kedro project in Kedro-Viz on 127.0.0.1
#    until Enter is pressed; the server and its wrapper folder go away on stop.
if "--viz" in sys.argv:
    import asyncio

    from vantorel.viz import KedroVizServer

    server = KedroVizServer(port=4141)
    try:
        if server.start(workspace / "pipeline") and asyncio.run(server.wait_until_ready(timeout=120.0)):
            input(f"\nKedro-Viz shows the project at {server.get_url()} - press Enter to stop ")
        else:
            print("\nKedro-Viz did not start.")
    finally:
        server.stop()
