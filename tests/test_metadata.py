"""The statistics store: shared by every store object of a workspace, kept
outside the generated project."""

import threading

import pandas as pd

from vantorel.metadata import FieldMetadata, Metadata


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
