"""Path and file-name guards used wherever a path or a name comes from outside,
and the one way files of a workspace are written, moved, deleted and read.

``safe_path(p, allowed_roots=None)`` turns a str or Path into an absolute Path
(``~`` expanded, ``..`` resolved, the target need not exist). It refuses, with
ValueError, a path holding a NUL character and, when ``allowed_roots`` is given,
one that lies outside every root.

``sanitize_filename(name)`` keeps the last component after ``/`` or ``\\``,
drops control characters, turns every character outside ``[A-Za-z0-9._ -]``
into ``_`` and strips leading dots and spaces; an empty result, ``.`` or ``..``
becomes ``download``.

Writes into a workspace. A workspace folder may have been written by someone
else, links included, and another process (a sync client, a shared folder) may
swap links in and out while vantorel works in it. So nothing below the folder
the caller trusts (``root``: the workspace the host named) is ever reached by
a path: the root is opened once, and every folder below it is opened from the
descriptor of the one above, by ``openat2`` with ``RESOLVE_BENEATH |
RESOLVE_NO_SYMLINKS`` where the kernel has it, else one component at a time
with ``O_NOFOLLOW``. Files are then created, renamed and removed relative to
the descriptor of their folder (``openat``, ``renameat``, ``unlinkat``), so a
link swapped in meanwhile changes nothing outside the root. A link met on the
way is refused with ValueError naming it ("Refused to follow the link ...")
or, with ``replace_links``, removed (the link itself, never what it points to)
and a real folder made in its place.

``hold_folder(path, root, create=False, replace_links=False)`` gives a
``Folder``: a real folder below ``root`` (or ``root`` itself) held open, whose
methods act on its entries by name.

``replacing(path, root, replace_links=False)`` is a context manager for
writing a whole file: it yields a new temporary file (an open binary file)
beside ``path`` and, when the block succeeds, renames it over ``path``. A
link or a file with other names at ``path`` is replaced by the file, never
written through; a failed block leaves ``path`` as it was. Missing folders are
created.

``write_file(path, root, data)`` writes a whole file that way. ``remove(path,
root)`` removes a file or a whole folder below ``root`` without following
links, and ``remove_empty_folder(path, root)`` a folder that holds nothing.
``move(source, target, root)`` renames a regular file below ``root`` to another
name below it, never over an existing entry; ``require_file(path, root)``
checks beforehand that it could.

Reads. ``read_file(path, root=None)`` reads the workspace's own files (the
spec, the statistics store, the VisuSpec file, records): never through a link
(below ``root`` none on the way, else none at the last component) and only a
regular file of at most ``MAX_FILE_BYTES``; a FIFO is refused, never waited
on. Anything else is a ValueError naming the file.

``open_file(path, root=None)`` is the one door for every data file that a spec,
an input option, a header inside a data file or a node literal names. With a
``root`` (the workspace, or the folder of the input that named the file) a
relative ``path`` is taken from it, and the file must lie beneath it and be
reached with no link on the way, in one ``openat2`` with ``RESOLVE_BENEATH |
RESOLVE_NO_SYMLINKS`` (else the ``O_NOFOLLOW`` walk). Without one (an absolute
location written in the spec: a spec may name any file its user can read)
links are followed. Either way only a regular file is taken: it is opened
without waiting and checked on its descriptor, so a FIFO, a socket or a
device is refused with a ValueError naming it, never waited on or read.
``InputPath`` is a path string that remembers the root it is opened beneath,
as handed to the nodes that read an input by its path. ``open_input(path)`` is
the door without a root; ``check_input(path)`` only checks a path the host
itself gave.

``is_inside(path, folder, follow_links=False)`` is the one answer to "is this
path inside that folder" (the folder itself included): by the names alone,
``..`` and ``.`` worked out, or with ``follow_links`` after resolving links.

``checked_folder(path, root, replace_links=False)`` makes ``path`` a real
folder below ``root`` and returns it; ``is_plain_file(path, root)`` tells
whether ``path`` is a regular file below ``root`` reached without any link.
Both answer for the moment they are called only.

``WORKSPACE_OWN_NAMES`` are the names a workspace keeps for itself: its spec
file, its VisuSpec file, the generated project and the statistics store.
``is_workspace_own(path, workspace)`` tells whether ``path`` (links resolved)
is one of them or lies in them, except the generated project's data files,
which are run outputs.
"""

