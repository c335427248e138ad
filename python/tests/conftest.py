"""Shared fixtures: the build tree, `vorn` itself, small pictures and image files written and
read with OpenImageIO's own binding, so that the module is compared with something it did
not make."""
import os
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import OpenImageIO as oiio
import pytest

import vorn

BUILD = Path(os.environ.get("VORN_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
VORN = BUILD / "bin" / "vorn"
PLUGINS = sorted(p.stem for p in (BUILD / "plugins").glob("*.vornp"))


def picture(height, width, seed):
    """RGBA with every alpha from clear to opaque, and both extremes."""
    pic = np.random.default_rng(seed).integers(0, 256, (height, width, 4), dtype=np.uint8)
    pic[0, 0] = (0, 0, 0, 0)
    pic[0, 1] = (255, 255, 255, 255)
    return pic


def write_file(path, array, type_name="uint8"):
    out = oiio.ImageOutput.create(str(path))
    layout = oiio.ImageSpec(array.shape[1], array.shape[0], array.shape[2] if array.ndim == 3 else 1, type_name)
    if layout.nchannels in (2, 4):
        layout.alpha_channel = layout.nchannels - 1
    layout.attribute("oiio:UnassociatedAlpha", 1)
    assert out.open(str(path), layout), out.geterror()
    assert out.write_image(array), out.geterror()
    out.close()


def read_file(path):
    config = oiio.ImageSpec()
    config.attribute("oiio:UnassociatedAlpha", 1)
    inp = oiio.ImageInput.open(str(path), config)
    assert inp, oiio.geterror()
    pixels = inp.read_image(0, 0, 0, inp.spec().nchannels, "uint8")
    inp.close()
    return pixels


def run_vorn(*args, check=True):
    # A sanitizer runtime preloaded into Python (for a sanitizer build's module) is not vorn's.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    r = subprocess.run([str(VORN), *map(str, args)], capture_output=True, text=True, env=env)
    if check:
        assert r.returncode == 0, r.stderr
    return r


def vorn_error(*args):
    """The message `vorn` prints for a usage error, without its prefix."""
    r = run_vorn(*args, check=False)
    assert r.returncode == 2, r.stderr
    line = r.stderr.strip().splitlines()[-1]
    assert line.startswith("vorn: error: "), line
    return line[len("vorn: error: "):]


def loops_while(render):
    """How often this thread runs Python while another runs `render`: a render holding the
    GIL would let it run a few times at most."""
    worker = threading.Thread(target=render)
    loops = 0
    worker.start()
    while worker.is_alive():
        loops += 1
        time.sleep(0.001)
    worker.join()
    return loops


def image_inputs(fx):
    return len(fx.info["image_inputs"])


@pytest.fixture(scope="session")
def pictures(tmp_path_factory):
    """Two small pictures, as arrays and as PNG files."""
    folder = tmp_path_factory.mktemp("pictures")
    main, second = picture(16, 24, 1), picture(16, 24, 2)
    write_file(folder / "in.png", main)
    write_file(folder / "in2.png", second)
    return {"main": main, "second": second, "main_file": folder / "in.png", "second_file": folder / "in2.png"}


@pytest.fixture(scope="session")
def effects():
    return {name: vorn.load(name) for name in PLUGINS}
