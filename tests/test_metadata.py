"""The statistics store: shared by every store object of a workspace, kept
outside the generated project."""

import gc
import json
import subprocess
import sys
import threading

import numpy as np
import pandas as pd
import pytest

from vantorel.metadata import FieldMetadata, Metadata, MetadataExtractor, _plain


def test_statistics_shared_between_instances(tmp_path):
    frame = pd.DataFrame({"price": [5.0, 12.0, None], "item": ["a", "b", "a"], "n": [1, 2, 3]})
    fields = Metadata(tmp_path).update_stats("sales", frame, dataset_id="1")
    cache = Metadata(tmp_path).read_from_cache()
    assert "sales" in cache and cache["sales"].fields == fields
    (record,) = cache.to_api_format()
    assert record["id"] == "1" and record["rows"] == 3
    price, item, n = record["fields"]
    assert (price["dataType"], price["fieldMin"], price["fieldMax"], price["distinctCount"]) == ("FLOAT", 5.0, 12.0, 2)
    assert (item["dataType"], item["distinctCount"], item["fieldMin"]) == ("STRING", 2, None)
    assert (n["dataType"], n["fieldMax"]) == ("INTEGER", 3)
    assert not (tmp_path / "pipeline").exists()


def test_non_frames_partitions_and_clear(tmp_path):
    store = Metadata(tmp_path)
    assert store.update_stats("x", {"not": "a frame"}) is None
    store.store_stats("volume", [FieldMetadata(id="1", name="value", dataType="FLOAT")], 0, dataset_id="4")
    store.add_partition_field("volume", 3, partition_label="time")
    record = store.read_from_cache()["volume"]
    assert record.partitions == {"count": 3, "label": "time"} and record.fields[0].name == "value"
    store.clear()
    assert Metadata(tmp_path).read_from_cache() == {}
    store.clear()


