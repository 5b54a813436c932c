"""Helpers of the Kedro-Viz tests: a small workspace whose generated Kedro
project a server shows, free loopback ports, and views of /proc."""

import os
import random
import socket
import tempfile
from pathlib import Path

SPEC = """<?xml version='1.0' encoding='UTF-8'?>
<vantorel schemaVersion="1.0">
  <inputs>
    <input id="1" label="{input}" location="{input}.csv" format="CSV" visibility="true" header="True"/>
  </inputs>
  <pipeline>{nodes}
  </pipeline>
</vantorel>
"""

NODE = """
    <node id="{id}" label="{label}" type="{type}">
      <inputPort name="df" sourceRef="{source}"/>
      <inputPort name="column" value="price"/>
      <inputPort name="value" value="10" type="FLOAT"/>
      <outputPort id="{port}" name="result" visibility="true" type="DATAFRAME"/>
    </node>"""


def write_workspace(root: Path, input_label, steps) -> Path:
    """A workspace whose spec reads the CSV input `input_label` and chains the
    `steps`, (node type, label) pairs, each node numbered 2, 4, ... and its
    output port one higher; opened once, as its author did. Returns its
    generated project, `root / "pipeline"`: Kedro-Viz shows the node names
    `<type>_<id>` and the datasets named by the labels."""
    from vantorel.vantorel import Vantorel

    root.mkdir(parents=True, exist_ok=True)
    nodes, source = [], 1
    for number, (node_type, label) in enumerate(steps):
        node_id = 2 + 2 * number
        nodes.append(NODE.format(id=node_id, label=label, type=node_type, source=source, port=node_id + 1))
        source = node_id + 1
    (root / "vantorel.xml").write_text(SPEC.format(input=input_label, nodes="".join(nodes)), encoding="utf-8")
    (root / f"{input_label}.csv").write_text("item,price\na,5\nb,12\n", encoding="utf-8")
    Vantorel(workspace_path=root)
    return root / "pipeline"


def free_port():
    """A free loopback port below the ephemeral range: kedro viz refuses ports
    above 49151, and the system hands out ephemeral ones to connections. Each
    pytest-xdist worker draws from a share of its own, so that two tests that
    run at once never get one port (a server's folders are named after it)."""
    worker = int(os.environ.get("PYTEST_XDIST_WORKER", "gw0")[2:] or 0)
    workers = max(int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1") or 1), worker + 1)
    share = 12000 // workers
    rng = random.Random()
    for _ in range(200):
        port = 20000 + worker * share + rng.randrange(share)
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
