"""Kedro's project settings and pipelines for a run of a project generated in
this process.

``kedro run`` in the project folder imports the package ``viz_wrapper`` from
``src/`` and reads ``conf/`` and ``graph/``. A host's run must not: another
process (a sync client, a shared folder) may rename other files over them
between the build and the import. ``configure_project(generated)`` sets Kedro up
from what the build returned (``ManagedProjectBuilder.build``) instead:

* the package's modules are module objects in ``sys.modules``, made here: the
  settings from the settings text the build generated (the one ``kedro run``
  imports), the pipeline registry from the build's node records;
* the settings' values go to Kedro as they are, with no Dynaconf loader: a
  loader would also look for ``viz_wrapper.<env>_settings`` and, as it cannot
  import them, for files of those names from the working folder upwards;
* the configuration loader (``vantorel.hooks.GeneratedConfigLoader``) hands out
  the build's catalog and the nodes' literals as parameters, from memory.

Nothing of the project folder is read but data; nothing is added to
``sys.path`` or ``PYTHONPATH``. The purge of ``viz_wrapper`` from
``sys.modules`` (``Vantorel._purge_wrapper_modules``) forgets these modules.
"""

from __future__ import annotations

import importlib.machinery
import sys
import types

from vantorel.wrapper.layout import PACKAGE_NAME
from vantorel.wrapper.nodes import literals_of, pipeline_of

SETTINGS_FILE = f"src/{PACKAGE_NAME}/settings.py"


class GeneratedConfiguration:
    """The catalog configuration and the parameters of a generated project.
    An object of its own: Dynaconf would turn a mapping given as a setting into
    boxes and read some of its texts as directives."""

    __slots__ = ("catalog", "parameters")

    def __init__(self, catalog: dict, parameters: dict):
        self.catalog = catalog
        self.parameters = parameters


def _module(name: str, project, package: bool = False) -> types.ModuleType:
    module = types.ModuleType(name)
    module.__spec__ = importlib.machinery.ModuleSpec(name, None, is_package=package)
    relative = name.replace(".", "/") + ("/__init__.py" if package else ".py")
    # Named as kedro run would know it, for tracebacks; never read.
    module.__file__ = str(project / "src" / relative)
    if package:
        module.__path__ = []
    return module


def configure_project(project, generated) -> None:
    """Sets Kedro's project settings and pipelines to the project at ``project``
    (``<workspace>/pipeline``) as ``generated`` holds it."""
    from kedro.framework import project as kedro_project

    from vantorel.hooks import GeneratedConfigLoader

    package = _module(PACKAGE_NAME, project, package=True)
    settings = _module(f"{PACKAGE_NAME}.settings", project)
    values = vars(settings)
    # The text that kedro run imports from the project folder, taken from memory.
    exec(compile(generated.files[SETTINGS_FILE], str(settings.__file__), "exec"), values)  # noqa: S102
    records = generated.records()
    values["CONFIG_LOADER_CLASS"] = GeneratedConfigLoader
    values["CONFIG_LOADER_ARGS"] = {
        "configuration": GeneratedConfiguration(generated.catalog_config(), literals_of(records)),
    }
    registry = _module(f"{PACKAGE_NAME}.pipeline_registry", project)

    def register_pipelines():
        return {"__default__": pipeline_of(records)}

    vars(registry)["register_pipelines"] = register_pipelines
    vars(package).update(settings=settings, pipeline_registry=registry)
    sys.modules.update({module.__name__: module for module in (package, settings, registry)})

    # What kedro.framework.project.configure_project does, but for the loaders.
    given = {name: value for name, value in values.items() if name.split("__")[0].isupper()}
    kedro_project.settings.configure(settings.__name__, dynaconf_skip_loaders=True, **given)
    kedro_project.pipelines.configure(registry.__name__)
    setattr(kedro_project, "PACKAGE_NAME", PACKAGE_NAME)  # noqa: B010 - a module global Kedro reads
    kedro_project.LOGGING.set_project_logging(PACKAGE_NAME)
