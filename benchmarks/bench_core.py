"""The project object: graph edits as the graph grows, and, on a 2,000-node
graph, the spec writer and the project hash that decides a lazy run.

Edits in a workspace. A chain of filters is built edit by edit, as a host
builds it (``add_node`` with the default result port, each node reading the
last one). The growth curve gives the time of one such edit on graphs of 100,
200, 400, 800, 1,600 and 3,200 nodes and its ratio to the edit at 100 nodes;
the goal is that 8x the nodes cost at most 2x per edit, and that an edit costs
the same whatever the size. The sizes take turns, round after round, and each
figure is the median over rounds. The chain built edit by edit from nothing to
100, 800, 1,600 and 3,200 nodes gives the same in all (goals: 16x from 100 to
800, 40x from 100 to 3,200; linear growth would be 8x and 32x). The same
chain is also built with explicit result ports (``OutputPortSpec`` made by the
host before each edit).

The writer is printed beside the same document built with lxml from plain
Python, the hash beside hashlib over the same text.

Opening a saved workspace (``Vantorel(workspace_path=ws)``: the spec parsed and
the generated project made to match it) is printed beside parsing its spec
alone, for graphs of 3,200 and 10,000 nodes whose project is already on disk;
the goal is at most 3x the parse. The whole build of the 10,000-node project
into an empty folder is printed too.

    python benchmarks/bench_core.py [--nodes N] [--repeat R] [--rounds K] [--edits E]
"""

from __future__ import annotations

import argparse
import hashlib
import os
import statistics
import tempfile
import time
from pathlib import Path

os.environ.setdefault("DO_NOT_TRACK", "1")

from lxml import etree  # noqa: E402

from vantorel.parser import InputPortSpec, InputSpec, NodeSpec, OutputPortSpec  # noqa: E402
from vantorel.vantorel import Vantorel  # noqa: E402
from vantorel.versions import TRANSFORMGRAPH_SCHEMA_VERSION  # noqa: E402
from vantorel.wrapper import ManagedProjectBuilder  # noqa: E402


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def build_graph(project: Vantorel, nodes: int, inputs_dir: Path) -> None:
    """A chain of filters over 20 CSV inputs, built straight into the spec."""
    spec = project.spec
    for i in range(20):
        path = inputs_dir / f"in{i}.csv"
        path.write_text("v\n1\n", encoding="utf-8")
        spec.inputs.append(InputSpec(id=str(i + 1), label=f"in{i}", location=str(path), options={"header": "True"}))
    previous = "1"
    for n in range(nodes):
        node_id, port_id = str(100 + 2 * n), str(101 + 2 * n)
        spec.nodes.append(NodeSpec(
            id=node_id, label=f"step {n}", type="filter_less_than",
            input_ports=[InputPortSpec("df", source_ref=previous), InputPortSpec("column", value="v"),
                         InputPortSpec("value", value=str(n), type="FLOAT")],
            output_ports=[OutputPortSpec(port_id, "result", "DATAFRAME", n % 10 == 0)]))
        previous = port_id


def chain_node(project: Vantorel, node_id: str, source: str, port_id: str | None = None) -> None:
    ports = None if port_id is None else [OutputPortSpec(port_id, "result", "DATAFRAME", False)]
    project.add_node(node_id, "filter_less_than", [InputPortSpec("df", source_ref=source),
                                                   InputPortSpec("column", value="v"),
                                                   InputPortSpec("value", value="5", type="FLOAT")], ports)


def last_output(project: Vantorel) -> str:
    nodes = project.spec.nodes
    return str(nodes[-1].output_ports[0].id) if nodes else "1"


def chain_workspace(root: Path, name: str) -> Vantorel:
    ws = root / name
    ws.mkdir()
    (ws / "in.csv").write_text("v\n1\n", encoding="utf-8")
    project = Vantorel(workspace_path=ws)
    project.add_input("1", str(ws / "in.csv"), label="in", header="True", fieldSeparator=",")
    return project


def growth_curve(root: Path, sizes, rounds: int, edits: int) -> None:
    """Median time of one edit on graphs of each size; the sizes take turns."""
    projects = {}
    for size in sizes:
        project = chain_workspace(root, f"curve{size}")
        build_graph_in(project, size)
        projects[size] = project
    per_edit = {size: [] for size in sizes}
    serial = 10_000_000
    for _ in range(rounds):
        for size, project in projects.items():
            # One edit outside the timing: the first after the host trimmed the
            # list reads the whole graph again.
            serial += 1
            chain_node(project, str(serial), last_output(project))
            start = time.perf_counter()
            for _ in range(edits):
                serial += 1
                chain_node(project, str(serial), last_output(project))
            per_edit[size].append((time.perf_counter() - start) / edits)
            # Back to the size measured, outside the timing.
            del project.spec.nodes[size:]
            project._ensure_wrapper()
    base = statistics.median(per_edit[sizes[0]])
    print(f"one edit (add_node at the end of a chain) in a workspace, median of {rounds} rounds of {edits}:")
    for size in sizes:
        t = statistics.median(per_edit[size])
        ratio = t / base
        goal = ""
        if size == sizes[0] * 8:
            goal = f"  goal <= 2.0x at 8x the nodes: {'met' if ratio <= 2.0 else 'NOT met'}"
        print(f"  {size:5d} nodes: {t * 1e3:7.2f} ms per edit, {ratio:5.2f}x the edit at {sizes[0]}{goal}")


