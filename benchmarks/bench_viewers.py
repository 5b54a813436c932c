"""The viewer modules against the plain-Python way of doing the same work.

1. Socket owners of a port (`KedroVizServer._find_pids_on_port`): /proc/net/tcp
   scanned and every process's descriptors read, against the same scan written
   in Python, with this process holding a listener and `--connections` accepted
   connections on the port.
2. The VisuSpec `datas` element (`OrvoConnector.generate_visuspec_xml`) for
   `--datasets` catalog datasets with cached statistics of ten fields each,
   against the same element built with lxml in a plain loop.

Prints the time of each side and the ratio (vantorel over plain).

    python benchmarks/bench_viewers.py [--connections 200] [--datasets 500] [--runs 5]
"""

from __future__ import annotations

import argparse
import os
import socket
import statistics
import time

from lxml import etree


def best(function, runs):
    times = []
    for _ in range(runs):
        began = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - began)
    return min(times), statistics.median(times), result


def plain_socket_owners(port):
    suffix = f":{port:04X}"
    inodes = set()
    with open("/proc/net/tcp") as table:
        for line in table:
            fields = line.split()
            if len(fields) >= 10 and fields[1].endswith(suffix):
                inodes.add(fields[9])
    if not inodes:
        return []
    targets = {f"socket:[{i}]" for i in inodes}
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            descriptors = os.listdir(f"/proc/{entry}/fd")
        except (PermissionError, FileNotFoundError):
            continue
        for fd in descriptors:
            try:
                if os.readlink(f"/proc/{entry}/fd/{fd}") in targets:
                    pids.append(int(entry))
            except OSError:
                continue
    return pids


def bench_ports(connections, runs):
    from vantorel.viz import KedroVizServer

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(connections + 8)
    port = listener.getsockname()[1]
    held = []
    for _ in range(connections):
        held.append(socket.create_connection(("127.0.0.1", port)))
        held.append(listener.accept()[0])
    server = KedroVizServer(4141)
    try:
        native = best(lambda: server._find_pids_on_port(port), runs)
        plain = best(lambda: plain_socket_owners(port), runs)
        assert sorted(native[2]) == sorted(plain[2])
    finally:
        for s in held:
            s.close()
        listener.close()
    return native, plain


class Record:
    def __init__(self, fields, rows):
        self.fields, self.row_count = fields, rows


def bench_datas(datasets, runs):
    import pandas as pd
    from kedro.io import DataCatalog, MemoryDataset

    from vantorel.connectors.orvo import OrvoConnector
    from vantorel.metadata import FieldMetadata

    names = [f"table_{i}" for i in range(datasets)]
    fields = [FieldMetadata(id=str(j), name=f"c{j}", data_type="FLOAT", distinct_count=j, min_value=0.5, max_value=9.5)
              for j in range(1, 11)]
    stats = {name: Record(fields, 1000) for name in names}

    class Store:
        def read_from_cache(self):
            return stats

    frame = pd.DataFrame({"a": [1]})
    catalog = DataCatalog({name: MemoryDataset(frame) for name in names})
    connector = OrvoConnector(catalog, metadata=Store())

    def plain():
        root = etree.Element("datas")
        for number, name in enumerate(list(catalog.keys()), start=1):
            record = stats.get(name)
            raw = etree.SubElement(root, "rawData", id=str(number), name=name, rows=str(record.row_count))
            box = etree.SubElement(raw, "fields")
            for f in record.fields:
                etree.SubElement(box, "field", id=f.id, name=f.name, dataType=f.data_type, unit=f.units,
                                 distinctCount=str(f.distinct_count),
                                 fieldMin="0" if f.min_value is None else str(f.min_value),
                                 fieldMax=str(f.distinct_count) if f.max_value is None else str(f.max_value))
            etree.SubElement(raw, "file", location="vantorel.xml", format="XML")
        return etree.tostring(root, pretty_print=True).decode("ascii")

    native = best(lambda: connector.generate_visuspec_xml(), runs)
    reference = best(plain, runs)
    assert native[2] == reference[2]
    return native, reference


def report(title, native, plain):
    print(f"{title}\n  vantorel: best {native[0] * 1e3:8.2f} ms, median {native[1] * 1e3:8.2f} ms"
          f"\n  plain:    best {plain[0] * 1e3:8.2f} ms, median {plain[1] * 1e3:8.2f} ms"
          f"\n  ratio (vantorel / plain, best): {native[0] / plain[0]:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--datasets", type=int, default=500)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    report(f"socket owners of a port with {args.connections} connections", *bench_ports(args.connections, args.runs))
    report(f"datas element of {args.datasets} datasets x 10 fields", *bench_datas(args.datasets, args.runs))


if __name__ == "__main__":
    main()
