"""The friendly ImportError that the optional-dependency guard raises."""


def assert_friendly(error, missing):
    """The guard's ImportError naming the module `missing`."""
    assert str(error) == f"\n[brasko] Missing optional dependency: {missing}\n        Install it with:  pip install 'brasko[extra]'\n"
    assert error.__cause__ is None and error.__suppress_context__
