"""URL downloads against a real HTTP server on 127.0.0.1: file names from
headers and URLs, format words, the size cap, errors, refused schemes and
redirects, no overwrite of existing or workspace files, and the input records."""

import gzip
import logging
import os
from pathlib import Path
from types import SimpleNamespace

import pytest
import requests

from vantorel import fetcher
from vantorel.fetcher import (
    _filename_from_content_disposition,
    _filename_from_url,
    _infer_extension,
    fetch_inputs,
    fetch_url,
)

CSV = b"a,b\n1,2\n"


@pytest.mark.parametrize(
    "header, expected",
    [
        (None, None),
        ("", None),
        ("attachment", None),
        ('attachment; filename="report.csv"', "report.csv"),
        ("attachment; filename=report.csv; size=3", "report.csv"),
        ('attachment; filename="my file.csv"', "my"),
        ("attachment; filename*=UTF-8''na%C3%AFve%20data.json", "naïve data.json"),
        ("attachment; FILENAME*=utf-8''a%FFb.csv", "a\ufffdb.csv"),
        # whichever parameter comes first wins
        ("attachment; filename*=UTF-8''first.csv; filename=\"second.csv\"", "first.csv"),
        ('attachment; filename="second.csv"; filename*=UTF-8\'\'first.csv', "second.csv"),
        # an empty name does not match; the search goes on
        ('attachment; filename=""; filename=later.csv', "later.csv"),
        ("attachment; filename*=UTF-8''", "UTF-8"),
        ("attachment; filename = spaced.csv", None),
        ('attachment; filename="../../etc/passwd"', "../../etc/passwd"),
    ],
)
def test_filename_from_content_disposition(header, expected):
    assert _filename_from_content_disposition(header) == expected


@pytest.mark.parametrize(
    "header",
    [
        "attachment; fİlename=x.csv",
        "attachment; fılename=\"y z.csv\"",
        "inline;filename*=utf-8''%E2%82%AC%E2%82.csv; filename=b",
        "x filename=\u00a0a.csv filename=b\u2003c.csv",
        "filename*=UTF-8''; filename=''; FileName=\"",
        "filename=\x1ca.csv",
    ],
)
def test_content_disposition_agrees_with_the_regular_expression(header):
    """The native scan reads the header as this pattern would, Unicode included."""
    import re
    from urllib.parse import unquote

    match = re.search(r"filename\*?=[\"']?(?:UTF-8'')?([^\"';\s]+)", header, re.IGNORECASE)
    expected = unquote(match.group(1), encoding="utf-8", errors="replace") if match else None
    assert _filename_from_content_disposition(header) == expected


@pytest.mark.parametrize(
    "url, expected",
    [
        ("http://h/data/file.csv", "file.csv"),
        ("http://h/data/file.csv?x=1.json#frag.xlsx", "file.csv"),
        ("http://h/data/file.json///", "file.json"),
        ("http://h/data/noext", None),
        ("http://h/a.b/noext", None),
        ("http://h/", None),
        ("http://h", None),
        ("http://h/a%20b.csv", "a_20b.csv"),  # not percent-decoded, then sanitised
    ],
)
def test_filename_from_url(url, expected):
    assert _filename_from_url(url) == expected


@pytest.mark.parametrize(
    "content_type, expected",
    [
        (None, ".csv"),
        ("", ".csv"),
        ("application/json; charset=utf-8", ".json"),
        (" Application/GEO+JSON ", ".json"),
        ("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"),
        ("application/vnd.ms-excel", ".xls"),
        ("text/plain", ".csv"),
        ("image/png", ".csv"),
    ],
)
def test_infer_extension(content_type, expected):
    assert _infer_extension(content_type) == expected


@pytest.mark.parametrize(
    "path, headers, filename, expected_name, expected_word",
    [
        ("/files/table.csv", {"Content-Type": "text/csv"}, None, "table.csv", "CSV"),
        ("/get", {"Content-Disposition": 'attachment; filename="sheet.xlsx"'}, None, "sheet.xlsx", "XLSX"),
        ("/x/report.tar.gz", {}, None, "report.tar.gz", "GZ"),
        ("/dl/", {"Content-Type": "application/json; charset=utf-8"}, None, "url_data.json", "JSON"),
        ("/dl", {}, None, "url_data.csv", "CSV"),
        ("/plain", {"Content-Type": "text/plain"}, None, "url_data.csv", "CSV"),
        ("/y/data.json", {"Content-Disposition": "attachment; filename=README"}, None, "README", "CSV"),
        ("/y/data.json", {}, "chosen.parquet", "chosen.parquet", "PARQUET"),
        ("/y/data.json", {}, "", "data.json", "JSON"),
        # server-given names are reduced to a safe base name
        ("/z", {"Content-Disposition": 'attachment; filename="../../escape.csv"'}, None, "escape.csv", "CSV"),
        ("/z", {"Content-Disposition": "attachment; filename=.hidden"}, None, "hidden", "CSV"),
    ],
)
def test_fetch_url_names_the_file(server, tmp_path, path, headers, filename, expected_name, expected_word):
    server.routes[path] = server.Route(headers=headers, body=CSV)
    dest = tmp_path / "new" / "folder"
    written, word = fetch_url(server.url + path, dest, filename)
    assert written == dest / expected_name
    assert word == expected_word
    assert written.read_bytes() == CSV
    assert [p.name for p in dest.iterdir()] == [expected_name]