def test_concurrent_saves_keep_every_dataset(tmp_path):
    frame = pd.DataFrame({"a": [1]})
    threads = [threading.Thread(target=Metadata(tmp_path).update_stats, args=(f"d{i}", frame)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(Metadata(tmp_path).read_from_cache()) == sorted(f"d{i}" for i in range(16))


def test_describe_mhd(tmp_path):
    header = tmp_path / "v.mhd"
    header.write_text("ObjectType = Image\nDimSize = 4 5 6\nElementType = MET_FLOAT\n", encoding="utf-8")
    fields = Metadata(tmp_path)._describe_mhd(str(header))
    assert [f.name for f in fields] == ["value", "dim_0", "dim_1", "dim_2"] and fields[0].dataType == "FLOAT"
    assert [f.name for f in Metadata(tmp_path)._describe_mhd(str(tmp_path / "missing.mhd"))] == ["value"]


def metadata_file(ws):
    return ws / ".vantorel" / "metadata.json"


class TestHold:
    def test_statistics_are_written_once_at_release(self, tmp_path, monkeypatch):
        import vantorel.metadata as metadata

        Metadata(tmp_path).store_stats("old", [], 1)
        writes = []
        real = metadata._write_file
        monkeypatch.setattr(metadata, "_write_file",
                        lambda workspace, path, content: (writes.append(path), real(workspace, path, content)))
        held = Metadata(tmp_path).hold()
        for i in range(5):
            Metadata(tmp_path).update_stats(f"d{i}", pd.DataFrame({"a": [i, i + 1]}), dataset_id=str(i))
        Metadata(tmp_path).add_partition_field("d0", 2)
        # Every store of the workspace sees the held statistics; the file does not yet.
        assert sorted(Metadata(tmp_path).read_from_cache()) == ["d0", "d1", "d2", "d3", "d4", "old"]
        assert list(json.loads(metadata_file(tmp_path).read_text())) == ["old"] and writes == []
        held.release()
        held.release()
        assert len(writes) == 1
        on_disk = Metadata(tmp_path).read_from_cache()
        assert sorted(on_disk) == ["d0", "d1", "d2", "d3", "d4", "old"]
        assert on_disk["d0"].partitions == {"count": 2, "label": "partition"} and on_disk["d3"].rows == 2

    def test_a_hold_left_behind_is_written_when_the_next_begins(self, tmp_path):
        first = Metadata(tmp_path).hold()  # never released, as by an interrupted run
        Metadata(tmp_path).store_stats("saved", [], 3)
        assert not metadata_file(tmp_path).exists()
        second = Metadata(tmp_path).hold()
        assert list(json.loads(metadata_file(tmp_path).read_text())) == ["saved"]
        Metadata(tmp_path).store_stats("later", [], 4)
        del first  # its hold is over: dropping it writes nothing more
        gc.collect()
        assert list(json.loads(metadata_file(tmp_path).read_text())) == ["saved"]
        second.release()
        assert sorted(Metadata(tmp_path).read_from_cache()) == ["later", "saved"]

    def test_a_dropped_handle_writes_its_statistics(self, tmp_path):
        held = Metadata(tmp_path).hold()
        Metadata(tmp_path).store_stats("saved", [], 3)
        del held
        gc.collect()
        assert list(json.loads(metadata_file(tmp_path).read_text())) == ["saved"]

    def test_held_statistics_are_written_at_exit(self, tmp_path):
        code = ("import sys; from vantorel.metadata import Metadata; "
                "h = Metadata(sys.argv[1]).hold(); Metadata(sys.argv[1]).store_stats('saved', [], 3)")
        done = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0 and done.stderr == ""
        assert list(json.loads(metadata_file(tmp_path).read_text())) == ["saved"]

    def test_clear_while_held(self, tmp_path):
        Metadata(tmp_path).store_stats("old", [], 1)
        held = Metadata(tmp_path).hold()
        Metadata(tmp_path).store_stats("gone", [], 1)
        Metadata(tmp_path).clear()
        assert Metadata(tmp_path).read_from_cache() == {} and not metadata_file(tmp_path).exists()
        Metadata(tmp_path).store_stats("new", [], 2)
        held.release()
        assert list(Metadata(tmp_path).read_from_cache()) == ["new"]

    def test_other_workspaces_are_not_held(self, tmp_path):
        (tmp_path / "a").mkdir()
        (tmp_path / "b").mkdir()
        held = Metadata(tmp_path / "a").hold()
        Metadata(tmp_path / "b").store_stats("direct", [], 1)
        assert list(json.loads(metadata_file(tmp_path / "b").read_text())) == ["direct"]
        held.release()


@pytest.mark.parametrize(
    "column",
    [
        np.array([127, -128, 0, 127], dtype=np.int8),
        np.array([0, 2**64 - 1, 5, 5], dtype=np.uint64),
        np.array([-2**63, 2**63 - 1, 0]),
        np.arange(5000) % 37 - 18,
        np.array([10**12, 5, 10**12]),
        np.array([True, True]),
        np.array([False, True, False]),
        np.array([], dtype=bool),
        np.array([], dtype=np.int64),
        [1.0, -0.0, 0.0, np.nan, 1.0],
        ["a", "b", "a", "é", "é"],
        ["a", None, "a", np.nan],
        ["1", 1, 1.0, True],
        [[1], [1], [2]],
        pd.array([1, None, 1], dtype="Int64"),
        pd.array([None, None], dtype="Int64"),
        pd.array(["x", None, "x"], dtype="string"),
        pd.to_datetime(["2024-01-01", None, "2024-01-01"]),
        pd.Categorical(["a", "b", "a"]),
        np.array([2.5, np.nan, -1.5, 2.5], dtype=np.float32),
        np.array([np.nan, np.nan]),
        np.array([np.inf, -np.inf, 1.0, np.inf]),
        np.array([1.5, 2.5], dtype=np.float16),
        np.array([1 + 2j, 1 + 2j]),
        np.array([7, 3, 7], dtype=np.dtype(">i8")),
        np.array([255, 0, 255], dtype=np.uint8),
        (np.arange(3000) * 7919 % 1000) * 10**15,  # a range too long for a table of flags
        np.array(["2024-01-02", "NaT", "2023-05-06", "2024-01-02"], dtype="datetime64[s]"),
        pd.to_timedelta(["1 day", None, "1 day", "2 days"]),
        ["a", b"a", "a"],
        ["x"] * 3 + ["y" * 40, "y" * 40, "\U0001f600"],
    ],
    ids=lambda c: str(getattr(c, "dtype", "list")),
)
def test_field_statistics_match_pandas(column):
    series = pd.Series(column)
    (field,) = MetadataExtractor.extract(pd.DataFrame({"c": series}))
    if isinstance(series.dtype, np.dtype) and not series.dtype.isnative:  # pandas counts only these
        series = series.astype(series.dtype.newbyteorder("="))
    try:
        distinct = series.nunique()
    except TypeError:
        distinct = series.astype(str).nunique()
    assert field.distinctCount == distinct
    if field.dataType in ("INTEGER", "FLOAT", "DATETIME") and series.notna().any():
        assert (field.fieldMin, field.fieldMax) == (_plain(series.min()), _plain(series.max()))
        assert type(field.fieldMin) is type(_plain(series.min()))


def test_columns_of_a_two_dimensional_block_match_pandas():
    # A frame made from one 2-D array keeps it as a single block: each column
    # is a strided view of it.
    frame = pd.DataFrame(np.array([[1.0, 4.0, 7.0], [np.nan, 4.0, -2.0], [3.0, 9.0, 7.0], [1.0, 0.5, 7.0]]),
                         columns=["a", "b", "c"])
    assert not frame["a"].to_numpy().flags.c_contiguous
    fields = MetadataExtractor.extract(frame)
    assert [(f.distinctCount, f.fieldMin, f.fieldMax) for f in fields] == [
        (frame[c].nunique(), frame[c].min(), frame[c].max()) for c in frame]


@pytest.mark.parametrize("dtype", [
    np.bool_, np.int8, np.uint16, np.int64, np.float32, np.float64, np.complex128, "datetime64[ns]",
    "timedelta64[ns]", object, "U3", "S3", "V4", pd.Int64Dtype(), pd.StringDtype(), pd.CategoricalDtype(),
    pd.DatetimeTZDtype(tz="UTC"), pd.BooleanDtype(), pd.Float64Dtype(),
])
def test_data_types_follow_pandas_kinds(dtype):
    from vantorel.metadata import _data_type

    dtype = pd.api.types.pandas_dtype(dtype)
    expected = ("BOOLEAN" if pd.api.types.is_bool_dtype(dtype) else
                "INTEGER" if pd.api.types.is_integer_dtype(dtype) else
                "FLOAT" if pd.api.types.is_numeric_dtype(dtype) else
                "DATETIME" if pd.api.types.is_datetime64_any_dtype(dtype) else "STRING")
    assert _data_type(dtype) == expected
