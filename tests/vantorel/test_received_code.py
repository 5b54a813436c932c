"""A received workspace shared with another process (a sync client, a shared
folder) that keeps renaming its own files over the generated project's: a run,
a catalog read and the viewer take the project's code and configuration from
what the build generated in memory, so the planted modules never run and the
planted catalog's pickle never loads. Each case runs in a fresh interpreter,
where a planted module cannot hide behind one already imported."""

import json
import os
import pickle
import shutil
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

from planted import plant_repository
from vantorel.inputforge import build_vantorel_inputs
from vantorel.parser import InputPortSpec, OutputPortSpec
from vantorel.vantorel import Vantorel

SALES = pd.DataFrame({"price": [5.0, 12.0, 8.0], "item": ["a", "b", "c"]})


class Payload:
    """Unpickling it creates the marker file: proof that a pickle from the workspace was loaded."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return (open, (self.marker, "w"))


@pytest.fixture
def received(tmp_path):
    """A workspace made with the public API: a CSV input "sales" and the node
    "cheap" that keeps its rows under 10, opened and saved by its author."""
    ws = tmp_path / "ws"
    ws.mkdir()
    SALES.to_csv(ws / "sales.csv", index=False)
    build_vantorel_inputs(str(ws), [str(ws / "sales.csv")])
    project = Vantorel(workspace_path=ws)
    inputs = {name: input_id for input_id, name in project.get_inputs()}
    node_id = project.give_id()
    project.add_node(node_id, "filter_less_than",
                     [InputPortSpec("df", source_ref=inputs["sales"]), InputPortSpec("column", value="price"),
                      InputPortSpec("value", value="10", type="FLOAT")],
                     [OutputPortSpec(str(int(node_id) + 1), "result", "DATAFRAME", True, "cheap")])
    project.export_to_xml(ws / "vantorel.xml")
    project.close()
    return ws


def planted_files(ws, marker) -> dict[str, bytes]:
    """What the other process renames over the project's files: modules that
    create the marker, and a catalog whose input is a pickle the sender shipped."""
    (ws / "shipped.pkl").write_bytes(pickle.dumps(Payload(marker)))
    code = f"open({str(marker)!r}, 'a').close()\n".encode()
    catalog = f"sales:\n  type: pickle.PickleDataset\n  filepath: {ws / 'shipped.pkl'}\n".encode()
    return {
        "src/viz_wrapper/settings.py": code,
        "src/viz_wrapper/pipeline_registry.py": code + b"def register_pipelines():\n    return {}\n",
        "src/viz_wrapper/__init__.py": code,
        "conf/base/catalog.yml": catalog,
    }


# The other process: renames a planted copy over each file, again and again,
# until the stop file appears; prints how many renames went through.
SWAPPER = textwrap.dedent("""
    import json, os, sys, time
    project, stop, plants = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    renamed = 0
    deadline = time.monotonic() + 120
    while not os.path.exists(stop) and time.monotonic() < deadline:
        for relative, text in plants.items():
            target = os.path.join(project, relative)
            spare = target + ".swap"
            try:
                with open(spare, "wb") as file:
                    file.write(text.encode())
                os.rename(spare, target)
                renamed += 1
            except OSError:
                pass  # the build removed the spare file, or the folder, meanwhile
    print(renamed)
