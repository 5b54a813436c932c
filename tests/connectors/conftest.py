"""Fixtures for the viewer-connector tests: a real Vantorel object over a
workspace with a CSV input and a filter node, and one without workspace."""

import pytest

from connector_projects import SALES, SPEC_XML, project_class


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    SALES.to_csv(ws / "sales.csv", index=False)
    (ws / "vantorel.xml").write_text(SPEC_XML)
    return ws


@pytest.fixture
def project(workspace):
    project = project_class()(xml_spec=str(workspace / "vantorel.xml"), workspace_path=workspace)
    yield project
    project.close()


@pytest.fixture
def bare_project():
    """A project without workspace and without spec file."""
    return project_class()()
