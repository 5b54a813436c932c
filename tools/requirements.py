"""Prints every requirement of pyproject.toml, one a line: the build backend's,
the runtime dependencies and the extras the Makefile installs."""

import sys
import tomllib

EXTRAS = ("extra", "test")

with open("pyproject.toml", "rb") as f:
    config = tomllib.load(f)
project = config["project"]
lines = list(config["build-system"]["requires"]) + ["ninja", "cmake"]
lines += project["dependencies"]
for extra in EXTRAS:
    lines += project["optional-dependencies"][extra]
sys.stdout.write("\n".join(lines) + "\n")
