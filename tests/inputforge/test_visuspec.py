"""The VisuSpec skeleton specifications.xml: exact layout, reset of a filled
file, reading back what the viewer bridge writes, and the layout function on
its own (kept texts, deep and self-containing trees)."""

import logging
import sys
import xml.etree.ElementTree as ET

import pytest
from hostile import run_fresh
from lxml import etree

from vantorel.inputforge import _indent, create_specifications_xml, extract_datasets_metadata

SKELETON = """<?xml version='1.0' encoding='UTF-8'?>
<visuSpec name="UserFile">
  <coordinates>CARTESIAN</coordinates>
  <datas/>
  <colorPalettes>
    <colorPalette id="1" name="UNDEFINED"/>
  </colorPalettes>
  <shapePalettes>
    <shapePalette id="1">
      <shape>POINT</shape>
    </shapePalette>
  </shapePalettes>
  <channels>
    <undefinedChannels/>
    <numericChannels/>
    <colorChannels/>
    <shapeChannels/>
  </channels>
  <marks/>
  <space xSpatialScaling="-1" ySpatialScaling="-1" zSpatialScaling="-1" sizeSpatialScaling="-1"/>
</visuSpec>
"""

FILLED = """<?xml version='1.0' encoding='UTF-8'?>
<visuSpec name="UserFile">
  <datas>
    <rawData id="7" name="sales" rows="120">
      <fields>
        <field id="1" name="region" dataType="STRING" unit="" distinctCount="4" fieldMin="0" fieldMax="4"/>
        <field id="2" name="amount" dataType="FLOAT" unit="EUR" distinctCount="98" fieldMin="1.5" fieldMax="990"/>
      </fields>
      <file format="XML" location="./vantorel.xml"/>
    </rawData>
    <rawData/>
    <rawData id="9" name="scan" rows="3">
      <file format="MHD" location="/data/scans/head.mhd"/>
      <fields><field name="v"/></fields>
    </rawData>
    <rawData id="10" name="empty-location"><file location=""/></rawData>
    <rawData id="11" name="nested-file"><wrapper><file location="/x/ignored.csv"/></wrapper></rawData>
  </datas>
  <elsewhere><rawData id="12" name="outside"/></elsewhere>
</visuSpec>
"""


def test_skeleton_is_written_exactly(tmp_path):
    create_specifications_xml(str(tmp_path))
    assert (tmp_path / "specifications.xml").read_bytes() == SKELETON.encode("utf-8")
    assert extract_datasets_metadata(str(tmp_path)) == []


HOSTILE = (
    '<?xml version="1.0"?>\n<!DOCTYPE visuSpec SYSTEM "http://attacker.example/v.dtd" [<!ENTITY e "x">]>\n'
    '<visuSpec name="UserFile"><coordinates>&e;</coordinates><datas/></visuSpec>\n'
)


@pytest.mark.parametrize("before", [FILLED, HOSTILE], ids=["filled", "hostile doctype"])
def test_skeleton_replaces_a_filled_file(tmp_path, before):
    (tmp_path / "specifications.xml").write_text(before)
    create_specifications_xml(tmp_path)
    assert (tmp_path / "specifications.xml").read_text() == SKELETON


@pytest.mark.parametrize("target", ["missing.xml", "precious.txt"])
def test_a_link_in_place_of_the_file_is_replaced_not_followed(planted, target):
    link = planted.link("specifications.xml", target)
    create_specifications_xml(str(planted.ws))
    assert not link.is_symlink() and link.read_text() == SKELETON and planted.untouched()
    assert [p.name for p in planted.ws.iterdir()] == ["specifications.xml"]  # no temporary file left


def test_skeleton_needs_an_existing_folder(tmp_path):
    with pytest.raises(OSError):
        create_specifications_xml(str(tmp_path / "absent"))
    assert not (tmp_path / "absent").exists()


def test_reads_back_every_raw_data_element(tmp_path):
    (tmp_path / "specifications.xml").write_text(FILLED)
    records = extract_datasets_metadata(str(tmp_path))
    assert records[0] == {
        "data_id": "7",
        "name": "sales",
        "rows": "120",
        "filename": "vantorel.xml",
        "fields": [
            {"field_id": "1", "name": "region", "data_type": "STRING", "field_min": "0", "field_max": "4", "distinct_count": "4"},
            {"field_id": "2", "name": "amount", "data_type": "FLOAT", "field_min": "1.5", "field_max": "990", "distinct_count": "98"},
        ],
    }
    assert list(records[0]) == ["data_id", "name", "rows", "filename", "fields"]
    assert records[1] == {"data_id": None, "name": "", "rows": "0", "filename": "", "fields": []}
    assert records[2]["filename"] == "head.mhd"
    assert records[2]["fields"] == [
        {"field_id": None, "name": "v", "data_type": None, "field_min": None, "field_max": None, "distinct_count": None}
    ]
    assert [(r["data_id"], r["filename"]) for r in records[3:]] == [("10", ""), ("11", ""), ("12", "")]


def test_missing_file_gives_empty_list_silently(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="vantorel.inputforge")
    assert extract_datasets_metadata(str(tmp_path)) == []
    assert caplog.records == []


@pytest.mark.parametrize("text", ["<visuSpec><datas>", "not xml at all", ""])
def test_unparsable_file_gives_empty_list_and_one_error(tmp_path, caplog, text):
    (tmp_path / "specifications.xml").write_text(text)
    caplog.set_level(logging.DEBUG, logger="vantorel.inputforge")
    assert extract_datasets_metadata(str(tmp_path)) == []
    assert [(r.levelno, r.getMessage().startswith("extract_datasets_metadata error: ")) for r in caplog.records] == [
        (logging.ERROR, True)
    ]


