// An editor stand-in built on the published ACP SDK: starts `pelmo acp`,
// initialises, opens a session, sends the prompts named on the command line
// and answers permission requests with the given choices in turn. Prints
// one JSON report on stdout: what the SDK delivered and, separately, every
// raw line pelmo wrote (the SDK drops messages it rejects, so the test
// compares the two).
//
// An answer is an option id, or an object {option, relink: {path, target}}
// that first makes path a symbolic link to target (replacing whatever is
// there), as something else on the machine could while the user is asked.
//
// usage: node acp_client.mjs <peers dir> <pelmo> <cwd> <prompts JSON> <permission answers JSON>
import { spawn } from "node:child_process";
import { rmSync, symlinkSync } from "node:fs";
import { pathToFileURL } from "node:url";
import { ReadableStream, WritableStream } from "node:stream/web";

const [peersDir, pelmo, cwd, promptsJSON, answersJSON] = process.argv.slice(2);
const acp = await import(
  pathToFileURL(`${peersDir}/node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js`).href
);
const prompts = JSON.parse(promptsJSON);
const answers = JSON.parse(answersJSON);

const child = spawn(pelmo, ["acp"], { cwd, stdio: ["pipe", "pipe", "inherit"] });
const raw = [];
let pending = "";
const input = new ReadableStream({
  start(controller) {
    child.stdout.on("data", (chunk) => {
      pending += chunk.toString("utf8");
      let nl;
      while ((nl = pending.indexOf("\n")) >= 0) {
        raw.push(pending.slice(0, nl));
        pending = pending.slice(nl + 1);
      }
      // The SDK may have let go of the stream at the end of the run.
      try {
        controller.enqueue(new Uint8Array(chunk));
      } catch {}
    });
    child.stdout.on("end", () => {
      try {
        controller.close();
      } catch {}
    });
  },
});
const output = new WritableStream({
  write(chunk) {
    return new Promise((resolve, reject) => child.stdin.write(chunk, (err) => (err ? reject(err) : resolve())));
  },
  close() {
    child.stdin.end();
  },
});

const report = { updates: [], permissions: [], results: [], raw };
const app = acp
  .client({ name: "pelmo-e2e" })
  .onNotification("session/update", (ctx) => {
    report.updates.push(ctx.params);
  })
  .onRequest("session/request_permission", (ctx) => {
    report.permissions.push(ctx.params);
    let choice = answers.shift() ?? "reject_once";
    if (typeof choice === "object") {
      if (choice.relink) {
        rmSync(choice.relink.path, { force: true });
        symlinkSync(choice.relink.target, choice.relink.path);
      }
      choice = choice.option;
    }
    if (choice === "cancelled") return { outcome: { outcome: "cancelled" } };
    return { outcome: { outcome: "selected", optionId: choice } };
  });

try {
  await app.connectWith(acp.ndJsonStream(output, input), async (ctx) => {
    report.initialize = await ctx.request("initialize", {
      protocolVersion: acp.PROTOCOL_VERSION,
      clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
    });
    report.session = await ctx.request("session/new", { cwd, mcpServers: [] });
    for (const text of prompts) {
      const r = await ctx.request("session/prompt", {
        sessionId: report.session.sessionId,
        prompt: [{ type: "text", text }],
      });
      report.results.push(r);
    }
  });
} catch (err) {
  report.error = String(err && err.stack ? err.stack : err);
}
// Give the last notifications a moment to arrive, then end pelmo by closing its input.
await new Promise((r) => setTimeout(r, 300));
child.stdin.end();
const code = await new Promise((resolve) => child.on("exit", (c, s) => resolve(s ? s : c)));
report.exit = code;
process.stdout.write(JSON.stringify(report) + "\n");
