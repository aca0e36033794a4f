// Throughput of @node-rs/jieba's cutForSearch(line, true) over text files,
// one call per line like seg_bench. Prints one JSON object per file.
// usage: node seg_jieba_node.mjs FILE...
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'peers', 'package.json'));

const t0 = process.hrtime.bigint();
const { Jieba } = require('@node-rs/jieba');
const { dict } = require('@node-rs/jieba/dict');
const jieba = Jieba.withDict(dict);
const initMs = Number(process.hrtime.bigint() - t0) / 1e6;

for (const file of process.argv.slice(2)) {
  const lines = readFileSync(file, 'utf8').split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  let bytes = 0;
  for (const l of lines) bytes += Buffer.byteLength(l) + 1;
  const pass = () => {
    let n = 0;
    for (const l of lines) n += jieba.cutForSearch(l, true).length;
    return n;
  };
  pass();  // warm-up
  let passes = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < 2 || passes < 3) {
    pass();
    passes++;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  const mbPerS = (bytes * passes) / elapsed / 1e6;
  console.log(JSON.stringify({ file, bytes, passes, mb_per_s: mbPerS, init_ms: initMs }));
}