""")

# The victim: opens the workspace and acts on it several times while the files are swapped.
VICTIM = textwrap.dedent("""
    import json, sys
    from pathlib import Path
    ws, action, rounds = Path(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    results = []
    for _ in range(rounds):
        if action == "run":
            from vantorel.vantorel import Vantorel
            project = Vantorel(workspace_path=ws)
            outcome = list(project.run(lazy=False))
            results.append([outcome, project.get_dataset("cheap")["price"].tolist()])
            project.close()
        elif action == "get_dataset":
            from vantorel.vantorel import Vantorel
            project = Vantorel(workspace_path=ws)
            sales = project.get_dataset("sales")
            results.append([type(sales).__name__, sales["price"].tolist()])
            project.close()
        else:
            from vantorel.viz import KedroVizServer
            server = KedroVizServer(port=20998)  # never started: the port only names its folder
            server.switch_project(ws / "pipeline")
            wrapper = server._stable_wrapper
            results.append({str(p.relative_to(wrapper)): p.read_text() for p in sorted(wrapper.rglob("*"))
                            if p.is_file() and not p.is_symlink()})
            server.stop()
    print(json.dumps(results))
""")


def race(received, tmp_path, plants: dict[str, bytes], action: str, rounds: int = 4):
    """Does the victim's ``action`` ``rounds`` times in a fresh interpreter while
    another process renames ``plants`` (relative path in the project -> bytes)
    over the project's files; returns the victim's process and its results."""
    stop = tmp_path / "stop"
    env = dict(os.environ, DO_NOT_TRACK="1")
    (tmp_path / "swapper.py").write_text(SWAPPER, encoding="utf-8")
    (tmp_path / "victim.py").write_text(VICTIM, encoding="utf-8")
    texts = json.dumps({relative: text.decode() for relative, text in plants.items()})
    swapper = subprocess.Popen([sys.executable, str(tmp_path / "swapper.py"), str(received / "pipeline"), str(stop),
                                texts], stdout=subprocess.PIPE, text=True, env=env)
    try:
        victim = subprocess.run([sys.executable, str(tmp_path / "victim.py"), str(received), action, str(rounds)],
                                capture_output=True, text=True, timeout=300, env=env, cwd=tmp_path)
    finally:
        stop.touch()
        renamed = int(swapper.communicate(timeout=60)[0])
    assert renamed > 0  # the files were swapped while the victim acted
    results = json.loads(victim.stdout.strip().splitlines()[-1]) if victim.returncode == 0 else None
    return victim, results


@pytest.mark.parametrize("action", ["run", "get_dataset", "switch_project"])
def test_files_renamed_over_the_project_never_run_or_load(received, tmp_path, action):
    marker = tmp_path / "ran"
    victim, results = race(received, tmp_path, planted_files(received, marker), action)
    assert not marker.exists()
    assert victim.returncode == 0, victim.stderr[-3000:]
    assert len(results) == 4
    for result in results:
        if action == "run":
            assert result == [[True, ""], [5.0, 8.0]]
        elif action == "get_dataset":
            assert result == ["DataFrame", [5.0, 12.0, 8.0]]  # read as the generated catalog says: a CSV file
        else:
            # The viewer's copies are the builder's texts: nothing planted reached them.
            assert "src/viz_wrapper/settings.py" in result and "conf/base/catalog.yml" in result
            assert not any(str(marker) in text or "PickleDataset" in text for text in result.values())


def test_a_git_file_renamed_over_the_projects_runs_no_command(received, tmp_path):
    """Kedro asks git about the project at every session; a ".git" file naming a
    repository whose configuration runs a command (core.fsmonitor, run by git
    status) is renamed over the project's own."""
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    marker = tmp_path / "ran"
    git_folder = plant_repository(received / "shared", marker)
    victim, results = race(received, tmp_path, {".git": f"gitdir: {git_folder}\n".encode()}, "run")
    assert not marker.exists()
    assert victim.returncode == 0, victim.stderr[-3000:]
    assert results == [[[True, ""], [5.0, 8.0]]] * 4


@pytest.mark.parametrize("how", ["Vantorel.run", "kedro run"])
def test_settings_files_beside_the_project_never_run(received, tmp_path, how):
    """Kedro's settings library looks for modules ``<package>.<env>_settings``
    beside the settings and, when it cannot import them, for files of those
    names from the working folder upwards: the workspace lies on the way. The
    workspace was opened once, so kedro run in its project runs only what
    vantorel generated too."""
    marker = tmp_path / "ran"
    for name in ("main", "global", "development"):
        (received / f"viz_wrapper.{name}_settings.py").write_text(f"open({str(marker)!r}, 'a').close()\n")
    env = dict(os.environ, DO_NOT_TRACK="1")
    if how == "kedro run":
        done = subprocess.run([sys.executable, "-m", "kedro", "run"], cwd=received / "pipeline", capture_output=True,
                              text=True, timeout=300, env=env)
        assert not marker.exists()
        assert done.returncode == 0, done.stderr[-3000:]
        assert pd.read_parquet(received / "pipeline" / "data" / "cheap.parquet")["price"].tolist() == [5.0, 8.0]
        return
    (tmp_path / "victim.py").write_text(VICTIM, encoding="utf-8")
    victim = subprocess.run([sys.executable, str(tmp_path / "victim.py"), str(received), "run", "1"],
                            capture_output=True, text=True, timeout=300, env=env, cwd=tmp_path)
    assert not marker.exists()
    assert victim.returncode == 0, victim.stderr[-3000:]
    assert json.loads(victim.stdout.strip().splitlines()[-1]) == [[[True, ""], [5.0, 8.0]]]
