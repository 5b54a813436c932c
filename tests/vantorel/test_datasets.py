"""Dataset access: loading through the catalog, the data cache, time slices,
the ID-to-name map, the dataset list and the statistics."""

import logging

import pandas as pd
import pytest
from kedro.io import DataCatalog, MemoryDataset
from kedro.io.core import DatasetError, DatasetNotFoundError

from vantorel import vantorel as core
from vantorel.metadata import Metadata
from vantorel.parser import InputPortSpec, OutputPortSpec


def catalog_of(**datasets):
    # copy_mode "assign": the catalog hands out the very objects given.
    return DataCatalog({name: MemoryDataset(data=value, copy_mode="assign") for name, value in datasets.items()})


@pytest.fixture
def project(ws):
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", "sales.csv", label="sales")
    project.add_input("4", "other.csv", label="other")
    project.add_node("7", "filter_equal", [InputPortSpec("df", source_ref="1")],
                     [OutputPortSpec(id="9", name="result", type="DATAFRAME", visibility=True, label="totals")])
    return project


def partitions(*keys):
    return {key: (lambda key=key: pd.DataFrame({"part": [key]})) for key in keys}


class TestGetDataset:
    def test_by_id_and_by_name_share_one_entry(self, project, caplog):
        frame = pd.DataFrame({"x": [1]})
        project._catalog_instance = catalog_of(sales=frame)
        with caplog.at_level(logging.INFO, logger="vantorel.vantorel"):
            assert project.get_dataset("1") is frame
        assert caplog.messages == ["Loading sales (ID: 1, time=None) via catalog..."]
        caplog.clear()
        project._catalog_instance = catalog_of(unrelated=0)  # a second load would fail
        with caplog.at_level(logging.INFO, logger="vantorel.vantorel"):
            assert project.get_dataset("sales") is frame
            assert project.get_dataset("1") is frame
        assert caplog.messages == [] and list(project._data_cache) == ["sales"]

    @pytest.mark.parametrize("catalog_name", ["params:sales", "sales#parquet", "sales#json"])
    def test_derived_catalog_names(self, project, catalog_name, caplog):
        project._catalog_instance = catalog_of(**{catalog_name: 42})
        with caplog.at_level(logging.ERROR, logger="vantorel.vantorel"):
            assert project.get_dataset("1") == 42
        assert caplog.messages == []

    @pytest.mark.parametrize("time, expected", [(1, "p1"), (7, "p2"), (-4, "p0"), (0, "p0")])
    def test_time_slices_clamped_into_range(self, project, time, expected):
        project._catalog_instance = catalog_of(totals=partitions("p2", "p0", "p1"))
        assert project.get_dataset("9", time=time)["part"].tolist() == [expected]
        assert f"totals:t{time}" in project._data_cache

    def test_time_on_a_frame_and_mappings_without_time(self, project):
        frame = pd.DataFrame({"x": [1]})
        project._catalog_instance = catalog_of(sales=frame, totals=partitions("b", "a"), other={})
        assert project.get_dataset("1", time=3) is frame and "sales:t3" in project._data_cache
        mapping = project.get_dataset("9")
        assert sorted(mapping) == ["a", "b"] and project._data_cache["totals"] is mapping
        assert project.get_dataset("4") == {}  # an empty dict is no partition mapping

    def test_time_sliced_input_gives_its_first_partition(self, project):
        project.add_input("1", "t.csv", label="sales", temporalFiles="b.csv|a.csv")
        project._catalog_instance = catalog_of(sales=partitions("b.csv", "a.csv"))
        assert project.get_dataset("sales")["part"].tolist() == ["a.csv"]

    def test_every_name_failing(self, project, caplog):
        project._catalog_instance = catalog_of(unrelated=0)  # an empty catalog is rebuilt from its file
        with caplog.at_level(logging.ERROR, logger="vantorel.vantorel"), \
                pytest.raises(DatasetNotFoundError, match="sales#json"):
            project.get_dataset("1")
        assert len(caplog.messages) == 1 and caplog.messages[0].startswith("Failed to load dataset sales: ")
        assert "sales#json" in caplog.messages[0]

    def test_real_load_error_is_not_hidden_by_not_found(self, project, ws, caplog):
        (ws / "sales.csv").write_bytes(b"\xff\xfe\x00 not a table")
        # The catalog of the generated project reads sales.csv, which exists but is no table.
        with caplog.at_level(logging.ERROR, logger="vantorel.vantorel"), pytest.raises(DatasetError) as raised:
            project.get_dataset("1")
        assert not isinstance(raised.value, DatasetNotFoundError)
        assert "sales.csv" in str(raised.value)
        assert caplog.messages == [f"Failed to load dataset sales: {raised.value}"]

    def test_without_workspace_the_catalog_error_propagates(self):
        with pytest.raises(TypeError):
            core.Vantorel().get_dataset("x")


class TestIdMap:
    def test_synthetic_ids_for_unnamed_files(self, project, ws):
        inputs = ws / "pipeline" / "data" / "inputs"
        for stem in ("a", "b", "sales"):
            pd.DataFrame({"x": [1]}).to_parquet(inputs / f"{stem}.parquet")
        project._rebuild_id_map()
        listing = [p.stem for p in inputs.glob("*.parquet") if p.stem != "sales"]
        assert project._id_name_map == {"1": "sales", "4": "other", "9": "totals", "10": listing[0],
                                        "11": listing[1]}
        assert project.get_id_for_name(listing[1]) == "11"
        assert project.get_id_for_name("nothing") is None

    def test_input_wins_over_a_port_of_the_same_name(self, project):
        project.spec.get_name = lambda id: "same" if str(id) in ("4", "9") else str(id)
        assert project.get_id_for_name("same") == "4"

    @pytest.mark.parametrize("change", [
        lambda p: p.remove_input("4"),
        lambda p: p.run(),
    ])
    def test_map_follows_edits_and_runs(self, project, change):
        project._rebuild_id_map()
        assert "4" in project._id_name_map
        change(project)
        project.add_input("12", "x.csv", label="late")
        assert project.get_id_for_name("late") == "12"


class TestListing:
    def test_the_project_s_names_only(self, project, ws):
        # Files under the data folder that no input or output of the project
        # names are neither listed nor read.
        data = ws / "pipeline" / "data"
        pd.DataFrame({"x": [1]}).to_parquet(data / "inputs" / "sales.parquet")
        pd.DataFrame({"x": [1]}).to_parquet(data / "inputs" / "extra.parquet")
        pd.DataFrame({"x": [1]}).to_parquet(data / "stray.parquet")
        (data / "totals_partitioned").mkdir()
        for part in ("part_0", "part_1"):
            pd.DataFrame({"x": [1]}).to_parquet(data / "totals_partitioned" / f"{part}.parquet")
        (data / "plain_partitioned").write_text("not a folder")
        assert project.list_data() == ["sales", "other", "totals"]
        for name in ("extra", "stray", "part_0", "stray#parquet"):
            with pytest.raises(DatasetNotFoundError, match=f"The project has no dataset named '{name}'"):
                project.get_dataset(name)
        assert project.list_data() == ["sales", "other", "totals"]

    def test_statistics(self, project, ws):
        Metadata(ws).update_stats("sales", pd.DataFrame({"x": [1, 2]}), dataset_id="1")
        [record] = project.get_datasets_metadata()
        assert record["name"] == "sales" and record["rows"] == 2

    def test_statistics_without_workspace(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        assert core.Vantorel().get_datasets_metadata() == []
        assert not any(tmp_path.iterdir())
