"""The net that the hostile-input tests call through: each fault it exists to
find fails the test, and what a sound function does under hostile input does
not."""

import ctypes
import warnings

import pytest

from hostile import HostileError, call_hostile, run_fresh

incref = ctypes.pythonapi.Py_IncRef
decref = ctypes.pythonapi.Py_DecRef
incref.argtypes = decref.argtypes = [ctypes.py_object]


def raising(error_type, *args):
    """A function that raises a new error each call, as a module does (an
    error object raised twice would keep the first call's frames)."""

    def function(*arguments, **keywords):
        raise error_type(*args)

    return function


def raising_while_handling(inner, outer):
    def function(*arguments):
        try:
            raise inner[0](*inner[1:])
        except Exception:
            raise outer[0](*outer[1:])  # noqa: B904 - the context is what the net must see

    return function


@pytest.mark.parametrize(
    "function, shown",
    [
        (raising(SystemError, "error return without exception set"), "SystemError"),
        (raising_while_handling((SystemError, "bad call"), (ValueError, "x")), "SystemError"),
        (raising(MemoryError, "std::bad_alloc"), "not an ordinary error"),
        (raising(AssertionError, "internal check"), "not an ordinary error"),
        (raising(IndexError, "vector::_M_range_check: __n (which is 5) >= this->size() (which is 3)"), "native"),
        (raising(ValueError, "basic_string::_M_create"), "native"),
        (raising(RuntimeError, "std::bad_cast"), "native"),
        (raising(TypeError, "Unable to convert function return value to a Python type! The signature was"),
         "native"),
        (raising_while_handling((RuntimeError, "std::bad_variant_access"), (KeyError, "k")), "native"),
    ],
    ids=["SystemError", "SystemError behind", "bad_alloc", "AssertionError", "range check", "string",
         "bad_cast", "return conversion", "native error behind"],
)
def test_faults_reported_as_errors_fail(function, shown):
    with pytest.raises(AssertionError, match=shown):
        call_hostile(function, [1])


@pytest.mark.parametrize(
    "error",
    [(TypeError, "expected str"), (ValueError, "bad value"), (KeyError, "a"), (IndexError, "list index out of range"),
     (AttributeError, "x"), (ZeroDivisionError, "division by zero"), (OverflowError, "too big"),
     (FileNotFoundError, 2, "No such file"), (ImportError, "absent"), (RecursionError, "deep"), (HostileError, "str"),
     (NameError, "name 'a' is not defined")],
    ids=lambda e: e[0].__name__,
)
def test_ordinary_errors_pass(error):
    call_hostile(raising(*error), [1])


def test_interrupts_are_never_taken_for_an_outcome():
    with pytest.raises(KeyboardInterrupt):
        call_hostile(raising(KeyboardInterrupt), [1])


def test_a_deprecation_warning_fails_and_other_warnings_pass():
    def warns(category):
        def function(value):
            warnings.warn("about the value", category, stacklevel=1)

        return function

    with pytest.raises(AssertionError, match="DeprecationWarning"):
        call_hostile(warns(DeprecationWarning), [1])
    for category in (UserWarning, RuntimeWarning, FutureWarning):
        call_hostile(warns(category), [1])


class Holder:
    def __init__(self):
        self.kept = []

    def keep(self, value):
        self.kept.append(value)

    def replace(self, value):
        self.current = value


KEPT_BY_THE_MODULE = []


@pytest.mark.parametrize(
    "make_call",
    [
        lambda value: (lambda v: None, value),
        lambda value: (Holder().keep, value),  # stored in the method's object
        lambda value: (Holder().replace, value),
        # Stored far from the arguments, in a list that the run froze after collection.
        lambda value: (lambda v: KEPT_BY_THE_MODULE.append(v), value),
        lambda value: (lambda v: [1 for _ in range(3)], value),
    ],
    ids=["untouched", "kept in a list of self", "kept as an attribute", "kept by a module", "copied"],
)
def test_references_that_holders_explain_pass(make_call):
    value = [object()]
    function, argument = make_call(value)
    call_hostile(function, argument)


def test_an_element_taken_out_of_its_list_passes():
    element = {"a": 1}
    holder = [element]
    call_hostile(list.clear, holder)
    assert holder == []


def test_a_leaked_reference_fails():
    value = {"a": [1]}
    with pytest.raises(AssertionError, match=r"leaked 1 reference\(s\) to dict"):
        call_hostile(incref, value)
    for _ in range(2):  # the first call and the call that confirmed it
        decref(value)


def test_a_leaked_reference_to_an_element_fails():
    element = {"x": 1}

    def leak_first(items):
        incref(items[0])

    with pytest.raises(AssertionError, match=r"leaked 1 reference\(s\) to dict: \{'x': 1\}"):
        call_hostile(leak_first, [element])
    for _ in range(2):
        decref(element)


def test_an_over_released_reference_fails():
    value = [1, 2]
    for _ in range(2):  # owned by this test, so that the count stays above zero
        incref(value)
    with pytest.raises(AssertionError, match=r"over-released 1 reference\(s\) to list"):
        call_hostile(decref, value)


def test_a_crash_in_a_fresh_interpreter_fails_that_test_only():
    # Ended by a signal: SIGSEGV, or SIGABRT where a sanitizer reports the fault.
    with pytest.raises(pytest.fail.Exception, match="exit -(11|6):"):
        run_fresh("import ctypes\nctypes.string_at(0)")
    with pytest.raises(pytest.fail.Exception, match="ZeroDivisionError"):
        run_fresh("1 / 0")
    assert run_fresh("print('a')\nprint('b')") == ["a", "b"]
    assert run_fresh("import sys\nsys.exit(3)", check=False).returncode == 3


def test_a_nanobind_object_alive_at_exit_fails():
    code = """
    import ctypes
    from vantorel import _optdeps

    guard = _optdeps.optional_dep()
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(guard))
    """
    # A sanitizer build aborts at exit; an ordinary one reports the leak.
    with pytest.raises(pytest.fail.Exception, match="nanobind: leaked 1 instances"):
        run_fresh(code)
