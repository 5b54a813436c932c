"""Fixtures for the Kedro-Viz server tests: free loopback ports, the generated
projects of small workspaces, a stub HTTP server, and a look at the processes
that a server object left behind."""

import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from viz_support import free_port, group_members, write_workspace


@pytest.fixture
def port():
    return free_port()


@pytest.fixture
def project_a(tmp_path):
    """Nodes filter_less_than_2 and filter_greater_than_4; datasets raw_sales, clean_sales, sales_summary."""
    return write_workspace(tmp_path / "ws_a", "raw_sales", [("filter_less_than", "clean_sales"),
                                                            ("filter_greater_than", "sales_summary")])


@pytest.fixture
def project_b(tmp_path):
    """Node filter_greater_than_2; datasets raw_orders, orders_table."""
    return write_workspace(tmp_path / "ws_b", "raw_orders", [("filter_greater_than", "orders_table")])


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
