"""Loading the core: the Kedro logging silencer, the names it binds, and pushd."""

import json
import os
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vantorel.connectors
import vantorel.library
from vantorel import vantorel as core

SILENT = "version: 1\ndisable_existing_loggers: False\nloggers:\n  kedro:\n    level: WARNING\n"


def load_core(tmp_path, env_value=None):
    """Imports the core in a fresh interpreter whose temporary folder is tmp_path;
    returns the variable's value afterwards and the kedro logger's level."""
    env = {k: v for k, v in os.environ.items() if k != "KEDRO_LOGGING_CONFIG"}
    env["TMPDIR"] = str(tmp_path)
    if env_value is not None:
        env["KEDRO_LOGGING_CONFIG"] = env_value
    script = textwrap.dedent("""
        import json, logging, os
        import vantorel.vantorel as core
        print(json.dumps([os.environ.get("KEDRO_LOGGING_CONFIG"),
                          logging.getLogger("kedro").level,
                          str(getattr(core, "_log_cfg", None))]))
    """)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    return done


def test_silencer_writes_the_file_when_absent(tmp_path):
    done = load_core(tmp_path)
    assert done.returncode == 0, done.stderr
    variable, level, log_cfg = json.loads(done.stdout.splitlines()[-1])
    written = tmp_path / "kedro_silent_logging.yml"
    assert variable == log_cfg == str(written)
    assert written.read_text(encoding="utf-8") == SILENT and len(SILENT) == 80
    assert level == 30  # Kedro took the configuration: its logger is at WARNING


@pytest.mark.parametrize("value", ["", "own"])
def test_silencer_leaves_a_set_variable_alone(tmp_path, value):
    if value:
        own = tmp_path / "own" / "logging.yml"
        own.parent.mkdir()
        own.write_text(SILENT, encoding="utf-8")
        value = str(own)
    done = load_core(tmp_path, env_value=value)
    assert done.returncode == 0, done.stderr
    variable, _, log_cfg = json.loads(done.stdout.splitlines()[-1])
    assert variable == value and log_cfg == "None"
    assert not (tmp_path / "kedro_silent_logging.yml").exists()


def test_silencer_keeps_an_existing_file_of_ours(tmp_path):
    existing = tmp_path / "kedro_silent_logging.yml"
    existing.write_text("version: 1\n", encoding="utf-8")
    existing.chmod(0o644)
    done = load_core(tmp_path)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1])[0] == str(existing)
    assert existing.read_text(encoding="utf-8") == "version: 1\n"


@pytest.mark.parametrize("kind", ["writable by others", "symbolic link"])
def test_silencer_does_not_trust_a_file_others_can_change(tmp_path, kind):
    shared = tmp_path / "kedro_silent_logging.yml"
    if kind == "symbolic link":
        target = tmp_path / "elsewhere.yml"
        target.write_text("version: 1\nroot: {handlers: []}\n", encoding="utf-8")
        shared.symlink_to(target)
    else:
        shared.write_text("version: 1\nroot: {handlers: []}\n", encoding="utf-8")
        shared.chmod(0o666)
    before = shared.read_text(encoding="utf-8")
    done = load_core(tmp_path)
    assert done.returncode == 0, done.stderr
    variable = Path(json.loads(done.stdout.splitlines()[-1])[0])
    assert variable == tmp_path / f"vantorel-{os.geteuid()}" / "kedro_silent_logging.yml"
    assert variable.read_text(encoding="utf-8") == SILENT
    assert variable.parent.stat().st_mode & 0o077 == 0
    assert shared.read_text(encoding="utf-8") == before


def plant_folder(folder, kind, tmp_path):
    """Something that is not a private folder of ours, where the private folder would go."""
    if kind == "open to others":
        folder.mkdir()
        folder.chmod(0o777)
    elif kind == "link to a folder":
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir(mode=0o700)
        folder.symlink_to(elsewhere)
    elif kind == "a file":
        folder.write_text("not a folder")
    elif kind == "another user's":
        if os.geteuid() != 0:
            pytest.skip("only root can make a folder of another user")
        folder.mkdir(mode=0o700)
        os.chown(folder, 4242, 4242)