def build_graph_in(project: Vantorel, nodes: int) -> None:
    """``nodes`` filters chained after input 1, written straight into the spec, then one build."""
    spec = project.spec
    previous = last_output(project)
    for n in range(nodes):
        node_id, port_id = str(100 + 2 * n), str(101 + 2 * n)
        spec.nodes.append(NodeSpec(
            id=node_id, label=f"filter_less_than_({node_id})", type="filter_less_than",
            input_ports=[InputPortSpec("df", source_ref=previous), InputPortSpec("column", value="v"),
                         InputPortSpec("value", value="5", type="FLOAT")],
            output_ports=[OutputPortSpec(port_id, "result", "DATAFRAME", False)]))
        previous = port_id
    project._ensure_wrapper()


def chain_in_all(root: Path, sizes, rounds: int, explicit_ports: bool) -> None:
    """The whole chain built edit by edit, from an empty graph; the sizes take
    turns, and each total is the median over rounds."""
    totals = {size: [] for size in sizes}
    for r in range(rounds):
        for size in sizes:
            project = chain_workspace(root, f"chain{size}_{r}_{int(explicit_ports)}")
            start = time.perf_counter()
            for n in range(size):
                port = str(1_000_000 + n) if explicit_ports else None
                chain_node(project, str(100 + n), last_output(project), port)
            totals[size].append(time.perf_counter() - start)
    medians = {size: statistics.median(t) for size, t in totals.items()}
    base = medians[sizes[0]]
    kind = "explicit result ports" if explicit_ports else "default result ports"
    print(f"a chain built edit by edit in a workspace ({kind}, median of {rounds} rounds):")
    for size in sizes:
        ratio = medians[size] / base
        goal = ""
        if size == sizes[0] * 8:
            goal = f"  goal <= 16x at 8x the nodes: {'met' if ratio <= 16 else 'NOT met'}"
        if size == sizes[0] * 32:
            goal = f"  goal <= 40x at 32x the nodes: {'met' if ratio <= 40 else 'NOT met'}"
        print(f"  {size:5d} nodes: {medians[size]:7.2f} s in all, {ratio:6.1f}x the chain of {sizes[0]}{goal}")


def plain_export(spec, path, workspace=None) -> None:
    """The spec file as plain Python writes it; locations of files inside
    ``workspace`` relative to it, as the spec writer stores them."""
    def location(inp) -> str:
        text = str(inp.location or "")
        if workspace is not None and os.path.isabs(text):
            relative = os.path.relpath(os.path.normpath(text), workspace)
            if relative != ".." and not relative.startswith(".." + os.sep):
                return relative
        return text

    root = etree.Element("vantorel")
    root.set("schemaVersion", TRANSFORMGRAPH_SCHEMA_VERSION)
    inputs_elem, pipeline_elem = etree.SubElement(root, "inputs"), etree.SubElement(root, "pipeline")
    for inp in spec.inputs:
        attrs = {"id": str(inp.id), "label": str(inp.label or ""), "location": location(inp),
                 "format": str(inp.format or ""), "visibility": "true" if inp.visibility else "false"}
        if inp.url:
            attrs["url"] = str(inp.url)
        for k, v in inp.options.items():
            attrs[str(k)] = str(v)
        etree.SubElement(inputs_elem, "input", **attrs)
    for node in spec.nodes:
        node_elem = etree.SubElement(pipeline_elem, "node", id=str(node.id), label=str(node.label or ""),
                                     type=str(node.type or ""))
        for port in node.input_ports:
            attrs = {"name": str(port.name or "")}
            if port.source_ref is not None:
                attrs["sourceRef"] = str(port.source_ref)
            if port.value is not None:
                attrs["value"] = str(port.value)
            if port.type:
                attrs["type"] = str(port.type)
            etree.SubElement(node_elem, "inputPort", **attrs)
        for port in node.output_ports:
            attrs = {"id": str(port.id), "name": str(port.name or ""),
                     "visibility": "true" if port.visibility else "false"}
            if port.type:
                attrs["type"] = str(port.type)
            if port.label:
                attrs["label"] = str(port.label)
            etree.SubElement(node_elem, "outputPort", **attrs)
    etree.ElementTree(root).write(str(path), pretty_print=True, xml_declaration=True, encoding="utf-8")


