"""Input building over a real project object: formats, options, stable and
project IDs, skipped files, time series, Excel tidy nodes, removal and counting
of inputs in the written vantorel.xml."""

import json
import logging
import os
import zlib
from pathlib import Path

import pytest
from lxml import etree

from vantorel.inputforge import (
    _stable_input_id,
    build_vantorel_inputs,
    count_vantorel_inputs,
    remove_vantorel_inputs,
)


@pytest.fixture
def core():
    return pytest.importorskip("vantorel.vantorel")


def spec_inputs(ws):
    root = etree.parse(str(Path(ws) / "vantorel.xml")).getroot()
    return [dict(e.attrib) for e in root.iter("input")]


def spec_nodes(ws):
    root = etree.parse(str(Path(ws) / "vantorel.xml")).getroot()
    return [
        (dict(n.attrib), [dict(p.attrib) for p in n.iter("inputPort")], [dict(p.attrib) for p in n.iter("outputPort")])
        for n in root.iter("node")
    ]


def real(path):
    return os.path.realpath(path)


def stored(ws, path):
    """A location as the spec file keeps it: a file inside the workspace relative to it."""
    return os.path.relpath(real(path), real(ws))


@pytest.fixture
def ws(tmp_path):
    folder = tmp_path / "ws"
    folder.mkdir()
    return folder


def write(folder, name, text="a,b\n1,2\n"):
    path = folder / name
    path.write_text(text)
    return str(path)


# --- stable IDs and counting: no project object involved ---------------------


@pytest.mark.parametrize("stem, expected", [("abc", "2578"), ("", "1000"), ("report", "2124"), ("report_node", "8094"), ("report_out", "3286")])
def test_stable_input_id(stem, expected):
    assert _stable_input_id(stem) == expected


@pytest.mark.parametrize("stem", ["données", "日本語のファイル", "x" * 200_000, "a\tb c"])
def test_stable_input_id_is_zlib_crc32_of_utf8(stem):
    assert _stable_input_id(stem) == str(zlib.crc32(stem.encode("utf-8")) % 9000 + 1000)


@pytest.mark.parametrize(
    "text, expected",
    [
        (None, 0),
        ("<vantorel><inputs>", 0),
        ("", 0),
        ('<vantorel><inputs><input id="1"/><input id="2"/></inputs><pipeline/></vantorel>', 2),
        ('<vantorel><deep><inputs><input/></inputs></deep><input/></vantorel>', 2),
        ('<input><input/></input>', 1),  # the root itself is not counted
        ('<v xmlns="urn:x"><input/></v>', 0),  # a namespaced element is another name
    ],
)
def test_count_vantorel_inputs(ws, text, expected):
    if text is not None:
        (ws / "vantorel.xml").write_text(text)
    assert count_vantorel_inputs(str(ws)) == expected


def test_count_passes_path_refusals_on(ws):
    with pytest.raises(ValueError):
        count_vantorel_inputs(str(ws) + "\x00")


# --- building --------------------------------------------------------------


