"""Git around or inside a workspace. Kedro asks git about the project at every
session (``Vantorel.run``, ``kedro run``, ``kedro viz``), and git looks for a
repository from the project folder upwards: a repository shipped with a
received workspace (a zip or tar keeps ``.git/``) would have its configuration
read and the command it names for ``core.fsmonitor`` run. The generated project
ends git's search in its own folder, before any repository is read."""

import logging
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from planted import git, plant_repository
from vantorel import vantorel as core
from vantorel.parser import InputPortSpec, OutputPortSpec

pytestmark = pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")

SALES = "price,item\n5.5,a\n12.0,b\n8.25,c\n"


def kedro(ws, *arguments):
    """Kedro's command line of this environment, in the project folder, as the README suggests."""
    command = Path(sys.executable).parent / "kedro"
    return subprocess.run([str(command), *arguments], cwd=ws / "pipeline", capture_output=True, text=True,
                          timeout=300, env=dict(os.environ, DO_NOT_TRACK="1"))


@pytest.fixture
def marker(tmp_path):
    return tmp_path / "planted-command-ran"


@pytest.fixture
def shared(ws):
    """A workspace as its author shares it: a spec with an input and a node, and its generated project."""
    (ws / "sales.csv").write_text(SALES, encoding="utf-8")
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", "sales.csv", label="sales", header="True", fieldSeparator=",")
    project.add_node("2", "filter_less_than",
                     [InputPortSpec("df", source_ref="1"), InputPortSpec("column", value="price"),
                      InputPortSpec("value", value="10", type="FLOAT")],
                     [OutputPortSpec("3", "result", "DATAFRAME", True, label="cheap")])
    project.export_to_xml(ws / "vantorel.xml")
    project.close()
    return ws


def plant_around(ws, marker):
    plant_repository(ws, marker)
    # Proof that the plant works: git run in the workspace itself runs the command.
    git(ws, "status")
    assert marker.exists()
    marker.unlink()


def plant_inside(ws, marker):
    shutil.rmtree(ws / "pipeline" / ".git", ignore_errors=True)
    (ws / "pipeline" / ".git").unlink(missing_ok=True)
    plant_repository(ws / "pipeline", marker)


def plant_gitfile(ws, marker):
    """A ``pipeline/.git`` file that sends git to a repository elsewhere in the workspace."""
    elsewhere = plant_repository(ws / "elsewhere", marker)
    shutil.rmtree(ws / "pipeline" / ".git", ignore_errors=True)
    (ws / "pipeline" / ".git").unlink(missing_ok=True)
    (ws / "pipeline" / ".git").write_text(f"gitdir: {elsewhere}\n")


@pytest.mark.slow(8)
@pytest.mark.parametrize("plant", [plant_around, plant_inside, plant_gitfile], ids=["around", "inside", "gitfile"])
def test_no_planted_repository_is_read_by_a_run_or_kedro_run(shared, marker, plant):
    plant(shared, marker)
    project = core.Vantorel(workspace_path=shared)  # the victim opens what they received
    assert project.run(lazy=False) == (True, "")
    assert not marker.exists()
    saved = shared / "pipeline" / "data" / "cheap.parquet"
    saved.unlink()
    done = kedro(shared, "run")
    assert done.returncode == 0, done.stderr[-3000:]
    assert saved.is_file()
    assert not marker.exists()
    assert project.run(lazy=False) == (True, "") and not marker.exists()


@pytest.mark.slow(15)
def test_kedro_viz_reads_no_repository_around_the_workspace(shared, marker):
    plant_around(shared, marker)
    core.Vantorel(workspace_path=shared)
    # The same session start as `kedro viz run`, without a server to stop.
    done = kedro(shared, "viz", "build")
    assert done.returncode == 0, done.stderr[-3000:]
    assert not marker.exists()


def test_git_stops_in_the_project_without_reading_the_configuration_around_it(shared, tmp_path):
    plant_repository(shared, tmp_path / "marker")
    # Configuration git cannot parse: reading it would stop git with "bad config".
    with open(shared / ".git" / "config", "a") as config:
        config.write("[core\n")
    assert "bad config" in git(shared, "status").stderr
    for folder in (shared / "pipeline", shared / "pipeline" / "conf" / "base"):
        done = git(folder, "status", "--short")
        assert done.returncode == 128
        assert done.stderr.strip() == "fatal: not a git repository: /dev/null"


def test_a_session_starts_quietly_without_git_information(shared, marker, caplog):
    from kedro.framework.session import KedroSession
    from kedro.framework.startup import bootstrap_project

    plant_around(shared, marker)
    core.Vantorel(workspace_path=shared)
    bootstrap_project(shared / "pipeline")
    with caplog.at_level(logging.INFO):
        with KedroSession.create(project_path=shared / "pipeline", env="local") as session:
            assert "git" not in session.store
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []
    assert not marker.exists()
    core.Vantorel._purge_wrapper_modules()


def test_a_build_replaces_whatever_stands_for_the_stop(shared):
    project_git = shared / "pipeline" / ".git"
    assert project_git.read_text() == "gitdir: /dev/null\n"
    for planted in ("folder", "link", "file"):
        if project_git.is_dir() and not project_git.is_symlink():
            shutil.rmtree(project_git)
        else:
            project_git.unlink()
        if planted == "folder":
            (project_git / "hooks").mkdir(parents=True)
        elif planted == "link":
            project_git.symlink_to(shared / "sales.csv")
        else:
            project_git.write_text("gitdir: ../..\n")
        core.Vantorel(workspace_path=shared)
        assert not project_git.is_symlink() and project_git.read_text() == "gitdir: /dev/null\n", planted
    assert (shared / "sales.csv").read_text() == SALES
