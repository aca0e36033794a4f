#!/usr/bin/env bash
# Prints the segmenter's and search tokenizer's throughput on Chinese and
# English text beside @node-rs/jieba's on the same text, and the tokenizer's
# cold initialisation time.
#
# usage: bench/seg_compare.sh [BUILD_DIR]
# BUILD_DIR (default build-bench) must be configured with -DPELMO_BENCH=ON and
# have seg_bench and seg_init built; @node-rs/jieba comes from tests/peers
# (scripts/setup installs it). Needs /usr/bin/python3 with python3-jieba,
# whose dictionary the Chinese text is drawn from.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build-bench}
for exe in seg_bench seg_init; do
  [ -x "$build/bench/$exe" ] || { echo "missing $build/bench/$exe (configure with -DPELMO_BENCH=ON, build $exe)" >&2; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Chinese: the test corpus plus text drawn from the dictionary by word
# frequency, in sentences of 8 to 30 words; English: the GPL text. About
# 1 MB each, fixed seeds, so runs compare.
/usr/bin/python3 - "$here" "$tmp/zh.txt" "$tmp/en.txt" <<'PY'
import random, sys, pathlib
import jieba
here, zh, en = sys.argv[1:4]
words, freqs = [], []
with open(pathlib.Path(jieba.__file__).parent / "dict.txt", encoding="utf-8") as f:
    for line in f:
        w, fr = line.split(" ")[:2]
        words.append(w); freqs.append(int(fr))
cum = list(__import__("itertools").accumulate(freqs))
rng = random.Random(7)
corpus = (pathlib.Path(here) / "pkg/mnemor/testdata/segmenter_corpus.txt").read_text(encoding="utf-8")
out, size = [corpus.rstrip("\n")], 0
while size < 1_000_000:
    parts = []
    for _ in range(rng.randint(1, 4)):
        parts.append("".join(rng.choices(words, cum_weights=cum, k=rng.randint(8, 30))))
    line = "，".join(parts) + "。"
    out.append(line); size += len(line.encode())
pathlib.Path(zh).write_text("\n".join(out) + "\n", encoding="utf-8")
gpl = pathlib.Path("/usr/share/common-licenses/GPL-3").read_text(encoding="utf-8")
pathlib.Path(en).write_text(gpl * (1_000_000 // len(gpl.encode()) + 1), encoding="utf-8")
PY

for i in 1 2 3 4 5 6 7; do "$build/bench/seg_init"; done > "$tmp/init.txt"
SEG_BENCH_ZH=$tmp/zh.txt SEG_BENCH_EN=$tmp/en.txt "$build/bench/seg_bench" \
  --benchmark_format=json --benchmark_min_time=2 > "$tmp/bench.json" 2>/dev/null
node "$here/bench/seg_jieba_node.mjs" "$tmp/zh.txt" "$tmp/en.txt" > "$tmp/node.jsonl"

/usr/bin/python3 - "$tmp" <<'PY'
import json, statistics, sys, os
tmp = sys.argv[1]
init = [float(l.split()[1]) for l in open(os.path.join(tmp, "init.txt"))]
first = [float(l.split()[3]) for l in open(os.path.join(tmp, "init.txt"))]
bench = {b["name"]: b for b in json.load(open(os.path.join(tmp, "bench.json")))["benchmarks"]}
node = {os.path.basename(r["file"]).split(".")[0]: r for r in map(json.loads, open(os.path.join(tmp, "node.jsonl")))}
def ours(name):
    b = bench.get(name)
    return b["bytes_per_second"] / 1e6 if b and "bytes_per_second" in b else float("nan")
print(f"{'text':<6}{'MB':>6}{'ours cut_for_search':>22}{'ours TokensForIndex':>22}{'ours TokensForQuery':>22}{'@node-rs/jieba cutForSearch':>30}")
for t in ("zh", "en"):
    print(f"{t:<6}{node[t]['bytes']/1e6:>6.2f}{ours('BM_CutForSearch/'+t):>17.1f} MB/s{ours('BM_TokensForIndex/'+t):>17.1f} MB/s"
          f"{ours('BM_TokensForQuery/'+t):>17.1f} MB/s{node[t]['mb_per_s']:>25.1f} MB/s")
fd = bench.get("BM_SegmenterFromData")
print(f"tokenizer init, cold process (7 runs): median {statistics.median(init):.2f} ms, max {max(init):.2f} ms;"
      f" first tokenization after it: median {statistics.median(first):.3f} ms")
if fd:
    print(f"segmenter data check, warm: {fd['real_time']:.0f} {fd['time_unit']}")
print(f"@node-rs/jieba Jieba.withDict(dict): {next(iter(node.values()))['init_ms']:.1f} ms")
PY
