"""Download throughput of fetch_url against a plain requests loop.

A local HTTP server on 127.0.0.1 serves one body; both sides stream it in
chunks of 8192 bytes into a new file. Prints MB/s of each and their ratio
(fetch_url time over the plain loop's; the goal is at most 1.1).

    python benchmarks/bench_fetch.py [--mb 200] [--runs 5]
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import requests

from vantorel.fetcher import fetch_url


def serve(size: int) -> ThreadingHTTPServer:
    block = b"0123456789abcdef" * 65536  # 1 MiB

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/csv")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            left = size
            while left:
                n = min(left, len(block))
                self.wfile.write(block[:n])
                left -= n

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def plain_requests(url: str, dest: Path) -> None:
    with requests.get(url, stream=True, timeout=(30, 120)) as response:
        response.raise_for_status()
        with open(dest / "plain.csv", "wb") as out:
            for chunk in response.iter_content(chunk_size=8192):
                out.write(chunk)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=int, default=200)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    size = args.mb * 1024 * 1024
    httpd = serve(size)
    url = f"http://127.0.0.1:{httpd.server_address[1]}/data.csv"
    times = {"fetch_url": [], "requests loop": []}
    try:
        for _ in range(args.runs):
            for name in times:  # alternate, so both see the same machine state
                dest = Path(tempfile.mkdtemp(prefix="bench-fetch-"))
                start = time.perf_counter()
                if name == "fetch_url":
                    fetch_url(url, dest)
                else:
                    plain_requests(url, dest)
                times[name].append(time.perf_counter() - start)
                shutil.rmtree(dest)
    finally:
        httpd.shutdown()
        httpd.server_close()
    medians = {name: statistics.median(t) for name, t in times.items()}
    for name, median in medians.items():
        print(f"{name:<14} {args.mb / median:8.1f} MB/s  (median of {args.runs}, {median:.3f} s)")
    print(f"ratio fetch_url / requests loop: {medians['fetch_url'] / medians['requests loop']:.3f}")


if __name__ == "__main__":
    main()
