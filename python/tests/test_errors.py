"""Mistakes raise Python exceptions with vorn's own messages."""
import json

import numpy as np
import pytest

import vorn
from conftest import run_vorn, vorn_error


@pytest.mark.parametrize("plugin, label, value, set_text, error", [
    ("threshold", "Bogus", 1, "Bogus=1", KeyError),
    ("threshold", "Amount", 7, "Amount=7", ValueError),
    ("threshold", "Amount", "lots", "Amount=lots", ValueError),
    ("threshold", "Invert", "maybe", "Invert=maybe", ValueError),
    ("kaleida", "Style", "Nope", "Style=Nope", ValueError),
    ("kaleida", "Style", 99, "Style=99", ValueError),
    ("sphere", "Center Offset", (0.5,), "Center Offset=0.5", ValueError),
    ("sphere", "Center Offset", (0.5, 9), "Center Offset=0.5,9", ValueError),
    ("slant", "Matte Color", (1, 0, 2), "Matte Color=1,0,2", ValueError),
    ("sphere", "Radius", float("nan"), "Radius=nan", ValueError),
])
def test_control_errors_are_vorns(plugin, label, value, set_text, error, effects, pictures, tmp_path):
    expected = vorn_error("render", plugin, "-i", pictures["main_file"], "-o", tmp_path / "o.png", "--set", set_text)
    with pytest.raises(error) as constant:
        effects[plugin].render(pictures["main"], **{label: value})
    assert constant.value.args[0] == expected
    with pytest.raises(error) as keyed:
        effects[plugin].render_sequence(pictures["main"], [0], keys={label: [(0, value)]})
    assert keyed.value.args[0] == expected


def test_an_unknown_label_lists_the_valid_ones(effects, pictures):
    with pytest.raises(KeyError) as e:
        effects["threshold"].render(pictures["main"], Amuont=0.5)
    assert e.value.args[0] == 'unknown control "Amuont"; controls: "Amount", "Luminance (else RGB)", "Invert"'


def test_unknown_plugin_lists_the_known_ones():
    with pytest.raises(vorn.Error) as e:
        vorn.load("nope")
    assert str(e.value) == vorn_error("info", "nope")
    assert "threshold" in str(e.value)


@pytest.mark.parametrize("call, error, words", [
    (lambda fx, p: fx.render(p.astype(np.float32)), TypeError, "vorn.to_uint8"),
    (lambda fx, p: fx.render(p.astype(np.uint16)), TypeError, "vorn.to_uint8"),
    (lambda fx, p: fx.render(p[..., 0]), ValueError, "has shape (16, 24)"),
    (lambda fx, p: fx.render(p[..., :2]), ValueError, "vorn.to_uint8"),
    (lambda fx, p: fx.render(p[:0]), ValueError, "has no pixels"),
    (lambda fx, p: fx.render(np.broadcast_to(p[:1, :1], (8193, 8193, 4))), ValueError, "is over the limit of"),
    (lambda fx, p: vorn.to_uint8(np.broadcast_to(p[:1, :1], (8193, 8193, 4))), ValueError, "is over the limit of"),
    (lambda fx, p: fx.render("in.png"), TypeError, "H x W x 4"),
    (lambda fx, p: fx.render(None), ValueError, "no input picture"),
    (lambda fx, p: fx.render(p, input2=p), ValueError, "threshold has no second image input; drop input2"),
    (lambda fx, p: fx.render(p, time=2e9), ValueError, "times are frames between -1e9 and 1e9"),
    (lambda fx, p: fx.render(p, time=float("nan")), ValueError, "times are frames between -1e9 and 1e9"),
    (lambda fx, p: fx.render(p, range=(5, 1)), ValueError, "needs start <= end"),
    (lambda fx, p: fx.render(p, range=(1,)), ValueError, "range must be"),
    (lambda fx, p: fx.render(p, fps=0), ValueError, "fps must be above 0"),
    (lambda fx, p: fx.render(p, keys={"Amount": [(1e10, 0.5)]}), ValueError, "key times are frames"),
    (lambda fx, p: fx.render(p, keys={"Amount": [0.5]}), TypeError, "(time, value) pairs"),
    (lambda fx, p: fx.render(p, keys={"Amount": [("soon", 0.5)]}), TypeError, "(time, value) pairs"),
    (lambda fx, p: fx.render(p, keys={"Amount": 0.5}), TypeError, "(time, value) pairs"),
    (lambda fx, p: fx.render(p, keys=[("Amount", 0.5)]), TypeError, "keys must be a dict"),
    (lambda fx, p: fx.render(p, Amount={}), TypeError, "is not a value"),
    (lambda fx, p: fx.render_sequence(p, []), ValueError, "no times to render"),
    (lambda fx, p: fx.render_sequence(p, [0], jobs=0), ValueError, "jobs must be at least 1"),
    (lambda fx, p: fx.render_sequence([p, p], [0, 1, 2]), ValueError, "pictures holds 2 pictures for 3 times"),
    (lambda fx, p: fx.render_sequence([p, p[0]], [0, 1]), ValueError, "pictures[1] has shape"),
])
def test_call_errors(call, error, words, effects, pictures):
    with pytest.raises(error) as e:
        call(effects["threshold"], pictures["main"])
    assert words in e.value.args[0]


