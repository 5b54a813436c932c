"""The .pyi stub beside each extension module describes the module as it runs,
checked by mypy's stubtest (signatures, defaults, names present on both sides);
the package's Python sources and the examples type-check against the stubs."""

import hashlib
import importlib
import subprocess
import sys
from pathlib import Path

import pytest

from native_modules import extension_modules

ROOT = Path(__file__).resolve().parents[1]
PYPROJECT = ROOT / "pyproject.toml"


def nanobind_classes(module_names):
    """Classes bound with nanobind have its metaclass and a generic __init__,
    which no stub can state: those two facts alone are left unchecked."""
    for name in module_names:
        module = importlib.import_module(name)
        for attr, value in vars(module).items():
            if isinstance(value, type) and type(value).__module__ == "nanobind":
                yield f"{name}.{attr}"
                yield f"{name}.{attr}.__init__"


@pytest.mark.slow(15)
def test_stubs_match_the_modules(tmp_path):
    modules = extension_modules()
    assert "vantorel.library" in modules
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("\n".join(nanobind_classes(modules)) + "\n")
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(PYPROJECT),
         "--ignore-disjoint-bases", "--ignore-unused-allowlist", "--allowlist", str(allowlist), *modules],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-2000:]


def mypy_cache():
    """mypy's incremental cache, kept between runs in build/ (which git ignores),
    one per interpreter and tested build of the package: mypy checks every
    cached file against its source and reuses only what is unchanged."""
    import vantorel

    key = f"{sys.executable}\n{Path(vantorel.__file__).resolve().parent}".encode()
    return ROOT / "build" / "mypy-cache" / hashlib.sha256(key).hexdigest()[:16]


@pytest.mark.slow(8)
def test_sources_and_examples_type_check_against_the_stubs():
    # The files to check come from pyproject.toml.
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(PYPROJECT), "--cache-dir", str(mypy_cache())],
        cwd=ROOT, capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-2000:]
    assert "Success: no issues found" in done.stdout