from __future__ import annotations

import contextlib
import errno
import os
import re
import secrets
import shutil
import stat
from pathlib import Path

_UNSAFE = re.compile(r"[^A-Za-z0-9._ -]")
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")

WORKSPACE_OWN_NAMES = ("vantorel.xml", "specifications.xml", "pipeline", ".vantorel")

# The largest workspace file read whole (spec, statistics, VisuSpec file).
MAX_FILE_BYTES = 256 * 1024 * 1024
# The longest file name the usual file systems take, in bytes.
NAME_MAX = 255

_FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# Attempts at a folder that another process keeps swapping for a link.
_ATTEMPTS = 8


def _text(p) -> str:
    text = os.fspath(p)
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    if "\x00" in text:
        raise ValueError("Path contains a NUL character.")
    return text


def is_inside(path, folder, follow_links: bool = False) -> bool:
    """Whether ``path`` is ``folder`` or lies below it. Both are made absolute and
    their ``.`` and ``..`` worked out by name; with ``follow_links`` their links
    are resolved first. ``/ws2`` is not inside ``/ws``."""
    convert = os.path.realpath if follow_links else os.path.abspath
    target, base = convert(_text(path)), convert(_text(folder))
    try:
        return os.path.commonpath([target, base]) == base
    except ValueError:  # nothing in common (other drives)
        return False


def safe_path(p, allowed_roots=None) -> Path:
    text = _text(p)
    resolved = Path(text).expanduser().resolve(strict=False)
    if allowed_roots:
        roots = [Path(os.fspath(r)).expanduser().resolve(strict=False) for r in allowed_roots]
        if not any(is_inside(resolved, r) for r in roots):
            raise ValueError(f"Path is outside the allowed folders: {text}")
    return resolved


def sanitize_filename(name) -> str:
    text = re.split(r"[/\\]", str(name))[-1]
    text = _CONTROL.sub("", text)
    text = _UNSAFE.sub("_", text)
    text = text.lstrip(". ")
    if text in ("", ".", ".."):
        return "download"
    return text


# --- openat2 -------------------------------------------------------------------------

_SYS_OPENAT2 = 437  # the same number on every architecture
_RESOLVE_NO_SYMLINKS = 0x04
_RESOLVE_BENEATH = 0x08
_RENAME_NOREPLACE = 1
_kernel: tuple | None = None  # (openat2 or None, renameat2 or None, ctypes), once looked up


def _calls() -> tuple:
    global _kernel
    if _kernel is None:
        try:
            import ctypes

            libc = ctypes.CDLL(None, use_errno=True)

            class OpenHow(ctypes.Structure):
                _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64), ("resolve", ctypes.c_uint64)]

            syscall = libc.syscall
            syscall.restype = ctypes.c_long

            def openat2(dir_fd: int, relative: bytes, flags: int) -> int:
                how = OpenHow(flags, 0, _RESOLVE_BENEATH | _RESOLVE_NO_SYMLINKS)
                return syscall(ctypes.c_long(_SYS_OPENAT2), ctypes.c_int(dir_fd), ctypes.c_char_p(relative),
                               ctypes.byref(how), ctypes.c_size_t(ctypes.sizeof(how)))

            renameat2 = getattr(libc, "renameat2", None)
            if renameat2 is not None:
                renameat2.restype = ctypes.c_int
                renameat2.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint)
            _kernel = (openat2 if os.uname().sysname == "Linux" else None, renameat2, ctypes)
        except (ImportError, OSError, AttributeError):
            _kernel = (None, None, None)
    return _kernel


def _openat2(dir_fd: int, names, flags: int) -> int | None:
    """The entry ``names`` below ``dir_fd`` opened in one call that never leaves the
    folder nor follows a link; None when the kernel cannot, or when the entry is
    not simply there (the walk then finds out why)."""
    global _kernel
    openat2, renameat2, ctypes = _calls()
    if openat2 is None:
        return None
    fd = openat2(dir_fd, os.fsencode("/".join(names)), flags)
    if fd >= 0:
        return int(fd)
    if ctypes.get_errno() == errno.ENOSYS:
        _kernel = (None, renameat2, ctypes)
    return None


