"""Loading, caching and querying the function catalogue."""

import http.server
import os
import threading
from pathlib import Path

import pytest
from lxml import etree

import vantorel._xsd_data
from vantorel import specindex

from specindex_schemas import function_type, schema_text

ONE = schema_text(function_type("one", '<xs:element name="df" type="ConnectedDataFramePort"/>'))
TWO = schema_text(function_type("two") + function_type("three"))


def write(path: Path, text: str, mtime: float | None = None) -> Path:
    path.write_text(text, encoding="utf-8")
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


@pytest.fixture
def packaged(monkeypatch):
    """The packaged schema text replaced by a small one, counting its reads."""
    calls = []

    def get_transformgraph_xsd():
        calls.append(1)
        return ONE

    monkeypatch.setattr(vantorel._xsd_data, "get_transformgraph_xsd", get_transformgraph_xsd)
    return calls


def test_catalogue_of_a_file(tmp_path):
    catalogue = specindex.load_function_catalogue_from_xsd(write(tmp_path / "g.xsd", TWO))
    assert list(catalogue) == ["functions", "types"]
    assert list(catalogue["functions"]) == ["two", "three"]
    assert catalogue["types"]["DATAFRAME"] == {"description": "A pandas DataFrame"}


def test_later_complex_type_of_the_same_name_replaces_the_earlier_in_place(tmp_path):
    text = schema_text(function_type("a", description="first") + function_type("b") + function_type("a", description="second"))
    functions = specindex.load_function_catalogue_from_xsd(write(tmp_path / "g.xsd", text))["functions"]
    assert list(functions) == ["a", "b"]
    assert functions["a"]["description"] == "second"


def test_absent_file_reads_the_packaged_text_once(tmp_path, packaged):
    missing = tmp_path / "missing.xsd"
    first = specindex.load_function_catalogue_from_xsd(missing)
    assert list(first["functions"]) == ["one"] and len(packaged) == 1
    assert specindex.load_function_catalogue_from_xsd(missing) is first
    # Every absent path stands for the same packaged text.
    assert specindex.load_function_catalogue_from_xsd(tmp_path / "other-missing.xsd") is first
    assert len(packaged) == 1
    assert specindex._catalogue_cache is first and specindex._xsd_mtime is None

    specindex.clear_cache()
    assert specindex._catalogue_cache is None and specindex._xsd_mtime is None
    again = specindex.load_function_catalogue_from_xsd(missing)
    assert again is not first and again == first and len(packaged) == 2


def test_cache_follows_the_file(tmp_path, packaged):
    path = tmp_path / "g.xsd"
    absent = specindex.load_function_catalogue_from_xsd(path)
    assert list(absent["functions"]) == ["one"]

    # Created: read on the next call.
    created = specindex.load_function_catalogue_from_xsd(write(path, TWO, mtime=1_000_000))
    assert list(created["functions"]) == ["two", "three"]
    assert specindex._xsd_mtime == 1_000_000
    assert specindex.load_function_catalogue_from_xsd(path) is created

    # Rewritten with the same time: not noticed.
    write(path, ONE, mtime=1_000_000)
    assert specindex.load_function_catalogue_from_xsd(path) is created

    # Touched: read again.
    os.utime(path, (1_000_100, 1_000_100))
    touched = specindex.load_function_catalogue_from_xsd(path)
    assert touched is not created and list(touched["functions"]) == ["one"]

    # Deleted: back to the packaged text.
    path.unlink()
    calls = len(packaged)
    assert list(specindex.load_function_catalogue_from_xsd(path)["functions"]) == ["one"]
    assert len(packaged) == calls + 1


def test_files_sharing_a_modification_time_keep_their_own_catalogues(tmp_path):
    one = write(tmp_path / "one.xsd", ONE, mtime=1_234_567)
    two = write(tmp_path / "two.xsd", TWO, mtime=1_234_567)
    assert specindex.list_functions(one) == ["one"]
    assert specindex.list_functions(two) == ["two", "three"]
    assert specindex.list_functions(one) == ["one"]


def test_default_path_is_the_schema_beside_the_module():
    default = Path(specindex.__file__).parent / "TransformGraph.xsd"
    catalogue = specindex.load_function_catalogue_from_xsd()
    assert catalogue is specindex.load_function_catalogue_from_xsd(default)
    assert specindex._xsd_mtime == default.stat().st_mtime
    assert len(catalogue["functions"]) == 50


