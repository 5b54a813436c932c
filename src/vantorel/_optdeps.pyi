"""Guard for optional imports: a missing package becomes an ImportError with an install hint."""

from typing import Iterator

_HINTS: dict[str, str]

class _OptionalDependency:
    def __enter__(self) -> None: ...
    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None, traceback: object) -> bool: ...

def _friendly(e: ImportError) -> ImportError: ...
def optional_dep() -> _OptionalDependency:
    """Context manager: an ImportError raised in its block is re-raised as a friendly one."""

def find_import_error(exc: BaseException) -> ImportError | None: ...
