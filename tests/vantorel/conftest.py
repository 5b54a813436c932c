"""Shared fixtures of the core's tests: a workspace folder, a recorder of
listener events and a recorder of project builds standing in for the builder."""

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


SPEC_XML = """<?xml version='1.0' encoding='UTF-8'?>
<vantorel schemaVersion="1.0">
  <inputs>
    <input id="1" label="sales" location="sales.csv" format="CSV" visibility="true" header="True"/>
  </inputs>
  <pipeline>
    <node id="2" label="cheap" type="filter_less_than">
      <inputPort name="df" sourceRef="1"/>
      <inputPort name="column" value="price"/>
      <inputPort name="value" value="10" type="FLOAT"/>
      <outputPort id="3" name="result" visibility="true" type="DATAFRAME"/>
    </node>
  </pipeline>
</vantorel>
"""


@pytest.fixture
def spec_xml():
    return SPEC_XML
