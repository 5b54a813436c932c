"""Connectors to external viewers.

Re-exports ``CacheProxy`` and ``OrvoConnector`` of ``vantorel.connectors.orvo``.
The core imports ``CacheProxy`` from here when it loads; where the connector
module cannot be imported, a placeholder class of that name stands in so that
the core still loads.
"""

try:
    from .orvo import CacheProxy, OrvoConnector
except ImportError:

    class CacheProxy:  # type: ignore[no-redef]
        """Placeholder until the viewer connector is available."""

        def __init__(self, *args, **kwargs):
            raise ImportError("The viewer connector vantorel.connectors.orvo is not available.")

    OrvoConnector = None  # type: ignore[assignment,misc]

__all__ = ["CacheProxy", "OrvoConnector"]
