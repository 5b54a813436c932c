"""What a received folder may carry to run a command on the machine that opens
it: a git repository whose configuration names one."""

import subprocess
from pathlib import Path


def git(folder, *arguments):
    return subprocess.run(["git", *arguments], cwd=folder, capture_output=True, text=True, timeout=60)


def plant_repository(folder: Path, marker: Path) -> Path:
    """A repository in ``folder`` whose configuration runs a command, which appends
    to ``marker``, whenever git looks at its work tree (``core.fsmonitor``, run by
    ``git status``); returns its git folder."""
    assert git(folder.parent, "init", "-q", str(folder)).returncode == 0
    # A commit, so that Kedro's first question (the HEAD commit) has an answer
    # and its second one (git status) follows.
    assert git(folder, "-c", "user.name=a", "-c", "user.email=a@example.org", "commit", "-q", "--allow-empty",
               "-m", "shared").returncode == 0
    hook = folder / ".git" / "fsmonitor.sh"
    hook.write_text(f"#!/bin/sh\necho ran >> '{marker}'\nexit 1\n")
    hook.chmod(0o755)
    assert git(folder, "config", "core.fsmonitor", str(hook)).returncode == 0
    return folder / ".git"
