#!/usr/bin/env python3
"""Writes the fuzz seed corpora for every plug-in of a build: tests/fuzz/corpus/{render,stream}.

Usage: fuzz-seeds.py BUILD_DIR. A render seed starts with the plug-in's index among the sorted
deliverables; a stream seed is a head byte (index * 2, +1 for flow text) and a saved stream or
a flow file written by vorn: with default controls, and with every number and point control
keyed (a stream seed then ends in a time the target renders at). Keyed flows also come with
repeated, fractional and extreme times, and keyed streams with damaged key times."""
import json, os, struct, subprocess, sys, tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build"
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
vorn = os.path.join(build, "bin", "vorn")
plugins = sorted(f[:-6] for f in os.listdir(os.path.join(build, "plugins")) if f.endswith(".vornp"))
render_dir = os.path.join(root, "tests", "fuzz", "corpus", "render")
stream_dir = os.path.join(root, "tests", "fuzz", "corpus", "stream")
os.makedirs(render_dir, exist_ok=True)
os.makedirs(stream_dir, exist_ok=True)
with tempfile.TemporaryDirectory() as tmp:
    subprocess.run([vorn, "demo", "--out", tmp, "-q"], check=True, stdout=subprocess.DEVNULL)
    for i, name in enumerate(plugins):
        # A small picture with in-range values, and one at 4096 x 1 with every selector byte.
        with open(os.path.join(render_dir, f"{name}-small"), "wb") as f:
            f.write(bytes([i, 33, 0, 21, 0]) + bytes([8, 0, 128, 0]) * 24)
        with open(os.path.join(render_dir, f"{name}-extremes"), "wb") as f:
            f.write(bytes([i, 0, 16, 1, 0x87]) + bytes(range(10)) * 12)
        flow = os.path.join(tmp, name + ".flow")
        subprocess.run([vorn, "render", name, "-i", os.path.join(tmp, "landscape.png"), "-q",
                        "-o", os.path.join(tmp, name + ".png"), "--save-flow", flow],
                       check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not os.path.exists(flow):
            continue
        text = open(flow, "rb").read()
        words = json.loads(text)["operator"]
        with open(os.path.join(stream_dir, f"{name}-stream"), "wb") as f:
            f.write(bytes([(i * 2) & 0xFF]) + b"".join(w.to_bytes(4, "little") for w in words))
        with open(os.path.join(stream_dir, f"{name}-flow"), "wb") as f:
            f.write(bytes([(i * 2 + 1) & 0xFF]) + text)

        # Every number and point control keyed from its minimum at frame 0 to its maximum at 30.
        info = json.loads(subprocess.run([vorn, "info", name, "--json"], check=True, capture_output=True).stdout)
        keys = []
        for inp in info["inputs"]:
            kind = inp.get("kind")
            if kind in ("Slider", "Scrubber", "AngleDial"):
                keys += ["--key", f"{inp['label']}@0={inp['min']}", "--key", f"{inp['label']}@30={inp['max']}"]
            elif kind == "PointControl":
                keys += ["--key", f"{inp['label']}@0=0.1,0.9", "--key", f"{inp['label']}@30=0.9,0.1"]
        keyed = os.path.join(tmp, name + "-keyed.flow")
        subprocess.run([vorn, "render", name, "-i", os.path.join(tmp, "landscape.png"), "-q", "--time", "15",
                        "-o", os.path.join(tmp, name + "-keyed.png"), "--save-flow", keyed] + keys,
                       check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not os.path.exists(keyed):
            continue
        doc = json.loads(open(keyed, "rb").read())
        raw = b"".join(w.to_bytes(4, "little") for w in doc["operator"])
        tail = struct.pack("<iI", 15, 1 << 31)  # renders at 15 and 15.5
        with open(os.path.join(stream_dir, f"{name}-keyed-stream"), "wb") as f:
            f.write(bytes([(i * 2) & 0xFF]) + raw + tail)
        # The same keys with the key at 30 made NaN, or moved past the time limit.
        for label, bad in (("nan", float("nan")), ("far", 4e9)):
            damaged = raw.replace(struct.pack("<d", 30.0), struct.pack("<d", bad), 1)
            with open(os.path.join(stream_dir, f"{name}-keyed-{label}-key"), "wb") as f:
                f.write(bytes([(i * 2) & 0xFF]) + damaged + tail)
        doc["times"] = [3, 3, 3.5, -1e9, 1e9, 29.999]
        doc["range"] = [-1e9, 1e9, 0.5]
        with open(os.path.join(stream_dir, f"{name}-keyed-flow"), "wb") as f:
            f.write(bytes([(i * 2 + 1) & 0xFF]) + json.dumps(doc).encode())
print(f"seeds for {len(plugins)} plug-ins")
