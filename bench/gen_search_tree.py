#!/usr/bin/env python3
"""Writes a source-like tree for the search benchmarks: by default 100,000
files in 100 x 10 directories, about 1 GB in all, under /tmp.

usage: gen_search_tree.py [DIR [FILES [TOTAL_MB]]]   (default /tmp/pelmo-search-tree 100000 1024)

Every file is a slice (at line boundaries) of one pool of generated code-like
text, so generation is mostly writing. Planted for the benchmark patterns
(fixed seed, so every run makes the same tree):
  XYZZY_PLANTED_<n>   in about 0.05% of the files (rare literal)
  REVISIT_bench          in about 2% of the files (common literal)
  handle_<word>_request(   on some lines of the pool (regular expression)
and 0.5% of the files are binary (NUL bytes at the start).
"""
import os
import random
import sys

root = sys.argv[1] if len(sys.argv) > 1 else "/tmp/pelmo-search-tree"
nfiles = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
total = (int(sys.argv[3]) if len(sys.argv) > 3 else 1024) * 1024 * 1024

rng = random.Random(20240601)
words = ("alpha beta gamma delta value result error context buffer index count offset length handler request "
         "response client server config path file line match search walk node tree entry name size limit cache "
         "token stream reader writer status update parse render event queue worker thread lock mutex channel").split()
kinds = [
    lambda: "    let {} = {}({}, {});".format(rng.choice(words), rng.choice(words), rng.choice(words), rng.randint(0, 999)),
    lambda: "func {}{}({} {}) error {{".format(rng.choice(words).capitalize(), rng.choice(words).capitalize(), rng.choice(words), rng.choice(words)),
    lambda: "    // {} {} {} {}".format(*rng.sample(words, 4)),
    lambda: "    if {} != nil && {} > {} {{ return {} }}".format(rng.choice(words), rng.choice(words), rng.randint(0, 99), rng.choice(words)),
    lambda: "    handle_{}_request({});".format(rng.choice(words), rng.choice(words)),
    lambda: "",
    lambda: "    {}.{}.{}(\"{}\")".format(*rng.sample(words, 3), " ".join(rng.sample(words, 3))),
]
weights = [30, 8, 15, 15, 1, 10, 21]

pool_size = 48 * 1024 * 1024
lines = []
size = 0
while size < pool_size:
    line = rng.choices(kinds, weights)[0]() + "\n"
    lines.append(line)
    size += len(line)
pool = "".join(lines).encode()
# Line starts, to cut slices at line boundaries.
starts = []
pos = 0
for line in lines:
    starts.append(pos)
    pos += len(line.encode())

avg = total // nfiles
exts = [".go", ".py", ".js", ".txt", ".md", ".c", ".rs", ".java"]
top = 100
sub = 10
per = (nfiles + top * sub - 1) // (top * sub)
written = 0
count = 0
for d in range(top):
    for s in range(sub):
        dirpath = os.path.join(root, "d{:02d}".format(d), "s{}".format(s))
        os.makedirs(dirpath, exist_ok=True)
        for f in range(per):
            if count >= nfiles:
                break
            count += 1
            name = "f{:03d}{}".format(f, exts[(d + s + f) % len(exts)])
            want = max(200, int(rng.expovariate(1.0 / avg)))
            i = rng.randrange(len(starts) - 1)
            a = starts[i]
            b = min(len(pool), a + want)
            nl = pool.find(b"\n", b)
            b = len(pool) if nl < 0 else nl + 1
            body = pool[a:b]
            r = rng.random()
            if r < 0.0005:
                body = body + "    XYZZY_PLANTED_{} = true\n".format(count).encode()
            elif r < 0.0205:
                body = b"// REVISIT_bench: revisit\n" + body
            elif r < 0.0255:
                body = b"\x7fELF\x02\x01\x01\x00\x00\x00" + body
            with open(os.path.join(dirpath, name), "wb") as fh:
                fh.write(body)
            written += len(body)
print("{}: {} files, {:.1f} MB".format(root, count, written / 1e6))
