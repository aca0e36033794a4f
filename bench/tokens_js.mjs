// node bench/tokens_js.mjs IMPL [--seconds S] FILE...
//
// Token-count throughput of a JavaScript cl100k_base tokenizer, in the same
// JSON lines as `tokens_count --bench`: first the encoder's build time, then
// one line per file. IMPL is "js-tiktoken" (pure JavaScript) or "tiktoken"
// (the Rust tokenizer compiled to WASM). Both count ordinary text: special
// token texts are not treated as control tokens. Packages are loaded from the
// npm test peers (tests/peers, or the folder named by PELMO_PEERS_DIR).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const peers = process.env.PELMO_PEERS_DIR || path.resolve(here, "../tests/peers");
const require = createRequire(path.join(peers, "package.json"));

const args = process.argv.slice(2);
const impl = args.shift();
let seconds = 2;
if (args[0] === "--seconds") {
  seconds = Number(args[1]);
  args.splice(0, 2);
}
if (!["js-tiktoken", "tiktoken"].includes(impl) || args.length === 0) {
  console.error("usage: node tokens_js.mjs js-tiktoken|tiktoken [--seconds S] FILE...");
  process.exit(2);
}

const t0 = performance.now();
let count;
if (impl === "js-tiktoken") {
  const enc = require("js-tiktoken").getEncoding("cl100k_base");
  count = (text) => enc.encode(text, [], []).length;
} else {
  const enc = require("tiktoken").get_encoding("cl100k_base");
  count = (text) => enc.encode_ordinary(text).length;
}
count("warm up the encoder");
console.log(JSON.stringify({ impl, init_ms: Number((performance.now() - t0).toFixed(2)) }));

for (const file of args) {
  const text = readFileSync(file, "utf8");
  const bytes = Buffer.byteLength(text, "utf8");
  const runs = [];
  let n = 0;
  const start = performance.now();
  while (runs.length < 3 || performance.now() - start < seconds * 1000) {
    const a = performance.now();
    n = count(text);
    runs.push((performance.now() - a) / 1000);
  }
  runs.sort((x, y) => x - y);
  const mb = bytes / 1e6;
  console.log(JSON.stringify({
    impl, file, bytes, count: n, runs: runs.length,
    best_mb_s: Number((mb / runs[0]).toFixed(2)),
    median_mb_s: Number((mb / runs[Math.floor(runs.length / 2)]).toFixed(2)),
  }));
}