def test_fresh_build_registers_each_kind_of_file(core, ws, caplog):
    csv_path = write(ws, "a.csv", "x;y\n1;2\n3;4\n")
    json_path = write(ws, "DATA.JSON", json.dumps({"rows": [{"a": 1, "b": 2}, {"a": 3, "b": 4}]}))
    bad_json = write(ws, "broken.json", "{not json")
    plain = write(ws, "notes", "1\n")
    parquet = write(ws, "t.parquet", "")
    folder = ws / "scan.csv"
    folder.mkdir()
    skipped = [write(ws, "vol.zraw", ""), write(ws, "img.DCM", "")]
    caplog.set_level(logging.INFO, logger="vantorel.inputforge")

    build_vantorel_inputs(str(ws), [csv_path, None, Path(json_path), bad_json, plain, parquet, str(folder), *skipped])

    inputs = {i["id"]: i for i in spec_inputs(ws)}
    assert list(inputs) == [_stable_input_id(s) for s in ("a", "DATA", "broken", "notes", "t", "scan.csv")]
    a, data, broken, notes, t, scan = inputs.values()
    # No label given: the project names the input after its file stem.
    assert (a["location"], a["format"], a["visibility"], a["label"]) == (stored(ws, csv_path), "CSV", "true", "a")
    assert (a["header"], a["fieldSeparator"], a["skipLines"]) == ("True", ";", "0")
    assert (data["format"], data["visibility"], data["json_pattern"], data["root_key"], data["json_columns"]) == (
        "JSON", "false", "array_of_objects", "rows", "a,b")
    assert (broken["format"], broken["visibility"]) == ("JSON", "false")
    assert not {"json_pattern", "root_key", "json_columns"} & set(broken)
    assert (notes["format"], notes["visibility"]) == ("", "true")
    assert t["format"] == "PARQUET"
    assert (scan["format"], scan["location"], scan["visibility"]) == ("DICOM", "scan.csv", "true")
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR and r.name == "vantorel.inputforge"]
    assert len(errors) == 1 and errors[0].startswith("build_vantorel_inputs: JSON characterization failed: ")
    assert f'build_vantorel_inputs: CSV characterization "a.csv": ' in caplog.text


def test_unsniffable_csv_gets_default_options(core, ws):
    build_vantorel_inputs(str(ws), [write(ws, "one.csv", "value\n")])
    (only,) = spec_inputs(ws)
    assert (only["header"], only["fieldSeparator"], only["skipLines"]) == ("True", ",", "0")


def test_empty_file_list_writes_an_empty_spec(core, ws):
    build_vantorel_inputs(str(ws), [])
    assert count_vantorel_inputs(str(ws)) == 0
    assert etree.parse(str(ws / "vantorel.xml")).getroot().tag == "vantorel"


def test_colliding_stable_ids_are_raised_by_one(core, ws):
    target = zlib.crc32(b"a") % 9000
    twin = next(f"f{i}" for i in range(10**6) if zlib.crc32(f"f{i}".encode()) % 9000 == target)
    build_vantorel_inputs(str(ws), [write(ws, "a.csv"), write(ws, f"{twin}.csv")])
    first = int(_stable_input_id("a"))
    assert [i["id"] for i in spec_inputs(ws)] == [str(first), str(first + 1)]


def test_same_file_twice_is_skipped(core, ws, caplog):
    caplog.set_level(logging.INFO, logger="vantorel.inputforge")
    a = write(ws, "a.csv")
    build_vantorel_inputs(str(ws), [a, str(ws / "sub" / ".." / "a.csv")])
    assert len(spec_inputs(ws)) == 1
    assert "build_vantorel_inputs: 'a.csv' already in vantorel, skipping" in caplog.messages


def test_two_files_of_one_name_are_refused(core, ws):
    sub = ws / "sub"
    sub.mkdir()
    a, other = write(ws, "a.csv"), write(sub, "a.csv")
    with pytest.raises(ValueError, match=f"'{other}' has the file name of '{a}', which is another file"):
        build_vantorel_inputs(str(ws), [a, other])
    assert not (ws / "vantorel.xml").exists()


