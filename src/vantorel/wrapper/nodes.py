"""The callables of the generated project's nodes, and what is read from its
graph file: the pipeline, the nodes' literals and the datasets they write."""

from __future__ import annotations

import json
import re
from pathlib import Path

from vantorel.wrapper.layout import (
    NODES_FILE_NAME,
    PARAMETERS_INPUT,
    PORT_FORMS,
    output_dataset,
    slug,
    split_output_dataset,
)


class NodeFunction:
    """The callable of one node: the registry function of its type, called with
    same-named ports gathered into lists and the node's parameters converted by
    port type.

    Kedro passes the node's inputs in order, named by ``arguments``. The node's
    parameters (its literals, ``params:<node name>``) arrive as one mapping
    under the input ``parameters_input``; ``parameters`` tells which key
    feeds which port and the port's type. ``dataset_ids`` maps the names of the
    datasets the node writes to their IDs, for their statistics.

    A plain object rather than a closure or ``functools.partial``: Kedro
    inspects partials of builtins and refuses them, and ParallelRunner pickles
    every node callable. The function is looked up by type when the node runs.
    """

    def __init__(self, node_type: str, lists: dict | None = None, parameters: dict | None = None,
                 parameters_input: str = PARAMETERS_INPUT, dataset_ids: dict | None = None,
                 arguments: list | None = None):
        self.node_type = node_type
        self.arguments = list(arguments or ())  # the input names of the positional values
        self.lists = dict(lists or {})
        self.parameters = dict(parameters or {})  # port -> (key, port type[, folder a path is opened beneath])
        self.parameters_input = parameters_input
        self.dataset_ids = dict(dataset_ids or {})
        self.__name__ = self.__qualname__ = slug(node_type)
        # Read by Kedro's parameter validation (typing.get_type_hints): nothing to validate.
        self.__annotations__: dict = {}

    def __call__(self, *values, **inputs):
        from vantorel.library import TRANSFORM_REGISTRY

        inputs.update(zip(self.arguments, values))
        entry = TRANSFORM_REGISTRY.get(self.node_type)
        if entry is None:
            raise ValueError(f"Unknown node type '{self.node_type}'")
        given = inputs.pop(self.parameters_input, None) or {}
        for port, (key, port_type, *root) in self.parameters.items():
            if key in given:
                value = convert_parameter(given[key], port_type)
                if root and isinstance(value, str):
                    # A file the spec named relative to the workspace: opened beneath it.
                    from vantorel.security import InputPath

                    value = InputPath(value, root[0])
                inputs[port] = value
        for name, keys in self.lists.items():
            inputs[name] = [inputs.pop(key) for key in keys]
        return entry["func"](**inputs)

    def __repr__(self) -> str:
        return f"NodeFunction({self.node_type!r})"


def convert_literal(value: str, port_type):
    kind = str(port_type or "").upper()
    try:
        if kind in ("FLOAT", "DOUBLE", "NUMBER"):
            return float(value)
        if kind in ("INTEGER", "INT"):
            return int(value)
        if kind in ("BOOLEAN", "BOOL"):
            return value.strip().lower() in ("true", "1", "yes")
        if kind in ("JSON", "LIST") and value.strip()[:1] in ("[", "{"):
            return json.loads(value)
    except (ValueError, TypeError):
        pass
    return value


def convert_parameter(value, port_type):
    """A parameter value as its node takes it: converted by port type the way a
    literal of the spec is (``InputPortSpec``). Values that the configuration or
    ``--params`` already typed (5, true) convert as their text would; a list or
    mapping stays as it is for a JSON or LIST port. Converting twice changes nothing."""
    if isinstance(value, str):
        return convert_literal(value, port_type)
    if isinstance(value, (list, dict)) and str(port_type or "").upper() in ("JSON", "LIST"):
        return value
    return convert_literal(str(value), port_type)


def node_records(graph_folder) -> list[dict]:
    """The records of the graph file in ``graph_folder`` (``<workspace>/pipeline/graph``),
    in spec order."""
    from vantorel.security import hold_folder

    # Read as the builder wrote it: a regular file reached from the workspace
    # without a link, never a FIFO waited on.
    graph = Path(graph_folder)
    with hold_folder(graph, graph.parent.parent) as folder:
        text = folder.read(NODES_FILE_NAME, what="Graph file")
    return [json.loads(line) for line in text.decode("utf-8").splitlines() if line.strip()]


def read_literals(graph_folder) -> dict:
    """The nodes' parameters: ``{node name: {key: literal}}`` for every node with literals."""
    return literals_of(node_records(graph_folder))


def literals_of(records) -> dict:
    """The parameters of the nodes of ``records``, as ``read_literals`` gives them."""
    return {record["name"]: record["literals"] for record in records if record.get("literals")}


def output_datasets(records) -> list[str]:
    """The names of the datasets the nodes of ``records`` write, in their order."""
    names: list[str] = []
    for record in records:
        outputs = record["outputs"]
        names.extend(outputs.values() if isinstance(outputs, dict) else [outputs])
    return names


# Dataset names of the spec are words: a name that is not one never reaches a path.
_WORD = re.compile(r"[A-Za-z0-9_]+")


def named_outputs(config: dict, graph_folder) -> dict:
    """A catalog configuration with, besides what ``config`` holds, an entry for
    every dataset a node writes under the name its port has in the spec, made
    from its form's pattern: a catalog made from it lists every dataset, and
    ``<name>`` reads what the run saved as ``<name>#<form>``. A name that
    ``config`` already holds keeps its entry."""
    return outputs_named(config, node_records(graph_folder))


def outputs_named(config: dict, records) -> dict:
    """``named_outputs`` of the nodes of ``records``."""
    named = dict(config)
    for dataset in output_datasets(records):
        name, form = split_output_dataset(dataset)
        pattern = config.get(output_dataset("{name}", form)) if form in PORT_FORMS and _WORD.fullmatch(name) else None
        if isinstance(pattern, dict) and name not in named:
            named[name] = _filled(pattern, name)
    return named


def _filled(value, name: str):
    """A pattern's entry with its placeholder ``{name}`` replaced by ``name``."""
    if isinstance(value, str):
        return value.replace("{name}", name)
    if isinstance(value, dict):
        return {key: _filled(item, name) for key, item in value.items()}
    if isinstance(value, list):
        return [_filled(item, name) for item in value]
    return value


def read_pipeline(graph_folder):
    """The Kedro pipeline of the graph file in ``graph_folder``."""
    return pipeline_of(node_records(graph_folder))


def pipeline_of(records):
    """The Kedro pipeline of the nodes of ``records``."""
    from kedro.pipeline import Pipeline, node

    nodes = []
    for record in records:
        inputs = record["inputs"]
        # The inputs as a list, the function told their names: Kedro works out
        # the inputs of a node given as a mapping from the function's signature
        # at every look-up, and a runner looks them up for every node it runs.
        # The parameters come first: they load at once, so that a runner that
        # loads asynchronously loads the datasets after them on the same
        # thread instead of starting one more.
        names = sorted(inputs, key=lambda name: name != record["parameters_input"])
        nodes.append(node(
            NodeFunction(record["type"], record["lists"], record["parameters"], record["parameters_input"],
                         record["ids"], names),
            inputs=[inputs[name] for name in names] or None,
            outputs=record["outputs"],
            name=record["name"],
        ))
    return Pipeline(nodes)