@pytest.mark.parametrize("kind", ["open to others", "link to a folder", "a file", "another user's"])
def test_a_planted_private_folder_falls_back_to_a_fresh_one(tmp_path, kind):
    """Another user made both the shared file and this user's folder first: the
    import still works, with the configuration in a new folder of its own."""
    shared = tmp_path / "kedro_silent_logging.yml"
    shared.write_text("version: 1\nroot: {handlers: []}\n", encoding="utf-8")
    shared.chmod(0o666)
    planted = tmp_path / f"vantorel-{os.geteuid()}"
    plant_folder(planted, kind, tmp_path)
    done = load_core(tmp_path)
    assert done.returncode == 0, done.stderr
    variable = Path(json.loads(done.stdout.splitlines()[-1])[0])
    assert variable.name == "kedro_silent_logging.yml"
    folder = variable.parent
    assert folder.parent == tmp_path and folder.name.startswith(f"vantorel-{os.geteuid()}-")
    info = folder.lstat()
    assert stat.S_ISDIR(info.st_mode) and info.st_mode & 0o077 == 0 and info.st_uid == os.geteuid()
    assert variable.read_text(encoding="utf-8") == SILENT
    # Nothing was written into what was planted.
    assert not (tmp_path / "elsewhere" / "kedro_silent_logging.yml").exists()
    assert kind != "a file" or planted.read_text() == "not a folder"


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into read-only folders")
def test_silencer_failure_fails_the_import(tmp_path):
    tmp_path.chmod(0o500)
    try:
        done = load_core(tmp_path)
    finally:
        tmp_path.chmod(0o700)
    assert done.returncode != 0 and "PermissionError" in done.stderr


def test_module_names():
    assert core._CacheProxy is vantorel.connectors.CacheProxy
    assert core.TRANSFORM_REGISTRY is vantorel.library.TRANSFORM_REGISTRY
    assert core.logger.name == "vantorel.vantorel"
    for name in ["os", "contextlib", "logging", "hashlib", "sys", "json", "Path", "pd", "etree", "DataCatalog",
                 "KedroSession", "SequentialRunner", "bootstrap_project", "VantorelSpecParser", "InputSpec",
                 "NodeSpec", "OutputSpec", "VantorelSpec", "InputPortSpec", "OutputPortSpec",
                 "ManagedProjectBuilder", "Metadata", "safe_path", "pushd", "Vantorel"]:
        assert hasattr(core, name), name


def test_does_not_load_without_cache_proxy():
    script = textwrap.dedent("""
        import types, sys
        sys.modules["vantorel.connectors"] = types.ModuleType("vantorel.connectors")
        try:
            import vantorel.vantorel
        except ImportError as e:
            print(type(e).__name__)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "ImportError", done.stderr


class TestPushd:
    def test_changes_and_restores(self, tmp_path):
        start = os.getcwd()
        with core.pushd(tmp_path) as bound:
            assert bound is None
            assert Path(os.getcwd()) == tmp_path.resolve()
        assert os.getcwd() == start

    def test_restores_after_an_exception_that_propagates(self, tmp_path):
        start = os.getcwd()
        with pytest.raises(KeyError, match="inside"):
            with core.pushd(str(tmp_path)):
                raise KeyError("inside")
        assert os.getcwd() == start

    def test_missing_folder_fails_before_the_block(self, tmp_path):
        start = os.getcwd()
        ran = []
        with pytest.raises(FileNotFoundError):
            with core.pushd(tmp_path / "missing"):
                ran.append(True)
        assert not ran and os.getcwd() == start

    def test_guard_cannot_be_built_directly(self):
        with pytest.raises(TypeError):
            type(core.pushd("."))()