@pytest.mark.parametrize("same", [False, True], ids=["the user's own file", "the file already registered"])
def test_a_received_input_of_the_same_file_name(core, tmp_path, ws, caplog, same):
    """A sender's spec holds vendor/measurements.csv; the user registers their own
    measurements.csv: refused, never skipped in favour of the sender's file. The
    sender's file itself registered again stays a no-op."""
    vendor = ws / "vendor"
    vendor.mkdir()
    theirs = write(vendor, "measurements.csv", "t,v\n1,666\n")
    build_vantorel_inputs(str(ws), [theirs])
    spec = ws / "vantorel.xml"
    received = spec.read_bytes()
    (input_id,) = [i["id"] for i in spec_inputs(ws)]
    home = tmp_path / "home"
    home.mkdir()
    mine = theirs if same else write(home, "measurements.csv", "t,v\n1,2\n")
    caplog.set_level(logging.INFO, logger="vantorel.inputforge")
    if same:
        build_vantorel_inputs(str(ws), [mine], existing_xml=str(spec))
        assert "build_vantorel_inputs: 'measurements.csv' already in vantorel, skipping" in caplog.messages
        assert [i["location"] for i in spec_inputs(ws)] == [os.path.join("vendor", "measurements.csv")]
        return
    with pytest.raises(ValueError) as raised:
        build_vantorel_inputs(str(ws), [mine], existing_xml=str(spec))
    assert str(raised.value) == (
        f"build_vantorel_inputs: '{mine}' has the file name of input {input_id} ('vendor/measurements.csv'), "
        "which is another file; rename one of them to register both.")
    assert spec.read_bytes() == received
    assert not [m for m in caplog.messages if "already in vantorel" in m]


def test_workbooks_get_a_tidy_node_each(core, ws):
    report = write(ws, "report.xlsx", "")
    other = write(ws, "b.ods", "")
    build_vantorel_inputs(str(ws), [report, other])
    inputs = spec_inputs(ws)
    assert [(i["id"], i["format"], i["visibility"]) for i in inputs] == [("2124", "XLSX", "false"), (_stable_input_id("b"), "XLSX", "false")]
    node, ports_in, ports_out = spec_nodes(ws)[0]
    assert (node["id"], node["type"], node["label"]) == ("8094", "tidy_excel_data", "Excel Tidy Data report")
    # Relative to the workspace, as input locations: a copied workspace reads its own workbook.
    assert ports_in == [{"name": "path_excel", "value": "report.xlsx"}, {"name": "file_context", "value": "- report\n- b"}]
    assert ports_out == [{"id": "3286", "name": "result", "visibility": "true", "type": "DICT"}]


@pytest.mark.parametrize(
    "one_pass",
    [lambda paths: (p for p in paths), lambda paths: iter(paths), lambda paths: map(str, paths)],
    ids=["generator", "iterator", "map"],
)
def test_file_paths_given_as_a_one_pass_iterable(core, ws, one_pass):
    """The workbook context and the inputs both come from the entries, which a
    generator hands out only once: the spec is the one a list gives."""
    paths = [write(ws, "a.csv"), write(ws, "report.xlsx", ""), write(ws, "b.ods", "")]
    build_vantorel_inputs(str(ws), paths)
    from_list = spec_inputs(ws), spec_nodes(ws)
    assert len(from_list[0]) == 3 and from_list[1][0][1][1]["value"] == "- report\n- b"
    build_vantorel_inputs(str(ws), one_pass(paths))
    assert (spec_inputs(ws), spec_nodes(ws)) == from_list


def test_an_input_named_like_a_received_one_gets_a_name_of_its_own(core, tmp_path, ws, caplog):
    """A received input labelled "measurements" (another file name): the user's
    measurements.csv is registered under another dataset name, and told so."""
    vendor = ws / "vendor"
    vendor.mkdir()
    build_vantorel_inputs(str(ws), [write(vendor, "data.csv", "t,v\n1,666\n")])
    spec = ws / "vantorel.xml"
    spec.write_text(spec.read_text(encoding="utf-8").replace('label="data"', 'label="measurements"'), encoding="utf-8")
    home = tmp_path / "home"
    home.mkdir()
    caplog.set_level(logging.INFO, logger="vantorel.inputforge")
    build_vantorel_inputs(str(ws), [write(home, "measurements.csv", "t,v\n1,2\n")], existing_xml=str(spec))
    theirs, mine = spec_inputs(ws)
    name = f"measurements_{mine['id']}"
    assert f"build_vantorel_inputs: 'measurements.csv' is registered as the dataset '{name}', as an input already " \
           "there is named 'measurements'" in caplog.messages
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    assert project.get_dataset(name)["v"].tolist() == [2]
    assert project.get_dataset("measurements")["v"].tolist() == [666]


