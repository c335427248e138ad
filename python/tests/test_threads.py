"""Renders from several Python threads and on several workers give the same bytes; renders
release the GIL; Ctrl-C stops a render through the operators' status words."""
import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import vorn
from conftest import PLUGINS, image_inputs, loops_while, picture, read_file, run_vorn


def extra_inputs(fx, pic):
    return {k: pic for k in ("input2", "input3")[: image_inputs(fx) - 1]}


def test_python_threads_give_the_same_bytes(effects, pictures):
    main, second = pictures["main"], pictures["second"]
    work = [(name, t) for name in PLUGINS for t in (0, 4)]

    def render(item):
        name, t = item
        fx = effects[name]
        return fx.render(main, time=t, **extra_inputs(fx, second))

    alone = [render(item) for item in work]
    with ThreadPoolExecutor(8) as pool:
        together = list(pool.map(render, work * 3))
    for i, got in enumerate(together):
        np.testing.assert_array_equal(got, alone[i % len(work)], err_msg=str(work[i % len(work)]))


def test_frame_rates_do_not_mix(effects, pictures, tmp_path):
    """The host's frame rate is one setting: renders at other rates wait for each other."""
    fx = effects["particles"]
    run_vorn("render", "particles", "-i", pictures["main_file"], "-o", tmp_path / "p.png", "--time", 20, "--fps", 24, "-q")
    alone = {fps: fx.render(pictures["main"], time=20, fps=fps) for fps in (24, 30)}
    np.testing.assert_array_equal(alone[24], read_file(tmp_path / "p.png"))
    assert not np.array_equal(alone[24], alone[30])
    with ThreadPoolExecutor(6) as pool:
        together = list(pool.map(lambda fps: (fps, fx.render(pictures["main"], time=20, fps=fps)), [24, 30] * 12))
    for fps, got in together:
        np.testing.assert_array_equal(got, alone[fps], err_msg=f"{fps} fps")


@pytest.mark.parametrize("name", PLUGINS)
def test_jobs_give_the_same_bytes(name, effects, pictures):
    fx = effects[name]
    if fx.info["render_history"]:
        pytest.skip("its pictures depend on the frames rendered before them, in one batch")
    extra = extra_inputs(fx, pictures["second"])
    times = list(range(12))
    one = fx.render_sequence(pictures["main"], times, jobs=1, **extra)
    eight = fx.render_sequence(pictures["main"], times, jobs=8, **extra)
    shuffled = [11, 3, 7, 0, 5, 9, 1, 10, 2, 8, 4, 6]
    three = fx.render_sequence(pictures["main"], shuffled, jobs=3, **extra)
    for t in times:
        np.testing.assert_array_equal(eight[t], one[t], err_msg=f"frame {t}, 8 jobs")
        np.testing.assert_array_equal(three[shuffled.index(t)], one[t], err_msg=f"frame {t}, shuffled")


def test_renders_release_the_gil():
    """While another thread renders, this one keeps running Python."""
    fx = vorn.load("light_burst")
    pic = picture(1024, 1024, 5)
    # Long rays and eight frames: a render long enough to count on however fast it gets.
    long_rays = {"Ray Length": 1.0}
    assert loops_while(lambda: fx.render_sequence(pic, range(8), **long_rays)) > 100


def interrupt_soon(delay=0.3):
    timer = threading.Timer(delay, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    timer.start()
    return timer


@pytest.mark.parametrize("how", ["one frame", "sequence", "composition"])
def test_ctrl_c_stops_a_render(how):
    """Light Burst checks the status word at every pixel: a stopped render ends long before it
    would have finished (estimated from a small render of the same kind)."""
    fx = vorn.load("light_burst")
    small = picture(256, 256, 6)
    long_rays = {"Ray Length": 1.0}  # four times the default's samples: long on every core count
    start = time.monotonic()
    want = fx.render(small, time=2, **long_rays)
    per_pixel = (time.monotonic() - start) / small[..., 0].size
    if how in ("one frame", "composition"):
        big = np.zeros((4096, 4096, 4), np.uint8)
        big[..., 0] = np.arange(4096, dtype=np.uint8)
        big[..., 3] = 255
        expected = per_pixel * big[..., 0].size
        run = lambda: fx.render(big, time=2, **long_rays)
        if how == "composition":
            comp = vorn.Comp()
            comp.add("burst", "light_burst", inputs={"main": big}, **long_rays)
            run = lambda: comp.render(time=2)
    else:
        frame, frames, jobs = small[:128, :128], 4000, 2
        expected = per_pixel * frame[..., 0].size * frames / jobs
        run = lambda: fx.render_sequence(frame, range(frames), jobs=jobs, **long_rays)
    if expected <= 3:
        pytest.skip("on this many cores the render to stop is too short to tell")
    timer = interrupt_soon()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        run()
    took = time.monotonic() - start
    timer.join()
    assert took < expected / 4, f"stopped after {took:.1f} s of about {expected:.1f} s"
    # The next render runs as usual.
    np.testing.assert_array_equal(fx.render(small, time=2, **long_rays), want)
