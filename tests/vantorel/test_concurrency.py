"""Projects run from several threads of one process: their runs take turns, so
each reads its own project's results; a node that runs another project on the
run's thread does not wait for itself."""

import threading

import pandas as pd
import pytest

from vantorel import vantorel as core
from vantorel.library import TRANSFORM_REGISTRY
from vantorel.parser import InputPortSpec, OutputPortSpec


def prices(i):
    return [float(i), 10.0 + i, 2.0 * i + 1]


def make_project(folder, i, node_type="filter_less_than"):
    folder.mkdir()
    pd.DataFrame({"price": prices(i)}).to_csv(folder / "sales.csv", index=False)
    project = core.Vantorel(workspace_path=folder, kedro_viz=False)
    project.add_input("1", str(folder / "sales.csv"), label=f"sales{i}", visibility=True, header="True")
    project.add_node("2", node_type, [InputPortSpec("df", source_ref="1"), InputPortSpec("column", value="price"),
                                      InputPortSpec("value", value="10", type="FLOAT")],
                     [OutputPortSpec("3", "result", "DATAFRAME", True, f"cheap{i}")])
    return project


def in_threads(work, count, timeout=120):
    """Calls work(i) on `count` threads started together; returns what each returned or raised."""
    results = [None] * count
    start = threading.Barrier(count)

    def target(i):
        start.wait()
        try:
            results[i] = work(i)
        except Exception as error:  # noqa: BLE001 - reported by the test with its thread
            results[i] = error

    threads = [threading.Thread(target=target, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout)
    assert not any(thread.is_alive() for thread in threads), "a thread is still waiting"
    return results


@pytest.mark.slow(5)
def test_four_projects_from_four_threads(tmp_path):
    projects = [make_project(tmp_path / f"ws{i}", i) for i in range(4)]

    def run_and_read(i):
        project = projects[i]
        outcome = project.run(lazy=False)
        project.close()  # the next read goes to the files of this run
        return outcome, project.get_dataset("3")["price"].tolist(), sorted(project.list_data())

    for round in range(3):
        results = in_threads(run_and_read, 4)
        for i, result in enumerate(results):
            assert result == ((True, ""), [p for p in prices(i) if p < 10], sorted([f"sales{i}", f"cheap{i}"])), (
                f"round {round}, project {i}: {result!r}")


def test_a_node_runs_another_project(tmp_path, monkeypatch):
    inner = make_project(tmp_path / "inner", 1)

    def runs_inner(df, column, value):
        assert inner.run(lazy=False) == (True, "")
        return inner.get_dataset("3")

    monkeypatch.setitem(TRANSFORM_REGISTRY, "runs_inner", {"func": runs_inner, "output_type": "DATAFRAME"})
    outer = make_project(tmp_path / "outer", 2, node_type="runs_inner")
    # On a thread of its own, so that a run waiting for itself fails the test instead of hanging it.
    (result,) = in_threads(lambda i: (outer.run(lazy=False), outer.get_dataset("3")["price"].tolist()), 1)
    assert result == ((True, ""), [1.0, 3.0])
