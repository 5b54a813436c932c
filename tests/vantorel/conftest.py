"""Shared fixtures of the core's tests: a workspace folder, a recorder of
listener events and a recorder of project builds standing in for the builder."""

from pathlib import Path

import pytest

from vantorel import vantorel as core
from vantorel.parser import InputPortSpec, OutputPortSpec


class BuildRecorder:
    """Records every build the core asks for, with a snapshot of the node IDs."""

    def __init__(self):
        self.calls = []

    def __call__(self, workspace_path):
        recorder = self

        class Builder:
            def build(self, spec, transform_registry, include_viz_hooks=True):
                recorder.calls.append({
                    "workspace": workspace_path,
                    "nodes": [n.id for n in spec.nodes],
                    "registry": transform_registry,
                    "include_viz_hooks": include_viz_hooks,
                })

        return Builder()


@pytest.fixture
def builds(monkeypatch):
    recorder = BuildRecorder()
    monkeypatch.setattr(core, "ManagedProjectBuilder", recorder)
    return recorder


@pytest.fixture
def ws(tmp_path):
    path = tmp_path / "ws"
    path.mkdir()
    return path


class Events(list):
    def __call__(self, event_type, payload):
        self.append((event_type, payload))


@pytest.fixture
def events():
    return Events()


def port(id, name="result", visibility=False, type="DATAFRAME", label=None):
    return OutputPortSpec(id=id, name=name, type=type, visibility=visibility, label=label)


def source(name, ref):
    return InputPortSpec(name=name, source_ref=ref)


# A workspace spec: a CSV input "sales" and a filter node "cheap" on it.
SPEC_XML = (Path(__file__).resolve().parents[1] / "data" / "sales_spec.xml").read_text(encoding="utf-8")


@pytest.fixture
def spec_xml():
    return SPEC_XML
