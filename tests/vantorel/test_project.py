"""The project object: construction, paths, catalog, XSD, project hash and upkeep."""

import inspect
import logging
import sys
import types
from pathlib import Path

import pytest

from vantorel import vantorel as core
from vantorel.library import TRANSFORM_REGISTRY
from vantorel.metadata import Metadata
from vantorel.parser import InputSpec, VantorelSpec


ATTRIBUTES = ["workspace_path", "external_inputs", "kedro_viz", "_listeners", "_data_cache", "_spec_hash",
              "_last_run_hash", "_id_name_map", "_catalog_instance", "spec", "transform_registry"]


class TestConstructor:
    def test_no_arguments(self, caplog, builds):
        with caplog.at_level(logging.DEBUG, logger="vantorel.vantorel"):
            project = core.Vantorel()
        assert list(vars(project)) == ATTRIBUTES
        assert project.workspace_path is None and project.external_inputs == {}
        assert project.spec.inputs == project.spec.nodes == project.spec.outputs == []
        assert project._spec_hash is None and project.kedro_viz is True
        assert not builds.calls and not caplog.records

    def test_registry_is_a_shallow_copy(self):
        project = core.Vantorel()
        assert project.transform_registry == TRANSFORM_REGISTRY
        assert project.transform_registry is not TRANSFORM_REGISTRY
        assert all(project.transform_registry[k] is TRANSFORM_REGISTRY[k] for k in TRANSFORM_REGISTRY)

    def test_external_inputs_kept_as_the_same_object(self):
        given = {"1": [1, 2]}
        assert core.Vantorel(external_inputs=given).external_inputs is given
        empty = {}
        assert core.Vantorel(external_inputs=empty).external_inputs is not empty

    def test_empty_workspace_text_means_none(self, builds):
        assert core.Vantorel(workspace_path="").workspace_path is None
        assert not builds.calls

    def test_auto_detects_the_spec_file(self, ws, caplog, builds, spec_xml):
        (ws / "vantorel.xml").write_text(spec_xml, encoding="utf-8")
        with caplog.at_level(logging.INFO, logger="vantorel.vantorel"):
            project = core.Vantorel(workspace_path=str(ws))
        assert isinstance(project.workspace_path, Path)
        assert [i.id for i in project.spec.inputs] == ["1"]
        assert caplog.messages == [f"Auto-detected existing spec at {ws / 'vantorel.xml'}"]
        # The workspace had no project yet: it was generated, with the parsed spec.
        assert [c["nodes"] for c in builds.calls] == [["2"]]
        assert builds.calls[0]["include_viz_hooks"] is True

    def test_empty_spec_text_skips_auto_detection(self, ws, builds, spec_xml):
        (ws / "vantorel.xml").write_text(spec_xml, encoding="utf-8")
        assert core.Vantorel(xml_spec="", workspace_path=ws).spec.inputs == []

    @pytest.mark.parametrize("spec", ["missing.xml", "<vantorel><inputs>"])
    def test_parser_errors_reach_the_caller(self, spec, ws, builds):
        with pytest.raises((FileNotFoundError, SyntaxError)):
            core.Vantorel(xml_spec=spec, workspace_path=ws)
        assert not builds.calls

    def test_workspace_that_does_not_exist_is_created_by_the_build(self, tmp_path):
        ws = tmp_path / "new" / "ws"
        core.Vantorel(workspace_path=ws)
        assert (ws / "pipeline" / "conf" / "base" / "catalog.yml").is_file()

    def test_unusable_workspace_raises(self):
        with pytest.raises(TypeError):
            core.Vantorel(workspace_path=3.5)


class TestGeneratedProjectAtConstruction:
    def test_own_project_is_not_rewritten(self, ws):
        core.Vantorel(workspace_path=ws)
        catalog = ws / "pipeline" / "conf" / "base" / "catalog.yml"
        stamp = catalog.stat().st_mtime_ns
        (ws / "pipeline" / "data" / "result.parquet").write_bytes(b"kept")
        core.Vantorel(workspace_path=ws)
        assert catalog.stat().st_mtime_ns == stamp


