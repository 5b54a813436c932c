# Two entry points, each setting up .venv on first use:
#   make example   runs examples/quickstart.py
#   make test      runs the test suite
PYTHON ?= python3
VENV := .venv
BIN := $(VENV)/bin
export DO_NOT_TRACK := 1

.PHONY: install example test bench

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)
	$(BIN)/python -m pip install --quiet --upgrade pip

# The build runs without isolation so that build/ keeps CMake's cache between
# installs and only changed sources are recompiled.
install: $(BIN)/python
	$(BIN)/pip install --quiet scikit-build-core nanobind ninja cmake
	$(BIN)/pip install --quiet --no-build-isolation ".[extra,test]"

example: install
	$(BIN)/python examples/quickstart.py

test: install
	$(BIN)/python -m pytest -q

bench: install
	$(BIN)/python benchmarks/bench_flatten_json.py
	$(BIN)/python benchmarks/bench_import.py
