"""Renders from Python give the bytes `vorn render` writes: every plug-in, every control kind,
keyframes, sequences and flows."""
import ast
import json
from pathlib import Path

import numpy as np
import pytest

import vorn
from conftest import PLUGINS, image_inputs, read_file, run_vorn


def other_values(info):
    """A value off the default for every control, as Python values and as --set text."""
    values, seen = {}, set()
    for i in info["inputs"]:
        if "kind" not in i:
            continue
        label = i.get("group", i["label"])
        if label in seen:
            continue
        seen.add(label)
        kind, lo, hi = i["kind"], i["min"], i["max"]
        if kind == "PointControl":
            v = (0.3, 0.6)
        elif kind == "ColorTriple":
            v = (0.2, 0.4, 0.6)
        elif kind == "Combo":
            v = i["items"][-1]
        elif kind == "CheckBox":
            v = i["default"] == 0
        elif kind == "AngleDial":
            v = 30.0
        else:
            v = lo + 0.3 * (hi - lo)
        values[label] = v
    return values


def set_text(value):
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, tuple):
        return ",".join(repr(x) for x in value)
    return value if isinstance(value, str) else repr(value)


def inputs_for(fx, pictures):
    n = image_inputs(fx)
    arrays = {k: pictures["second"] for k in ("input2", "input3")[: n - 1]}
    files = []
    for k in ("input2", "input3")[: n - 1]:
        files += ["--" + k, pictures["second_file"]]
    return arrays, files


@pytest.mark.parametrize("name", PLUGINS)
@pytest.mark.parametrize("case", ["defaults", "values"])
def test_bytes_equal_vorn_render(name, case, effects, pictures, tmp_path):
    fx = effects[name]
    arrays, files = inputs_for(fx, pictures)
    values = other_values(fx.info) if case == "values" else {}
    time = 5 if case == "defaults" else 3.5
    sets = [a for label, v in values.items() for a in ("--set", f"{label}={set_text(v)}")]
    run_vorn("render", name, "-i", pictures["main_file"], *files, "-o", tmp_path / "out.png", "--time", time, *sets, "-q")
    got = fx.render(pictures["main"], time=time, **arrays, **values)
    assert got.dtype == np.uint8 and got.flags.c_contiguous
    np.testing.assert_array_equal(got, read_file(tmp_path / "out.png"))


def test_render_leaves_the_input_alone_and_returns_a_new_array(effects, pictures):
    main = pictures["main"].copy()
    out = effects["threshold"].render(main, Amount=0.5)
    np.testing.assert_array_equal(main, pictures["main"])
    assert not np.shares_memory(out, main)


def test_fast_quality_is_vorns_fast(effects, pictures, tmp_path):
    run_vorn("render", "sphere", "-i", pictures["main_file"], "-o", tmp_path / "f.png", "--fast", "--time", 2, "-q")
    np.testing.assert_array_equal(effects["sphere"].render(pictures["main"], time=2, fast=True), read_file(tmp_path / "f.png"))


def test_a_key_reaches_its_frame(effects, pictures):
    """Keyed Amount 0 at frame 0 to 1 at frame 4: frame t is the constant t / 4 at time t."""
    fx = effects["threshold"]
    frames = fx.render_sequence(pictures["main"], times=range(5), keys={"Amount": [(0, 0.0), (4, 1.0)]})
    for t, frame in enumerate(frames):
        np.testing.assert_array_equal(frame, fx.render(pictures["main"], time=t, Amount=t / 4), err_msg=f"frame {t}")
    assert not np.array_equal(frames[0], frames[4])


def test_keys_of_every_kind_match_vorn_frames(effects, pictures, tmp_path):
    """Slider, point and colour keys with the default time range: the frames vorn writes."""
    keys = {"Radius": [(0, 0.2), (6, 0.9)], "Center Offset": [(1, (0.25, 0.75)), (5, (0.75, 0.25))]}
    cli = [a for label, ks in keys.items() for t, v in ks
           for a in ("--key", f"{label}@{t}={set_text(v)}")]
    run_vorn("render", "sphere", "-i", pictures["main_file"], "--input2", pictures["second_file"], "-o",
             tmp_path / "k.%04d.png", "--frames", "0-6", *cli, "--set", "Ambient=0.5", "-q")
    frames = effects["sphere"].render_sequence(pictures["main"], range(7), input2=pictures["second"], keys=keys,
                                               Ambient=0.5)
    for t, frame in enumerate(frames):
        np.testing.assert_array_equal(frame, read_file(tmp_path / f"k.{t:04d}.png"), err_msg=f"frame {t}")
    fx = effects["light_burst"]
    run_vorn("render", "light_burst", "-i", pictures["main_file"], "-o", tmp_path / "c.%04d.png", "--frames", "0-2",
             "--key", "Ray Color@0=1,0,0", "--key", "Ray Color@2=0,0,1", "-q")
    frames = fx.render_sequence(pictures["main"], [0, 1, 2], keys={"ray color": [(0, (1, 0, 0)), (2, [0, 0, 1])]})
    for t, frame in enumerate(frames):
        np.testing.assert_array_equal(frame, read_file(tmp_path / f"c.{t:04d}.png"), err_msg=f"frame {t}")


