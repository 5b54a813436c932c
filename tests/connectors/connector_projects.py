"""Projects for the viewer-connector tests: the spec of a workspace with a CSV
input and a filter node, and the project class to open it with."""

import pandas as pd

from vantorel.vantorel import Vantorel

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

SALES = pd.DataFrame({"item": ["a", "b", "c"], "price": [5.0, 12.0, 7.5]})


class ProjectReads(Vantorel):
    """The core's dataset reads (list_data, get_dataset) as the connector
    expects them, for a core that does not offer them yet; everything else is
    the real project object."""

    def list_data(self):
        catalog = self._get_catalog()
        names = list(catalog.list()) if hasattr(catalog, "list") else list(catalog)
        data = self.workspace_path / "pipeline" / "data"
        stems = []
        if (data / "inputs").exists():
            stems += [p.stem for p in (data / "inputs").glob("*.parquet")]
        if data.exists():
            for folder in data.glob("*_partitioned"):
                stems += [p.stem for p in folder.glob("*.parquet")]
        for stem in stems:
            if stem not in names:
                names.append(stem)
        return names

    def get_dataset(self, data_id, time=None):
        name = self.spec.get_name(data_id)
        if name in self._data_cache:
            return self._data_cache[name]
        catalog = self._get_catalog()
        error = None
        for entry in (name, "params:" + name, name + "#parquet", name + "#json"):
            try:
                value = catalog.load(entry)
            except Exception as e:  # noqa: BLE001 - the last error is raised
                error = e
                continue
            self._data_cache[name] = value
            return value
        raise error


def project_class():
    core = Vantorel
    return core if hasattr(core, "get_dataset") and hasattr(core, "list_data") else ProjectReads
