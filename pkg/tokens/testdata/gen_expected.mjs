// Reference cl100k_base results from js-tiktoken, the tokenizer our counts
// must agree with.
//
//   node gen_expected.mjs            rewrites expected.json from cases/*
//   node gen_expected.mjs FILE...    prints one JSON line per file
//                                    ({"file","count","ids"}) for the e2e test
//
// Files are read as bytes and decoded as UTF-8 with replacement characters
// (WHATWG rules), as a program reading them as text would. Special-token
// texts are encoded as ordinary text. js-tiktoken is loaded from the npm test
// peers (tests/peers, or the folder named by PELMO_PEERS_DIR).
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const peers = process.env.PELMO_PEERS_DIR || path.resolve(here, "../../../tests/peers");
const require = createRequire(path.join(peers, "package.json"));
const { getEncoding } = require("js-tiktoken");
const ranks = require("js-tiktoken/ranks/cl100k_base");

const enc = getEncoding("cl100k_base");
const decoder = new TextDecoder("utf-8", { fatal: false, ignoreBOM: true });

function readText(file) {
  return decoder.decode(readFileSync(file));
}

// Ordinary encoding: no special token is allowed, and none is refused, so
// "<|endoftext|>" is plain text.
function encode(text) {
  return enc.encode(text, [], []);
}

const files = process.argv.slice(2);
if (files.length > 0) {
  for (const file of files) {
    const ids = encode(readText(file));
    process.stdout.write(JSON.stringify({ file, count: ids.length, ids }) + "\n");
  }
} else {
  const split = new RegExp(ranks.pat_str, "gu");
  const casesDir = path.join(here, "cases");
  const expected = {};
  for (const name of readdirSync(casesDir).sort()) {
    const text = readText(path.join(casesDir, name));
    const ids = encode(text);
    expected[name] = { count: ids.length, pieces: text.match(split) ?? [], ids };
  }
  const out = path.join(here, "expected.json");
  writeFileSync(out, JSON.stringify({ generator: "js-tiktoken cl100k_base", node: process.versions.node, unicode: process.versions.unicode, cases: expected }, null, 1) + "\n");
  console.log(`wrote ${out} (${Object.keys(expected).length} cases)`);
}