# --- names below a root ------------------------------------------------------------------


def _parts_below(path, root, allow_root: bool = False) -> tuple[str, tuple[str, ...]]:
    """``root`` made absolute and the names leading from it to ``path``, both without
    following links; a name longer than a file system takes is refused here."""
    root_abs = os.path.abspath(_text(root))
    target = os.path.abspath(_text(path))
    if not is_inside(target, root_abs) or (target == root_abs and not allow_root):
        raise ValueError(f"{target} is not inside {root_abs}.")
    if target == root_abs:
        return root_abs, ()
    names = tuple(os.path.relpath(target, root_abs).split(os.sep))
    for name in names:
        if len(os.fsencode(name)) > NAME_MAX:
            raise ValueError(f"The name '{name}' in {target} is longer than the {NAME_MAX} bytes a file "
                             "name may have.")
    return root_abs, names


def _shown(root_abs: str, names) -> str:
    return os.path.join(root_abs, *names)


_KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISLNK, "a link"), (stat.S_ISFIFO, "a FIFO"),
          (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def _kind(mode: int) -> str:
    return next((kind for test, kind in _KINDS if test(mode)), "not a regular file")


class Folder:
    """A real folder held open: its entries are reached by name from the
    descriptor, whatever happens to the path that led to it."""

    __slots__ = ("fd", "path", "root")

    def __init__(self, fd: int, path: str, root: str):
        self.fd = fd
        self.path = path  # for messages, and for callers that need a name
        self.root = root

    def close(self) -> None:
        fd, self.fd = self.fd, -1
        if fd >= 0:
            os.close(fd)

    def __enter__(self) -> Folder:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        with contextlib.suppress(Exception):
            self.close()

    def entry(self, name: str) -> str:
        return os.path.join(self.path, name)

    def lstat(self, name: str):
        """The entry's own status (a link's, not its target's), or None when there is none."""
        try:
            return os.stat(name, dir_fd=self.fd, follow_symlinks=False)
        except (FileNotFoundError, NotADirectoryError):
            return None

    def open(self, name: str, flags: int, mode: int = 0o666) -> int:
        """``openat`` of the entry; a link at the name is never followed."""
        return os.open(name, flags | os.O_NOFOLLOW | os.O_CLOEXEC, mode, dir_fd=self.fd)

    def create(self, name: str, mode: int = 0o666):
        """A new file of that name, open for writing in binary; an existing entry,
        a link included, fails with FileExistsError."""
        fd = self.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        return os.fdopen(fd, "wb")

    def temporary(self, name: str) -> tuple[str, int]:
        """A new hidden file beside ``name``: its name and an open descriptor."""
        stem = name if len(name) <= 120 else name[:120]
        while True:
            temporary = f".{stem}.{secrets.token_hex(6)}.tmp"
            try:
                return temporary, self.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            except FileExistsError:
                continue

    def unlink(self, name: str) -> None:
        os.unlink(name, dir_fd=self.fd)

    def read(self, name: str, limit: int = MAX_FILE_BYTES, what: str = "File") -> bytes:
        """The whole regular file ``name`` (see ``read_file``)."""
        shown = self.entry(name)
        try:
            fd = self.open(name, os.O_RDONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ELOOP:
                raise
            raise _through_link(what, shown) from None
        try:
            return _read_fd(fd, shown, limit, what)
        finally:
            os.close(fd)

    @contextlib.contextmanager
    def replacing(self, name: str):
        """A new temporary file beside ``name``, open for writing in binary, renamed
        over ``name`` when the block succeeds and removed when it fails."""
        temporary, fd = self.temporary(name)
        try:
            with os.fdopen(fd, "wb") as file:
                yield file
                # A file written again keeps the permissions it had.
                previous = self.lstat(name)
                if previous is not None and stat.S_ISREG(previous.st_mode):
                    os.fchmod(file.fileno(), previous.st_mode & 0o777)
            try:
                self.replace(temporary, self, name)
            except IsADirectoryError:
                raise IsADirectoryError(errno.EISDIR, f"{self.entry(name)} is a folder: no file replaces it.",
                                        self.entry(name)) from None
        except BaseException:
            with contextlib.suppress(OSError):
                self.unlink(temporary)
            raise

    def remove(self, name: str) -> bool:
        """Removes the entry (a folder with all it holds); a link goes, what it points
        to stays. False when there was none."""
        info = self.lstat(name)
        if info is None:
            return False
        if stat.S_ISDIR(info.st_mode):
            # Walks the folder by descriptors and never follows a link inside it;
            # what another process removed meanwhile is gone already.
            shutil.rmtree(name, dir_fd=self.fd, onerror=_gone_already)
        else:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(name, dir_fd=self.fd)
        return True

    def replace(self, name: str, target: Folder, target_name: str) -> None:
        os.replace(name, target_name, src_dir_fd=self.fd, dst_dir_fd=target.fd)

    def move(self, name: str, target: Folder, target_name: str) -> None:
        """Renames the entry into ``target``; an entry of that name there, a link
        included, is never replaced (FileExistsError)."""
        renameat2 = _calls()[1]
        if renameat2 is not None:
            if renameat2(self.fd, os.fsencode(name), target.fd, os.fsencode(target_name), _RENAME_NOREPLACE) == 0:
                return
            code = _calls()[2].get_errno()
            if code not in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP):
                raise OSError(code, os.strerror(code), self.entry(name), None, target.entry(target_name))
        # A file system without the atomic form: the name is checked right before.
        if target.lstat(target_name) is not None:
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), target.entry(target_name))
        os.rename(name, target_name, src_dir_fd=self.fd, dst_dir_fd=target.fd)

    def require_file(self, name: str) -> None:
        """FileNotFoundError unless the entry is there; ValueError unless it is a regular file."""
        info = self.lstat(name)
        if info is None:
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), self.entry(name))
        if stat.S_ISLNK(info.st_mode):
            _refuse_link(self.entry(name), self.root)
        if not stat.S_ISREG(info.st_mode):
            raise ValueError(f"{self.entry(name)} is {_kind(info.st_mode)}, not a file.")

    def scandir(self):
        return os.scandir(self.fd)

    def folder(self, name: str, create: bool = False, replace_links: bool = False) -> Folder:
        """The real folder ``name`` in this one, held open."""
        fd = _open_child(self.fd, name, self.path, self.root, create, replace_links)
        return Folder(fd, self.entry(name), self.root)


