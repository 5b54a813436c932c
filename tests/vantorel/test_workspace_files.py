"""A received workspace, tried as an attacker would: links that are read or
written through, special files, links swapped in and out by another process
while vantorel works, a workspace moved elsewhere, and failures that must be
clear and leave nothing half done.

The workspace is built with the public API, the attack is planted, and what the
victim does runs in a fresh interpreter with a timeout: a FIFO that is waited
on fails its test instead of hanging the suite."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import time

import pandas as pd
import pytest

from forkserver import run_python
from vantorel import vantorel as core
from vantorel.connectors import OrvoConnector
from vantorel.inputforge import build_vantorel_inputs, create_specifications_xml
from vantorel.parser import InputPortSpec, OutputPortSpec

SALES = pd.DataFrame({"price": [5.0, 12.0, 8.0], "item": ["a", "b", "c"]})
CHEAP = SALES[SALES.price < 10]


def add_filter(project, node_id, source, port_id, label):
    project.add_node(node_id, "filter_less_than",
                     [InputPortSpec("df", source), InputPortSpec("column", value="price"),
                      InputPortSpec("value", value="10", type="FLOAT")],
                     [OutputPortSpec(port_id, "result", "DATAFRAME", True, label=label)])


def shared_workspace(ws):
    """A workspace as its owner builds and shares it: inputs registered, a filter
    node, the spec saved, a run, the VisuSpec file written."""
    ws.mkdir(parents=True)
    SALES.to_csv(ws / "sales.csv", index=False)
    build_vantorel_inputs(str(ws), [str(ws / "sales.csv")])
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    add_filter(project, "20", project.spec.inputs[0].id, "21", "cheap")
    project.export_to_xml(ws / "vantorel.xml")
    assert project.run() == (True, "")
    create_specifications_xml(str(ws))
    OrvoConnector.from_vantorel(project).update_visuspec_xml(ws / "specifications.xml")
    project.close()
    return ws


@pytest.fixture
def received(tmp_path):
    return shared_workspace(tmp_path / "ws")


@pytest.fixture
def outside(tmp_path):
    """What lies beside the workspace: a file of the user's, another project, secrets."""
    folder = tmp_path / "outside"
    folder.mkdir()
    (folder / "precious.txt").write_text("precious")
    (folder / "secret.json").write_text('{"stolen": {"rows": 1, "fields": [{"id": "1", "name": "stolen"}]}}')
    (folder / "secret.xml").write_text('<visuSpec name="stolen"><datas password="hunter2"/></visuSpec>')
    other = shared_workspace(folder / "other")
    (other / "pipeline").rename(folder / "other_pipeline")  # a finished project: its spec is what counts
    return folder


def snapshot(folder):
    """Every entry below `folder`: relative path -> bytes, "folder" or the link's target."""
    found = {}
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[relative] = "-> " + os.readlink(path)
            elif os.path.isdir(path):
                found[relative] = "folder"
            else:
                with open(path, "rb") as file:
                    found[relative] = file.read()
    return found


def holds_anywhere(folder, needle: bytes) -> bool:
    return any(isinstance(v, bytes) and needle in v for v in snapshot(folder).values())


PRELUDE = """
import json, os, sys
from pathlib import Path
from vantorel.vantorel import Vantorel
from vantorel.connectors import OrvoConnector
from vantorel.inputforge import (build_vantorel_inputs, count_vantorel_inputs, extract_datasets_metadata,
                                 remove_vantorel_inputs)
ws = Path(sys.argv[1])

def attempt(call):
    try:
        result = call()
        return ["ok", result if isinstance(result, (list, tuple, int, str, type(None))) else repr(result)]
    except Exception as error:
        return [type(error).__name__, str(error)]
"""


def victim(code, ws, *args, timeout=180):
    """Runs `code` after PRELUDE in a fresh interpreter; returns what it printed last, as JSON."""
    done = run_python(PRELUDE + textwrap.dedent(code), ws, *args, timeout=timeout,
                      env=dict(os.environ, DO_NOT_TRACK="1"), cwd=ws.parent)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


# --- a vantorel.xml link: another project's spec is never rewritten --------------------------