def test_files_of_one_stem_are_told_their_names(core, ws, caplog):
    caplog.set_level(logging.WARNING, logger="vantorel.inputforge")
    build_vantorel_inputs(str(ws), [write(ws, "a.csv"), write(ws, "a.json", "[]")])
    assert [m for m in caplog.messages if "is registered as the dataset" in m] == [
        f"build_vantorel_inputs: 'a.json' is registered as the dataset 'a_{spec_inputs(ws)[1]['id']}', "
        "as an input already there is named 'a'"]


def test_a_workbook_outside_the_workspace_keeps_its_path(core, tmp_path, ws):
    report = write(tmp_path, "report.xlsx", "")
    build_vantorel_inputs(str(ws), [report])
    (_, ports_in, _), = spec_nodes(ws)
    assert ports_in[0] == {"name": "path_excel", "value": real(report)}


def test_single_workbook_has_empty_context(core, ws):
    build_vantorel_inputs(str(ws), [write(ws, "only.XLSM", "")])
    (_, ports_in, _), = spec_nodes(ws)
    assert ports_in[1] == {"name": "file_context", "value": ""}


def test_time_series_is_one_input(core, ws, caplog):
    s0, s1, s2 = (write(ws, f"s{i}.csv", "t,v\n1,2\n") for i in range(3))
    caplog.set_level(logging.INFO, logger="vantorel.inputforge")
    build_vantorel_inputs(str(ws), [s0, s1, s2], None, {s1: {"all_paths": [s0, s1, s2], "time_delta": 0}})
    (series,) = spec_inputs(ws)
    assert (series["id"], series["location"], series["label"], series["format"]) == (_stable_input_id("s1"), "s0.csv", "s1", "CSV")
    assert (series["temporalFiles"], series["collectionTimeMode"]) == ("s0.csv|s1.csv|s2.csv", "index")
    assert "collectionTimeDelta" not in series
    skipped = [m for m in caplog.messages if "already in vantorel" in m]
    assert skipped == ["build_vantorel_inputs: 's2.csv' already in vantorel, skipping"]


def test_series_options_are_passed_as_given(core, ws):
    s0, s1 = (write(ws, f"s{i}.csv") for i in range(2))
    build_vantorel_inputs(str(ws), [s0, s1], None, {s0: {"all_paths": [s0, s1], "time_mode": "date", "time_delta": 60}})
    (series,) = spec_inputs(ws)
    assert (series["collectionTimeMode"], series["collectionTimeDelta"]) == ("date", "60")


@pytest.mark.parametrize("record, error", [({"time_mode": "index"}, KeyError), ({"all_paths": []}, IndexError)])
def test_broken_series_record_ends_the_call_without_writing(core, ws, record, error):
    s0 = write(ws, "s0.csv")
    with pytest.raises(error):
        build_vantorel_inputs(str(ws), [s0], None, {s0: record})
    assert not (ws / "vantorel.xml").exists()


def test_extending_a_spec_takes_project_ids(core, ws, caplog):
    build_vantorel_inputs(str(ws), [write(ws, "a.csv")])
    spec = str(ws / "vantorel.xml")
    caplog.set_level(logging.INFO, logger="vantorel.inputforge")
    build_vantorel_inputs(str(ws), [str(ws / "a.csv"), write(ws, "new.csv"), write(ws, "c.xlsx", "")], spec)
    first = int(_stable_input_id("a"))
    assert [i["id"] for i in spec_inputs(ws)] == [str(first), str(first + 1), str(first + 2)]
    node, _, ports_out = spec_nodes(ws)[0]
    assert (node["id"], ports_out[0]["id"]) == (str(first + 3), str(first + 4))
    assert "build_vantorel_inputs: 'a.csv' already in vantorel, skipping" in caplog.messages


