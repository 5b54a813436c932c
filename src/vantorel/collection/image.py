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
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pandas as pd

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


def _read_header(path: Path) -> dict[str, str]:
    header = {}
    for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
        key, sep, value = line.partition("=")
        if sep:
            header[key.strip()] = value.strip()
    return header


def _read_image(path) -> tuple[np.ndarray, bool]:
    """The pixel array and whether its last axis holds channels."""
    path = Path(path)
    if path.suffix.lower() == ".npy":
        image = np.load(path, allow_pickle=False)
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
    raw = np.fromfile(path.parent / data_file, dtype=dtype)
    shape = tuple(reversed(dims)) + ((channels,) if channels > 1 else ())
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


def image_metadata(path) -> pd.DataFrame:
    path = Path(path)
    if path.suffix.lower() == ".npy":
        image = np.load(path, mmap_mode="r", allow_pickle=False)
        entries = {"shape": " ".join(map(str, image.shape)), "dtype": str(image.dtype)}
    else:
        entries = _read_header(path)
    return pd.DataFrame({"key": list(entries), "value": list(entries.values())})
