"""Fixtures for the Kedro-Viz server tests: free loopback ports, small Kedro
projects on disk, a stub HTTP server, and a look at the processes that a
server object left behind."""

import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from viz_support import free_port, group_members, write_project

PROJECT_A = [("clean_sales", "raw_sales", "clean_sales_table"), ("summarise_sales", "clean_sales_table", "sales_summary")]
PROJECT_B = [("parse_orders", "raw_orders", "orders_table")]


@pytest.fixture
def port():
    return free_port()


@pytest.fixture
def project_a(tmp_path):
    root = write_project(tmp_path / "project_a", PROJECT_A, "sales")
    (root / "label_mapping.json").write_text('{"raw_sales": "Sales"}')
    return root


@pytest.fixture
def project_b(tmp_path):
    return write_project(tmp_path / "project_b", PROJECT_B, "orders")


@pytest.fixture
def make_server():
    """KedroVizServer objects that are stopped at the end of the test, whatever happens."""
    from vantorel.viz import KedroVizServer

    made = []

    def make(port, **kwargs):
        server = KedroVizServer(port, **kwargs)
        made.append(server)
        return server

    yield make
    for server in made:
        process = server.process
        server.stop()
        if process is not None:
            assert group_members(process.pid) == []


class StubHandler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.requests.append(self.path)
        body = b'{"nodes": []}'
        self.send_response(self.server.status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture
def stub_http():
    """A real HTTP server on 127.0.0.1 answering every GET with `status`."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), StubHandler)
    server.status = 200
    server.requests = []
    # A short poll, so that shutdown() at the end of the test returns at once.
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


os.environ.setdefault("DO_NOT_TRACK", "1")
