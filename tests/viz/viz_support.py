"""Helpers of the Kedro-Viz tests: a small Kedro project on disk in the layout
the wrapper mirrors (a package `viz_wrapper` whose pipeline has the given
nodes), free loopback ports, and views of /proc."""

import random
import socket
import tempfile
from pathlib import Path

import kedro

SETTINGS = 'DISABLE_HOOKS_FOR_PLUGINS = ("kedro-telemetry",)\n'

REGISTRY = '''from kedro.pipeline import Pipeline, node


def passthrough(data):
    return data


def register_pipelines():
    nodes = [{nodes}]
    return {{"__default__": Pipeline(nodes)}}
'''


def write_project(root: Path, steps, project_name="demo") -> Path:
    """`steps`: (node name, input dataset, output dataset) triples."""
    (root / "conf" / "base").mkdir(parents=True, exist_ok=True)
    (root / "conf" / "local").mkdir(parents=True, exist_ok=True)
    package = root / "src" / "viz_wrapper"
    package.mkdir(parents=True, exist_ok=True)
    (root / "pyproject.toml").write_text(
        "[tool.kedro]\n"
        'package_name = "viz_wrapper"\n'
        f'project_name = "{project_name}"\n'
        f'kedro_init_version = "{kedro.__version__}"\n'
        'source_dir = "src"\n'
    )
    (root / "conf" / "base" / "catalog.yml").write_text("{}\n")
    (root / "conf" / "base" / "parameters.yml").write_text("{}\n")
    (package / "__init__.py").write_text("")
    (package / "settings.py").write_text(SETTINGS)
    nodes = ", ".join(f'node(passthrough, "{i}", "{o}", name="{n}")' for n, i, o in steps)
    (package / "pipeline_registry.py").write_text(REGISTRY.format(nodes=nodes))
    return root


def free_port():
    """A free loopback port below the ephemeral range: kedro viz refuses ports
    above 49151, and the system hands out ephemeral ones to connections."""
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port between 20000 and 32000")


def group_processes(pgid):
    """(pid, state letter, parent pid) of every process in the process group, zombies included."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        if int(fields[2]) == pgid:
            found.append((int(entry.name), fields[0], int(fields[1])))
    return found


def group_members(pgid):
    """IDs of live (not zombie) processes in the process group."""
    return [pid for pid, state, _ in group_processes(pgid) if state != "Z"]


def environment_of(pid):
    raw = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    return dict(item.decode().split("=", 1) for item in raw if b"=" in item)


def listening_addresses(port):
    """Local addresses (hex, as in /proc/net/tcp) of the sockets listening on the port."""
    out = []
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        address, hex_port = fields[1].split(":")
        if int(hex_port, 16) == port and fields[3] == "0A":
            out.append(address)
    return out


def wrapper_folders(port):
    return sorted(Path(tempfile.gettempdir()).glob(f"brasko_kedro_viz_{port}_*"))
