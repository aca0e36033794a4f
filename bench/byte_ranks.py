#!/usr/bin/env python3
"""Prints the byte rank table of pkg/tools/builtin/literals.cpp: how common
each byte value is in source code and text, as a rank from 0 (rarest) to
255 (most common).

usage: byte_ranks.py

The corpus is what a Debian machine carries: C headers, Python, Perl and
JavaScript sources, and plain-text documentation. Each group weighs the same,
so that no one language's habits decide the order.
"""
import os
import sys

GROUPS = [
    ("/usr/include", (".h",)),
    ("/usr/lib/python3.11", (".py",)),
    ("/usr/share/perl5", (".pm",)),
    ("/usr/lib/node_modules", (".js",)),
    ("/usr/share/doc", (".txt", ".md", "README")),
]
LIMIT = 64 << 20  # bytes read per group at most


def counts(root, suffixes):
    c = [0] * 256
    total = 0
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(suffixes):
                continue
            path = os.path.join(dirpath, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as fh:
                    data = fh.read(1 << 20)
            except OSError:
                continue
            for b, n in enumerate(bytes_histogram(data)):
                c[b] += n
            total += len(data)
            if total >= LIMIT:
                return c, total
    return c, total


def bytes_histogram(data):
    return [data.count(bytes((v,))) for v in range(256)]


freq = [0.0] * 256
for root, suffixes in GROUPS:
    if not os.path.isdir(root):
        sys.exit("missing " + root)
    c, total = counts(root, suffixes)
    if total == 0:
        sys.exit("empty " + root)
    for b in range(256):
        freq[b] += c[b] / total
order = sorted(range(256), key=lambda b: (freq[b], b))
rank = [0] * 256
for r, b in enumerate(order):
    rank[b] = r
for row in range(0, 256, 16):
    print("    " + ", ".join("%3d" % rank[b] for b in range(row, row + 16)) + ",")
