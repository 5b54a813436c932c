"""A small Kedro project on disk, in the layout the Kedro-Viz wrapper mirrors:
a package `viz_wrapper` whose pipeline has the given nodes."""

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
