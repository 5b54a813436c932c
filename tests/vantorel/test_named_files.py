"""Files that a received workspace names: in a MetaImage header, in a time
series' file list, as a local-looking input location, as a node's literal path.

The workspace is built with the public API, the sender's change is planted (the
spec edited as a sender would, files and links put in place) and what the
victim does runs in a fresh interpreter with a timeout, so that a FIFO waited
on fails its test instead of hanging the suite."""

import json
import os
import textwrap

import numpy as np
import pandas as pd
import pytest
from lxml import etree

from forkserver import run_python
from vantorel import vantorel as core
from vantorel.parser import InputPortSpec, OutputPortSpec

SECRET = "SECRET-7f3a91"

PRELUDE = """
import json, os, sys
from pathlib import Path
from vantorel.vantorel import Vantorel
ws = Path(sys.argv[1])

def attempt(call):
    try:
        result = call()
        return ["ok", result if isinstance(result, (list, tuple, int, str, type(None))) else repr(result)]
    except Exception as error:
        return [type(error).__name__, str(error)]
"""


def victim(code, ws, timeout=120, **env):
    """Runs `code` after PRELUDE in a fresh interpreter; returns what it printed last, as JSON."""
    done = run_python(PRELUDE + textwrap.dedent(code), ws, timeout=timeout,
                      env=dict(os.environ, DO_NOT_TRACK="1", **env), cwd=ws.parent)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def edit_spec(ws, change):
    """Edits vantorel.xml as a sender would: `change(root)` on the parsed document."""
    tree = etree.parse(str(ws / "vantorel.xml"))
    change(tree.getroot())
    tree.write(str(ws / "vantorel.xml"), xml_declaration=True, encoding="UTF-8")


def element(root, tag, **attrs):
    return next(e for e in root.iter(tag) if all(e.get(k) == v for k, v in attrs.items()))


def holds_anywhere(folder, needle: str) -> bool:
    for parent, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(parent, name)
            if not os.path.islink(path):
                with open(path, "rb") as file:
                    if needle.encode() in file.read():
                        return True
    return False


def run_and_read(name):
    return f"""
        project = Vantorel(workspace_path=ws)
        print(json.dumps([attempt(lambda: project.run(lazy=False)), attempt(lambda: project.get_dataset({name!r}))]))
    """


@pytest.fixture
def outside(tmp_path):
    folder = tmp_path / "outside"
    folder.mkdir()
    np.full(6, 4242, dtype=np.int16).tofile(folder / "secret.raw")
    pd.DataFrame({f"stolen_{SECRET}": [SECRET]}).to_csv(folder / "secret.csv", index=False)
    return folder


# --- a MetaImage header: its data file stays in the header's folder -----------------------------

HEADER = "NDims = 2\nDimSize = 3 2\nElementType = MET_SHORT\nElementDataFile = {data}\n"


@pytest.fixture
def volume_ws(tmp_path):
    """A shared workspace: a volume input (a header and its data file) read by a node."""
    ws = tmp_path / "ws"
    ws.mkdir()
    np.arange(6, dtype=np.int16).tofile(ws / "scan.raw")
    (ws / "scan.mhd").write_text(HEADER.format(data="scan.raw"))
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", "scan.mhd", format="MHD", label="scan")
    project.add_node("10", "image_to_dataframe", [InputPortSpec("path", "1")],
                     [OutputPortSpec("11", "result", "DATAFRAME", True, label="pixels")])
    project.export_to_xml(ws / "vantorel.xml")
    assert project.run() == (True, "")
    assert project.get_dataset("pixels")["value"].tolist() == list(range(6))
    project.close()
    return ws


@pytest.mark.parametrize("data", ["{outside}/secret.raw", "../outside/secret.raw", "sub/../../outside/secret.raw",
                                  "link"])
