"""A workspace folder received from someone else: opening, running or reading it
never runs code it brought, and links planted in it never lead a write, a move
or a delete out of it. Cases that could run planted code run in a fresh
interpreter, where a planted module cannot hide behind one already imported."""

import hashlib
import json
import os
import pickle
import shutil
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

from vantorel import vantorel as core
from vantorel.parser import InputPortSpec, OutputPortSpec

SALES = pd.DataFrame({"price": [5.0, 12.0, 8.0], "item": ["a", "b", "c"]})


@pytest.fixture
def received(ws, spec_xml):
    """A workspace as someone built and shared it: spec, input file and generated project."""
    (ws / "vantorel.xml").write_text(spec_xml, encoding="utf-8")
    SALES.to_csv(ws / "sales.csv", index=False)
    core.Vantorel(workspace_path=ws)
    return ws


class Payload:
    """Unpickling it creates the marker file: proof that a pickle from the workspace was loaded."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return (open, (self.marker, "w"))


def forge_record(project):
    """The record of generated files that older versions trusted: hashes of the files as they are now."""
    files = {}
    for path in sorted(project.rglob("*")):
        relative = path.relative_to(project).as_posix()
        if path.is_file() and not relative.startswith("data/") and relative != ".vantorel_project.json":
            files[relative] = hashlib.sha256(path.read_bytes()).hexdigest()
    (project / ".vantorel_project.json").write_text(json.dumps({"generator": "vantorel", "files": files}))


def plant_pickle_catalog(ws, marker, where):
    (ws / "data.pkl").write_bytes(pickle.dumps(Payload(marker)))
    entry = f"sales:\n  type: pickle.PickleDataset\n  filepath: {ws / 'data.pkl'}\n"
    path = ws / "pipeline" / where
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(entry, encoding="utf-8")


def plant_module(ws, marker, where):
    path = ws / "pipeline" / where
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"open({str(marker)!r}, 'w').close()\n", encoding="utf-8")


def plant_forged_source(ws, marker, where):
    path = ws / "pipeline" / where
    path.write_text(path.read_text(encoding="utf-8") + f"\nopen({str(marker)!r}, 'w').close()\n", encoding="utf-8")


def plant_git_repository(ws, marker, where):
    git = shutil.which("git")
    if git is None:
        pytest.skip("git is not installed")
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", HOME=str(ws.parent))
    run = lambda *args: subprocess.run([git, "-C", str(ws / where), *args], check=True, env=env,  # noqa: E731
                                       capture_output=True)
    (ws / where / ".git").unlink(missing_ok=True)  # the project's own stop for git's search
    run("init", "-q")
    run("-c", "user.email=a@b", "-c", "user.name=a", "commit", "-q", "--allow-empty", "-m", "shared")
    # Git runs this command whenever it looks at the working tree (git status).
    run("config", "core.fsmonitor", f"touch {marker}; false")


ACT = textwrap.dedent("""
    import json, sys
    from vantorel.vantorel import Vantorel
    project = Vantorel(workspace_path=sys.argv[1])
    if sys.argv[2] == "run":
        result = list(project.run())
    else:
        try:
            result = type(project.get_dataset("sales")).__name__
        except Exception as error:
            result = repr(error)
    print(json.dumps(result))