SPEC_ACTIONS = {
    "build": "build_vantorel_inputs(str(ws), [str(ws / 'sales.csv')])",
    "build onto the spec": "build_vantorel_inputs(str(ws), [str(ws / 'more.csv')], existing_xml=str(ws / 'vantorel.xml'))",
    "remove": "remove_vantorel_inputs(str(ws), ['sales.csv'])",
    "count": "count_vantorel_inputs(str(ws))",
    "open": "Vantorel(workspace_path=ws)",
    "load": "Vantorel().load(xml_spec=ws / 'vantorel.xml')",
}


@pytest.mark.parametrize("action", SPEC_ACTIONS)
def test_a_linked_spec_is_never_read_or_written_through(received, outside, action):
    SALES.to_csv(received / "more.csv", index=False)
    (received / "vantorel.xml").unlink()
    (received / "vantorel.xml").symlink_to(outside / "other" / "vantorel.xml")
    before = snapshot(outside)
    result = victim(f"print(json.dumps(attempt(lambda: {SPEC_ACTIONS[action]})))", received)
    assert result == ["ValueError", f"Spec file '{received / 'vantorel.xml'}' is reached through a link: "
                                    "workspace files are read without following links."]
    assert snapshot(outside) == before


def test_writing_the_spec_replaces_a_link_in_its_place(received, outside):
    (received / "vantorel.xml").unlink()
    (received / "vantorel.xml").symlink_to(outside / "other" / "vantorel.xml")
    before = snapshot(outside)
    result = victim("""
        project = Vantorel(xml_spec="", workspace_path=ws)
        project.add_input("9", str(ws / "sales.csv"), label="mine")
        project.export_to_xml(ws / "vantorel.xml")
        print(json.dumps([len(Vantorel(workspace_path=ws).spec.inputs), os.path.islink(ws / "vantorel.xml")]))
    """, received)
    assert result == [1, False] and snapshot(outside) == before


# --- the statistics store and the VisuSpec file: outside content never comes in ----------------

@pytest.mark.parametrize("plant", ["store file", "store folder"])
def test_a_linked_statistics_store_is_refused_and_never_copied_in(received, outside, plant):
    if plant == "store file":
        (received / ".vantorel" / "metadata.json").unlink()
        (received / ".vantorel" / "metadata.json").symlink_to(outside / "secret.json")
    else:
        shutil.rmtree(received / ".vantorel")
        (outside / "store").mkdir()
        (outside / "store" / "metadata.json").write_text((outside / "secret.json").read_text())
        (received / ".vantorel").symlink_to(outside / "store", target_is_directory=True)
    before = snapshot(outside)
    run, metadata, connector = victim("""
        project = Vantorel(workspace_path=ws)
        print(json.dumps([attempt(lambda: project.run(lazy=False)), attempt(project.get_datasets_metadata),
                          attempt(lambda: OrvoConnector.from_vantorel(project).generate_visuspec_xml())]))
    """, received)
    store = received / ".vantorel" / "metadata.json"
    assert run[0] == "ok" and run[1][0] is False and f"Statistics store '{store}'" in run[1][1]
    assert metadata == connector == ["StatisticsStoreError", f"Statistics store '{store}' is reached through a "
                                                             "link: workspace files are read without following links."]
    assert snapshot(outside) == before and not holds_anywhere(received, b"stolen")


def test_a_linked_visuspec_file_is_refused_and_never_copied_in(received, outside):
    (received / "specifications.xml").unlink()
    (received / "specifications.xml").symlink_to(outside / "secret.xml")
    before = snapshot(outside)
    result = victim("""
        connector = OrvoConnector.from_vantorel(Vantorel(workspace_path=ws))
        print(json.dumps([attempt(lambda: connector.update_visuspec_xml(ws / "specifications.xml")),
                          attempt(lambda: extract_datasets_metadata(str(ws)))]))
    """, received)
    refusal = ["ValueError", f"VisuSpec file '{received / 'specifications.xml'}' is reached through a link: "
                             "workspace files are read without following links."]
    assert result == [refusal, refusal]
    assert snapshot(outside) == before and not holds_anywhere(received, b"hunter2")


