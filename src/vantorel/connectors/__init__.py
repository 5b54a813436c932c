"""Connectors to external viewers.

The core imports ``CacheProxy`` from here when it loads; until the viewer
connector module is built, a placeholder class of that name stands in.
"""

try:
    from .orvo import CacheProxy, OrvoConnector
except ImportError:

    class CacheProxy:
        """Placeholder until the viewer connector is available."""

        def __init__(self, *args, **kwargs):
            raise ImportError("The viewer connector vantorel.connectors.orvo is not available.")

    OrvoConnector = None

__all__ = ["CacheProxy", "OrvoConnector"]
