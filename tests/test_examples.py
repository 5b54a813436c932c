"""The quickstart as a new user meets it: it ends without warnings, and the
command it prints runs the generated project with Kedro's own CLI."""

import os
import subprocess
import sys
from pathlib import Path

import pandas as pd

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def test_quickstart_ends_with_a_kedro_command_that_runs_the_project(tmp_path):
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    done = subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py")], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""  # no warning, no log line
    out = done.stdout.splitlines()
    assert not [line for line in out if "event graph:" in line]
    assert "  hottest: a FLOAT result (25.8), not a table; it stays a result" in out
    assert out[-2] == "run it there with:"
    command = out[-1].strip()
    [workspace] = tmp_path.glob("vantorel-quickstart-*")
    project = workspace / "pipeline"
    assert command.startswith(f"cd {project} && ") and command.endswith(" run")

    made = {p.name: pd.read_parquet(p) for p in (project / "data").glob("*.parquet")}
    for p in (project / "data").glob("*.parquet"):
        p.unlink()
    # Run as printed, from elsewhere, with no virtual environment active.
    env.pop("VIRTUAL_ENV", None)
    env["PATH"] = os.defpath
    kedro = subprocess.run(command, shell=True, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert kedro.returncode == 0, kedro.stdout + kedro.stderr
    remade = {p.name: pd.read_parquet(p) for p in (project / "data").glob("*.parquet")}
    assert sorted(remade) == sorted(made) == ["readings.parquet", "warm.parquet", "warm_by_station.parquet"]
    for name, frame in made.items():
        pd.testing.assert_frame_equal(remade[name], frame)
