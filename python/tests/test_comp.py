"""Compositions from Python: the pictures `vorn render --comp` writes, from arrays or files,
and its messages for bad graphs."""
import json

import numpy as np
import pytest

import vorn
from conftest import loops_while, picture, read_file, run_vorn, vorn_error


def graded_comp(main, folder, times=None):
    """grade -> threshold -> layer (which screens the threshold over the grade), keyed, with
    two output nodes."""
    comp = vorn.Comp(times=times)
    comp.add("grade", "color_offset", inputs={"main": main}, keys={"Green Offset": [(0, 0), (3, 300)]},
             **{"Red Offset": 90})
    comp.add("layer", "layer_man", inputs={"main": "@threshold", "input2": "@grade"}, output=folder / "layer.%04d.png",
             Type="Screen")
    comp.add("threshold", "threshold", inputs={"main": "@grade"}, output=folder / "threshold.%04d.png",
             keys={"Amount": [(0, 0.2), (3, 0.8)]})
    return comp


def test_a_graph_renders_what_vorn_render_comp_writes(pictures, tmp_path):
    comp = graded_comp(pictures["main_file"], tmp_path, times=range(4))
    comp.save(tmp_path / "shot.comp")
    run_vorn("render", "--comp", tmp_path / "shot.comp", "-q")
    written = [{node: read_file(tmp_path / f"{node}.{t:04d}.png") for node in ("layer", "threshold")} for t in range(4)]
    assert not (written[0]["layer"] == written[3]["layer"]).all()  # the keys reach the frames

    from_arrays = comp.render_sequence(inputs={"grade": pictures["main"]}, jobs=3)
    from_files = comp.render_sequence()
    read_back = vorn.read_comp(tmp_path / "shot.comp").render_sequence(jobs=2)
    for t in range(4):
        for frames in (from_arrays, from_files, read_back):
            assert list(frames[t]) == ["layer", "threshold"]
            for node in ("layer", "threshold"):
                np.testing.assert_array_equal(frames[t][node], written[t][node], err_msg=f"{node}, frame {t}")
    one = comp.render(time=2, inputs={"grade": pictures["main"]}, outputs=["threshold"])
    np.testing.assert_array_equal(one, written[2]["threshold"])


def test_a_chain_saved_by_vorn_renders_the_same(pictures, tmp_path):
    out = tmp_path / "out.png"
    run_vorn("render", "sphere", "-i", pictures["main_file"], "--set", "Radius=0.3", "--time", "5",
             "--then", "kaleida", "--set", "Style=2", "-o", out, "--save-comp", tmp_path / "chain.comp", "-q")
    comp = vorn.read_comp(tmp_path / "chain.comp")
    assert list(comp.nodes) == ["sphere", "kaleida"] and comp.nodes["kaleida"]["inputs"] == {"main": "@sphere"}
    np.testing.assert_array_equal(comp.render(), read_file(out))
    # The same chain built here, with its picture from memory.
    built = vorn.Comp(times=[5])
    built.add("s", "sphere", inputs={"main": pictures["main"]}, Radius=0.3)
    built.add("k", "kaleida", inputs={"main": "@s"}, Style=2)
    np.testing.assert_array_equal(built.render(), read_file(out))


def bad_comp_file(tmp_path, pictures, edit):
    comp = vorn.Comp()
    comp.add("a", "threshold", inputs={"main": pictures["main_file"]})
    comp.add("b", "layer_man", inputs={"main": "@a"}, output=tmp_path / "o.png")
    comp.save(tmp_path / "bad.comp")
    doc = json.loads((tmp_path / "bad.comp").read_text())
    edit({n["name"]: n for n in doc["nodes"]})
    (tmp_path / "bad.comp").write_text(json.dumps(doc))
    return tmp_path / "bad.comp"


@pytest.mark.parametrize("edit, error, words", [
    (lambda n: n["a"]["inputs"].update(main="@b"), ValueError, "its inputs form a cycle: a takes its picture from b"),
    (lambda n: n["b"]["inputs"].update(main="@nope"), KeyError, 'but no node is named "nope" (nodes: a, b)'),
    (lambda n: n["a"]["controls"].update(Bogus=1), KeyError, 'unknown control "Bogus"; controls: "Amount"'),
    (lambda n: n["a"]["controls"].update(Amount=7), ValueError, "Amount"),
    (lambda n: n["a"]["inputs"].update(input2=n["a"]["inputs"]["main"]), ValueError, "threshold has no second image input"),
    (lambda n: (n["b"].pop("plugin_id"), n["b"].update(plugin="nope")), vorn.Error, "nope"),
    (lambda n: n["a"]["inputs"].update(main="missing.png"), vorn.Error, "missing.png: no such file"),
])
def test_bad_graphs_raise_vorns_messages(edit, error, words, pictures, tmp_path):
    path = bad_comp_file(tmp_path, pictures, edit)
    expected = vorn_error("render", "--comp", path)
    comp = vorn.read_comp(path)
    with pytest.raises(error) as e:
        comp.render()
    assert e.value.args[0] == expected
    assert words in expected


def test_building_mistakes(pictures, tmp_path):
    comp = vorn.Comp()
    with pytest.raises(KeyError) as e:
        comp.add("t", "threshold", inputs={"main": pictures["main"]}, Amuont=0.5)
    assert e.value.args[0] == 'unknown control "Amuont"; controls: "Amount", "Luminance (else RGB)", "Invert"'
    with pytest.raises(ValueError, match="is not a node name"):
        comp.add("no spaces", "threshold")
    with pytest.raises(KeyError, match="unknown image input"):
        comp.add("t", "threshold", inputs={"side": pictures["main"]})
    with pytest.raises(TypeError, match="vorn.to_uint8"):
        comp.add("t", "threshold", inputs={"main": pictures["main"].astype(np.float32)})
    assert comp.nodes == {}  # a refused node is not added
    comp.add("t", "threshold", inputs={"main": pictures["main"]})
    with pytest.raises(ValueError, match='two nodes are named "t"'):
        comp.add("t", "threshold")
    with pytest.raises(KeyError, match='no node is named "u"'):
        comp.render(outputs=["u"])
    with pytest.raises(KeyError, match='no node is named "u"'):
        comp.render(inputs={"u.input2": pictures["main"]})
    with pytest.raises(ValueError, match="an array, which a composition file cannot hold"):
        comp.save(tmp_path / "t.comp")


def test_renders_release_the_gil():
    comp = vorn.Comp()
    # Long rays and eight frames: a render long enough to count on however fast it gets.
    comp.add("burst", "light_burst", inputs={"main": picture(1024, 1024, 5)}, **{"Ray Length": 1.0})
    comp.add("invert", "threshold", inputs={"main": "@burst"}, Invert=True)
    assert loops_while(lambda: comp.render_sequence(range(8))) > 100
