#!/usr/bin/env python3
"""Runs the benchmarks (or reads their JSON) and prints each one's time and its cost as a
multiple of the memcpy of one frame measured in the same run: ratios hold where absolute
times on a shared machine do not.

Usage: bench-table.py BUILD [--filter REGEX] [--json FILE] [--min-time SECONDS] [--repetitions N]."""
import argparse, json, os, subprocess, sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--filter", default="", help="benchmarks to run besides memcpy (a Google Benchmark regex)")
    ap.add_argument("--json", help="read this output of vorn_bench --benchmark_format=json instead of running it")
    ap.add_argument("--min-time", default="0.5")
    ap.add_argument("--repetitions", default="1")
    a = ap.parse_args()
    if a.json:
        with open(a.json) as f:
            data = json.load(f)
    else:
        regex = f"^memcpy$|{a.filter}" if a.filter else "."
        out = subprocess.run([os.path.join(a.build, "bin", "vorn_bench"), f"--benchmark_filter={regex}",
                              "--benchmark_format=json", f"--benchmark_min_time={a.min_time}",
                              f"--benchmark_repetitions={a.repetitions}"],
                             capture_output=True, text=True, check=True).stdout
        data = json.loads(out)
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    # With --benchmark_repetitions each name comes several times: the fastest stands for it,
    # the one least disturbed by other work on the machine.
    ms = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        t = b["real_time"] * scale[b["time_unit"]]
        ms[b["name"]] = min(t, ms.get(b["name"], t))
    if "memcpy" not in ms:
        sys.exit("no memcpy in the run: the ratios need it")
    base = ms["memcpy"]
    print(f"{'benchmark':44} {'ms':>10} {'x memcpy':>10}")
    for name, t in ms.items():
        name = name.removesuffix("/real_time")
        print(f"{name:44} {t:10.2f} {t / base:10.1f}")


if __name__ == "__main__":
    main()
