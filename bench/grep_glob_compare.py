#!/usr/bin/env python3
"""Puts the glob/grep engine of pelmo's search tools beside ripgrep and GNU
grep on the same tree and patterns, and checks that they find the same
number of lines.

usage: grep_glob_compare.py [--bin SEARCH_CLI] [--runs N] [--tool] TREE

TREE: any directory (make the reference one with bench/gen_search_tree.py:
100,000 files, about 1 GB, in /tmp). SEARCH_CLI defaults to
build-bench/bench/search_cli (configure with -DPELMO_BENCH=ON and build
search_cli). Every command runs once to warm the page cache, then N times
(default 5); the table shows the median wall time, the median CPU time
(user + system, which a busy machine disturbs less) and the peak memory,
and the ratio of ours to ripgrep's. Output goes to a file (not /dev/null,
which ripgrep treats as "stop at the first match").

ripgrep runs with --no-ignore --hidden, so that it searches what we search
(no ignore files are read); both skip binary files; GNU grep runs with -rnI
(one thread). Ours runs without the tools' 500-file and 500-line caps; with
--tool the tools themselves (with their caps) are timed too.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ap = argparse.ArgumentParser()
ap.add_argument("--bin", default=os.path.join(here, "build-bench", "bench", "search_cli"))
ap.add_argument("--runs", type=int, default=5)
ap.add_argument("--tool", action="store_true")
ap.add_argument("tree")
args = ap.parse_args()
args.bin = os.path.abspath(args.bin)
tree = os.path.abspath(args.tree)
if not os.access(args.bin, os.X_OK):
    sys.exit("missing {} (configure with -DPELMO_BENCH=ON and build search_cli, or pass --bin)".format(args.bin))

out_dir = tempfile.mkdtemp(prefix="grep-glob-compare-")


def run(cmd, cwd=None):
    """One run: wall seconds, CPU seconds, peak RSS MiB, output lines."""
    out_path = os.path.join(out_dir, "out")
    with open(out_path, "wb") as out:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL, cwd=cwd)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    with open(out_path, "rb") as fh:
        lines = sum(1 for _ in fh)
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss / 1024.0, lines


def measure(cmd, cwd=None):
    run(cmd, cwd)
    samples = [run(cmd, cwd) for _ in range(args.runs)]
    return (statistics.median(s[0] for s in samples), statistics.median(s[1] for s in samples),
            max(s[2] for s in samples), samples[-1][3])


def fmt(m):
    return "{:8.0f} {:8.0f} {:6.0f}".format(m[0] * 1000, m[1] * 1000, m[2])


grep_cases = [
    ("rare literal", [], "XYZZY_PLANTED"),
    ("common literal", [], "REVISIT_bench"),
    ("regex with literal", [], r"handle_[a-z]+_request\("),
    ("case-insensitive", ["-i"], "xyzzy_planted"),
    ("word regex", [], r"\bworker\w*\s*=\s*mutex"),
    ("class regex, no literal", [], r"[A-Z][a-z]+[A-Z][a-z]+\(config [a-z]+\)"),
]
glob_cases = [
    ("all .go files", "**/*.go", "*.go", "*.go"),
    ("under some top dirs", "d4*/**/f0??.py", "d4*/**/f0??.py", None),
    ("brace alternatives", "**/*.{md,txt}", "*.{md,txt}", None),
]

print("tree: {}".format(tree))
print("times in ms (median of {} runs), peak memory in MiB".format(args.runs))
print()
print("{:26s} | {:>8s} {:>8s} {:>6s} | {:>8s} {:>8s} {:>6s} | {:>6s} {:>6s} | {:>8s} {:>8s} | {}".format(
    "grep", "ours", "cpu", "MiB", "rg", "cpu", "MiB", "wall", "cpu", "grep -r", "cpu", "lines ours/rg/grep"))
for name, flags, pattern in grep_cases:
    ours = measure([args.bin, "grep"] + flags + [pattern, tree])
    rg = measure(["rg", "-n", "--no-heading", "--no-ignore", "--hidden"] + flags + ["-e", pattern, tree])
    gnu = measure(["grep", "-rnIP"] + flags + ["-e", pattern, tree])
    print("{:26s} | {} | {} | {:6.2f} {:6.2f} | {:8.0f} {:8.0f} | {}/{}/{}".format(
        name, fmt(ours), fmt(rg), ours[0] / rg[0], ours[1] / max(rg[1], 1e-9), gnu[0] * 1000, gnu[1] * 1000,
        ours[3], rg[3], gnu[3]))
print()
print("{:26s} | {:>8s} {:>8s} {:>6s} | {:>8s} {:>8s} {:>6s} | {:>6s} {:>6s} | {:>8s} {:>8s} | {}".format(
    "glob", "ours", "cpu", "MiB", "rg", "cpu", "MiB", "wall", "cpu", "find", "cpu", "paths ours/rg/find"))
for name, ours_pat, rg_pat, find_name in glob_cases:
    ours = measure([args.bin, "glob", ours_pat, tree])
    # In the tree, so that globs with "/" are taken relative to it as ours are.
    rg = measure(["rg", "--files", "--no-ignore", "--hidden", "-g", rg_pat, "."], cwd=tree)
    if find_name:
        fnd = measure(["find", tree, "-type", "f", "-name", find_name])
        ftxt = "{:8.0f} {:8.0f}".format(fnd[0] * 1000, fnd[1] * 1000)
        fl = fnd[3]
    else:
        ftxt, fl = "{:>8s} {:>8s}".format("-", "-"), "-"
    print("{:26s} | {} | {} | {:6.2f} {:6.2f} | {} | {}/{}/{}".format(
        name, fmt(ours), fmt(rg), ours[0] / rg[0], ours[1] / max(rg[1], 1e-9), ftxt, ours[3], rg[3], fl))

if args.tool:
    print()
    print("the tools themselves (caps: 500 files for grep; 500 results)")
    for name, call in [("grep tool, rare literal", ("grep", {"pattern": "XYZZY_PLANTED"})),
                       ("grep tool, regex", ("grep", {"pattern": r"handle_[a-z]+_request\("})),
                       ("glob tool, **/*.go", ("glob", {"pattern": "**/*.go"}))]:
        m = measure([args.bin, "tool", call[0], json.dumps(call[1])], cwd=tree)
        print("{:26s} | {}".format(name, fmt(m)))
