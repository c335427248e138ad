#!/usr/bin/env python3
"""Sequence throughput of vorn: renders 48 frames at 1920x1080 (PNG in, TIFF out) with
--jobs 1, 2, 4 and 8 and prints each run's frames a second and its efficiency (the speed-up
over --jobs 1 divided by the jobs); also an identity copy beside `oiiotool --threads N`.
OpenImageIO's own threads are 1 unless --io-threads says otherwise, so that the figures are
vorn's and oiiotool's, not OpenImageIO's strip compression on every core.
Figures are only worth reading on a machine with the cores to itself.

Usage: bench-sequence.py BUILD [--plugins threshold twister] [--frames 48] [--dir DIR] [--io-threads N]."""
import argparse, os, shutil, subprocess, tempfile, time

IDENTITY = ["--set", "Overflow Type=Wrap", "--set", "Red Offset=0", "--set", "Green Offset=0", "--set", "Blue Offset=0"]


def timed(args, env=None):
    start = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--plugins", nargs="+", default=["threshold", "twister"])
    ap.add_argument("--frames", type=int, default=48)
    ap.add_argument("--jobs", type=int, nargs="+", default=[1, 2, 4, 8])
    ap.add_argument("--dir", help="work folder (default: a temporary one, removed after)")
    ap.add_argument("--io-threads", type=int, default=1,
                    help="OpenImageIO's threads (OPENIMAGEIO_THREADS; 0: all cores). With more than one, a single job "
                         "already compresses a frame's strips on several cores, and --jobs has less to add")
    a = ap.parse_args()
    env = dict(os.environ, OPENIMAGEIO_THREADS=str(a.io_threads))
    vorn = os.path.join(a.build, "bin", "vorn")
    work = a.dir or tempfile.mkdtemp(prefix="vorn-seq-")
    os.makedirs(work, exist_ok=True)
    try:
        # A picture with detail, as footage has: a gradient with noise over it.
        src = os.path.join(work, "src.png")
        subprocess.run(["oiiotool", "--pattern", "fill:topleft=0,0,0.2,1:topright=1,0.3,0,1:bottomleft=0,0.5,1,1:bottomright=1,1,1,1",
                        "1920x1080", "4", "--pattern", "noise:type=gaussian:mean=0:stddev=0.05", "1920x1080", "4", "--add",
                        "-d", "uint8", "-o", src], check=True)
        for i in range(a.frames):
            shutil.copyfile(src, os.path.join(work, f"in.{i:04d}.png"))
        frames = f"0-{a.frames - 1}"
        print(f"{'plug-in':12} {'jobs':>4} {'s':>8} {'fps':>8} {'efficiency':>10}")
        for p in a.plugins:
            base = None
            for j in a.jobs:
                t = timed([vorn, "render", p, "-q", "--threads", "1", "-i", os.path.join(work, "in.%04d.png"),
                           "-o", os.path.join(work, f"out.{p}.{j}.%04d.tif"), "--frames", frames, "--jobs", str(j)], env)
                base = base or t * a.jobs[0]
                print(f"{p:12} {j:4} {t:8.2f} {a.frames / t:8.1f} {base / t / j:10.2f}")
        # Identity copies, one frame each, PNG to TIFF: vorn's per-frame cost beside oiiotool's.
        n = min(a.frames, 8)
        v = timed([vorn, "render", "color_offset", "-q", "--threads", "1", *IDENTITY, "-i", os.path.join(work, "in.%04d.png"),
                   "-o", os.path.join(work, "copy.%04d.tif"), "--frames", f"0-{n - 1}"], env) / n
        o = timed(["oiiotool", "--threads", str(a.io_threads), "--frames", f"0-{n - 1}", os.path.join(work, "in.#.png"), "-o",
                   os.path.join(work, "oiio.#.tif")], env) / n
        print(f"identity copy a frame: vorn {v * 1000:.0f} ms, oiiotool --threads {a.io_threads} {o * 1000:.0f} ms "
              f"(ratio {v / o:.2f}), OpenImageIO threads {a.io_threads}")
    finally:
        if not a.dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
