#!/usr/bin/env python3
"""The grep tool's engine beside ripgrep, one pattern per class (literal,
case-insensitive, alternation, word boundary, character classes), over one
tree (default /usr/include). Counts must agree: a row whose line counts
differ is marked "MISMATCH".

usage: grep_classes.py [--bin SEARCH_CLI]... [--runs N] [TREE]

Each --bin is a search_cli build (e.g. one before and one after a change);
default build-bench/bench/search_cli. Every command runs once to warm the
page cache, then N times (default 7), interleaved so that a busy machine
disturbs all of them alike; the table shows median wall and median CPU
(user + system) in ms, and ours / ripgrep for both. Output goes to a file
(ripgrep treats /dev/null as "stop at the first match"). ripgrep runs with
--no-ignore --hidden so that it reads what we read.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ap = argparse.ArgumentParser()
ap.add_argument("--bin", action="append")
ap.add_argument("--runs", type=int, default=7)
ap.add_argument("tree", nargs="?", default="/usr/include")
args = ap.parse_args()
bins = [os.path.abspath(b) for b in (args.bin or [os.path.join(here, "build-bench", "bench", "search_cli")])]
for b in bins:
    if not os.access(b, os.X_OK):
        sys.exit("missing " + b)
tree = os.path.abspath(args.tree)
out_path = os.path.join(tempfile.mkdtemp(prefix="grep-classes-"), "out")

# Patterns whose meaning is the same in RE2 and in ripgrep's engine (ASCII
# text; \b and \w differ only beyond ASCII).
cases = [
    ("literal", [], "pthread_mutex_lock"),
    ("case-insensitive", ["-i"], "mutex_lock"),
    ("alternation", [], "spin_lock|mutex_lock|rwlock"),
    ("word boundary", [], r"\bsize_t\b"),
    ("word boundary, inner", [], r"\b\w+_MAX\b"),
    ("character classes", [], r"[A-Z][a-z]+[A-Z][a-z]+\(void\)"),
    ("classes, no literal", [], r"0x[0-9a-f]{8}\b"),
]


def run(cmd):
    with open(out_path, "wb") as out:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL)
        _, _, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
    with open(out_path, "rb") as fh:
        lines = sum(1 for _ in fh)
    return wall, ru.ru_utime + ru.ru_stime, lines


print("tree: {}; median of {} runs; ms".format(tree, args.runs))
head = "{:24s} | {:>8s} {:>8s}".format("class", "rg wall", "rg cpu")
for i, _ in enumerate(bins):
    head += " | {:>8s} {:>8s} {:>5s} {:>5s}".format("#%d wall" % i, "cpu", "w/rg", "c/rg")
print(head + " | lines")
for name, flags, pattern in cases:
    cmds = [["rg", "-n", "--no-heading", "--no-ignore", "--hidden"] + flags + ["-e", pattern, tree]]
    cmds += [[b, "grep"] + flags + [pattern, tree] for b in bins]
    samples = [[] for _ in cmds]
    for c in cmds:
        run(c)
    for _ in range(args.runs):
        for i, c in enumerate(cmds):
            samples[i].append(run(c))
    med = [(statistics.median(s[0] for s in ss), statistics.median(s[1] for s in ss), ss[-1][2]) for ss in samples]
    row = "{:24s} | {:8.0f} {:8.0f}".format(name, med[0][0] * 1000, med[0][1] * 1000)
    for m in med[1:]:
        row += " | {:8.0f} {:8.0f} {:5.2f} {:5.2f}".format(m[0] * 1000, m[1] * 1000, m[0] / med[0][0],
                                                           m[1] / max(med[0][1], 1e-9))
    counts = [m[2] for m in med]
    row += " | " + "/".join(str(c) for c in counts) + ("" if len(set(counts)) == 1 else "  MISMATCH")
    print(row, flush=True)
