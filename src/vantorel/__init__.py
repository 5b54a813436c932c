"""vantorel: transform graphs over pandas DataFrames, run as generated Kedro projects.

The system's modules are C++ extension modules (``vantorel.library``,
``vantorel._optdeps``, ...); the plain-Python modules beside them are small
stand-ins for the platform modules that the system calls.
"""

__version__ = "0.1.0"
