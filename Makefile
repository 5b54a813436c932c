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

# Dependencies install with build isolation, so that a dependency published only
# as a source archive builds with the setuptools it asks for; only vantorel itself
# builds without isolation, so that build/ keeps CMake's cache between installs.
install: $(BIN)/python
	$(BIN)/python tools/requirements.py > $(VENV)/requirements.txt
	$(BIN)/pip install --quiet -r $(VENV)/requirements.txt
	$(BIN)/pip install --quiet --no-build-isolation --no-deps .

example: install
	$(BIN)/python examples/quickstart.py

test: install
	$(BIN)/python -m pytest -q

bench: install
	$(BIN)/python benchmarks/bench_flatten_json.py
	$(BIN)/python benchmarks/bench_import.py
	$(BIN)/python benchmarks/bench_nodes.py
