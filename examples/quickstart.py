"""Quickstart: a workspace made from a JSON and a CSV file, a transform graph
over them, a run through Kedro, the results and their statistics, a second
(lazy) run that is skipped, the table results promoted to inputs, and the
viewers updated. It ends with the generated Kedro project's folder and the
command that runs the project there.

    make example      (or: .venv/bin/python examples/quickstart.py)
    .venv/bin/python examples/quickstart.py --viz     also serves the pipeline in Kedro-Viz
"""

import logging
import shlex
import shutil
import sys
import tempfile
import warnings
from pathlib import Path

import pandas as pd

from vantorel.inputforge import build_vantorel_inputs
from vantorel.library import TRANSFORM_REGISTRY
from vantorel.parser import InputPortSpec, OutputPortSpec
from vantorel.specindex import load_function_catalogue_from_xsd
from vantorel.vantorel import Vantorel

pd.set_option("display.width", 120)
logging.basicConfig(level=logging.WARNING, format="  %(levelname)s %(message)s")
# Kedro's configuration loader still calls an OmegaConf function that warns of its renaming.
warnings.filterwarnings("ignore", message="register_new_resolver")
data = Path(__file__).parent / "data"

# 0. The node types a graph can use: each maps to its function and result type,
#    and a node calls its function with its port values as keyword arguments.
print(f"{len(TRANSFORM_REGISTRY)} node types, e.g. " + ", ".join(list(TRANSFORM_REGISTRY)[:6]) + ", ...")
stations = pd.read_csv(data / "stations.csv")
print("highest station:", TRANSFORM_REGISTRY["calculate_max"]["func"](df=stations, column="elevation_m"), "m\n")

# 1. A workspace: the data files become the inputs of its spec file vantorel.xml.
workspace = Path(tempfile.mkdtemp(prefix="vantorel-quickstart-"))
files = [shutil.copy(data / name, workspace) for name in ("sensor_readings.json", "stations.csv")]
build_vantorel_inputs(str(workspace), files)

project = Vantorel(workspace_path=workspace, kedro_viz=False)


def on_event(event, payload):
    """A listener. "graph" (payload {}) follows every edit: a host redraws its
    view of the graph then; here only the run's events are shown."""
    if event != "graph":
        print(f"  event {event}: {payload}")


project.subscribe(on_event)
ids = {name: input_id for input_id, name in project.get_inputs()}
print(f"workspace {workspace}\ninputs: {ids}")

# The function catalogue (read from the transform-graph XSD) gives each node
# type's ports; its result port's type is what the function returns (DATAFRAME,
# or FLOAT for calculate_max, and so on).
catalogue = load_function_catalogue_from_xsd()["functions"]


def node(node_type, sources, values, label):
    """Adds a node fed by `sources` (port name -> dataset ID) with literal `values`; returns its output's ID."""
    node_id, port_id = project.give_id(), str(int(project.give_id()) + 1)
    ports = [InputPortSpec(name, source_ref=ref) for name, refs in sources.items()
             for ref in (refs if isinstance(refs, list) else [refs])]
    ports += [InputPortSpec(name, value=value) for name, value in values.items()]
    port_type = catalogue[node_type]["output_ports"]["result"]["type"]
    project.add_node(node_id, node_type, ports, [OutputPortSpec(port_id, "result", port_type, True, label)])
    return port_id


# 2. The graph: flatten the JSON readings, find the hottest one, keep the warm
#    ones, join the stations' districts to them and average per district.
readings = node("flatten_json", {"data": ids["sensor_readings"]}, {"root_key": "data.readings"}, "readings")
warm = node("filter_greater_than", {"df": readings}, {"column": "temperature", "value": "16"}, "warm")
node("calculate_max", {"df": readings}, {"column": "temperature"}, "hottest")
joined = node("join", {"dfs": [warm, ids["stations"]]}, {"on": "station_code"}, "warm_by_station")
node("aggregate_mean", {"df": joined}, {"group_columns": "district", "suffix": "_avg"}, "district_means")
# Edits change the project in memory and its generated Kedro project; the spec
# file vantorel.xml changes only when the graph is exported to it.
project.export_to_xml(workspace / "vantorel.xml")
print(f"graph: {len(project.spec.nodes)} nodes, saved to vantorel.xml")

# 3. Run it as a Kedro project; read the results and their statistics back.
print("\nrun:")
print(f"  result: {project.run()}")
print(project.get_dataset(warm)[["time", "station_name", "temperature"]].to_string())
print(f"hottest reading: {project.get_dataset('hottest')}")
for record in project.get_datasets_metadata():
    columns = ", ".join(f"{f['name']} ({f['dataType']})" for f in record["fields"])
    print(f"  statistics of {record['name']}: {record['rows']} rows; {columns}")

# 4. Nothing changed: the second run only finds that out.
print("\nsecond run:")
print(f"  result: {project.run()}")

# 5. Promote the table leaves: each file becomes an input and the node that
#    made it goes. Only tables are promoted: a number (hottest, saved as JSON)
#    stays the result of its node.
print("\npromote the table leaves:")
for leaf_id, name in project.get_leaves():
    source = project.find_node_for_output_port(leaf_id)
    if source is None:  # a leaf is always some node's output
        continue
    port_type = next(p.type for p in source.output_ports if str(p.id) == leaf_id)
    if port_type != "DATAFRAME":
        print(f"  {name}: a {port_type} result ({project.get_dataset(name)}), not a table; it stays a result")
        continue
    new_id = project.convert_dataset_into_input(output_port_id=leaf_id)
    project.remove_node(source.id)
    print(f"  {name}: now input {new_id}; its node {source.id} is gone")
project.export_to_xml(workspace / "vantorel.xml")
print(f"  inputs now: {project.get_inputs()}; nodes left: {[n.id for n in project.spec.nodes]}")

# 6. Update the viewers. The orvo viewer reads the `datas` element of
#    specifications.xml: the datasets it may show, their rows and statistics.
from lxml import etree

from vantorel.connectors import OrvoConnector
from vantorel.inputforge import create_specifications_xml

create_specifications_xml(str(workspace))
datas = OrvoConnector.from_vantorel(project).update_visuspec_xml(workspace / "specifications.xml")
print("\ndatasets in specifications.xml:")
for raw in etree.fromstring(datas):
    print(f"  {raw.get('id'):>5} {raw.get('name'):<20} {raw.get('rows'):>4} rows, {len(raw.find('fields'))} fields")

# 7. With --viz, serve the generated Kedro project in Kedro-Viz on 127.0.0.1
#    until Enter is pressed; stop removes the server and its wrapper folder.
if "--viz" in sys.argv:
    import asyncio

    from vantorel.viz import KedroVizServer

    server = KedroVizServer(port=4141)
    try:
        if server.start(workspace / "pipeline") and asyncio.run(server.wait_until_ready(timeout=120.0)):
            input(f"\nKedro-Viz shows the pipeline at {server.get_url()} - press Enter to stop ")
        else:
            print("\nKedro-Viz did not start.")
    finally:
        server.stop()
project.close()

# 8. The generated project is a standard Kedro project: Kedro's own command runs
#    it in its folder. Kedro is installed beside this interpreter (in .venv).
kedro = Path(sys.executable).parent / "kedro"
command = shlex.quote(str(kedro)) if kedro.is_file() else f"{shlex.quote(sys.executable)} -m kedro"
print(f"\nthe Kedro project: {workspace / 'pipeline'}\nrun it there with:\n"
      f"  cd {shlex.quote(str(workspace / 'pipeline'))} && {command} run")