def test_failed_build_keeps_the_previous_cache(tmp_path):
    good = specindex.load_function_catalogue_from_xsd(write(tmp_path / "good.xsd", ONE))
    bad = write(tmp_path / "bad.xsd", "<xs:schema")
    with pytest.raises(etree.XMLSyntaxError):
        specindex.load_function_catalogue_from_xsd(bad)
    assert specindex._catalogue_cache is good
    with pytest.raises(etree.XMLSyntaxError):  # tried again, not cached
        specindex.get_function_spec("one", bad)
    write(bad, TWO)
    assert specindex.list_functions(bad) == ["two", "three"]


@pytest.mark.parametrize(
    "mutate, error",
    [
        (lambda m: m.setattr(vantorel._xsd_data, "get_transformgraph_xsd", lambda: "<xs:schema"), etree.XMLSyntaxError),
        (lambda m: m.setattr(vantorel._xsd_data, "get_transformgraph_xsd", lambda: 1 / 0), ZeroDivisionError),
        (lambda m: m.setattr(vantorel._xsd_data, "get_transformgraph_xsd", lambda: b"<bytes/>"), AttributeError),
        (lambda m: m.delattr(vantorel._xsd_data, "get_transformgraph_xsd"), ImportError),
    ],
    ids=["malformed", "raises", "not-text", "missing"],
)
def test_packaged_text_failures_propagate(tmp_path, monkeypatch, mutate, error):
    mutate(monkeypatch)
    with pytest.raises(error):
        specindex.load_function_catalogue_from_xsd(tmp_path / "missing.xsd")
    assert specindex._catalogue_cache is None


class FakePath:
    def __init__(self, exists=True, stat=None):
        self._exists, self._stat = exists, stat

    def exists(self):
        if isinstance(self._exists, Exception):
            raise self._exists
        return self._exists

    def stat(self):
        return self._stat


@pytest.mark.parametrize(
    "path, error",
    [
        (str(Path(specindex.__file__).parent / "TransformGraph.xsd"), AttributeError),
        (FakePath(exists=RuntimeError("exists")), RuntimeError),
        (FakePath(stat=object()), AttributeError),
        (FakePath(exists=[], stat=None), ImportError),  # absent: packaged text, whose getter is gone
    ],
    ids=["text-path", "exists-raises", "stat-without-mtime", "absent"],
)
def test_path_objects_that_do_not_fit(monkeypatch, path, error):
    monkeypatch.delattr(vantorel._xsd_data, "get_transformgraph_xsd")
    with pytest.raises(error):
        specindex.load_function_catalogue_from_xsd(path)


def test_queries(tmp_path):
    path = write(tmp_path / "g.xsd", ONE)
    catalogue = specindex.load_function_catalogue_from_xsd(path)
    assert specindex.get_function_spec("one", path) is catalogue["functions"]["one"]
    assert specindex.get_function_spec("nope", xsd_path=path) is None
    assert specindex.get_port_type_info("DATAFRAME", path) == {"description": "A pandas DataFrame"}
    assert specindex.get_port_type_info("NOPE", path) is None

    names = specindex.list_functions(path)
    assert names == ["one"]
    names.append("changed")
    assert specindex.list_functions(path) == ["one"]

    # The cached dicts themselves are handed out: changes show until a rebuild.
    catalogue["functions"]["one"]["description"] = "changed"
    assert specindex.get_function_spec("one", path)["description"] == "changed"
    catalogue["types"]["DATAFRAME"]["description"] = "changed"
    assert specindex.get_port_type_info("DATAFRAME", path)["description"] == "changed"
    del catalogue["functions"]
    assert specindex.list_functions(path) == []
    assert specindex.get_function_spec("one", path) is None


def test_schema_without_functions(tmp_path):
    path = write(tmp_path / "g.xsd", schema_text(""))
    assert specindex.list_functions(path) == []
    assert specindex.generate_catalogue_text(path) == "# Available Transformation Functions\n"


@pytest.fixture
def http_server():
    """A real HTTP server on loopback that records the paths asked for."""
    requests = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            requests.append(self.path)
            body = b'<!ENTITY remote "REMOTE-TEXT">'
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    # A short poll, so that shutdown() at the end of the test returns at once.
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}", requests
    server.shutdown()
    server.server_close()


def test_entities_dtds_and_network_stay_untouched(tmp_path, http_server):
    url, requests = http_server
    secret = write(tmp_path / "secret.txt", "SECRET-TEXT")
    text = (
        f'<?xml version="1.0"?>\n<!DOCTYPE xs:schema SYSTEM "{url}/schema.dtd" [\n'
        f'  <!ENTITY local SYSTEM "{secret.as_uri()}">\n'
        f'  <!ENTITY remote SYSTEM "{url}/remote.txt">\n'
        '  <!ENTITY inline "INLINE-TEXT">\n]>\n'
        '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">'
        + function_type("f", '<!-- &inline; --><xs:element name="p" type="String"/>', notes="a &local; &remote; &inline;")
        + "</xs:schema>"
    )
    path = write(tmp_path / "g.xsd", text)
    rendered = specindex.generate_catalogue_text(path)
    for leaked in ("SECRET-TEXT", "REMOTE-TEXT", "INLINE-TEXT"):
        assert leaked not in rendered
        assert leaked not in repr(specindex.load_function_catalogue_from_xsd(path))
    assert requests == []