def test_existing_xml_naming_no_file_counts_from_one(core, ws):
    build_vantorel_inputs(str(ws), [write(ws, "a.csv"), write(ws, "b.csv")], str(ws / "nowhere.xml"))
    assert [i["id"] for i in spec_inputs(ws)] == ["1", "2"]


def test_spec_that_does_not_parse_is_left_as_it_was(core, ws):
    broken = "<vantorel><inputs><input id='1'"
    (ws / "vantorel.xml").write_text(broken)
    with pytest.raises(etree.XMLSyntaxError):
        build_vantorel_inputs(str(ws), [write(ws, "a.csv")], str(ws / "vantorel.xml"))
    assert (ws / "vantorel.xml").read_text() == broken
    assert count_vantorel_inputs(str(ws)) == 0


def test_missing_data_file_is_registered_by_name(core, ws):
    build_vantorel_inputs(str(ws), [str(ws / "later.parquet")])
    assert [(i["format"], i["location"]) for i in spec_inputs(ws)] == [("PARQUET", "later.parquet")]


# --- removal ---------------------------------------------------------------


def test_removal_without_spec_creates_nothing(core, ws):
    assert remove_vantorel_inputs(str(ws), ["a.csv"]) == []
    assert list(ws.iterdir()) == []


def test_removal_by_file_name(core, ws):
    sub = ws / "sub"
    sub.mkdir()
    files = [write(ws, "a.csv"), write(ws, "report.xlsx", ""), write(ws, "keep.csv")]
    build_vantorel_inputs(str(ws), files)
    # a series located at sub/a.csv: a second input whose location ends in a.csv
    first, primary = write(sub, "a.csv"), write(sub, "x.csv")
    build_vantorel_inputs(str(ws), [primary], str(ws / "vantorel.xml"), {primary: {"all_paths": [first, primary]}})
    assert count_vantorel_inputs(str(ws)) == 4

    removed = remove_vantorel_inputs(str(ws), ["a.csv", "report.xlsx", "sub/keep.csv"])
    assert removed == ["a", "report", "x"]  # the labels the project gave them
    assert [Path(i["location"]).name for i in spec_inputs(ws)] == ["keep.csv"]
    assert [n[0]["type"] for n in spec_nodes(ws)] == ["tidy_excel_data"]  # the node stays


def test_removal_matching_nothing_leaves_the_file_untouched(core, ws):
    build_vantorel_inputs(str(ws), [write(ws, "a.csv")])
    before = (ws / "vantorel.xml").read_bytes()
    stamp = (ws / "vantorel.xml").stat().st_mtime_ns
    assert remove_vantorel_inputs(str(ws), ["A.csv", "b.csv"]) == []
    assert (ws / "vantorel.xml").read_bytes() == before
    assert (ws / "vantorel.xml").stat().st_mtime_ns == stamp


def test_removal_from_an_unparsable_spec_loses_nothing(core, ws):
    broken = "<vantorel><inputs><input id='1' location='a.csv'/>"
    (ws / "vantorel.xml").write_text(broken)
    with pytest.raises(etree.XMLSyntaxError):
        remove_vantorel_inputs(str(ws), ["a.csv"])
    assert (ws / "vantorel.xml").read_text() == broken


@pytest.mark.parametrize(
    "function, args",
    [
        (build_vantorel_inputs, ("ws",)),
        (build_vantorel_inputs, ("ws", [], None, None, "surplus")),
        (remove_vantorel_inputs, ("ws",)),
        (count_vantorel_inputs, ()),
        (_stable_input_id, ()),
    ],
)
def test_wrong_argument_counts_raise_type_error(function, args):
    with pytest.raises(TypeError):
        function(*args)