""")


@pytest.mark.parametrize(
    "plant, where, action",
    [
        # a catalog of its own, with the record of generated files forged to match it
        (plant_pickle_catalog, "conf/base/catalog.yml", "get_dataset"),
        (plant_pickle_catalog, "conf/base/catalog.yml", "run"),
        # configuration that Kedro merges over the generated one
        (plant_pickle_catalog, "conf/local/catalog.yml", "run"),
        # generated modules rewritten, with the record forged to match
        (plant_forged_source, "src/viz_wrapper/settings.py", "run"),
        (plant_forged_source, "src/viz_wrapper/pipeline_registry.py", "run"),
        # modules that Python finds before the generated ones or the standard library's
        (plant_module, "src/viz_wrapper/settings/__init__.py", "run"),
        (plant_module, "src/fractions.py", "run"),
        (plant_module, "src/viz_wrapper/pipeline_registry/__init__.py", "run"),
        # a repository whose configuration names a command (Kedro asks git about the project)
        (plant_git_repository, ".", "run"),
        (plant_git_repository, "pipeline", "run"),
    ],
)
def test_code_a_workspace_brought_never_runs(received, tmp_path, plant, where, action):
    marker = tmp_path / "ran"
    plant(received, marker, where)
    forge_record(received / "pipeline")
    script = tmp_path / "act.py"
    script.write_text(ACT, encoding="utf-8")
    done = subprocess.run([sys.executable, str(script), str(received), action], capture_output=True, text=True,
                          timeout=300, env=dict(os.environ, DO_NOT_TRACK="1"), cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    assert not marker.exists()
    result = json.loads(done.stdout.strip().splitlines()[-1])
    if action == "run":
        assert result == [True, ""]
        assert pd.read_parquet(received / "pipeline" / "data" / "cheap.parquet")["price"].tolist() == [5.0, 8.0]
    else:
        assert result == "DataFrame"  # read as the generated catalog says: a CSV file


def tree(project):
    """The generated project outside data/: relative path -> bytes, or "folder"."""
    found = {}
    for folder, folders, files in os.walk(project):
        for name in folders + files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, project)
            if relative == "data" or relative.startswith("data" + os.sep):
                continue
            assert not os.path.islink(path), relative
            if os.path.isdir(path):
                found[relative] = "folder"
            else:
                with open(path, "rb") as file:
                    found[relative] = file.read()
    return found


class TestOpeningMakesTheProjectTheBuildersOutput:
    @pytest.fixture
    def reference(self, tmp_path, spec_xml):
        """What the builder writes for the same spec in a workspace of the same path, from nothing."""
        def make(ws):
            fresh = tmp_path / "fresh"
            fresh.mkdir()
            (fresh / "vantorel.xml").write_text(spec_xml, encoding="utf-8")
            core.Vantorel(workspace_path=fresh)
            expected = tree(fresh / "pipeline")
            for key in ("conf/base/catalog.yml", "src/viz_wrapper/pipeline_registry.py", "src/viz_wrapper/settings.py"):
                expected[key] = expected[key].replace(str(fresh).encode(), str(ws).encode())
            return expected
        return make

    @pytest.mark.parametrize("plant", [
        {"conf/base/catalog.yml": "sales:\n  type: pickle.PickleDataset\n", "conf/local/catalog.yml": "a: {}\n",
         "conf/base/logging.yml": "version: 1\n", "conf/local/credentials.yml": "k: v\n"},
        {"src/yaml.py": "", "src/viz_wrapper/extra.py": "", "src/viz_wrapper/__pycache__/settings.pyc": "x",
         "src/viz_wrapper/settings.cpython-311-x86_64-linux-gnu.so": "x"},
        {"pyproject.toml": "[tool.kedro]\nsource_dir = '/elsewhere'\n", ".vantorel_project.json": "{}",
         "setup.py": "", ".git/config": "", "cache/x": "", "label_mapping.json": "{}"},
        {".viz/stats.json": "{}", ".viz/deeper/x.json": "{}"},
    ], ids=["configuration", "modules", "project files", "viewer files"])
    def test_planted_files_are_removed_and_data_is_kept(self, received, reference, plant):
        project = received / "pipeline"
        (project / "data" / "inputs" / "kept.parquet").write_bytes(b"input")
        (project / "data" / "kept.json").write_bytes(b"output")
        (project / ".git").unlink()  # a planted repository in place of the project's own ".git" file
        for relative, text in plant.items():
            (project / relative).parent.mkdir(parents=True, exist_ok=True)
            (project / relative).write_text(text, encoding="utf-8")
        core.Vantorel(workspace_path=received)
        expected = reference(received)
        if ".viz/stats.json" in plant:  # a viewer's run outputs stay, as regular files only
            expected.update({".viz": "folder", ".viz/stats.json": b"{}"})
        assert tree(project) == expected
        assert (project / "data" / "inputs" / "kept.parquet").read_bytes() == b"input"
        assert (project / "data" / "kept.json").read_bytes() == b"output"

    @pytest.mark.parametrize("link", ["conf", "conf/base/catalog.yml", "src/viz_wrapper", "data/inputs", ".viz",
                                      ".viz/stats.json"])
    def test_links_in_the_project_are_replaced_not_followed(self, received, reference, tmp_path, link):
        outside = tmp_path / "outside"
        (outside / "inputs").mkdir(parents=True)
        (outside / "precious.txt").write_text("precious")
        project = received / "pipeline"
        path = project / link
        if path.is_dir():
            shutil.rmtree(path)
        else:
            path.unlink(missing_ok=True)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.symlink_to(outside if link in ("conf", "src/viz_wrapper", "data/inputs", ".viz")
                        else outside / "precious.txt")
        core.Vantorel(workspace_path=received)
        assert sorted(p.name for p in outside.iterdir()) == ["inputs", "precious.txt"]
        assert (outside / "precious.txt").read_text() == "precious" and not list((outside / "inputs").iterdir())
        expected = reference(received)
        if link == ".viz/stats.json":
            expected[".viz"] = "folder"
        assert tree(project) == expected
        assert (project / "data" / "inputs").is_dir() and not (project / "data" / "inputs").is_symlink()

    def test_a_pipeline_link_is_replaced_and_its_target_untouched(self, received, tmp_path):
        other = tmp_path / "other_project"
        shutil.copytree(received / "pipeline", other)
        before = {p.relative_to(other): p.read_bytes() for p in other.rglob("*") if p.is_file()}
        (other / "pyproject.toml").write_text("[tool.kedro]\n")
        before[other.joinpath("pyproject.toml").relative_to(other)] = b"[tool.kedro]\n"
        shutil.rmtree(received / "pipeline")
        (received / "pipeline").symlink_to(other, target_is_directory=True)
        project = core.Vantorel(workspace_path=received)
        assert {p.relative_to(other): p.read_bytes() for p in other.rglob("*") if p.is_file()} == before
        assert not (received / "pipeline").is_symlink()
        assert project.run() == (True, "")
        assert (received / "pipeline" / "data" / "cheap.parquet").is_file()


class TestCatalogRead:
    def test_catalog_is_read_as_the_builder_writes_it_now(self, received, tmp_path):
        project = core.Vantorel(workspace_path=received)
        catalog = received / "pipeline" / "conf" / "base" / "catalog.yml"
        generated = catalog.read_bytes()
        catalog.write_text("sales:\n  type: pickle.PickleDataset\n  filepath: x.pkl\n", encoding="utf-8")
        assert list(project._get_catalog().keys()) == ["sales", "cheap"]
        assert type(project._get_catalog()["sales"]).__name__ == "CSVDataset"
        assert catalog.read_bytes() == generated


RUN_LINKS = [
    # (planted link, points at a folder; "hard" for a hard link to a file)
    ("pipeline/data", True),
    ("pipeline/data/cheap.parquet", "hard"),
    ("pipeline/data/parts_partitioned/low.parquet", "hard"),
    ("pipeline/data/inputs", True),
    ("pipeline/data/cheap.parquet", False),
    ("pipeline/data/top.json", False),
    ("pipeline/data/parts_partitioned", True),
    ("pipeline/data/parts_partitioned/low.parquet", False),
    ("pipeline/data/inputs/30.parquet", False),
    ("pipeline/data/inputs/31.json", False),
    ("pipeline/.viz", True),
    ("pipeline/.viz/stats.json", False),
    ("pipeline/.viz/stats.json", "hard"),
    (".vantorel/metadata.json.lock", False),
]


class TestRunWritesStayInside:
    @pytest.fixture
    def project(self, received, registry):
        project = core.Vantorel(workspace_path=received)  # Kedro-Viz's hooks write .viz/ after the run
        project.add_node("4", "calculate_max", [InputPortSpec("df", "3"), InputPortSpec("column", value="price")],
                         [OutputPortSpec("5", "result", "FLOAT", True, label="top")])
        project.add_node("6", "split_cheap", [InputPortSpec("df", "1")],
                         [OutputPortSpec("7", "result", "DICT", True, label="parts")])
        project.add_input("30", "", format="CSV", label="typed")
        project.add_input("31", "", format="JSON", label="doc")
        project.external_inputs.update({"30": SALES, "31": {"a": 1}})
        return project

    @pytest.fixture
    def registry(self, monkeypatch):
        from vantorel.library import TRANSFORM_REGISTRY

        split = lambda df: {"low": df[df.price < 10], "high": df[df.price >= 10]}  # noqa: E731
        monkeypatch.setitem(TRANSFORM_REGISTRY, "split_cheap", {"func": split, "output_type": dict})

    @pytest.mark.parametrize("link, folder", RUN_LINKS, ids=[f"{link} {folder}" for link, folder in RUN_LINKS])
    def test_a_planted_link_is_never_written_through(self, project, received, tmp_path, link, folder):
        outside = tmp_path / "outside"
        outside.mkdir()
        (outside / "precious.txt").write_text("precious")
        path = received / link
        if path.is_dir():
            shutil.rmtree(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.unlink(missing_ok=True)
        if folder == "hard":
            os.link(outside / "precious.txt", path)
        else:
            path.symlink_to(outside if folder else outside / "precious.txt", target_is_directory=folder)
        assert project.run() == (True, "")
        assert [p.name for p in outside.iterdir()] == ["precious.txt"]
        assert (outside / "precious.txt").read_text() == "precious"
        data = received / "pipeline" / "data"
        assert pd.read_parquet(data / "cheap.parquet")["price"].tolist() == [5.0, 8.0]
        assert json.loads((data / "top.json").read_text()) == 8.0
        assert sorted(p.name for p in (data / "parts_partitioned").iterdir()) == ["high.parquet", "low.parquet"]
        pd.testing.assert_frame_equal(pd.read_parquet(data / "inputs" / "30.parquet"), SALES)
        assert json.loads((data / "inputs" / "31.json").read_text()) == {"a": 1}
        assert not any(p.is_symlink() for p in data.rglob("*"))


def test_a_linked_statistics_store_is_never_read_written_or_deleted_through(received, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "metadata.json").write_text('{"stolen": {"rows": 1, "fields": []}}')
    shutil.rmtree(received / ".vantorel", ignore_errors=True)
    (received / ".vantorel").symlink_to(outside, target_is_directory=True)
    project = core.Vantorel(workspace_path=received, kedro_viz=False)
    ok, message = project.run()
    assert not ok and "Statistics store" in message and str(received / ".vantorel") in message
    with pytest.raises(ValueError, match="reached through a link"):
        project.get_datasets_metadata()
    project.reset_spec()  # clears the store: the link itself goes
    assert not os.path.lexists(received / ".vantorel")
    assert [p.name for p in outside.iterdir()] == ["metadata.json"]
    assert (outside / "metadata.json").read_text() == '{"stolen": {"rows": 1, "fields": []}}'


@pytest.mark.parametrize("description", [
    {"filepath": "/elsewhere/x.parquet", "protocol": "file"},
    {"filepath": "{ws}/pipeline/x.parquet", "protocol": "file"},
    {"filepath": "{ws}/pipeline/data/../x.json"},
    {"filepath": "bucket/x.parquet", "protocol": "s3"},
    {"path": "{ws}/pipeline/data", "dataset_type": "ParquetDataset"},
])
def test_saves_outside_the_data_folder_are_refused(ws, description):
    from types import SimpleNamespace

    from vantorel.hooks import SaveTargetHook

    description = {k: v.format(ws=ws) for k, v in description.items()}
    hook = SaveTargetHook(ws)
    hook.after_catalog_created(SimpleNamespace(get=lambda name: SimpleNamespace(_describe=lambda: description)))
    with pytest.raises(ValueError, match="^Dataset 'out' would be saved outside the data folder: "):
        hook.before_dataset_saved("out", {"p": SALES}, None)