class TestPaths:
    def test_properties(self, ws):
        project = core.Vantorel(workspace_path=ws)
        assert project._data_dir == ws / "pipeline" / "data"
        assert project._inputs_dir == ws / "pipeline" / "data" / "inputs"
        first, second = project._datasets_metadata, project._datasets_metadata
        assert isinstance(first, Metadata) and first is not second

    def test_without_workspace(self):
        project = core.Vantorel()
        assert project._datasets_metadata is None
        with pytest.raises(TypeError):
            project._data_dir
        with pytest.raises(TypeError):
            project._get_catalog()


class TestCatalog:
    def test_built_once_from_the_generated_file(self, ws):
        project = core.Vantorel(workspace_path=ws)
        project.add_input("1", "data.csv", label="sales")
        catalog = project._get_catalog()
        assert "sales" in catalog.keys()
        assert project._get_catalog() is catalog
        project.close()
        assert project._get_catalog() is not catalog

    def test_empty_catalog_file(self, ws):
        project = core.Vantorel(workspace_path=ws)
        (ws / "pipeline" / "conf" / "base" / "catalog.yml").write_text("", encoding="utf-8")
        assert list(project._get_catalog().keys()) == []

    def test_a_read_error_reaches_the_caller_and_caches_nothing(self, ws, monkeypatch):
        import yaml

        from vantorel.wrapper import builder

        project = core.Vantorel(workspace_path=ws)

        def unreadable(text):
            raise yaml.YAMLError("unreadable catalog")

        monkeypatch.setattr(builder, "catalog_config", unreadable)
        with pytest.raises(yaml.YAMLError, match="unreadable catalog"):
            project._get_catalog()
        assert project._catalog_instance is None

    def test_a_failed_build_raises_and_caches_nothing(self, ws, monkeypatch):
        from vantorel.wrapper import builder

        project = core.Vantorel(workspace_path=ws)

        def failing(self, *args, **kwargs):
            raise FileNotFoundError("no project folder")

        monkeypatch.setattr(builder.ManagedProjectBuilder, "build", failing)
        with pytest.raises(FileNotFoundError):
            project._get_catalog()
        assert project._catalog_instance is None


class TestXsd:
    def test_file_beside_the_module(self, tmp_path, monkeypatch):
        (tmp_path / "TransformGraph.xsd").write_text("<xs:schema/>", encoding="utf-8")
        monkeypatch.setattr(core, "__file__", str(tmp_path / "vantorel.so"))
        assert core.Vantorel().get_xsd() == "<xs:schema/>"

    def test_falls_back_to_the_packaged_text(self, tmp_path, monkeypatch):
        monkeypatch.setattr(core, "__file__", str(tmp_path / "vantorel.so"))
        packaged = types.ModuleType("vantorel._xsd_data")
        packaged.get_transformgraph_xsd = lambda: "<packaged/>"
        monkeypatch.setitem(sys.modules, "vantorel._xsd_data", packaged)
        assert core.Vantorel().get_xsd() == "<packaged/>"


class TestProjectHash:
    @pytest.fixture
    def project(self, ws, builds):
        project = core.Vantorel(workspace_path=ws)
        (ws / "a.csv").write_text("x\n1\n", encoding="utf-8")
        project.spec.inputs.append(InputSpec(id="1", location="a.csv"))
        return project

    def test_spec_file_text_and_input_times(self, ws, project, spec_xml):
        import hashlib

        (ws / "vantorel.xml").write_text(spec_xml, encoding="utf-8")
        mtime = (ws / "a.csv").stat().st_mtime_ns
        expected = hashlib.sha256((spec_xml + str(mtime)).encode("utf-8")).hexdigest()
        assert project._get_project_hash() == expected

    def test_without_spec_file_uses_the_spec_text(self, project):
        import hashlib
        import os

        mtime = os.stat(project.workspace_path / "a.csv").st_mtime_ns
        expected = hashlib.sha256((str(project.spec) + str(mtime)).encode("utf-8")).hexdigest()
        assert project._get_project_hash() == expected

    def test_changes_with_input_files(self, ws, project, spec_xml):
        import os

        (ws / "vantorel.xml").write_text(spec_xml, encoding="utf-8")  # the spec piece stays put
        first = project._get_project_hash()
        assert project._get_project_hash() == first
        os.utime(ws / "a.csv", ns=(1, 10**18))
        touched = project._get_project_hash()
        assert touched != first
        project.spec.inputs.append(InputSpec(id="2", location=str(ws / "b.csv")))
        assert project._get_project_hash() == touched  # missing files count for nothing
        (ws / "b.csv").write_text("y\n", encoding="utf-8")
        assert project._get_project_hash() != touched

    def test_folders_do_not_count(self, ws, project):
        (ws / "dicom").mkdir()
        project.spec.inputs.append(InputSpec(id="2", location="dicom", format="DICOM"))
        before = project._get_project_hash()
        (ws / "dicom" / "slice1.dcm").write_bytes(b"x")
        assert project._get_project_hash() == before

    def test_spec_file_not_utf8_falls_back(self, ws, project):
        import hashlib

        (ws / "vantorel.xml").write_bytes(b"\xff\xfe<vantorel/>")
        mtime = (ws / "a.csv").stat().st_mtime_ns
        expected = hashlib.sha256((str(project.spec) + str(mtime)).encode("utf-8")).hexdigest()
        assert project._get_project_hash() == expected

    def test_relative_location_without_workspace(self, tmp_path, monkeypatch):
        import hashlib
        import os

        monkeypatch.chdir(tmp_path)
        (tmp_path / "c.csv").write_text("1\n", encoding="utf-8")
        project = core.Vantorel()
        project.spec.inputs.append(InputSpec(id="1", location=Path("c.csv")))
        mtime = os.stat("c.csv").st_mtime_ns
        assert project._get_project_hash() == hashlib.sha256(
            (str(project.spec) + str(mtime)).encode("utf-8")).hexdigest()