def _gone_already(function, path, exc_info) -> None:
    if not issubclass(exc_info[0], FileNotFoundError):
        raise exc_info[1]


def _refuse_link(link: str, root: str):
    raise ValueError(f"Refused to follow the link {link}: writes stay inside {root}.")


def _open_child(parent_fd: int, name: str, parent_path: str, root: str, create: bool, replace_links: bool) -> int:
    """The descriptor of the real folder ``name`` in the folder ``parent_fd``."""
    shown = os.path.join(parent_path, name)
    for _ in range(_ATTEMPTS):
        try:
            return os.open(name, _FOLDER_FLAGS, dir_fd=parent_fd)
        except FileNotFoundError:
            if not create:
                raise
            with contextlib.suppress(FileExistsError):
                os.mkdir(name, 0o777, dir_fd=parent_fd)
            continue
        except OSError as error:
            if error.errno not in (errno.ELOOP, errno.ENOTDIR):
                raise
        try:
            mode = os.stat(name, dir_fd=parent_fd, follow_symlinks=False).st_mode
        except FileNotFoundError:
            continue  # gone meanwhile: try again
        if stat.S_ISLNK(mode):
            if not replace_links:
                _refuse_link(shown, root)
            with contextlib.suppress(FileNotFoundError):
                os.unlink(name, dir_fd=parent_fd)  # the link itself, never what it points to
        elif not stat.S_ISDIR(mode):
            raise NotADirectoryError(errno.ENOTDIR, f"{shown} is not a folder.", shown)
    raise ValueError(f"{shown} keeps changing between a folder and a link: nothing was written there.")


