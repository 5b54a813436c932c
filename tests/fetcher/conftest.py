"""A real HTTP server on 127.0.0.1 whose answers the tests choose per path."""

import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest


class Route:
    def __init__(self, status=200, headers=None, body=b"", size=None, sleep=0.0, cut_after=None):
        self.status = status
        self.headers = headers or {}
        self.body = body
        self.size = size  # stream this many bytes instead of `body`
        self.sleep = sleep
        self.cut_after = cut_after  # announce the full length, close after this many bytes


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        route = self.server.routes.get(self.path.split("?")[0])
        self.server.requests.append(self.path)
        if route is None:
            route = Route(404, body=b"not found")
        if route.sleep:
            time.sleep(route.sleep)
        length = route.size if route.size is not None else len(route.body)
        self.send_response(route.status)
        for key, value in route.headers.items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(length))
        if route.cut_after is not None:
            self.send_header("Connection", "close")
        self.end_headers()
        if route.size is not None:
            block = b"x" * (1 << 20)
            left = route.size
            while left:
                n = min(left, len(block))
                self.wfile.write(block[:n])
                left -= n
        elif route.cut_after is not None:
            self.wfile.write(route.body[: route.cut_after])
            self.wfile.flush()
            self.close_connection = True
        else:
            self.wfile.write(route.body)


@pytest.fixture
def server():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    httpd.routes = {}
    httpd.Route = Route
    httpd.requests = []
    httpd.url = f"http://127.0.0.1:{httpd.server_address[1]}"
    # A short poll, so that shutdown() at the end of the test returns at once.
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
    thread.start()
    yield httpd
    httpd.shutdown()
    httpd.server_close()