class TestUpkeep:
    def test_ensure_wrapper_passes_spec_registry_and_viz_flag(self, ws, builds):
        project = core.Vantorel(workspace_path=ws, kedro_viz=False)
        builds.calls.clear()
        assert project._ensure_wrapper() is None
        (call,) = builds.calls
        assert call["workspace"] == ws and call["registry"] is project.transform_registry
        assert call["include_viz_hooks"] is False

    def test_ensure_wrapper_without_workspace_builds_nothing(self, builds):
        core.Vantorel()._ensure_wrapper()
        assert not builds.calls

    def test_purge_forgets_generated_modules_and_source_folder(self, monkeypatch):
        path_list = sys.path
        for name in ["viz_wrapper", "viz_wrapper.settings", "viz_wrapperish"]:
            monkeypatch.setitem(sys.modules, name, types.ModuleType(name))
        monkeypatch.setattr(sys, "path", sys.path[:])
        sys.path[:0] = ["/x/ws/pipeline/src", "/x/ws/pipeline/src/", "/srv/data-pipeline/.venv", "/x/my_pipelines"]
        kept_before = [p for p in sys.path if "pipeline/src" not in p]
        current = sys.path
        assert core.Vantorel._purge_wrapper_modules() is None
        assert not [m for m in sys.modules if m.startswith("viz_wrapper")]
        assert sys.path is current and sys.path == kept_before
        assert "/srv/data-pipeline/.venv" in sys.path and path_list is not current


def test_class_shape():
    members = ["__init__", "_datasets_metadata", "_data_dir", "_inputs_dir", "_get_project_hash", "_ensure_wrapper",
               "_get_catalog", "get_xsd", "_CATALOG_SUFFIXES", "update_from_spec", "export_to_xml", "add_input",
               "add_node", "remove_node", "remove_input", "subscribe", "unsubscribe", "_emit",
               "_purge_wrapper_modules", "close", "reset_spec", "__enter__", "__exit__", "load", "get_inputs",
               "get_visibles", "get_leaves", "find_node_for_output_port", "give_id", "_NON_PROCESSABLE_FORMATS"]
    defined = [name for name in vars(core.Vantorel) if name in members]
    assert defined == members
    assert core.Vantorel.__bases__ == (object,)
    assert core.Vantorel._CATALOG_SUFFIXES == ("#parquet", "#json")
    assert core.Vantorel._NON_PROCESSABLE_FORMATS == {"XLSX", "XLS", "ODS", "XLSM"}
    assert isinstance(vars(core.Vantorel)["_purge_wrapper_modules"], staticmethod)
    assert isinstance(vars(core.Vantorel)["_data_dir"], property)
    assert str(inspect.signature(core.Vantorel.add_node)) == (
        "(self, id: 'str', type: 'str', input_ports: 'List[InputPortSpec]', "
        "output_ports: 'List[OutputPortSpec]' = None, label: 'str' = None)")
    assert core.Vantorel.load.__qualname__ == "Vantorel.load"