def _open_root(root_abs: str, create: bool) -> int:
    # The root is the caller's own folder: links leading to it are followed.
    try:
        return os.open(root_abs, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except FileNotFoundError:
        if not create:
            raise
        os.makedirs(root_abs, exist_ok=True)
        return os.open(root_abs, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)


def _hold(root_abs: str, names, create: bool, replace_links: bool, create_root: bool = False) -> Folder:
    """The folder ``names`` below the root, held open; ``create`` makes missing
    folders below the root, ``create_root`` the root itself too."""
    root_fd = _open_root(root_abs, create_root)
    if not names:
        return Folder(root_fd, root_abs, root_abs)
    fd = root_fd
    try:
        fast = _openat2(root_fd, names, _FOLDER_FLAGS)
        if fast is not None:
            return Folder(fast, _shown(root_abs, names), root_abs)
        for depth, name in enumerate(names):
            child = _open_child(fd, name, _shown(root_abs, names[:depth]), root_abs, create, replace_links)
            if fd != root_fd:
                os.close(fd)
            fd = child
        return Folder(fd, _shown(root_abs, names), root_abs)
    except BaseException:
        if fd != root_fd:
            os.close(fd)
        raise
    finally:
        os.close(root_fd)


def hold_folder(path, root, create: bool = False, replace_links: bool = False) -> Folder:
    """The real folder ``path`` below ``root`` (or ``root`` itself), held open.
    ``create`` makes the missing folders below ``root``, or ``root`` itself when
    it is the folder asked for."""
    root_abs, names = _parts_below(path, root, allow_root=True)
    return _hold(root_abs, names, create, replace_links, create_root=create and not names)


def _parent_and_name(path, root) -> tuple[str, tuple[str, ...], str]:
    root_abs, names = _parts_below(path, root)
    return root_abs, names[:-1], names[-1]


# --- writes, moves, deletes ----------------------------------------------------------------


@contextlib.contextmanager
def replacing(path, root, replace_links: bool = False):
    root_abs, folders, name = _parent_and_name(path, root)
    with _hold(root_abs, folders, True, replace_links) as folder, folder.replacing(name) as file:
        yield file


def write_file(path, root, data: bytes, replace_links: bool = False) -> None:
    """Writes ``data`` as the whole file ``path`` below ``root`` (see ``replacing``)."""
    with replacing(path, root, replace_links=replace_links) as file:
        file.write(data)


def remove(path, root) -> bool:
    """Removes the entry ``path`` below ``root`` (a folder with all it holds), never
    following a link; a link met on the way is removed in its place, as nothing of
    the root lies behind it. False when there was nothing to remove."""
    root_abs, folders, name = _parent_and_name(path, root)
    try:
        folder = _hold(root_abs, (), False, False)
    except FileNotFoundError:
        return False
    try:
        for part in folders:
            info = folder.lstat(part)
            if info is None or not (stat.S_ISDIR(info.st_mode) or stat.S_ISLNK(info.st_mode)):
                return False
            if stat.S_ISLNK(info.st_mode):
                with contextlib.suppress(FileNotFoundError):
                    folder.unlink(part)  # the link itself, never what it points to
                return True
            child = folder.folder(part)
            folder.close()
            folder = child
        return folder.remove(name)
    finally:
        folder.close()


def remove_empty_folder(path, root) -> bool:
    """Removes the folder ``path`` below ``root`` when it holds nothing at all; never
    a link. True when it was removed."""
    try:
        root_abs, folders, name = _parent_and_name(path, root)
        with _hold(root_abs, folders, False, False) as folder:
            os.rmdir(name, dir_fd=folder.fd)
    except (OSError, ValueError):
        return False
    return True


def require_file(path, root) -> None:
    """Checks that ``path`` is a regular file below ``root`` reached without any link:
    FileNotFoundError when it is missing, ValueError naming what is in the way."""
    root_abs, folders, name = _parent_and_name(path, root)
    with _hold(root_abs, folders, False, False) as folder:
        folder.require_file(name)


def move(source, target, root) -> None:
    """Renames the regular file ``source`` to ``target``, both below ``root``;
    ``target``'s folders are created. A link at ``source`` is refused; an entry at
    ``target`` is never replaced (FileExistsError)."""
    root_abs, source_folders, source_name = _parent_and_name(source, root)
    _, target_folders, target_name = _parent_and_name(target, root)
    with _hold(root_abs, source_folders, False, False) as origin:
        origin.require_file(source_name)
        with _hold(root_abs, target_folders, True, False) as destination:
            origin.move(source_name, destination, target_name)


# --- reads -----------------------------------------------------------------------------------


def _read_fd(fd: int, shown: str, limit: int, what: str) -> bytes:
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        raise ValueError(f"{what} '{shown}' is {_kind(info.st_mode)}, not a regular file.")
    too_large = f"{what} '{shown}' is larger than the {limit} bytes a workspace file may hold."
    if info.st_size > limit:
        raise ValueError(too_large)
    chunks = []
    left = limit + 1
    while left > 0:
        chunk = os.read(fd, min(left, 1 << 20))
        if not chunk:
            break
        chunks.append(chunk)
        left -= len(chunk)
    if left <= 0:
        raise ValueError(too_large)
    return b"".join(chunks)


def _through_link(what: str, shown: str) -> ValueError:
    return ValueError(f"{what} '{shown}' is reached through a link: workspace files are read without "
                      "following links.")


def read_file(path, root=None, limit: int = MAX_FILE_BYTES, what: str = "File") -> bytes:
    """The bytes of a workspace file: no link on the way below ``root`` (without a
    root, none at the last component), a regular file of at most ``limit`` bytes.
    FileNotFoundError when it is missing; ValueError naming it (``what`` says what
    it is) for anything else."""
    if root is None:
        text = os.path.abspath(_text(path))
        parent, name = os.path.split(text)
        if not name:
            raise ValueError(f"{what} '{text}' names no file.")
        root, path = parent, text
    root_abs, folders, name = _parent_and_name(path, root)
    shown = _shown(root_abs, folders + (name,))
    try:
        folder = _hold(root_abs, folders, False, False)
    except ValueError:
        raise _through_link(what, shown) from None
    except NotADirectoryError as error:
        raise ValueError(f"{what} '{shown}' cannot be read: {error.strerror}") from None
    with folder:
        return folder.read(name, limit, what)


class InputPath(str):
    """The path of an input handed to the node that reads it (a volume, a
    workbook), remembering the folder it is opened beneath (``root``; None for
    an absolute location written in the spec): ``open_file`` takes it from there."""

    root: str | None

    def __new__(cls, path, root=None):
        self = super().__new__(cls, _text(path))
        self.root = None if root is None else os.path.abspath(_text(root))
        return self

    def __reduce__(self):
        return (InputPath, (str(self), self.root))


def _link_refused(what: str, shown: str) -> ValueError:
    return ValueError(f"{what} '{shown}' is reached through a link: a file named relative to a folder is read "
                      "beneath it, without following links.")


_READ_FLAGS = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC


def _regular(fd: int, shown: str, what: str):
    """The descriptor as a binary file when it holds a regular file; else it is
    closed and a ValueError names the file."""
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise ValueError(f"{what} '{shown}' is {_kind(mode)}, not a data file.")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _too_long(what: str, shown: str) -> ValueError:
    return ValueError(f"{what} '{shown}' has a name longer than the {NAME_MAX} bytes a file name may have.")


def _open_followed(text: str, what: str):
    try:
        mode = os.stat(text).st_mode
    except OSError as error:
        if error.errno == errno.ENAMETOOLONG:
            raise _too_long(what, text) from None
        mode = None  # missing: the open says so
    # Checked before the open too, which may have effects of its own on a device.
    if mode is not None and not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
        raise ValueError(f"{what} '{text}' is {_kind(mode)}, not a data file.")
    try:
        fd = os.open(text, _READ_FLAGS)
    except OSError as error:
        if error.errno != errno.ENAMETOOLONG:
            raise
        raise _too_long(what, text) from None
    return _regular(fd, text, what)


def _open_beneath(root_abs: str, folders: tuple[str, ...], name: str, what: str):
    shown = _shown(root_abs, folders + (name,))
    root_fd = _open_root(root_abs, False)
    try:
        fd = _openat2(root_fd, folders + (name,), _READ_FLAGS)
    finally:
        os.close(root_fd)
    if fd is None:  # no openat2, or the entry is not simply there: the walk tells why
        try:
            folder = _hold(root_abs, folders, False, False)
        except ValueError:
            raise _link_refused(what, shown) from None
        except NotADirectoryError as error:
            raise ValueError(f"{what} '{shown}' cannot be read: {error.strerror}") from None
        with folder:
            info = folder.lstat(name)
            if info is None:
                raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), shown)
            if stat.S_ISLNK(info.st_mode):
                raise _link_refused(what, shown)
            if not stat.S_ISREG(info.st_mode):
                raise ValueError(f"{what} '{shown}' is {_kind(info.st_mode)}, not a data file.")
            try:
                fd = folder.open(name, _READ_FLAGS)
            except OSError as error:
                if error.errno != errno.ELOOP:
                    raise
                raise _link_refused(what, shown) from None
    return _regular(fd, shown, what)


