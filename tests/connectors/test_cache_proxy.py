"""CacheProxy over a real project: what it lists, how it loads, and what it
hands to the project's Kedro catalog."""

import copy

import pandas as pd
import pytest

from vantorel.connectors import CacheProxy
from vantorel.connectors.orvo import CacheProxy as OrvoCacheProxy
from vantorel.parser import InputSpec, NodeSpec, OutputPortSpec

from connector_projects import SALES


def test_the_package_re_exports_the_real_class():
    assert CacheProxy is OrvoCacheProxy


def test_list_gathers_every_source_once(project, workspace):
    data = workspace / "pipeline" / "data"
    SALES.to_parquet(data / "inputs" / "extra.parquet")
    (data / "sales_partitioned").mkdir()
    SALES.to_parquet(data / "sales_partitioned" / "part_a.parquet")
    SALES.to_parquet(data / "inputs" / "part_a.parquet")
    project._get_catalog()  # built before the spec changes below, which no edit regenerates
    spec = project.spec
    spec.inputs.append(InputSpec(id="7", label="hidden_input", visibility=False))
    spec.nodes.append(NodeSpec(id="8", label="side", type="t", input_ports=[],
                               output_ports=[OutputPortSpec(id="9", name="result", type="DATAFRAME", visibility=True),
                                             OutputPortSpec(id="10", name="other", type="DATAFRAME", visibility=False)]))
    project._data_cache["cheap:t1"] = SALES
    project._data_cache["sales"] = SALES
    proxy = CacheProxy(project)

    names = proxy.list()
    assert len(names) == len(set(names))
    # Files under the data folder that are none of the project's datasets stay out.
    assert set(names) == {"sales", "cheap", "hidden_input", spec.get_name("9"), "cheap:t1"}
    assert spec.get_name("10") not in names
    # keys() is the same, in a new list every time; iteration is a snapshot.
    first, second = proxy.keys(), proxy.keys()
    assert set(first) == set(names) and first is not second
    seen = []
    for name in proxy:
        project._data_cache[f"during_{name}"] = 1
        seen.append(name)
    assert set(seen) == set(names)
    assert "during_sales" in proxy


def test_a_project_with_only_its_catalog(bare_project, tmp_path):
    from vantorel.vantorel import Vantorel

    ws = tmp_path / "empty"
    ws.mkdir()
    project = type(bare_project)(workspace_path=ws)
    proxy = CacheProxy(project)
    assert sorted(proxy.list()) == sorted(dict.fromkeys(project.list_data()))
    assert isinstance(project, Vantorel)


@pytest.mark.parametrize("value, expected", [("sales", True), ("SALES", False), (5, False), (None, False), (["sales"], False)])
def test_membership(project, value, expected):
    assert (value in CacheProxy(project)) is expected


def test_load_goes_through_the_projects_cache(project):
    proxy = CacheProxy(project)
    first = proxy.load("sales")
    pd.testing.assert_frame_equal(first, SALES)
    assert proxy.load(name="sales") is first
    assert project._data_cache["sales"] is first
    with pytest.raises(Exception) as raised:
        proxy.load("cheap")  # the node has not run: no Parquet file
    assert "cheap" in str(raised.value)


def test_other_attributes_are_the_catalogs(project):
    proxy = CacheProxy(project)
    catalog = project._get_catalog()
    assert proxy.filter == catalog.filter
    assert not hasattr(proxy, "no_such_catalog_member")
    with pytest.raises(AttributeError):
        proxy.no_such_catalog_member  # noqa: B018


def test_own_attributes_never_build_the_catalog(bare_project):
    proxy = CacheProxy(bare_project)
    # A project without workspace has no catalog to build.
    assert proxy.cg is bare_project and callable(proxy.list) and callable(proxy.keys)
    with pytest.raises(Exception) as raised:
        proxy.filter  # noqa: B018
    assert not isinstance(raised.value, AttributeError)
    with pytest.raises(type(raised.value)):
        proxy.list()
    with pytest.raises(type(raised.value)):
        "x" in proxy  # noqa: B015


def test_a_proxy_made_without_its_constructor_raises_attribute_error():
    proxy = CacheProxy.__new__(CacheProxy)
    with pytest.raises(AttributeError):
        proxy.cg  # noqa: B018
    with pytest.raises(AttributeError):
        proxy.anything  # noqa: B018
    assert copy.copy(proxy).__dict__ == {}


def test_wrong_calls():
    with pytest.raises(TypeError):
        CacheProxy()
    with pytest.raises(TypeError):
        CacheProxy(1, 2)
    with pytest.raises(TypeError):
        CacheProxy(1).load()
