"""Projects for the viewer-connector tests: the spec of a workspace with a CSV
input and a filter node, and the project class."""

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


def project_class():
    return Vantorel