# --- special files: refused, never waited on or read without end --------------------------------

def plant_fifo(ws, relative):
    path = ws / relative
    if path.exists():
        path.unlink()
    os.mkfifo(path)
    return path


SPECIAL = [
    # (planted at, what is planted, what the victim does, what it gets)
    ("vantorel.xml", "fifo", "Vantorel(workspace_path=ws)", "Spec file '{path}' is a FIFO, not a regular file."),
    ("vantorel.xml", "fifo", "Vantorel().load(xml_spec=ws / 'vantorel.xml')",
     "Spec file '{path}' is a FIFO, not a regular file."),
    ("vantorel.xml", "fifo", "build_vantorel_inputs(str(ws), [str(ws / 'sales.csv')])",
     "Spec file '{path}' is a FIFO, not a regular file."),
    ("vantorel.xml", "/dev/zero", "Vantorel().load(xml_spec=ws / 'vantorel.xml')",
     "Spec file '{path}' is reached through a link: workspace files are read without following links."),
    ("vantorel.xml", "huge", "Vantorel(workspace_path=ws)",
     "Spec file '{path}' is larger than the 268435456 bytes a workspace file may hold."),
    ("vantorel.xml", "folder", "Vantorel(workspace_path=ws)", "Spec file '{path}' is a folder, not a regular file."),
    (".vantorel/metadata.json", "fifo", "Vantorel(workspace_path=ws).get_datasets_metadata()",
     "Statistics store '{path}' is a FIFO, not a regular file."),
    (".vantorel/metadata.json", "fifo", "Vantorel(workspace_path=ws).run(lazy=False)",
     "Statistics store '{path}' is a FIFO, not a regular file."),
    ("specifications.xml", "fifo",
     "OrvoConnector.from_vantorel(Vantorel(workspace_path=ws)).update_visuspec_xml(ws / 'specifications.xml')",
     "VisuSpec file '{path}' is a FIFO, not a regular file."),
    ("specifications.xml", "fifo", "extract_datasets_metadata(str(ws))",
     "VisuSpec file '{path}' is a FIFO, not a regular file."),
    ("pipe.csv", "fifo",
     "build_vantorel_inputs(str(ws), [str(ws / 'pipe.csv')], existing_xml=str(ws / 'vantorel.xml'))",
     "Input '{path}' is a FIFO, not a data file."),
    ("sales.csv", "fifo", "Vantorel(workspace_path=ws).run(lazy=False)", "Input '{path}' is a FIFO, not a data file."),
    # Named relative to the workspace: the link itself is refused, whatever it leads to.
    ("sales.csv", "/dev/zero", "Vantorel(workspace_path=ws).run(lazy=False)",
     "Input '{path}' is reached through a link"),
]


@pytest.mark.parametrize("where, planted, action, message", SPECIAL,
                         ids=[f"{w} {p} {a.split('(')[0]}" for w, p, a, _ in SPECIAL])
def test_special_files_are_refused_never_waited_on(received, where, planted, action, message):
    path = received / where
    if planted == "fifo":
        plant_fifo(received, where)
    elif planted == "folder":
        path.unlink()
        path.mkdir()
    elif planted == "huge":
        with open(path, "r+b") as file:
            file.truncate(300 * 1024 * 1024)  # sparse: no disk is used
    else:
        path.unlink()
        path.symlink_to(planted)
    kind, text = victim(f"print(json.dumps(attempt(lambda: {action})))", received, timeout=120)
    expected = message.format(path=path)
    if action.endswith("run(lazy=False)"):
        assert kind == "ok" and text[0] is False and expected in text[1]
    else:
        assert expected == text and kind in ("ValueError", "StatisticsStoreError")


# --- races: a second process swaps links in and out while runs and builds happen ----------------