def test_fetch_url_accepts_a_text_folder_and_returns_a_path(server, tmp_path):
    server.routes["/a.csv"] = server.Route(body=CSV)
    written, word = fetch_url(server.url + "/a.csv", str(tmp_path))
    assert isinstance(written, Path) and written == tmp_path / "a.csv" and word == "CSV"


@pytest.mark.parametrize("extra, accepted", [(0, True), (1, False)])
def test_size_cap_is_exactly_500_mb(server, tmp_path, extra, accepted):
    cap = 500 * 1024 * 1024
    assert fetcher.MAX_DOWNLOAD_SIZE == cap
    server.routes["/big.bin"] = server.Route(size=cap + extra)
    if accepted:
        written, word = fetch_url(server.url + "/big.bin", tmp_path)
        assert written.stat().st_size == cap and word == "BIN"
    else:
        with pytest.raises(ValueError) as info:
            fetch_url(server.url + "/big.bin", tmp_path)
        assert str(info.value) == "Download exceeds 500MB limit."
        assert list(tmp_path.iterdir()) == []


def test_size_cap_is_read_when_called(server, tmp_path, monkeypatch):
    monkeypatch.setattr(fetcher, "MAX_DOWNLOAD_SIZE", 3 * 1048576 - 1)
    server.routes["/three.csv"] = server.Route(size=3 * 1048576)
    with pytest.raises(ValueError, match=r"^Download exceeds 2MB limit\.$"):
        fetch_url(server.url + "/three.csv", tmp_path)
    assert list(tmp_path.iterdir()) == []


def test_size_cap_counts_decoded_bytes(server, tmp_path, monkeypatch):
    monkeypatch.setattr(fetcher, "MAX_DOWNLOAD_SIZE", 1048576)
    body = gzip.compress(b"0" * 2 * 1048576)
    assert len(body) < 1048576
    server.routes["/packed.csv"] = server.Route(headers={"Content-Encoding": "gzip"}, body=body)
    with pytest.raises(ValueError, match=r"^Download exceeds 1MB limit\.$"):
        fetch_url(server.url + "/packed.csv", tmp_path)
    assert list(tmp_path.iterdir()) == []


def test_error_status_raises_before_any_file(server, tmp_path):
    dest = tmp_path / "made"
    with pytest.raises(requests.HTTPError, match="404"):
        fetch_url(server.url + "/missing.csv", dest)
    assert dest.is_dir() and list(dest.iterdir()) == []


def test_read_time_out_raises_and_leaves_nothing(server, tmp_path):
    server.routes["/slow.csv"] = server.Route(body=CSV, sleep=1.0)
    with pytest.raises(requests.Timeout):
        fetch_url(server.url + "/slow.csv", tmp_path, None, (5, 0.2))
    assert list(tmp_path.iterdir()) == []


def test_download_cut_half_way_leaves_no_partial_file(server, tmp_path):
    server.routes["/cut.csv"] = server.Route(body=b"x" * 200_000, cut_after=50_000)
    with pytest.raises(requests.RequestException):
        fetch_url(server.url + "/cut.csv", tmp_path)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("url", ["file:///etc/passwd", "ftp://127.0.0.1/a.csv", "gopher://x/", "/local/a.csv", ""])
def test_only_http_and_https_urls_are_fetched(tmp_path, url):
    with pytest.raises(ValueError, match="Only http and https URLs can be downloaded"):
        fetch_url(url, tmp_path / "dest")
    assert not (tmp_path / "dest").exists()


def test_redirect_to_another_scheme_is_refused(server, tmp_path):
    server.routes["/to-file"] = server.Route(302, headers={"Location": "file:///etc/passwd"})
    server.routes["/to-csv"] = server.Route(302, headers={"Location": "/real.csv"})
    server.routes["/real.csv"] = server.Route(body=CSV)
    with pytest.raises(ValueError, match="Redirect refused: only http and https"):
        fetch_url(server.url + "/to-file", tmp_path)
    assert list(tmp_path.iterdir()) == []
    written, _ = fetch_url(server.url + "/to-csv", tmp_path)
    assert written.read_bytes() == CSV


