"""The command line of the generated project: Kedro's own, but ``kedro run``
without ``--runner`` runs with the runner ``Vantorel.run`` uses
(``vantorel.vantorel.ProjectRunner``: Kedro's SequentialRunner that works the
pipeline's free inputs and outputs out once per pipeline, where Kedro's works
them out again after every node). ``--runner`` naming any other runner, and
every other option, behave as in Kedro."""

from __future__ import annotations

import copy
from typing import Any, Callable, cast

import click
from kedro.framework.cli.project import run as _kedro_run

RUNNER = "vantorel.vantorel.ProjectRunner"
_kedro_callback = cast(Callable[..., Any], _kedro_run.callback)  # Kedro's run command is a function


def _run(**options):
    # The class is imported by Kedro's run command itself, from this path, and
    # only when the runner is used.
    if not options.get("runner"):
        options["runner"] = RUNNER
    return _kedro_callback(**options)


run = copy.copy(_kedro_run)
run.callback = _run
run.params = [copy.copy(param) for param in _kedro_run.params]
for _param in run.params:
    if _param.name == "runner" and isinstance(_param, click.Option):
        _param.help = (f"{_param.help} Without it, the project runs with {RUNNER}, the runner of "
                       "Vantorel.run: Kedro's SequentialRunner that works the pipeline's free inputs out once.")


@click.group(name="vantorel project")
def cli() -> None:
    """The commands of the project; run is Kedro's, with vantorel's runner by default."""


cli.add_command(run)
