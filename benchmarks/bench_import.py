"""First-import time of vantorel.library beyond the import of pandas and numpy.

Each run is a fresh interpreter that imports pandas and numpy first, then times
`import vantorel.library` alone (collection modules and TRANSFORM_REGISTRY
included); prints the median and spread, and the registry size.

    python benchmarks/bench_import.py [--runs N]
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys

CHILD = """
import time
import numpy
import pandas
start = time.perf_counter()
import vantorel.library
print(time.perf_counter() - start)
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    times = [
        float(subprocess.run([sys.executable, "-c", CHILD], check=True, capture_output=True, text=True).stdout)
        for _ in range(args.runs)
    ]
    print(
        f"import vantorel.library after pandas and numpy: median {statistics.median(times) * 1000:.1f} ms "
        f"(min {min(times) * 1000:.1f}, max {max(times) * 1000:.1f}, {args.runs} fresh interpreters)"
    )


if __name__ == "__main__":
    main()