def test_existing_and_workspace_files_are_never_replaced(server, tmp_path):
    (tmp_path / "vantorel.xml").write_text("<spec/>")
    (tmp_path / "data.csv").write_text("old")
    server.routes["/spec"] = server.Route(headers={"Content-Disposition": "attachment; filename=VANTOREL.xml"}, body=b"<evil/>")
    server.routes["/data.csv"] = server.Route(body=CSV)
    server.routes["/pipeline"] = server.Route(headers={"Content-Disposition": "attachment; filename=pipeline"}, body=CSV)

    spec, word = fetch_url(server.url + "/spec", tmp_path)
    assert spec.name == "VANTOREL_1.xml" and word == "XML"
    first, _ = fetch_url(server.url + "/data.csv", tmp_path)
    second, _ = fetch_url(server.url + "/data.csv", tmp_path)
    folder_name, _ = fetch_url(server.url + "/pipeline", tmp_path)

    assert (tmp_path / "vantorel.xml").read_text() == "<spec/>"
    assert (tmp_path / "data.csv").read_text() == "old"
    assert (first.name, second.name, folder_name.name) == ("data_1.csv", "data_2.csv", "pipeline_1")
    assert first.read_bytes() == second.read_bytes() == CSV


@pytest.mark.parametrize("target", ["missing.csv", "precious.txt", "folder"])
def test_a_link_at_the_file_name_is_never_followed(server, planted, target):
    link = planted.link("data.csv", target)
    server.routes["/data.csv"] = server.Route(body=CSV)
    written, _ = fetch_url(server.url + "/data.csv", planted.ws)
    assert written == planted.ws / "data_1.csv" and not written.is_symlink() and written.read_bytes() == CSV
    assert planted.untouched() and os.readlink(link) == str(planted.outside / target)


def records(*specs):
    return [SimpleNamespace(**spec) for spec in specs]


def test_fetch_inputs_rewrites_the_records_it_downloads(server, tmp_path, caplog):
    server.routes["/a.xlsx"] = server.Route(body=b"sheet")
    server.routes["/b.json"] = server.Route(body=b"[]")
    server.routes["/c.csv"] = server.Route(body=CSV)
    inputs = records(
        dict(label="empty", url="", location="keep", format="CSV"),
        dict(label="none", url=None, location="keep", format="CSV"),
        dict(label="kept", url=server.url + "/a.xlsx", location="", format="JSON"),
        dict(label="blank", url=server.url + "/b.json", location="", format=""),
        dict(label="broken", url=server.url + "/gone.csv", location="old", format="CSV"),
        dict(label="csv", url=server.url + "/a.xlsx", location="", format="CSV"),
        dict(label=None, url=server.url + "/c.csv", location="", format="csv"),
    )
    caplog.set_level(logging.INFO, logger="vantorel.fetcher")
    assert fetch_inputs(iter(inputs), tmp_path) == 4

    summary = [(r.label, Path(r.location).name, r.format) for r in inputs]
    assert summary == [
        ("empty", "keep", "CSV"),
        ("none", "keep", "CSV"),
        ("kept", "a.xlsx", "JSON"),
        ("blank", "b.json", "JSON"),
        ("broken", "old", "CSV"),
        ("csv", "a_1.xlsx", "XLSX"),  # one file per record
        (None, "c.csv", "csv"),  # the format test is case-sensitive
    ]
    assert inputs[2].location == str(tmp_path / "a.xlsx")
    messages = [r.getMessage() for r in caplog.records]
    assert f"Fetched URL input 'None': {server.url}/c.csv -> {tmp_path / 'c.csv'}" in messages
    failed = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(failed) == 1
    assert failed[0].getMessage().startswith(f"Failed to fetch URL input 'broken' ({server.url}/gone.csv): 404")


def test_logs_hide_credentials_and_query(server, tmp_path, caplog):
    server.routes["/s.csv"] = server.Route(body=CSV)
    host = server.url.split("://")[1]
    good = f"http://user:secret@{host}/s.csv?token=abc123#part"
    bad = f"http://user:secret@{host}/missing.csv?token=abc123"
    caplog.set_level(logging.INFO, logger="vantorel.fetcher")
    assert fetch_inputs(records(dict(label="s", url=good, location="", format=""), dict(label="m", url=bad, location="", format="")), tmp_path) == 1
    text = "\n".join(r.getMessage() for r in caplog.records)
    assert "secret" not in text and "abc123" not in text
    assert f"Downloaded http://{host}/s.csv -> " in text
    assert f"Failed to fetch URL input 'm' (http://{host}/missing.csv): " in text


def test_fetch_inputs_stops_on_a_record_without_url(tmp_path):
    with pytest.raises(AttributeError):
        fetch_inputs([SimpleNamespace(label="x")], tmp_path)


@pytest.mark.parametrize(
    "function, args",
    [
        (fetch_url, ("http://h/",)),
        (fetch_url, ("http://h/", ".", None, (1, 1), "extra")),
        (fetch_inputs, ([],)),
        (_infer_extension, ()),
        (_filename_from_url, ("a", "b")),
    ],
)
def test_wrong_argument_counts_raise_type_error(function, args):
    with pytest.raises(TypeError):
        function(*args)