def open_file(path, root=None, what: str = "Input"):
    """The one door for a data file that a spec, an input option, a header inside
    data or a node literal names, open for reading in binary.

    With ``root`` (or the root an ``InputPath`` remembers), a relative ``path`` is
    taken from it; the file must lie beneath ``root`` and is reached with no link
    on the way. Without one, links are followed. Only a regular file is taken,
    never waited on: anything else is a ValueError naming it, as is a path that
    leaves ``root``; FileNotFoundError when it is missing."""
    if root is None and isinstance(path, InputPath):
        root = path.root
    text = _text(path)
    if root is None:
        return _open_followed(text, what)
    root_abs = os.path.abspath(_text(root))
    target = os.path.abspath(os.path.join(root_abs, text))
    if target == root_abs or not is_inside(target, root_abs):
        raise ValueError(f"{what} '{text}' is not a file inside {root_abs}: a file named relative to a folder "
                         "stays beneath it.")
    try:
        _, folders, name = _parent_and_name(target, root_abs)
    except ValueError:
        raise _too_long(what, target) from None
    return _open_beneath(root_abs, folders, name, what)


def open_input(path):
    """A data file open for reading in binary through ``open_file``: beneath the
    root an ``InputPath`` remembers, else with links followed; only a regular
    file, never waited on."""
    return open_file(path)


