"""A thousand renders leave Python's heap and the process's memory where they were."""
import gc
import os
import tracemalloc

import pytest

from conftest import picture


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_memory_stays_flat_over_a_thousand_renders(effects):
    pic = picture(128, 128, 8)  # 64 KB a picture: a leaked image a render would add 64 MB
    threshold, sphere = effects["threshold"], effects["sphere"]

    def once(i):
        threshold.render(pic, time=i % 5, Amount=0.5)
        if i % 10 == 0:
            sphere.render_sequence([pic, pic], [0, 1], input2=pic, jobs=2, keys={"Radius": [(0, 0.1), (1, 0.5)]})
        if i % 25 == 0:
            with pytest.raises(KeyError):
                threshold.render(pic, Nope=1)

    for i in range(100):
        once(i)
    gc.collect()
    tracemalloc.start()
    heap_before, rss_before = tracemalloc.get_traced_memory()[0], resident_bytes()
    for i in range(1000):
        once(i)
    gc.collect()
    heap_growth = tracemalloc.get_traced_memory()[0] - heap_before
    rss_growth = resident_bytes() - rss_before
    tracemalloc.stop()
    assert heap_growth < 256 * 1024, f"Python's heap grew by {heap_growth} bytes"
    assert rss_growth < 16 * 1024 * 1024, f"the process grew by {rss_growth} bytes"