def test_default_schema_absent_created_or_unreachable(tmp_path, packaged, monkeypatch):
    default = tmp_path / "TransformGraph.xsd"
    # The module notes its default path on first use, which another test may
    # or may not have made yet.
    monkeypatch.setattr(specindex, "_default_xsd_path", str(default), raising=False)
    absent = specindex.load_function_catalogue_from_xsd()
    assert list(absent["functions"]) == ["one"] and len(packaged) == 1

    # Paths that cannot name a file count as absent, as for Path.exists().
    (tmp_path / "file").write_text("")
    loop = tmp_path / "loop"
    loop.symlink_to(loop)
    for unreachable in (tmp_path / "file" / "TransformGraph.xsd", loop):
        monkeypatch.setattr(specindex, "_default_xsd_path", str(unreachable))
        assert specindex.load_function_catalogue_from_xsd() is absent
    assert len(packaged) == 1

    monkeypatch.setattr(specindex, "_default_xsd_path", str(default))
    write(default, TWO)
    created = specindex.load_function_catalogue_from_xsd()
    assert list(created["functions"]) == ["two", "three"]
    # The same file named by a path object shares the cached catalogue.
    assert specindex.load_function_catalogue_from_xsd(Path(str(default))) is created
    assert specindex.list_functions() == ["two", "three"]


def test_concurrent_loads_and_clears_give_whole_catalogues(tmp_path):
    one = write(tmp_path / "one.xsd", ONE)
    two = write(tmp_path / "two.xsd", TWO)
    expected = {one: ["one"], two: ["two", "three"]}
    errors = []

    def work(seed):
        try:
            for i in range(200):
                path = one if (i + seed) % 2 else two
                if i % 17 == seed:
                    specindex.clear_cache()
                assert specindex.list_functions(path) == expected[path]
                assert "## " in specindex.generate_catalogue_text(path)
        except Exception as error:  # reported below with its thread's seed
            errors.append((seed, error))

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


def test_import_reads_no_schema_and_binds_the_module_names():
    import subprocess
    import sys

    code = (
        "import sys, builtins\n"
        "import pathlib, typing, re, lxml.etree\n"
        "opened = []\n"
        "real_open = builtins.open\n"
        "builtins.open = lambda *a, **k: (opened.append(a[0]), real_open(*a, **k))[1]\n"
        "from vantorel import specindex as s\n"
        "assert 'vantorel._xsd_data' not in sys.modules\n"
        "assert not [f for f in opened if str(f).endswith('.xsd')], opened\n"
        "assert s._catalogue_cache is None and s._xsd_mtime is None\n"
        "assert s.Path is pathlib.Path and s.etree is lxml.etree and s.re is re\n"
        "assert (s.Dict, s.Any, s.Optional) == (typing.Dict, typing.Any, typing.Optional)\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize(
    "function, signature",
    [
        (specindex.load_function_catalogue_from_xsd, "(xsd_path: 'Path' = None) -> 'Dict[str, Any]'"),
        (specindex.get_function_spec, "(function_name: 'str', xsd_path: 'Path' = None) -> 'Optional[Dict[str, Any]]'"),
        (specindex.get_port_type_info, "(port_type: 'str', xsd_path: 'Path' = None) -> 'Optional[Dict[str, Any]]'"),
        (specindex.list_functions, "(xsd_path: 'Path' = None) -> 'list'"),
        (specindex.generate_catalogue_text, "(xsd_path: 'Path' = None) -> 'str'"),
        (specindex.clear_cache, "()"),
        (specindex._extract_function_from_complex_type,
         "(complex_type: 'etree._Element', root: 'etree._Element') -> 'Optional[Dict[str, Any]]'"),
    ],
)
def test_signatures(function, signature):
    import inspect

    assert str(inspect.signature(function)) == signature


def test_wrong_calls_raise_type_error(tmp_path):
    with pytest.raises(TypeError):
        specindex.get_function_spec()
    with pytest.raises(TypeError):
        specindex.list_functions(tmp_path, tmp_path)
    with pytest.raises(TypeError):
        specindex.clear_cache(1)
    with pytest.raises(TypeError):
        specindex.generate_catalogue_text(path=tmp_path)