def test_a_header_never_names_a_data_file_outside_its_folder(volume_ws, outside, data):
    if data == "link":
        (volume_ws / "scan.raw").unlink()
        (volume_ws / "scan.raw").symlink_to(outside / "secret.raw")
        data, expected = "scan.raw", f"MetaImage data file '{volume_ws / 'scan.raw'}' is reached through a link"
    else:
        data = data.format(outside=outside)
        expected = f"MetaImage data file '{data}' named in '{volume_ws / 'scan.mhd'}' is not a file in the header's folder."
    (volume_ws / "scan.mhd").write_text(HEADER.format(data=data))
    (run, read) = victim(run_and_read("pixels"), volume_ws)
    assert run[0] == "ok" and run[1][0] is False and expected in run[1][1]
    # The owner's output of the last run stays; nothing of the outside file reaches it.
    assert "4242" not in json.dumps(read)
    assert "4242" not in pd.read_parquet(volume_ws / "pipeline" / "data" / "pixels.parquet").to_string()


@pytest.mark.parametrize("planted", ["data file", "header"])
def test_a_volume_that_is_a_fifo_is_refused_never_waited_on(volume_ws, planted):
    path = volume_ws / ("scan.raw" if planted == "data file" else "scan.mhd")
    path.unlink()
    os.mkfifo(path)
    what = "MetaImage data file" if planted == "data file" else "Input"
    run, _ = victim(run_and_read("pixels"), volume_ws, timeout=60)
    assert run[0] == "ok" and run[1][0] is False
    assert f"{what} '{path}' is a FIFO, not a data file." in run[1][1]


# --- node literals naming a file: a FIFO or a device is refused --------------------------------

LITERAL_NODES = {
    "image_metadata": ("path", "meta"),
    "image_to_dataframe": ("path", "pixels"),
    "tidy_excel_data": ("path_excel", "tables"),
}


@pytest.fixture
def literal_ws(tmp_path):
    """A shared workspace whose nodes read files named by literal paths."""
    ws = tmp_path / "ws"
    ws.mkdir()
    np.arange(6, dtype=np.int16).tofile(ws / "scan.raw")
    (ws / "scan.mhd").write_text(HEADER.format(data="scan.raw"))
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    for number, (node_type, (port, label)) in enumerate(LITERAL_NODES.items(), start=1):
        kind = "DICT" if node_type == "tidy_excel_data" else "DATAFRAME"
        project.add_node(str(10 * number), node_type, [InputPortSpec(port, value=str(ws / "scan.mhd"))],
                         [OutputPortSpec(str(10 * number + 1), "result", kind, True, label=label)])
    project.export_to_xml(ws / "vantorel.xml")
    project.close()
    return ws


@pytest.mark.parametrize("node_type", LITERAL_NODES)
@pytest.mark.parametrize("planted", ["fifo", "/dev/zero"])
def test_a_literal_path_to_a_fifo_or_device_is_refused(literal_ws, node_type, planted):
    if planted == "fifo":
        os.mkfifo(literal_ws / "pipe.mhd")
        target, kind = str(literal_ws / "pipe.mhd"), "a FIFO"
    else:
        target, kind = planted, "a character device"

    def plant(root):
        for node in root.iter("node"):
            port = node.find("inputPort")
            # The other nodes read the ordinary header: only this one is attacked.
            if node.get("type") == node_type:
                port.set("value", target)

    edit_spec(literal_ws, plant)
    run, direct = victim(f"""
        from vantorel.collection import image
        from vantorel.collection.excel.main import tidy_excel_data
        node = {{"image_metadata": image.image_metadata, "image_to_dataframe": image.image_to_dataframe,
                 "tidy_excel_data": tidy_excel_data}}[{node_type!r}]
        print(json.dumps([attempt(lambda: Vantorel(workspace_path=ws).run(lazy=False)),
                          attempt(lambda: node({target!r}))]))
    """, literal_ws, timeout=60)
    assert run[0] == "ok" and run[1][0] is False and f"'{target}' is {kind}, not a data file." in run[1][1]
    assert direct[0] == "ValueError" and direct[1].endswith(f"'{target}' is {kind}, not a data file.")