def check_input(path) -> None:
    """Refuses, with ValueError naming it, a path the host gave that is a FIFO,
    socket or device: reading one would wait for a writer or never end. Links
    are followed; a missing file is left to whoever reads it."""
    text = _text(path)
    try:
        mode = os.stat(text).st_mode
    except OSError:
        return
    if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
        raise ValueError(f"Input '{text}' is {_kind(mode)}, not a data file.")


# --- answers for the moment they are asked ---------------------------------------------------


def checked_folder(path, root, replace_links: bool = False) -> Path:
    root_abs, names = _parts_below(path, root)
    with _hold(root_abs, names, True, replace_links):
        pass
    return Path(_shown(root_abs, names))


def is_plain_file(path, root) -> bool:
    try:
        root_abs, folders, name = _parent_and_name(path, root)
        with _hold(root_abs, folders, False, False) as folder:
            info = folder.lstat(name)
    except (OSError, ValueError):
        return False
    return info is not None and stat.S_ISREG(info.st_mode)


def is_workspace_own(path, workspace) -> bool:
    workspace = Path(_text(workspace)).resolve()
    target = Path(_text(path)).resolve()
    if not is_inside(target, workspace):
        return False
    names = target.relative_to(workspace).parts
    if not names:
        return True
    if names[0] not in WORKSPACE_OWN_NAMES:
        return False
    if names[0] != "pipeline":
        return True
    # Files under pipeline/data are run outputs and inputs; the folders themselves are not.
    return len(names) < 3 or names[1] != "data" or names[2:] == ("inputs",)