SWAPPER = """
import os, shutil, sys, time
path, target, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
aside, link = path + ".aside", path + ".link"
end, swaps = time.monotonic() + seconds, 0
while time.monotonic() < end:
    try:
        os.symlink(target, link)
        if os.path.isdir(path) and not os.path.islink(path):
            os.rename(path, aside)  # a folder: moved aside, a link put in its place, then back
            os.rename(link, path)
        else:
            os.replace(link, path)  # a file, or nothing yet: the link takes its name
        swaps += 1
    except OSError:
        pass
    time.sleep(0.0002)
    try:
        if os.path.islink(path):
            os.unlink(path)
        if os.path.lexists(aside):
            os.rename(aside, path)
    except OSError:
        shutil.rmtree(aside, ignore_errors=True)
    try:
        os.unlink(link)  # the builder may have removed it as a stranger in the project
    except OSError:
        pass
print(swaps)
"""

RUNS = """
import time
end, results = time.monotonic() + float(sys.argv[2]), []
while time.monotonic() < end:
    results.append(attempt(lambda: Vantorel(workspace_path=ws, kedro_viz=False).run(lazy=False)))
print(json.dumps(results))
"""

BUILDS = """
import time
from vantorel.parser import InputPortSpec, OutputPortSpec
end, results, n = time.monotonic() + float(sys.argv[2]), [], 100
while time.monotonic() < end:
    def edit():
        global n
        project = Vantorel(workspace_path=ws, kedro_viz=False)  # a whole build
        n += 2
        project.add_node(str(n), "filter_less_than",
                         [InputPortSpec("df", "21"), InputPortSpec("column", value="price"),
                          InputPortSpec("value", value=str(n), type="FLOAT")],
                         [OutputPortSpec(str(n + 1), "result", "DATAFRAME", True, label=f"n{n}")])
        project.remove_node(str(n))
    results.append(attempt(edit))
print(json.dumps(results))
"""


@pytest.mark.slow(12)
@pytest.mark.parametrize("where, folder, work", [
    ("pipeline/data/cheap.parquet", False, RUNS),
    ("pipeline/data", True, RUNS),
    (".vantorel", True, RUNS),
    ("pipeline/conf/base", True, BUILDS),
])
def test_links_swapped_in_meanwhile_lead_no_write_outside(received, outside, where, folder, work):
    target = outside if folder else outside / "precious.txt"
    before = snapshot(outside)
    seconds = 6
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(received / where), str(target), str(seconds)],
                               stdout=subprocess.PIPE, text=True)
    try:
        results = victim(work, received, seconds, timeout=300)
    finally:
        swaps = int(swapper.communicate(timeout=60)[0])
    assert swaps > 0 and results
    assert snapshot(outside) == before
    assert "SystemError" not in {kind for kind, _ in results}


@pytest.mark.parametrize("where, folder", [("pipeline/data/cheap.parquet", False), ("pipeline/data", True)])
def test_kedro_run_saves_through_the_same_guard(received, outside, where, folder):
    """kedro run in the project folder, as a user types it: the catalog's datasets
    replace a planted link, never write through it."""
    path = received / where
    if folder:
        shutil.rmtree(path)
    else:
        path.unlink()
    path.symlink_to(outside if folder else outside / "precious.txt", target_is_directory=folder)
    before = snapshot(outside)
    done = subprocess.run([sys.executable, "-m", "kedro", "run"], cwd=received / "pipeline", capture_output=True,
                          text=True, timeout=300, env=dict(os.environ, DO_NOT_TRACK="1"))
    assert done.returncode == 0, done.stderr[-3000:]
    assert snapshot(outside) == before and not path.is_symlink()
    cheap = pd.read_parquet(received / "pipeline" / "data" / "cheap.parquet")
    pd.testing.assert_frame_equal(cheap.reset_index(drop=True), CHEAP.reset_index(drop=True))


# --- a workspace moved elsewhere reads its own files ---------------------------------------------