# --- time series: their files stay in their input's folder ---------------------------------------

@pytest.fixture
def series_ws(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    for i in range(2):
        pd.DataFrame({"price": [float(i)], "item": [f"t{i}"]}).to_csv(ws / f"t{i}.csv", index=False)
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", "t0.csv", label="series", temporalFiles="t0.csv|t1.csv", header="True")
    project.export_to_xml(ws / "vantorel.xml")
    assert project.run() == (True, "")
    assert project.get_dataset("series", time=1)["item"].tolist() == ["t1"]
    project.close()
    return ws


@pytest.mark.parametrize("entry", ["{outside}/secret.csv", "../outside/secret.csv", "link"])
def test_time_series_files_stay_in_their_folder(series_ws, outside, entry):
    if entry == "link":
        (series_ws / "t1.csv").unlink()
        (series_ws / "t1.csv").symlink_to(outside / "secret.csv")
        entry, refusal = "t1.csv", f"Input '{series_ws / 't1.csv'}' is reached through a link"
    else:
        entry = entry.format(outside=outside)
        refusal = f"Time-slice file '{entry}' is not a file inside its input's folder {series_ws}."
    edit_spec(series_ws, lambda root: element(root, "input", id="1").set("temporalFiles", f"t0.csv|{entry}"))
    run, read = victim("""
        project = Vantorel(workspace_path=ws)
        run = attempt(lambda: project.run(lazy=False))
        print(json.dumps([run, attempt(lambda: project.get_dataset("series", time=1))]))
    """, series_ws)
    assert run[0] == "ok" and SECRET not in json.dumps(run)
    assert read[0] != "ok" and refusal in read[1] and SECRET not in read[1]
    assert not holds_anywhere(series_ws, SECRET)


# --- a local-looking location that is a link ----------------------------------------------------

@pytest.fixture
def sales_ws(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    pd.DataFrame({"price": [5.0, 12.0], "item": ["a", "b"]}).to_csv(ws / "sales.csv", index=False)
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", "sales.csv", label="sales", header="True")
    project.add_node("20", "filter_less_than",
                     [InputPortSpec("df", "1"), InputPortSpec("column", value="price"),
                      InputPortSpec("value", value="10", type="FLOAT")],
                     [OutputPortSpec("21", "result", "DATAFRAME", True, label="cheap")])
    project.export_to_xml(ws / "vantorel.xml")
    assert project.run() == (True, "")
    project.close()
    return ws


def test_a_local_location_that_links_to_the_environment_is_refused(sales_ws):
    (sales_ws / "sales.csv").unlink()
    (sales_ws / "sales.csv").symlink_to("/proc/self/environ")
    run, read, metadata = victim("""
        project = Vantorel(workspace_path=ws)
        print(json.dumps([attempt(lambda: project.run(lazy=False)), attempt(lambda: project.get_dataset("sales")),
                          attempt(project.get_datasets_metadata)]))
    """, sales_ws, VANTOREL_TEST_API_KEY=SECRET)
    refusal = f"Input '{sales_ws / 'sales.csv'}' is reached through a link"
    assert run[0] == "ok" and run[1][0] is False and refusal in run[1][1]
    assert read[0] != "ok" and refusal in read[1]
    assert SECRET not in json.dumps([run, read, metadata])
    assert not holds_anywhere(sales_ws, SECRET)


def test_an_absolute_location_in_the_spec_is_still_read(sales_ws, outside):
    """A spec may name any file its user can read: an absolute location is read, links and all."""
    pd.DataFrame({"price": [1.0, 50.0], "item": ["mine", "big"]}).to_csv(outside / "mine.csv", index=False)
    (outside / "mine_link.csv").symlink_to(outside / "mine.csv")
    edit_spec(sales_ws, lambda root: element(root, "input", id="1").set("location", str(outside / "mine_link.csv")))
    run, read = victim(run_and_read("cheap"), sales_ws)
    assert run == ["ok", [True, ""]] and read[0] == "ok" and "mine" in read[1] and "big" not in read[1]
