"""EDFDataset: a read-only Kedro dataset that opens real EDF recordings written
by pyedflib, through a Kedro catalog and directly."""

import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from kedro.io import AbstractDataset, DataCatalog
from kedro.io.core import DatasetError

from vantorel.datasets.edf import EDFDataset
from vantorel.parser import InputSpec

pyedflib = pytest.importorskip("pyedflib")


@pytest.fixture
def recording(tmp_path):
    """Two channels, 2 s at 64 Hz."""
    path = tmp_path / "rec.edf"
    t = np.arange(128) / 64.0
    signals = [np.sin(2 * np.pi * t) * 100, np.cos(2 * np.pi * t) * 50]
    headers = [
        pyedflib.highlevel.make_signal_header(label, dimension="uV", sample_frequency=64,
                                              physical_min=-200, physical_max=200)
        for label in ("Fp1", "Fp2")
    ]
    pyedflib.highlevel.write_edf(str(path), signals, headers)
    return path, signals


def test_catalog_entry_loads_an_open_reader(recording):
    path, signals = recording
    catalog = DataCatalog.from_config(
        {"eeg": {"type": "vantorel.datasets.edf.EDFDataset", "filepath": str(path), "metadata": {"kedro-viz": {"layer": "raw"}}}}
    )
    reader = catalog.load("eeg")
    try:
        assert reader.getSignalLabels() == ["Fp1", "Fp2"]
        assert reader.getNSamples().tolist() == [128, 128]
        np.testing.assert_allclose(reader.readSignal(0), signals[0], atol=0.05)
    finally:
        reader.close()
    assert catalog["eeg"]._metadata == {"kedro-viz": {"layer": "raw"}}


@pytest.mark.parametrize("data", [None, pd.DataFrame({"a": [1]}), "reader", 0])
def test_save_is_refused_and_writes_nothing(recording, data):
    path, _ = recording
    before = path.read_bytes()
    dataset = EDFDataset(str(path))
    with pytest.raises(DatasetError, match="^EDFDataset is read-only$"):
        dataset._save(data)
    if data is not None:  # Kedro refuses None before the dataset sees it
        with pytest.raises(DatasetError, match="EDFDataset is read-only"):
            dataset.save(data)
    assert path.read_bytes() == before


def test_missing_file_fails_only_on_load(tmp_path):
    dataset = EDFDataset(str(tmp_path / "absent.edf"))
    with pytest.raises(OSError):
        dataset._load()
    with pytest.raises(DatasetError):
        dataset.load()


def test_not_an_edf_file_raises_the_reader_error(tmp_path):
    path = tmp_path / "fake.edf"
    path.write_bytes(b"0" * 512)
    with pytest.raises(OSError):
        EDFDataset(str(path))._load()


@pytest.mark.parametrize("metadata", [None, {}])
def test_missing_metadata_gives_a_fresh_dict(metadata):
    first, second = EDFDataset("a.edf", metadata), EDFDataset("b.edf", metadata)
    assert first._metadata == {} and first._metadata is not second._metadata
    assert first._metadata is not metadata


def test_metadata_is_kept_as_given_and_path_is_not_resolved():
    metadata = {"owner": "lab"}
    dataset = EDFDataset("data/rec.edf", metadata=metadata)
    assert dataset._metadata is metadata
    assert dataset._describe() == {"filepath": "data/rec.edf"}
    assert str(dataset) == "vantorel.datasets.edf.EDFDataset(filepath='data/rec.edf')"
    assert dataset._init_args == {"filepath": "data/rec.edf", "metadata": metadata, "root": None}


def test_is_a_kedro_dataset_class():
    assert issubclass(EDFDataset, AbstractDataset)
    assert EDFDataset.__module__ == "vantorel.datasets.edf" and EDFDataset.__qualname__ == "EDFDataset"
    assert {"__init__", "_load", "_save", "_describe"} <= set(vars(EDFDataset))
    with pytest.raises(TypeError):
        EDFDataset()
    with pytest.raises(TypeError):
        EDFDataset("a", None, None, "surplus")


def test_module_loads_without_pyedflib(tmp_path):
    script = textwrap.dedent(
        """
        import sys
        sys.modules["pyedflib"] = None  # as if it were not installed
        from vantorel.datasets.edf import EDFDataset
        try:
            EDFDataset("x.edf")._load()
        except ImportError:
            print("import error on load")
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "import error on load"


class TestReadersHandedOutByTheProject:
    """The project object caches what the catalog loaded; a reader that its
    caller closed reads zeros, so it must never come out of that cache."""

    @pytest.fixture
    def project(self, recording):
        from vantorel import vantorel as core

        path, _ = recording
        project = core.Vantorel(kedro_viz=False)
        # Only the project's own datasets are read: the recording is one of its inputs.
        project.spec.inputs.append(InputSpec("1", label="eeg", location=str(path), format="EDF"))
        project._catalog_instance = DataCatalog.from_config(
            {"eeg": {"type": "vantorel.datasets.edf.EDFDataset", "filepath": str(path)}}
        )
        return project

    def test_a_closed_reader_is_loaded_again(self, project, recording):
        _, signals = recording
        first = project.get_dataset("eeg")
        assert project.get_dataset("eeg") is first  # an open reader comes from the cache
        first.close()
        second = project.get_dataset("eeg")
        try:
            assert second is not first and project._data_cache["eeg"] is second
            np.testing.assert_allclose(second.readSignal(0), signals[0], atol=0.05)
        finally:
            second.close()

    @pytest.mark.parametrize(
        "value",
        [pd.DataFrame({"closed": [True]}),  # a column, not a flag: kept
         type("Flagged", (), {"closed": False})()],
        ids=["frame with a closed column", "open flag"],
    )
    def test_values_that_are_not_closed_stay_cached(self, project, value):
        project._data_cache["eeg"] = value
        assert project.get_dataset("eeg") is value

    def test_a_closed_file_object_is_loaded_again(self, project, tmp_path):
        stale = open(tmp_path / "f.txt", "w")
        stale.close()
        project._data_cache["eeg"] = stale
        reader = project.get_dataset("eeg")
        try:
            assert isinstance(reader, pyedflib.EdfReader) and reader.handle >= 0
        finally:
            reader.close()


def test_a_recording_named_relative_to_the_workspace_is_read_beneath_it(recording, tmp_path):
    path, signals = recording
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "link.edf").symlink_to(path)
    reader = EDFDataset(str(path), root=str(tmp_path))._load()
    try:
        np.testing.assert_allclose(reader.readSignal(1), signals[1], atol=0.05)
    finally:
        reader.close()
    with pytest.raises(ValueError, match=f"^Recording '{ws / 'link.edf'}' is reached through a link"):
        EDFDataset(str(ws / "link.edf"), root=str(ws))._load()
    EDFDataset(str(ws / "link.edf"))._load().close()  # an absolute location: links followed


def test_a_fifo_is_refused_never_waited_on(tmp_path):
    import os

    os.mkfifo(tmp_path / "pipe.edf")
    code = f"""
        from vantorel.datasets.edf import EDFDataset
        for root in ({str(tmp_path)!r}, None):
            try:
                EDFDataset({str(tmp_path / "pipe.edf")!r}, root=root)._load()
            except ValueError as error:
                print(error)
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert done.stdout.splitlines() == [f"Recording '{tmp_path / 'pipe.edf'}' is a FIFO, not a data file."] * 2
