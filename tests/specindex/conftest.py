"""A clean catalogue cache around every test."""

import pytest

from vantorel import specindex


@pytest.fixture(autouse=True)
def fresh_cache():
    specindex.clear_cache()
    yield
    specindex.clear_cache()
