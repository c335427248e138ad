#!/usr/bin/env python3
"""Compares two builds as a user sees them: `vorn info --json` and rendered pictures for every
plug-in, at default and keyed controls, several times, both qualities and on 1 and N threads
where the build has --threads. Use it around a change that must not change what users get.
Files whose bytes differ are compared pixel for pixel with idiff: the PNG writer names the
build's version in the file.

Usage: compare-builds.py OLD_BUILD NEW_BUILD [--plugin NAME ...]. Exit 0 when every plug-in
is identical, 1 when one differs (each difference is named), 2 on a usage error."""
import argparse, concurrent.futures, filecmp, json, os, subprocess, sys, tempfile


def same_pixels(a, b):
    return subprocess.run(["idiff", "-fail", "0", "-failpercent", "0", "-warn", "0", a, b],
                          capture_output=True).returncode == 0


def vorn(build, *args, check=True):
    r = subprocess.run([os.path.join(build, "bin", "vorn"), *args, "--plugins", os.path.join(build, "plugins")],
                       capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{build}: vorn {' '.join(args)}: {r.stderr.strip()}")
    return r


def info(build, name):
    j = json.loads(vorn(build, "info", name, "--json").stdout)
    j.pop("path", None)  # where the build put it
    return j


def keys_for(j):
    """Every number and point control keyed from its minimum at frame 0 to its maximum at 30."""
    keys = []
    for inp in j["inputs"]:
        kind = inp.get("kind")
        if kind in ("Slider", "Scrubber", "AngleDial"):
            keys += ["--key", f"{inp['label']}@0={inp['min']}", "--key", f"{inp['label']}@30={inp['max']}"]
        elif kind == "PointControl":
            keys += ["--key", f"{inp['label']}@0=0.3,0.6", "--key", f"{inp['label']}@30=0.7,0.4"]
    return keys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--plugin", action="append", default=[])
    a = ap.parse_args()
    names = a.plugin or sorted(f[:-6] for f in os.listdir(os.path.join(a.new, "plugins")) if f.endswith(".vornp"))
    with tempfile.TemporaryDirectory() as tmp:
        fast = ["--fast"] if "--fast" in vorn(a.new, "demo", "--help", check=False).stdout else []
        vorn(a.new, "demo", "--out", tmp, "-q", *fast)
        # The demo's pictures: landscape and checker, or sample and sample2 in older builds.
        sample, second = (os.path.join(tmp, n) for n in (("landscape.png", "checker.png")
                          if os.path.exists(os.path.join(tmp, "landscape.png")) else ("sample.png", "sample2.png")))

        def has_threads(build):
            return "--threads" in vorn(build, "render", "--help", check=False).stdout

        # Each side: a name, a build and its extra options; the new build also on 1 and 8 threads.
        sides = [("old", a.old, []), ("new", a.new, [])]
        if has_threads(a.new):
            sides += [("new-1-thread", a.new, ["--threads", "1"]), ("new-8-threads", a.new, ["--threads", "8"])]

        def compare(name):
            found = []
            old_info, new_info = info(a.old, name), info(a.new, name)
            if old_info != new_info:
                return [f"{name}: vorn info --json differs"]
            inputs = ["-i", sample]
            if len(new_info["image_inputs"]) > 1:
                inputs += ["--input2", second]
            if len(new_info["image_inputs"]) > 2:
                inputs += ["--input3", sample]
            for label, keys in (("default", []), ("keyed", keys_for(new_info))):
                for fast in ([], ["--fast"]):
                    outs = {}
                    for side, build, extra in sides:
                        d = os.path.join(tmp, name, label + ("-fast" if fast else ""), side)
                        os.makedirs(d)
                        vorn(build, "render", name, *inputs, "-o", os.path.join(d, "f.%04d.png"), "--frames", "0-30:6",
                             "-q", *keys, *fast, *extra)
                        outs[side] = d
                    files = sorted(os.listdir(outs["old"]))
                    for side, _, _ in sides[1:]:
                        _, bad, _ = filecmp.cmpfiles(outs["old"], outs[side], files, shallow=False)
                        bad = [f for f in bad if not same_pixels(os.path.join(outs["old"], f), os.path.join(outs[side], f))]
                        if bad or sorted(os.listdir(outs[side])) != files:
                            found.append(f"{name}: {label}{' fast' if fast else ''} frames differ ({side}): "
                                         f"{', '.join(bad) or 'file lists'}")
            return found

        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            results = list(pool.map(compare, names))
    differ = [d for found in results for d in found]
    for name, found in zip(names, results):
        print(f"{name}: {'differs' if found else 'identical'}")
    for d in differ:
        print("DIFFERS", d)
    print(f"{len(names) - len({d.split(':')[0] for d in differ})} of {len(names)} plug-ins identical")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