def test_file_errors(tmp_path):
    with pytest.raises(vorn.Error, match="no such file"):
        vorn.read_image(tmp_path / "missing.png")
    with pytest.raises(vorn.Error, match="unsupported output format"):
        vorn.write_image(tmp_path / "out.nope", np.zeros((2, 2, 4), np.uint8))
    with pytest.raises(vorn.Error, match="missing.flow: no such flow file"):
        vorn.read_flow(tmp_path / "missing.flow")


def test_a_flow_never_opens_a_library_by_path(pictures, tmp_path):
    flow_file = tmp_path / "shot.flow"
    run_vorn("render", "threshold", "-i", pictures["main_file"], "-o", tmp_path / "o.png", "--save-flow", flow_file, "-q")
    doc = json.loads(flow_file.read_text())
    doc["plugin"]["deliverable"] = vorn.load("threshold").info["path"]
    doc["plugin"]["id"] = ""
    flow_file.write_text(json.dumps(doc))
    with pytest.raises(vorn.Error) as e:
        vorn.read_flow(flow_file)
    assert str(e.value) == vorn_error("render", "--flow", flow_file, "-o", tmp_path / "o.png")
    assert "never opened from a path" in str(e.value)


def test_errors_leave_the_effect_usable(effects, pictures):
    fx = effects["threshold"]
    want = fx.render(pictures["main"], Amount=0.3)
    for bad in ({"Amount": 9}, {"Nope": 1}):
        with pytest.raises((KeyError, ValueError)):
            fx.render(pictures["main"], **bad)
    np.testing.assert_array_equal(fx.render(pictures["main"], Amount=0.3), want)


def test_to_uint8_colour_errors_are_vorns(pictures, tmp_path):
    gray = np.zeros((2, 2), np.float32)
    render = ("render", "threshold", "-i", pictures["main_file"], "-o", tmp_path / "o.png")
    with pytest.raises(ValueError) as e:
        vorn.to_uint8(gray, colorspace="nope")
    assert e.value.args[0] == vorn_error(*render, "--colorspace-in", "nope").replace("--colorspace-in", "colorspace", 1)
    with pytest.raises(ValueError) as e:
        vorn.to_uint8(gray, working_space="nope")
    assert e.value.args[0] == vorn_error(*render, "--working-space", "nope")
    with pytest.raises(ValueError) as e:
        vorn.to_uint8(gray, colorconfig=str(tmp_path / "missing.ocio"))
    assert e.value.args[0] == vorn_error(*render, "--colorconfig", tmp_path / "missing.ocio")