def plain_hash(project) -> str:
    ws = project.workspace_path
    text = (ws / "vantorel.xml").read_text(encoding="utf-8")
    for inp in project.spec.inputs:
        if inp.location:
            p = Path(inp.location)
            p = p if p.is_absolute() else ws / p
            if p.exists() and p.is_file():
                text += str(p.stat().st_mtime_ns)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def opening(root: Path, sizes, rounds: int) -> None:
    """Opening a saved workspace against parsing its spec; the sizes take turns."""
    from vantorel.parser import VantorelSpecParser

    folders = {}
    for size in sizes:
        ws = root / f"open{size}"
        ws.mkdir()
        project = Vantorel(workspace_path=ws)
        start = time.perf_counter()
        build_graph(project, size, ws)
        project._ensure_wrapper()
        built = time.perf_counter() - start
        project.export_to_xml(ws / "vantorel.xml")
        nodes = len(project.spec.nodes)
        print(f"{nodes:,}-node project built into an empty folder: {built * 1e3:.0f} ms")
        folders[size] = ws
    ratios = {size: [] for size in sizes}
    times = {size: ([], []) for size in sizes}
    for _ in range(rounds):
        for size, ws in folders.items():
            start = time.perf_counter()
            VantorelSpecParser.parse(ws / "vantorel.xml")
            parsed = time.perf_counter() - start
            start = time.perf_counter()
            Vantorel(workspace_path=ws)
            opened = time.perf_counter() - start
            ratios[size].append(opened / parsed)
            times[size][0].append(opened)
            times[size][1].append(parsed)
    for size in sizes:
        spread = sorted(ratios[size])
        opened, parsed = (statistics.median(t) for t in times[size])
        print(f"opening a {size:,}-node workspace: {opened * 1e3:.0f} ms; parsing its spec {parsed * 1e3:.0f} ms; "
              f"ratio {statistics.median(spread):.2f}x (goal <= 3x, median of {rounds} rounds, "
              f"rounds {spread[0]:.2f}x to {spread[-1]:.2f}x)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--edits", type=int, default=20)
    parser.add_argument("--open", default="3200,10000", help="graph sizes of the opening case ('' for none)")
    parser.add_argument("--curve", default="100,200,400,800,1600,3200",
                        help="graph sizes of the per-edit curve, the first the reference ('' for none)")
    parser.add_argument("--chain-rounds", type=int, default=3)
    parser.add_argument("--chains", default="100,800,1600,3200",
                        help="sizes of the chains built edit by edit, the first the reference ('' for none)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        sizes = [int(size) for size in args.open.split(",") if size.strip()]
        if sizes:
            opening(Path(tmp), sizes, args.rounds)
        curve = [int(size) for size in args.curve.split(",") if size.strip()]
        if curve:
            growth_curve(Path(tmp), curve, args.rounds, args.edits)
        chains = [int(size) for size in args.chains.split(",") if size.strip()]
        if chains:
            chain_in_all(Path(tmp), chains, args.chain_rounds, explicit_ports=False)
            chain_in_all(Path(tmp), chains, args.chain_rounds, explicit_ports=True)
        ws = Path(tmp) / "ws"
        ws.mkdir()
        project = Vantorel(workspace_path=ws)
        build_graph(project, args.nodes, ws)
        project._ensure_wrapper()
        print(f"graph: {len(project.spec.inputs)} inputs, {len(project.spec.nodes)} nodes")

        last = project.spec.nodes[-1].output_ports[0].id
        edit = lambda: project.add_node("9999990", "calculate_max", [InputPortSpec("df", source_ref=last)])  # noqa: E731
        builder = ManagedProjectBuilder(ws)
        regenerate_twice = lambda: [builder.build(project.spec, project.transform_registry, include_viz_hooks=True)  # noqa: E731
                                    for _ in range(2)]
        t_edit, t_build = timed(edit, args.repeat), timed(regenerate_twice, args.repeat)
        offline = Vantorel()
        offline.spec = project.spec
        offline_edit = lambda: offline.add_node("9999991", "calculate_max", [InputPortSpec("df", source_ref=last)])  # noqa: E731
        t_core = timed(offline_edit, args.repeat)
        print(f"add_node with workspace: {t_edit * 1e3:.1f} ms; two whole regenerations of the project: "
              f"{t_build * 1e3:.1f} ms (ratio {t_edit / t_build:.2f}); the edit alone, no workspace: "
              f"{t_core * 1e3:.2f} ms")

        spec_file = ws / "vantorel.xml"
        t_export = timed(lambda: project.export_to_xml(spec_file), args.repeat)
        t_plain = timed(lambda: plain_export(project.spec, Path(tmp) / "plain.xml", ws), args.repeat)
        assert spec_file.read_bytes() == (Path(tmp) / "plain.xml").read_bytes()
        print(f"export_to_xml: {t_export * 1e3:.1f} ms; plain Python with lxml: {t_plain * 1e3:.1f} ms "
              f"(ratio {t_export / t_plain:.2f}); {spec_file.stat().st_size // 1024} KiB")

        assert project._get_project_hash() == plain_hash(project)
        t_hash = timed(project._get_project_hash, args.repeat * 3)
        t_plain_hash = timed(lambda: plain_hash(project), args.repeat * 3)
        print(f"project hash, unchanged project: {t_hash * 1e3:.2f} ms; plain Python: {t_plain_hash * 1e3:.2f} ms "
              f"(ratio {t_hash / t_plain_hash:.2f})")


if __name__ == "__main__":
    main()
