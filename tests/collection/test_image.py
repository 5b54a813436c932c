"""The image nodes over MetaImage and .npy files."""

import numpy as np
import pandas as pd
import pytest

from vantorel.collection.image import extract_channel, image_metadata, image_to_dataframe


@pytest.fixture
def mhd_volume(tmp_path):
    volume = np.arange(2 * 3 * 4, dtype=np.int16).reshape(2, 3, 4)  # z, y, x
    volume.tofile(tmp_path / "scan.raw")
    header = tmp_path / "scan.mhd"
    header.write_text(
        "ObjectType = Image\nNDims = 3\nDimSize = 4 3 2\nElementType = MET_SHORT\nElementDataFile = scan.raw\n"
    )
    return header, volume


def test_volume_rows_follow_voxels(mhd_volume):
    header, volume = mhd_volume
    df = image_to_dataframe(header)
    assert list(df.columns) == ["x", "y", "z", "value"] and len(df) == volume.size
    row = df[(df.x == 3) & (df.y == 1) & (df.z == 1)]
    assert row["value"].item() == volume[1, 1, 3]


def test_colour_image_channels(tmp_path):
    rgb = np.zeros((2, 2, 3), dtype=np.uint8)
    rgb[1, 0] = (10, 20, 30)
    np.save(tmp_path / "rgb.npy", rgb)
    df = image_to_dataframe(tmp_path / "rgb.npy")
    assert list(df.columns) == ["x", "y", "channel_0", "channel_1", "channel_2"]
    green = image_to_dataframe(tmp_path / "rgb.npy", channel=1)
    assert green[(green.x == 0) & (green.y == 1)]["value"].item() == 20
    pd.testing.assert_frame_equal(extract_channel(df, 1), green)


def test_missing_channel():
    with pytest.raises(ValueError, match="Channel '5' not found"):
        extract_channel(pd.DataFrame({"x": [0], "y": [0], "value": [1]}), 5)


def test_metadata(mhd_volume, tmp_path):
    header, _ = mhd_volume
    meta = image_metadata(header)
    assert dict(zip(meta["key"], meta["value"]))["DimSize"] == "4 3 2"
    np.save(tmp_path / "a.npy", np.zeros((5, 6), dtype=np.float32))
    meta = image_metadata(tmp_path / "a.npy")
    assert dict(zip(meta["key"], meta["value"])) == {"shape": "5 6", "dtype": "float32"}
