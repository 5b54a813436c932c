# Two entry points, each setting up .venv on first use:
#   make example   runs examples/quickstart.py
#   make test      runs the test suite
PYTHON ?= python3
VENV := .venv
BIN := $(VENV)/bin
export DO_NOT_TRACK := 1
SHELL := /bin/bash

# Compiler warnings in the package's C++ fail the build (WERROR=OFF to build
# through them while one is being mended).
WERROR ?= ON

.PHONY: install example test sanitize bench

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)
	$(BIN)/python -m pip install --quiet --upgrade pip

# Dependencies install with build isolation, so that a dependency published only
# as a source archive builds with the setuptools it asks for; only vantorel itself
# builds without isolation, so that build/ keeps CMake's cache between installs.
install: $(BIN)/python
	$(BIN)/python tools/requirements.py > $(VENV)/requirements.txt
	$(BIN)/pip install --quiet -r $(VENV)/requirements.txt
	$(BIN)/pip install --quiet --no-build-isolation --no-deps -C cmake.define.VANTOREL_WERROR=$(WERROR) .

example: install
	$(BIN)/python examples/quickstart.py

# The suite runs on every core (pytest-xdist; PYTEST_ARGS adds options), each
# worker given one test at a time so that the slow tests, ordered first
# (tests/conftest.py), start at once on workers of their own. A nanobind object
# still alive when a worker exits is reported on the worker's standard error,
# which xdist does not read: that report fails the run.
# $(call run_suite,<environment>,<standard error copy>)
run_suite = set -o pipefail; \
	{ $(1) $(BIN)/python -m pytest -q -n auto --maxschedchunk=1 $(PYTEST_ARGS) 2>&1 1>&3 | tee $(2) >&2; } 3>&1; \
	status=$$?; \
	if grep -q 'nanobind: leaked' $(2); then echo "nanobind objects leaked at exit (see $(2))" >&2; exit 1; fi; \
	exit $$status

test: install
	@mkdir -p build
	$(call run_suite,,build/test-stderr.txt)

# The test suite once more over a build instrumented with AddressSanitizer and
# UndefinedBehaviorSanitizer, installed apart in build/sanitize and put first on
# the path. The interpreter itself is not instrumented, so the sanitizer runtime
# is preloaded. Leaks are checked by nanobind, which this build makes abort at
# exit while any of its objects is alive (workers, and every fresh interpreter a
# test starts); LeakSanitizer stays off, as the uninstrumented interpreter and
# the dependencies keep memory to exit that no suppression list can tell apart.
# A malloc too large to serve returns NULL, as it does without the sanitizer,
# so that the interpreter raises MemoryError; an operator new too large to
# serve is still reported.
SANITIZE_SITE := build/sanitize/site
SANITIZE_ENV := LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
	VANTOREL_EXPECT_SANITIZED=1 PYTHONPATH=$(SANITIZE_SITE)
sanitize: install
	$(BIN)/pip install --quiet --no-build-isolation --no-deps --upgrade --target $(SANITIZE_SITE) \
	    -C cmake.define.VANTOREL_SANITIZE=ON -C cmake.define.VANTOREL_WERROR=$(WERROR) \
	    -C cmake.build-type=RelWithDebInfo -C build-dir=build/sanitize/{wheel_tag} .
	$(call run_suite,$(SANITIZE_ENV),build/sanitize/test-stderr.txt)

bench: install
	$(BIN)/python benchmarks/bench_flatten_json.py
	$(BIN)/python benchmarks/bench_import.py
	$(BIN)/python benchmarks/bench_specindex.py
	$(BIN)/python benchmarks/bench_fetch.py
	$(BIN)/python benchmarks/bench_build_inputs.py
	$(BIN)/python benchmarks/bench_viewers.py
	$(BIN)/python benchmarks/bench_core.py
	$(BIN)/python benchmarks/bench_run.py
	$(BIN)/python benchmarks/bench_sheetflow.py
	$(BIN)/python benchmarks/bench_colsense.py
	$(BIN)/python benchmarks/bench_flood_fill.py
	$(BIN)/python benchmarks/bench_workbook.py
	$(BIN)/python benchmarks/bench_tidy_pool.py
	$(BIN)/python benchmarks/bench_collection.py
	$(BIN)/python benchmarks/bench_nodes.py