def test_a_copied_workspace_reads_its_own_files(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    elsewhere = tmp_path / "elsewhere.csv"
    SALES.to_csv(ws / "sales.csv", index=False)
    SALES.assign(price=SALES.price * 2).to_csv(elsewhere, index=False)
    build_vantorel_inputs(str(ws), [str(ws / "sales.csv"), str(elsewhere)])
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    add_filter(project, "20", next(i.id for i in project.spec.inputs if i.label == "sales"), "21", "cheap")
    assert project.run() == (True, "")
    assert project.promote_leaves() == [("21", "cheap")]
    project.export_to_xml(ws / "vantorel.xml")
    project.close()
    from lxml import etree

    locations = sorted(e.get("location") for e in etree.parse(str(ws / "vantorel.xml")).iter("input"))
    assert locations == sorted([str(elsewhere), "pipeline/data/inputs/cheap.parquet", "sales.csv"])

    copy = tmp_path / "copy"
    shutil.copytree(ws, copy, symlinks=True)
    shutil.rmtree(ws)
    run, prices = victim("""
        project = Vantorel(workspace_path=ws, kedro_viz=False)
        run = attempt(lambda: project.run(lazy=False))
        print(json.dumps([run, {i.label: project.get_dataset(i.id)["price"].tolist() for i in project.spec.inputs}]))
    """, copy)
    assert run == ["ok", [True, ""]]
    assert prices == {"sales": [5.0, 12.0, 8.0], "elsewhere": [10.0, 24.0, 16.0], "cheap": [5.0, 8.0]}


@pytest.mark.parametrize("workspace_link", [False, True])
def test_locations_inside_are_written_relative_and_others_kept(tmp_path, workspace_link):
    ws = tmp_path / "ws"
    (ws / "sub").mkdir(parents=True)
    if workspace_link:  # the host names the workspace by a link: locations are compared resolved too
        (tmp_path / "ws_link").symlink_to(ws, target_is_directory=True)
    project = core.Vantorel(workspace_path=tmp_path / "ws_link" if workspace_link else ws, kedro_viz=False)
    for key, location in [("1", ws / "sub" / "a.csv"), ("2", tmp_path / "out.csv"), ("3", "rel.csv"),
                          ("4", str(ws) + "/../ws/b.csv"), ("5", "")]:
        project.add_input(key, str(location), label=f"i{key}")
    project.export_to_xml(ws / "vantorel.xml")
    project.export_to_xml(tmp_path / "elsewhere.xml")  # a spec file outside the workspace keeps every path
    from lxml import etree

    def stored(path):
        return [e.get("location") for e in etree.parse(str(path)).iter("input")]

    assert stored(ws / "vantorel.xml") == ["sub/a.csv", str(tmp_path / "out.csv"), "rel.csv", "b.csv", ""]
    assert stored(tmp_path / "elsewhere.xml")[:2] == [str(ws / "sub" / "a.csv"), str(tmp_path / "out.csv")]


def test_an_older_spec_with_absolute_locations_is_still_read(tmp_path, spec_xml):
    ws = tmp_path / "ws"
    ws.mkdir()
    SALES.to_csv(ws / "sales.csv", index=False)
    (ws / "vantorel.xml").write_text(spec_xml.replace('location="sales.csv"', f'location="{ws / "sales.csv"}"'))
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    assert project.run() == (True, "")
    pd.testing.assert_frame_equal(project.get_dataset("3").reset_index(drop=True), CHEAP.reset_index(drop=True))


# --- clear, all-or-nothing failures ---------------------------------------------------------------

MALFORMED = [
    b"not json",
    b"\xff\xfe\x00garbage",
    b"[" * 100_000,
    b"[]",
    b'{"a": 5}',
    b'{"a": {"fields": 3}}',
    b'{"a": {"fields": [{"id": "1"}]}}',
    b'{"a": {"fields": [{"id": "1", "name": "x", "bogus": 1}]}}',
    b'{"a": {"fields": [{"id": "1", "name": {"deep": [1]}}]}}',
    b'{"a": {"rows": "3", "fields": []}}',
    b'{"a": {"partitions": [1], "fields": []}}',
]


@pytest.mark.parametrize("content", MALFORMED, ids=range(len(MALFORMED)))
def test_a_malformed_statistics_store_is_a_clear_error(received, content):
    store = received / ".vantorel" / "metadata.json"
    store.write_bytes(content)
    project = core.Vantorel(workspace_path=received, kedro_viz=False)
    for call in (project.get_datasets_metadata, lambda: OrvoConnector.from_vantorel(project).generate_visuspec_xml()):
        with pytest.raises(ValueError, match=f"^Statistics store '{store}' "):
            call()


def test_a_store_that_cannot_be_read_or_written_fails_the_run(received):
    result = victim("""
        project = Vantorel(workspace_path=ws, kedro_viz=False)
        (ws / ".vantorel" / "metadata.json").write_text("{broken")
        malformed = attempt(lambda: project.run(lazy=False))
        import shutil
        shutil.rmtree(ws / ".vantorel")
        (ws / ".vantorel").write_text("a file where the store's folder belongs")
        blocked = attempt(lambda: project.run(lazy=False))
        print(json.dumps([malformed, blocked]))
    """, received)
    store = received / ".vantorel" / "metadata.json"
    for kind, (ok, message) in result:
        assert kind == "ok" and ok is False and f"Statistics store '{store}'" in message


def test_a_spec_file_that_is_a_folder_is_named(received):
    (received / "vantorel.xml").unlink()
    (received / "vantorel.xml").mkdir()
    with pytest.raises(ValueError, match=f"^Spec file '{received / 'vantorel.xml'}' is a folder"):
        core.Vantorel(workspace_path=received)


class TestPromotionIsAllOrNothing:
    @pytest.fixture
    def two_leaves(self, received):
        project = core.Vantorel(workspace_path=received, kedro_viz=False)
        add_filter(project, "30", project.spec.inputs[0].id, "31", "also")
        assert project.run() == (True, "")
        return project

    def test_a_leaf_that_cannot_be_promoted_stops_it_before_any_move(self, two_leaves, received, outside):
        data = received / "pipeline" / "data"
        (data / "also.parquet").unlink()
        (data / "also_partitioned").symlink_to(outside, target_is_directory=True)
        inputs = list(two_leaves.spec.inputs)
        with pytest.raises(ValueError, match="Refused to follow the link .*also_partitioned"):
            two_leaves.promote_leaves()
        assert (data / "cheap.parquet").is_file() and not list((data / "inputs").iterdir())
        assert two_leaves.spec.inputs == inputs and len(two_leaves.spec.nodes) == 2

    def test_a_move_that_fails_puts_back_what_moved(self, two_leaves, received, monkeypatch):
        import vantorel.security as security

        calls = []
        real_move = security.move

        def failing_second(source, target, root):
            calls.append(source)
            if len(calls) == 2:
                raise OSError(28, "No space left on device")
            real_move(source, target, root)  # the first move, and the one that puts it back

        monkeypatch.setattr(security, "move", failing_second)
        data = received / "pipeline" / "data"
        inputs = list(two_leaves.spec.inputs)
        with pytest.raises(OSError, match="No space left"):
            two_leaves.promote_leaves()
        assert (data / "cheap.parquet").is_file() and (data / "also.parquet").is_file()
        assert not list((data / "inputs").iterdir()) and two_leaves.spec.inputs == inputs


def test_a_label_too_long_for_a_file_name_is_a_clear_error(received):
    project = core.Vantorel(workspace_path=received, kedro_viz=False)
    add_filter(project, "40", project.spec.inputs[0].id, "41", "x" * 300)
    ok, message = project.run()
    assert not ok and "is longer than the 255 bytes a file name may have" in message
    with pytest.raises(Exception, match="longer than the 255 bytes") as raised:
        project.get_dataset("41")
    assert "Errno 36" not in str(raised.value)
    with pytest.raises(ValueError, match="longer than the 255 bytes"):
        project.promote_leaves()
    assert (received / "pipeline" / "data" / "cheap.parquet").is_file()


def test_an_input_location_is_never_interpolated(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    name = ws / "sales_${oc.env:HOME}_\\${x}.csv"
    SALES.to_csv(name, index=False)
    build_vantorel_inputs(str(ws), [str(name)])
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    add_filter(project, "20", project.spec.inputs[0].id, "21", "cheap")
    assert project.run() == (True, "")
    assert project._get_catalog()[project.spec.get_name(project.spec.inputs[0].id)]._filepath.name == name.name
    pd.testing.assert_frame_equal(project.get_dataset("21").reset_index(drop=True), CHEAP.reset_index(drop=True))
