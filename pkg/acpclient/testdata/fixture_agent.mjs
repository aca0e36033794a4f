// An external coding agent built on the published ACP SDK, for the client's
// tests. What it does with a prompt is scripted by the prompt's first word:
//
//   chunks A|B|C      three plain agent_message_chunk updates, then end_turn
//   array             one chunk whose content is an array: text, image, text
//   error MSG         only an "error" update carrying MSG
//   permission        asks session/request_permission, replies with the outcome
//   unknown-request   sends a request of a method clients do not have
//   reuse             sends a request whose id is the pending session/prompt's
//   die               one chunk, then exits with code 3 mid-prompt
//   hang              waits for session/cancel, then answers "cancelled"
//   stubborn          ignores session/cancel and never answers
//   env NAME          replies with the variable's value or "(unset)"
//   flood N SIZE      N chunks, the i-th "<i>:" and SIZE letters (i from 0)
//   cwd               replies with the session's cwd
//   pid               replies with its process id
//   echo TEXT         replies with the whole prompt
//
// Flags: --silent-init never answers initialize.
// Every line it reads is appended to the log file (one JSON line each), so a
// test sees what the client sent and answered.
//
// usage: node fixture_agent.mjs <peers dir> <log file> [--silent-init]
import { appendFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
import { ReadableStream, WritableStream } from "node:stream/web";

const [peersDir, logFile, ...flags] = process.argv.slice(2);
const acp = await import(
  pathToFileURL(`${peersDir}/node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js`).href
);
const silentInit = flags.includes("--silent-init");

const log = (obj) => appendFileSync(logFile, JSON.stringify(obj) + "\n");
// Lines the SDK must not see (answers to requests it did not send).
const intercepted = new Map();
const rawSend = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

let pending = "";
const input = new ReadableStream({
  start(controller) {
    process.stdin.on("data", (chunk) => {
      pending += chunk.toString("utf8");
      let nl;
      while ((nl = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        let msg = null;
        try {
          msg = JSON.parse(line);
        } catch {}
        log({ in: msg ?? line });
        if (msg && msg.method === undefined && intercepted.has(JSON.stringify(msg.id))) {
          const resolve = intercepted.get(JSON.stringify(msg.id));
          intercepted.delete(JSON.stringify(msg.id));
          resolve(msg);
          continue;
        }
        try {
          controller.enqueue(new TextEncoder().encode(line + "\n"));
        } catch {}
      }
    });
    process.stdin.on("end", () => {
      try {
        controller.close();
      } catch {}
    });
  },
});
const output = new WritableStream({
  write(chunk) {
    return new Promise((resolve, reject) => process.stdout.write(chunk, (err) => (err ? reject(err) : resolve())));
  },
});

const sessions = new Map();
let nextSession = 1;

const chunk = (client, sessionId, text) =>
  client.notify("session/update", {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });

acp
  .agent({ name: "fixture-agent" })
  .onRequest("initialize", async () => {
    if (silentInit) return new Promise(() => {});
    return { protocolVersion: 1, agentInfo: { name: "fixture", version: "1.2" }, agentCapabilities: {} };
  })
  .onRequest("session/new", async (ctx) => {
    const sessionId = `s-${nextSession++}`;
    let onCancel;
    const cancelled = new Promise((r) => (onCancel = r));
    sessions.set(sessionId, { cwd: ctx.params.cwd, cancelled, onCancel });
    return { sessionId };
  })
  .onNotification("session/cancel", async (ctx) => {
    sessions.get(ctx.params.sessionId)?.onCancel();
  })
  .onRequest("session/prompt", async (ctx) => {
    const { sessionId } = ctx.params;
    const s = sessions.get(sessionId);
    const text = ctx.params.prompt.map((b) => b.text ?? "").join("");
    const [word, ...rest] = text.split(" ");
    const arg = rest.join(" ");
    const c = ctx.client;
    switch (word) {
      case "chunks":
        for (const part of arg.split("|")) await chunk(c, sessionId, part);
        break;
      case "array":
        rawSend({
          jsonrpc: "2.0",
          method: "session/update",
          params: {
            sessionId,
            update: {
              sessionUpdate: "agent_message_chunk",
              content: [
                { type: "text", text: "one" },
                { type: "image", data: "iVBORw0KGgo=", mimeType: "image/png" },
                { type: "text", text: "two" },
              ],
            },
          },
        });
        break;
      case "error":
        rawSend({
          jsonrpc: "2.0",
          method: "session/update",
          params: { sessionId, update: { sessionUpdate: "error", message: arg } },
        });
        break;
      case "permission": {
        const r = await c.request("session/request_permission", {
          sessionId,
          toolCall: { toolCallId: "call-1", title: "Write notes.txt", kind: "edit", rawInput: { path: "notes.txt" } },
          options: [
            { optionId: "yes", name: "Allow", kind: "allow_once" },
            { optionId: "always", name: "Always", kind: "allow_always" },
            { optionId: "no", name: "Reject", kind: "reject_once" },
          ],
        });
        await chunk(c, sessionId, `outcome=${JSON.stringify(r.outcome)}`);
        break;
      }
      case "unknown-request":
        try {
          await c.request("fs/read_text_file", { sessionId, path: "/etc/hostname" });
          await chunk(c, sessionId, "answered");
        } catch (err) {
          await chunk(c, sessionId, `error code ${err.code}`);
        }
        break;
      case "reuse": {
        const id = ctx.requestId;
        const answered = new Promise((r) => intercepted.set(JSON.stringify(id), r));
        rawSend({ jsonrpc: "2.0", id, method: "x/ping", params: {} });
        const reply = await answered;
        await chunk(c, sessionId, `after ${reply.error ? reply.error.code : "result"}`);
        break;
      }
      case "die":
        await chunk(c, sessionId, "partial");
        setTimeout(() => process.exit(3), 20);
        return new Promise(() => {});
      case "hang":
        await chunk(c, sessionId, "working");
        await s.cancelled;
        return { stopReason: "cancelled" };
      case "stubborn":
        await chunk(c, sessionId, "working");
        return new Promise(() => {});
      case "env":
        await chunk(c, sessionId, process.env[arg] ?? "(unset)");
        break;
      case "flood": {
        const [count, size] = rest.map(Number);
        const letters = "x".repeat(size);
        for (let i = 0; i < count; i++) await chunk(c, sessionId, `${i}:${letters}`);
        break;
      }
      case "cwd":
        await chunk(c, sessionId, s.cwd);
        break;
      case "pid":
        await chunk(c, sessionId, String(process.pid));
        break;
      default:
        await chunk(c, sessionId, text);
    }
    return { stopReason: "end_turn" };
  })
  .connect(acp.ndJsonStream(output, input));
