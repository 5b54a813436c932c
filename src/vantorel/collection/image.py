"""Stand-in image nodes over MetaImage (.mhd + raw data) and NumPy (.npy) files.

Images are read with numpy alone:

* ``image_to_dataframe(path, channel=None)``: one row per pixel (voxel), with the
  coordinates ``x``, ``y`` (and ``z`` for volumes) and one ``value`` column, or
  ``channel_0``, ``channel_1``, ... for multi-channel images.
* ``extract_channel(df, channel=0)``: the coordinates and one channel of such a
  frame, renamed to ``value``.
* ``image_metadata(path)``: one row per header entry (``key``, ``value``); for
  ``.npy`` files the shape and dtype.

A MetaImage header is ``Key = value`` lines; ``ElementDataFile`` names the raw
file beside it (``LOCAL`` data and compressed data are not read).

Every file is opened through ``vantorel.security.open_file``: only a regular
file, never waited on (a FIFO or a device is a ValueError naming it), and an
input's path beneath the workspace when the spec named it relative to it. The
data file a header names stays in the header's folder: an absolute name, a
``..`` or a link on the way is refused.
"""

from __future__ import annotations

import math
import os
from pathlib import Path

import numpy as np
import pandas as pd

from vantorel.security import InputPath, is_inside, open_file

_ELEMENT_TYPES = {
    "MET_CHAR": np.int8,
    "MET_UCHAR": np.uint8,
    "MET_SHORT": np.int16,
    "MET_USHORT": np.uint16,
    "MET_INT": np.int32,
    "MET_UINT": np.uint32,
    "MET_LONG": np.int64,
    "MET_ULONG": np.uint64,
    "MET_FLOAT": np.float32,
    "MET_DOUBLE": np.float64,
}


# The most of a header read: a text header is a few hundred bytes.
_HEADER_BYTES = 1 << 20


def _read_header(path) -> dict[str, str]:
    with open_file(path, what="MetaImage header") as file:
        text = file.read(_HEADER_BYTES).decode("utf-8", errors="replace")
    header = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep:
            header[key.strip()] = value.strip()
    return header


def _data_file(path, name: str):
    """The data file ``name`` that the header ``path`` names, opened in the header's folder."""
    folder = os.path.dirname(os.path.abspath(path))
    target = os.path.join(folder, name)
    if os.path.isabs(name) or ".." in Path(name).parts or not is_inside(target, folder) \
            or os.path.abspath(target) == folder:
        raise ValueError(f"MetaImage data file '{name}' named in '{path}' is not a file in the header's folder.")
    # Beneath the workspace when the header was named relative to it, else beneath its folder.
    return open_file(target, path.root if isinstance(path, InputPath) and path.root else folder,
                     what="MetaImage data file")


def _read_image(path) -> tuple[np.ndarray, bool]:
    """The pixel array and whether its last axis holds channels."""
    if Path(path).suffix.lower() == ".npy":
        with open_file(path, what="Image") as file:
            image = np.load(file, allow_pickle=False)
        # (y, x, 3 or 4) is a colour image; any other 3-D array is a volume.
        has_channels = image.ndim == 4 or (image.ndim == 3 and image.shape[-1] in (3, 4))
        return image, has_channels
    header = _read_header(path)
    if header.get("CompressedData", "False").lower() == "true":
        raise ValueError(f"Compressed MetaImage data is not supported: '{path}'.")
    data_file = header.get("ElementDataFile", "")
    if not data_file or data_file == "LOCAL":
        raise ValueError(f"MetaImage header names no separate data file: '{path}'.")
    try:
        dtype = np.dtype(_ELEMENT_TYPES[header.get("ElementType", "")])
    except KeyError:
        raise ValueError(f"Unsupported MetaImage element type: '{header.get('ElementType')}'.") from None
    if header.get("BinaryDataByteOrderMSB", "False").lower() == "true":
        dtype = dtype.newbyteorder(">")
    dims = [int(d) for d in header.get("DimSize", "").split()]
    channels = int(header.get("ElementNumberOfChannels", "1"))
    shape = tuple(reversed(dims)) + ((channels,) if channels > 1 else ())
    count = math.prod(shape)
    with _data_file(path, data_file) as file:
        # Never more than the file holds, whatever the header claims.
        if count * dtype.itemsize > os.fstat(file.fileno()).st_size:
            raise ValueError(f"MetaImage data file '{data_file}' holds fewer bytes than its header '{path}' says.")
        buffer = bytearray(count * dtype.itemsize)
        if file.readinto(buffer) != len(buffer):
            raise ValueError(f"MetaImage data file '{data_file}' holds fewer bytes than its header '{path}' says.")
        raw = np.frombuffer(buffer, dtype=dtype)
    return raw.reshape(shape), channels > 1


def image_to_dataframe(path, channel=None) -> pd.DataFrame:
    image, has_channels = _read_image(path)
    spatial = image.shape[:-1] if has_channels else image.shape
    if len(spatial) not in (2, 3):
        raise ValueError(f"Expected a 2-D image or a 3-D volume, got shape {image.shape}.")
    axes = ("y", "x") if len(spatial) == 2 else ("z", "y", "x")  # array axis order
    grid = np.indices(spatial).reshape(len(spatial), -1)
    frame = pd.DataFrame({axis: grid[axes.index(axis)] for axis in ("x", "y", "z") if axis in axes})
    values = image.reshape(grid.shape[1], -1)
    if values.shape[1] == 1:
        frame["value"] = values[:, 0]
    else:
        for c in range(values.shape[1]):
            frame[f"channel_{c}"] = values[:, c]
    return extract_channel(frame, channel) if channel is not None else frame


def extract_channel(df: pd.DataFrame, channel=0) -> pd.DataFrame:
    column = f"channel_{int(channel)}"
    if column not in df.columns:
        if "value" in df.columns and int(channel) == 0:
            column = "value"
        else:
            raise ValueError(f"Channel '{channel}' not found in DataFrame.")
    coords = [c for c in ("x", "y", "z") if c in df.columns]
    return df[coords + [column]].rename(columns={column: "value"})


def _npy_header(path) -> tuple[tuple, np.dtype]:
    """The shape and dtype of a .npy file, from its header alone."""
    from numpy.lib import format as npy

    with open_file(path, what="Image") as file:
        version = npy.read_magic(file)
        read = npy.read_array_header_1_0 if version == (1, 0) else npy.read_array_header_2_0
        shape, _, dtype = read(file)
    return shape, dtype


def image_metadata(path) -> pd.DataFrame:
    if Path(path).suffix.lower() == ".npy":
        shape, dtype = _npy_header(path)
        entries = {"shape": " ".join(map(str, shape)), "dtype": str(dtype)}
    else:
        entries = _read_header(path)
    return pd.DataFrame({"key": list(entries), "value": list(entries.values())})
