"""Pictures in and out: the host's pixel layout, other layouts and strides, and to_uint8 doing
what vorn's file reader does to other depths."""
import numpy as np
import pytest

import vorn
from conftest import picture, read_file, write_file


def test_read_and_write_keep_rgba_bytes(tmp_path):
    pic = picture(5, 7, 3)
    write_file(tmp_path / "a.png", pic)
    np.testing.assert_array_equal(vorn.read_image(tmp_path / "a.png"), pic)
    vorn.write_image(str(tmp_path / "b.png"), pic)
    np.testing.assert_array_equal(read_file(tmp_path / "b.png"), pic)


def test_pixels_reach_the_effect_in_host_order(effects):
    """Threshold's luminance weighs blue 64, green 204 and red 117; at Amount 60/256 a pixel
    is white when 64 b + 204 g + 117 r >= 61 * 385 = 23485, so pure red and green pass and
    pure blue does not. Alpha is kept, and a clear pixel stays clear."""
    pic = np.zeros((2, 3, 4), np.uint8)
    pic[0, 0] = (255, 0, 0, 255)
    pic[0, 2] = (0, 0, 255, 128)
    pic[1, 1] = (0, 255, 0, 7)
    pic[1, 0] = (255, 0, 0, 0)
    out = effects["threshold"].render(pic, Amount=60 / 256)
    expected = np.zeros_like(pic)
    expected[0, 0] = (255, 255, 255, 255)
    expected[0, 2] = (0, 0, 0, 128)
    expected[1, 1] = (255, 255, 255, 7)
    np.testing.assert_array_equal(out, expected)


def test_three_channels_and_any_strides(effects):
    fx = effects["sphere"]
    pic = picture(12, 10, 4)
    opaque = pic.copy()
    opaque[..., 3] = 255
    want = fx.render(opaque, time=1)
    np.testing.assert_array_equal(fx.render(opaque[..., :3], time=1), want)
    np.testing.assert_array_equal(fx.render(np.ascontiguousarray(opaque[..., :3]), time=1), want)
    flipped = np.ascontiguousarray(pic[::-1, ::-1])
    np.testing.assert_array_equal(fx.render(pic[::-1, ::-1], time=1), fx.render(flipped, time=1))
    bgra = np.ascontiguousarray(pic[..., [2, 1, 0, 3]])
    np.testing.assert_array_equal(fx.render(bgra[..., [2, 1, 0, 3]], time=1), fx.render(pic, time=1))
    fortran = np.asfortranarray(pic)
    np.testing.assert_array_equal(fx.render(fortran, time=1), fx.render(pic, time=1))


@pytest.mark.parametrize("values, dtype, expected", [
    # In the working space: v * 255 + 0.5 in single precision, floored (0.5 / 255 as a float
    # gives exactly 0.5; its neighbour below gives 0.49999997, and 0.49999997 + 0.5 rounds to
    # 1 in single precision); outside 0..1 clamped; NaN 0.
    ([0.0, 1.0, 0.5, 0.25, 1 / 255, 0.5 / 255, np.nextafter(np.float32(0.5 / 255), np.float32(0)),
      np.nextafter(np.float32(0.49999997 / 255), np.float32(0)), -1.0, 2.0, np.inf, -np.inf, np.nan], np.float32,
     [0, 255, 128, 64, 1, 1, 1, 0, 0, 255, 255, 0, 0]),
    ([0.5, 1.5 / 255, 254.5 / 255, 1e-30], np.float64, [128, 2, 255, 0]),
    ([0.5, 0.25, 1.0], np.float16, [128, 64, 255]),
    # The nearest of v / 257.
    ([0, 128, 129, 257, 385, 386, 65535], np.uint16, [0, 0, 1, 1, 1, 2, 255]),
])
def test_to_uint8_worked_values(values, dtype, expected):
    gray = np.array([values], dtype)
    out = vorn.to_uint8(gray, colorspace="sRGB")
    assert out.shape == (1, len(values), 4) and out.dtype == np.uint8
    np.testing.assert_array_equal(out[0, :, 0], expected)
    np.testing.assert_array_equal(out[0, :, 1], expected)
    np.testing.assert_array_equal(out[0, :, 3], 255)
    if dtype != np.uint16:
        # Float arrays are linear light unless told otherwise: a linear working space keeps them.
        np.testing.assert_array_equal(vorn.to_uint8(gray, working_space="linear"), out)


