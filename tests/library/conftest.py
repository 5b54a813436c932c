"""Helpers shared by the node-function tests of vantorel.library."""

import warnings

import numpy as np
import pandas.testing as tm
import pytest


def _arrays(frame):
    for i in range(frame.shape[1]):
        values = frame.iloc[:, i].values
        if isinstance(values, np.ndarray):
            yield values


def assert_independent(result, *inputs):
    """`result` is a frame of its own: it shares no data with any input, pandas
    does not take it for a slice of one (no warning when it gets a column), and
    changing it leaves the inputs as they were."""
    assert all(result is not frame for frame in inputs)
    for frame in inputs:
        for mine in _arrays(result):
            for theirs in _arrays(frame):
                assert not np.shares_memory(mine, theirs)
    before = [frame.copy() for frame in inputs]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result["__added__"] = 1
        if len(result):
            result.iloc[0, 0] = result.iloc[-1, 0]
    for frame, old in zip(inputs, before):
        tm.assert_frame_equal(frame, old)


@pytest.fixture(name="assert_independent")
def assert_independent_fixture():
    return assert_independent