def test_entities_are_not_expanded(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("TOPSECRET")
    (tmp_path / "specifications.xml").write_text(
        f'<?xml version="1.0"?><!DOCTYPE v [<!ENTITY leak SYSTEM "file://{secret}">]>'
        '<visuSpec><datas><rawData id="1" name="n"><file location="a.csv"/>&leak;</rawData></datas></visuSpec>'
    )
    assert extract_datasets_metadata(str(tmp_path)) == [
        {"data_id": "1", "name": "n", "rows": "0", "filename": "a.csv", "fields": []}
    ]


@pytest.mark.parametrize("make", [etree.Element, ET.Element], ids=["lxml", "ElementTree"])
def test_indent_keeps_texts_and_gives_tails(make):
    root = make("root")
    child = make("coordinates")
    child.text = "CARTESIAN"
    root.append(child)
    _indent(child, 1)
    assert (child.text, child.tail) == ("CARTESIAN", "\n  ")
    lone = make("lone")
    _indent(lone)
    assert (lone.text, lone.tail) == (None, None)
    _indent(root)
    assert (root.text, root.tail, child.tail) == ("\n  ", "\n", "\n")


def test_indent_keeps_text_that_is_not_blank():
    root = etree.fromstring("<a>keep<b> x </b>tail kept<c/></a>")
    _indent(root)
    assert etree.tostring(root, with_tail=False) == b"<a>keep<b> x </b>tail kept<c/>\n</a>"


def test_indent_walks_deep_trees_and_refuses_cycles():
    depth = sys.getrecursionlimit() * 20
    root = ET.Element("e")
    leaf = root
    for _ in range(depth):
        leaf = ET.SubElement(leaf, "e")
    _indent(root)
    # a last child's tail puts its parent's closing tag on its own line
    assert leaf.tail == "\n" + "  " * (depth - 1)

    looped = ET.Element("loop")
    inner = ET.SubElement(looped, "inner")
    inner.append(looped)
    with pytest.raises(ValueError, match="contains itself"):
        _indent(looped)


@pytest.mark.parametrize(
    "function, args",
    [(create_specifications_xml, ()), (extract_datasets_metadata, ("a", "b")), (_indent, ()), (_indent, (None, 0, 1))],
)
def test_wrong_argument_counts_raise_type_error(function, args):
    with pytest.raises(TypeError):
        function(*args)


def reference_indent(elem, level=0):
    """The layout rules, written plainly (recursive, for small trees)."""
    i = "\n" + level * "  "

    def blank(text):
        return not text or not text.strip()

    if len(elem):
        if blank(elem.text):
            elem.text = i + "  "
        if blank(elem.tail):
            elem.tail = i
        for child in elem:
            reference_indent(child, level + 1)
        if blank(elem[-1].tail):
            elem[-1].tail = i
    elif level and blank(elem.tail):
        elem.tail = i


@pytest.mark.parametrize("level", [-3, -1, 0, 2, 7])
def test_indent_matches_the_layout_rules_at_any_starting_level(level):
    text = "<a><b><c/><d>x</d></b><e/>tail<f><g/></f></a>"
    ours, reference = etree.fromstring(text), etree.fromstring(text)
    _indent(ours, level)
    reference_indent(reference, level)
    assert etree.tostring(ours) == etree.tostring(reference)


INDENT_UNDER_A_MEMORY_LIMIT = """
import resource, sys
from lxml import etree
from vantorel.inputforge import _indent

root = etree.Element("a")
child = etree.SubElement(root, "b")
etree.SubElement(child, "c")
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (used + (512 << 20), resource.RLIM_INFINITY))
level = int(sys.argv[1])
try:
    _indent(root, level)
except (OverflowError, MemoryError) as error:
    print(type(error).__name__, error, root.text is None and root.tail is None)
else:
    pad = lambda n: "\\n" + "  " * n
    print(root.text == pad(level + 1) and child.text == pad(level + 2) and child.tail == pad(level)
          and child[0].tail == pad(level + 1) and root.tail == pad(level))
"""


@pytest.mark.parametrize(
    "level, outcome",
    [(100_000, "True"),  # only the few strings of this walk: well under the limit
     (2**40, "MemoryError Cannot indent to level 1099511627777: no memory for its 2199023255555 characters. True"),
     (2**62, "OverflowError Cannot indent to level 4611686018427387904: the indentation would be too long. True"),
     (10**30, "OverflowError Cannot indent to level 1000000000000000000000000000000: the indentation would be "
              "too long. True")],
    ids=["deep", "too big for memory", "too long for a str", "too big for an int"],
)
def test_indent_from_a_deep_level_in_bounded_memory(level, outcome):
    import subprocess

    done = subprocess.run([sys.executable, "-c", INDENT_UNDER_A_MEMORY_LIMIT, str(level)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == outcome


@pytest.mark.parametrize("where", ["visuSpec", "rawData", "field"])
def test_elements_of_many_attributes_are_read_promptly(tmp_path, where):
    many = " ".join(f'a{i}="v"' for i in range(200_000))
    extra = {name: many if name == where else "" for name in ("visuSpec", "rawData", "field")}
    (tmp_path / "specifications.xml").write_text(
        f'<visuSpec {extra["visuSpec"]}><datas><rawData id="1" name="s" {extra["rawData"]}>'
        f'<fields><field id="2" name="x" {extra["field"]}/></fields></rawData></datas></visuSpec>')
    lines = run_fresh(f"""
        from vantorel.inputforge import extract_datasets_metadata
        (record,) = extract_datasets_metadata({str(tmp_path)!r})
        print(record["name"], [f["name"] for f in record["fields"]])
    """, timeout=60)
    assert lines == ["s ['x']"]
