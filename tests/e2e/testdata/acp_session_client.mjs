// An editor's session with `pelmo acp`, played by the published ACP client
// (@agentclientprotocol/sdk). Usage:
//   node acp_session_client.mjs PELMO WORKDIR RAW_LOG
// Spawns `PELMO acp` (HOME comes from our environment), copies every line
// pelmo writes to RAW_LOG (the SDK drops notifications it rejects, so the
// test also reads the raw lines), runs the scenario below and prints one
// JSON object with what it saw. Exits non-zero on an unexpected failure.
import { spawn } from "node:child_process";
import { appendFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../../peers/package.json"));
const sdkPath = require.resolve("@agentclientprotocol/sdk");
const acp = await import(sdkPath);

const [pelmo, workdir, rawLog] = process.argv.slice(2);
writeFileSync(rawLog, "");

const child = spawn(pelmo, ["acp"], { cwd: workdir, stdio: ["pipe", "pipe", "inherit"] });
const input = new ReadableStream({
  start(controller) {
    child.stdout.on("data", (chunk) => {
      appendFileSync(rawLog, chunk);
      controller.enqueue(new Uint8Array(chunk));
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

const seen = { updates: [], permissions: [], steps: {} };
// What the client answers to each permission request, in order.
const permissionAnswers = ["allow_once", "allow_session", "reject_once"];

const app = acp.client();
app.onNotification("session/update", (cx) => {
  seen.updates.push({ sessionId: cx.params.sessionId, update: cx.params.update });
});
app.onRequest("session/request_permission", (cx) => {
  const answer = permissionAnswers[seen.permissions.length] ?? "reject_once";
  seen.permissions.push({ title: cx.params.toolCall?.title, answer });
  return { outcome: { outcome: "selected", optionId: answer } };
});
const conn = app.connect(acp.ndJsonStream(output, input));
const agent = conn.agent;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(pred, ms = 60000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (pred()) return true;
    await sleep(20);
  }
  return false;
}
const updatesOf = (sid, kind) => seen.updates.filter((u) => u.sessionId === sid && u.update.sessionUpdate === kind);
const textOf = (sid, kind = "agent_message_chunk") =>
  updatesOf(sid, kind)
    .map((u) => u.update.content?.text ?? "")
    .join("");
const prompt = (sid, text) => agent.request("session/prompt", { sessionId: sid, prompt: [{ type: "text", text }] });
async function step(name, fn) {
  try {
    seen.steps[name] = { ok: true, value: await fn() };
  } catch (err) {
    seen.steps[name] = { ok: false, error: String(err?.message ?? err), code: err?.code };
  }
}

await step("initialize", () =>
  agent.request("initialize", { protocolVersion: 1, clientCapabilities: { fs: { readTextFile: false, writeTextFile: false } } }),
);
let sid = "";
await step("new", async () => {
  const r = await agent.request("session/new", { cwd: workdir, mcpServers: [] });
  sid = r.sessionId;
  await until(() => updatesOf(sid, "usage_update").length > 0);
  return r;
});
await step("chat", () => prompt(sid, "hello"));
await step("allowOnce", () => prompt(sid, "write a"));
await step("allowSession", () => prompt(sid, "write b"));
await step("allowedBySession", () => prompt(sid, "write c"));
await step("reject", () => prompt(sid, "run it"));
await step("cancel", async () => {
  const pending = prompt(sid, "take your time");
  await sleep(700);
  await agent.notify("session/cancel", { sessionId: sid });
  return await pending;
});
await step("setModeWorker", () => agent.request("session/set_mode", { sessionId: sid, modeId: "worker" }));
await step("setModeBypass", () =>
  agent.request("session/set_config_option", { sessionId: sid, configId: "mode", value: "primary-bypass" }),
);
await step("setModel", () =>
  agent.request("session/set_config_option", { sessionId: sid, configId: "model", value: "vendor/model-y" }),
);
await step("slash", () => prompt(sid, "/context"));
await step("list", () => agent.request("session/list", { cwd: workdir }));
const beforeLoad = seen.updates.length;
await step("load", () => agent.request("session/load", { sessionId: sid, cwd: workdir, mcpServers: [] }));
seen.replayed = seen.updates
  .slice(beforeLoad)
  .filter((u) => u.sessionId === sid)
  .map((u) => u.update.sessionUpdate + ":" + (u.update.content?.text ?? ""));
await step("afterLoad", () => prompt(sid, "once more"));
await step("loadUnknown", () => agent.request("session/load", { sessionId: "no-such-id", cwd: workdir, mcpServers: [] }));
await step("stillAlive", () => agent.request("session/list", { cwd: workdir }));

seen.sessionId = sid;
seen.chatText = textOf(sid);
seen.thoughtText = textOf(sid, "agent_thought_chunk");
conn.close();
child.stdin.end();
await until(() => child.exitCode !== null, 15000);
if (child.exitCode === null) child.kill("SIGKILL");
process.stdout.write(JSON.stringify(seen) + "\n");
