"""Version words written into the files the system produces."""

# The schemaVersion of the spec file's root element.
TRANSFORMGRAPH_SCHEMA_VERSION = "1.0"