def test_sequence_comes_back_in_the_order_of_times(effects, pictures):
    fx = effects["bubbles"]
    times = [7, 2, 5, 2, 0]
    frames = fx.render_sequence(pictures["main"], times, range=(0, 7), jobs=3)
    for t, frame in zip(times, frames):
        np.testing.assert_array_equal(frame, fx.render(pictures["main"], time=t, range=(0, 7)), err_msg=f"time {t}")


def test_one_picture_per_frame(effects, pictures):
    fx = effects["threshold"]
    stack = np.stack([pictures["main"], pictures["second"], pictures["main"][::-1]])
    expected = [fx.render(p, Amount=0.4) for p in stack]
    for given in (stack, list(stack), tuple(stack)):
        for got, want in zip(fx.render_sequence(given, [0, 0, 0], Amount=0.4, jobs=2), expected):
            np.testing.assert_array_equal(got, want)


def test_flow_renders_what_vorn_render_flow_writes(pictures, tmp_path):
    flow_file = tmp_path / "shot.flow"
    run_vorn("render", "sphere", "-i", pictures["main_file"], "--input2", pictures["second_file"], "-o",
             tmp_path / "out.%04d.png", "--frames", "2-4", "--set", "Radius=0.3", "--key", "Light Angle@2=0",
             "--key", "Light Angle@4=1", "--fps", "24", "--range", "0:10", "--save-flow", flow_file, "-q")
    flow = vorn.read_flow(flow_file)
    assert (flow.times, flow.fps, flow.range, flow.fast) == ([2, 3, 4], 24, (0, 10, 1), False)
    assert flow.effect.deliverable == "sphere" and flow.input == str(pictures["main_file"])
    frames = flow.render_sequence(jobs=2)
    for t, frame in zip(flow.times, frames):
        np.testing.assert_array_equal(frame, read_file(tmp_path / f"out.{int(t):04d}.png"), err_msg=f"frame {t}")
    np.testing.assert_array_equal(flow.render(time=3), frames[1])
    # Arrays in place of the flow's files, and controls over the flow's values.
    np.testing.assert_array_equal(flow.render(3, pictures["main"], input2=pictures["second"]), frames[1])
    run_vorn("render", "--flow", flow_file, "--time", 3, "--set", "Radius=0.6", "-o", tmp_path / "r.png", "-q")
    np.testing.assert_array_equal(flow.render(time=3, Radius=0.6), read_file(tmp_path / "r.png"))


def test_info_is_vorn_info_json():
    for name in PLUGINS:
        assert vorn.load(name).info == json.loads(run_vorn("info", name, "--json").stdout), name


def test_plugins_are_found_as_vorn_finds_them(tmp_path):
    assert vorn.list_plugins() == PLUGINS
    assert vorn.list_plugins([tmp_path]) == PLUGINS
    assert vorn.plugin_path([tmp_path])[0] == str(tmp_path)
    by_path = vorn.load(vorn.load("threshold").info["path"])
    assert by_path.deliverable == "threshold"
    assert vorn.load("Thrh").deliverable == vorn.load("Threshold").deliverable == "threshold"


def test_type_stubs_cover_the_module():
    stub = ast.parse((Path(vorn.__file__).parent / "__init__.pyi").read_text())
    top = {n.name: n for n in stub.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    assert set(top) == set(vorn.__all__)
    for name, node in top.items():
        if isinstance(node, ast.ClassDef):
            members = {n.name for n in node.body if isinstance(n, ast.FunctionDef) and not n.name.startswith("_")}
            public = {m for m in vars(getattr(vorn, name)) if not m.startswith("_")}
            assert members == public, name