def srgb_to_linear(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def test_to_uint8_converts_linear_floats_to_the_working_space():
    """Linear values of the sRGB byte centres come back as those bytes; associated colour is
    divided by its alpha first."""
    k = np.array([0, 1, 10, 64, 128, 200, 254, 255])
    linear = srgb_to_linear(k / 255).astype(np.float32)
    np.testing.assert_array_equal(vorn.to_uint8(linear[None, :])[0, :, 0], k)
    alpha = np.float32(0.5)
    premultiplied = np.stack([linear * alpha, linear * alpha, linear * alpha, np.full_like(linear, alpha)], -1)[None]
    out = vorn.to_uint8(premultiplied, associated=True)
    np.testing.assert_array_equal(out[0, :, :3], np.stack([k, k, k], -1))
    np.testing.assert_array_equal(out[0, :, 3], 128)
    # Straight, the same colour is read as it stands: darker.
    assert (vorn.to_uint8(premultiplied)[0, 3:, 0] < k[3:]).all()
    # Integers are in the working space unless told otherwise.
    np.testing.assert_array_equal(vorn.to_uint8(np.array([[1000]], np.uint16), colorspace="linear")[0, 0, 0],
                                  vorn.to_uint8(np.array([[1000 / 65535]], np.float32))[0, 0, 0])


def test_to_uint8_dither_follows_the_frame():
    flat = np.full((64, 64), 100.25 / 255, np.float32)
    a = vorn.to_uint8(flat, colorspace="sRGB", dither=True, frame=3)[..., 0]
    assert set(np.unique(a)) == {100, 101}
    assert abs(a.mean() - 100.25) < 0.05
    np.testing.assert_array_equal(vorn.to_uint8(flat, colorspace="sRGB", dither=True, frame=3)[..., 0], a)
    assert (vorn.to_uint8(flat, colorspace="sRGB", dither=True, frame=4)[..., 0] != a).any()


def test_to_uint8_channels():
    rgba = np.array([[[10, 20, 30, 40]]], np.uint8)
    np.testing.assert_array_equal(vorn.to_uint8(rgba), rgba)
    np.testing.assert_array_equal(vorn.to_uint8(rgba[..., :3]), [[[10, 20, 30, 255]]])
    np.testing.assert_array_equal(vorn.to_uint8(rgba[..., :2]), [[[10, 10, 10, 20]]])
    np.testing.assert_array_equal(vorn.to_uint8(rgba[..., :1]), [[[10, 10, 10, 255]]])
    np.testing.assert_array_equal(vorn.to_uint8(rgba[..., 0]), [[[10, 10, 10, 255]]])
    big_endian = np.array([[[257, 514, 771, 65535]]], ">u2")
    np.testing.assert_array_equal(vorn.to_uint8(big_endian), [[[1, 2, 3, 255]]])


def sweep(dtype):
    """Values around every rounding edge of 8 bits, out of range and random, as H x W x 4."""
    rng = np.random.default_rng(7)
    if dtype == np.uint16:
        values = np.arange(65536, dtype=np.uint16)
    else:
        k = np.arange(256)
        edges = ((k + 0.5) / 255).astype(dtype)
        values = np.concatenate([edges, np.nextafter(edges, dtype(0)), np.nextafter(edges, dtype(2)),
                                 rng.random(4000), [-1, -1e-6, 1 + 1e-6, 3, 0, 1]]).astype(dtype)
    values = np.resize(values, (len(values) + 255) // 256 * 256)
    rows = values.reshape(-1, 64, 4)
    return rows


@pytest.mark.parametrize("file_name, dtype, type_name, associated", [
    # An untagged float file is linear light, converted to the working space; EXR's colour is
    # associated with its alpha, this TIFF's not.
    ("f.tif", np.float32, "float", False),
    ("d.tif", np.float64, "double", False),
    ("h.exr", np.float16, "half", True),
    ("u.png", np.uint16, "uint16", False),
    ("u.tif", np.uint16, "uint16", False),
])
def test_to_uint8_is_what_vorn_reads_from_a_file(file_name, dtype, type_name, associated, tmp_path):
    pixels = sweep(dtype)
    write_file(tmp_path / file_name, pixels, type_name)
    np.testing.assert_array_equal(vorn.to_uint8(pixels, associated=associated), vorn.read_image(tmp_path / file_name))


@pytest.mark.parametrize("channels", [1, 2, 3])
def test_to_uint8_channels_are_what_vorn_reads(channels, tmp_path):
    pixels = sweep(np.uint16)[..., :channels]
    write_file(tmp_path / "c.png", pixels, "uint16")
    np.testing.assert_array_equal(vorn.to_uint8(pixels), vorn.read_image(tmp_path / "c.png"))
