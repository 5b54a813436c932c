"""The package's extension modules, found on disk: every test that must cover
all of them (stubs, hostile arguments) takes its list from here."""

import importlib.util
import pkgutil

import vantorel


def extension_modules():
    names = []
    for info in pkgutil.walk_packages(vantorel.__path__, vantorel.__name__ + "."):
        spec = importlib.util.find_spec(info.name)
        if spec and spec.origin and spec.origin.endswith(".so"):
            names.append(info.name)
    return sorted(names)
