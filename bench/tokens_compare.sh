#!/usr/bin/env bash
# Puts the throughput of tokens::Estimate (cl100k_base) beside js-tiktoken's
# and tiktoken's (WASM) on the same English prose, source code and Chinese
# text, and checks that all three count the same number of tokens.
#
# usage: bench/tokens_compare.sh [BUILD_DIR [ENGLISH CODE CHINESE]]
# BUILD_DIR (default build-bench) must be configured with -DPELMO_BENCH=ON
# and have tokens_count built. Without the three files, about 1 MB of each is
# made: English from the license texts in /usr/share/common-licenses, code
# from the C++ standard library headers, Chinese drawn from python3-jieba's
# dictionary by word frequency (fixed seed). js-tiktoken and tiktoken come
# from tests/peers (scripts/setup installs them). TOKENS_BENCH_SECONDS sets
# the minimum time per file and tokenizer (default 3).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build-bench}
seconds=${TOKENS_BENCH_SECONDS:-3}
bin=$build/bench/tokens_count
[ -x "$bin" ] || { echo "missing $bin (configure with -DPELMO_BENCH=ON, build tokens_count)" >&2; exit 1; }
[ -d "$here/tests/peers/node_modules/js-tiktoken" ] || { echo "npm test peers missing: run scripts/setup" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [ $# -ge 4 ]; then
  en=$2 code=$3 zh=$4
else
  en=$tmp/english.txt code=$tmp/code.txt zh=$tmp/chinese.txt
  /usr/bin/python3 - "$en" "$code" "$zh" <<'PY'
import glob, pathlib, random, sys
import jieba
en, code, zh = sys.argv[1:4]
target = 1_000_000

def fill(paths, out):
    texts = []
    for p in paths:
        try:
            texts.append(pathlib.Path(p).read_text(encoding="utf-8"))
        except (UnicodeDecodeError, IsADirectoryError):
            pass
    buf, size = [], 0
    while size < target:
        for t in texts:
            buf.append(t); size += len(t.encode())
            if size >= target:
                break
    pathlib.Path(out).write_text("".join(buf), encoding="utf-8")

fill(sorted(glob.glob("/usr/share/common-licenses/*")), en)
fill(sorted(glob.glob("/usr/include/c++/*/bits/*.h")), code)

words, cum, total = [], [], 0
with open(pathlib.Path(jieba.__file__).parent / "dict.txt", encoding="utf-8") as f:
    for line in f:
        w, fr = line.split(" ")[:2]
        total += int(fr)
        words.append(w); cum.append(total)
rng = random.Random(7)
out, size = [], 0
while size < target:
    parts = ["".join(rng.choices(words, cum_weights=cum, k=rng.randint(4, 16))) for _ in range(rng.randint(1, 4))]
    line = "，".join(parts) + "。"
    out.append(line); size += len(line.encode()) + 1
pathlib.Path(zh).write_text("\n".join(out) + "\n", encoding="utf-8")
PY
fi

"$bin" --bench --seconds "$seconds" "$en" "$code" "$zh" > "$tmp/results.jsonl"
node "$here/bench/tokens_js.mjs" js-tiktoken --seconds "$seconds" "$en" "$code" "$zh" >> "$tmp/results.jsonl"
node "$here/bench/tokens_js.mjs" tiktoken --seconds "$seconds" "$en" "$code" "$zh" >> "$tmp/results.jsonl"

/usr/bin/python3 - "$tmp/results.jsonl" "$en" "$code" "$zh" <<'PY'
import json, sys
path, en, code, zh = sys.argv[1:5]
rows = [json.loads(l) for l in open(path) if l.strip()]
impls = ["pelmo", "js-tiktoken", "tiktoken"]
labels = {"pelmo": "pelmo (C++)", "js-tiktoken": "js-tiktoken", "tiktoken": "tiktoken (WASM)"}
init = {r["impl"]: r["init_ms"] for r in rows if "init_ms" in r}
res = {(r["impl"], r["file"]): r for r in rows if "file" in r}
corpora = [("English prose", en), ("source code", code), ("Chinese", zh)]
print("cl100k_base token counting, best (median) MB/s, MB = 10^6 bytes")
print(f"{'corpus':<15}{'bytes':>10}{'tokens':>10}" + "".join(f"{labels[i]:>22}" for i in impls) + f"{'vs js-tiktoken':>16}{'vs WASM':>10}")
ok = True
for name, f in corpora:
    r = {i: res[(i, f)] for i in impls}
    counts = {i: r[i]["count"] for i in impls}
    same = len(set(counts.values())) == 1
    ok &= same
    cells = "".join(f"{r[i]['best_mb_s']:>13.2f} ({r[i]['median_mb_s']:>6.2f})" for i in impls)
    print(f"{name:<15}{r['pelmo']['bytes']:>10}{counts['pelmo']:>10}{cells}"
          f"{r['pelmo']['best_mb_s'] / r['js-tiktoken']['best_mb_s']:>15.1f}x"
          f"{r['pelmo']['best_mb_s'] / r['tiktoken']['best_mb_s']:>9.1f}x"
          + ("" if same else f"   COUNTS DIFFER: {counts}"))
print("encoder build (ms): " + ", ".join(f"{labels[i]} {init[i]:.1f}" for i in impls))
print("token counts: " + ("equal for all three" if ok else "DIFFERENT"))
sys.exit(0 if ok else 1)
PY
