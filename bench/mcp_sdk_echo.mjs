// Per-call latency of the official TypeScript MCP client: connects to a
// stdio server, warms up, then times N sequential tools/call requests of one
// tool. Prints one JSON object.
// usage: node mcp_sdk_echo.mjs N COMMAND [ARG...]
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'peers', 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const n = Number(process.argv[2] || 2000);
const [command, ...args] = process.argv.slice(3);

const t0 = process.hrtime.bigint();
const client = new Client({ name: 'bench', version: '0.1' });
await client.connect(new StdioClientTransport({ command, args, stderr: 'ignore' }));
await client.listTools();
const startMs = Number(process.hrtime.bigint() - t0) / 1e6;

const call = () => client.callTool({ name: 'echo', arguments: { message: 'hello bench' } });
for (let i = 0; i < 100; i++) await call();  // warm-up

const us = [];
for (let i = 0; i < n; i++) {
  const s = process.hrtime.bigint();
  const r = await call();
  us.push(Number(process.hrtime.bigint() - s) / 1e3);
  if (r.content[0].text !== 'Echo: hello bench') throw new Error('unexpected answer');
}
us.sort((a, b) => a - b);
const pct = (p) => us[Math.min(us.length - 1, Math.floor((us.length * p) / 100))];
const mean = us.reduce((a, b) => a + b, 0) / us.length;
console.log(JSON.stringify({ client: 'ts-sdk', calls: n, start_ms: startMs, p50_us: pct(50), p99_us: pct(99), mean_us: mean }));
await client.close();
