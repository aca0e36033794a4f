// An editor stand-in on the published ACP SDK that follows a script of
// steps against `pelmo acp`, for work that no request of the client starts
// (scheduled fires, background wake-ups) and for the editor widget:
//
//   {"prompt": text}                   one session/prompt, its reply kept
//   {"wait": needle, "capture": {name, regex}}
//                                      waits until the session's agent text
//                                      holds needle; capture keeps the first
//                                      match of regex (group 1 when it has
//                                      one) as ${name} for later steps, in
//                                      the agent text or (from: "raw") in
//                                      every line pelmo wrote
//   {"widget": {action, session, payload}}
//                                      a widget action through the HTTP API
//                                      the last widget notification named
//                                      (session true: this session's id),
//                                      polled until it has finished
//   {"get": path}                      an authorised GET of the widget's server
//   {"readFile": path}                 the file's text as it is now
//   {"waitFile": path, "holds": text}  waits until the file holds text
//   {"open": name, "cwd": dir}         session/new in dir, known as name
//   {"load": name, "sessionId": id, "cwd": dir}
//                                      session/load of a saved session,
//                                      known as name
//
// A step with "in": name acts in that session; without, in the session
// opened first (in the client's working folder). The report's "sessions"
// maps each name to its session id.
//
// Permission requests are answered with the given choices in turn. Prints
// one JSON report on stdout.
//
// usage: node acp_steps_client.mjs <peers dir> <pelmo> <cwd> <steps JSON> <permission answers JSON>
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
import { ReadableStream, WritableStream } from "node:stream/web";

const [peersDir, pelmo, cwd, stepsJSON, answersJSON] = process.argv.slice(2);
const acp = await import(
  pathToFileURL(`${peersDir}/node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js`).href
);
const steps = JSON.parse(stepsJSON);
const answers = JSON.parse(answersJSON);
const vars = {};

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

const report = { updates: [], permissions: [], results: [], widget: [], gets: [], files: [], raw, vars, sessions: {} };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const substitute = (v) => JSON.parse(JSON.stringify(v).replace(/\$\{(\w+)\}/g, (_, k) => vars[k] ?? ""));

function agentText(sessionId) {
  let text = "";
  for (const u of report.updates) {
    if (u.sessionId === sessionId && u.update.sessionUpdate === "agent_message_chunk") text += u.update.content.text ?? "";
  }
  return text;
}

function lastWidgetNotification() {
  let last = null;
  for (const line of raw) {
    try {
      const m = JSON.parse(line);
      if (m.method === "_pelmo/widget") last = m.params;
    } catch {}
  }
  return last;
}

async function widgetFetch(path, init = {}) {
  const note = lastWidgetNotification();
  if (!note || !note.connection.baseUrl) throw new Error("no widget connection announced");
  const base = note.connection.baseUrl.replace(/\/$/, "");
  const headers = { "X-Pelmo-Widget-Token": note.connection.accessToken, ...(init.headers ?? {}) };
  return fetch(base + path, { ...init, headers });
}

const app = acp
  .client({ name: "pelmo-e2e" })
  .onNotification("session/update", (ctx) => {
    report.updates.push(ctx.params);
  })
  .onRequest("session/request_permission", (ctx) => {
    report.permissions.push(ctx.params);
    const choice = answers.shift() ?? "reject_once";
    return { outcome: { outcome: "selected", optionId: choice } };
  });

try {
  await app.connectWith(acp.ndJsonStream(output, input), async (ctx) => {
    report.initialize = await ctx.request("initialize", {
      protocolVersion: acp.PROTOCOL_VERSION,
      clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
    });
    report.session = await ctx.request("session/new", { cwd, mcpServers: [] });
    const first = report.session.sessionId;
    for (const rawStep of steps) {
      const step = substitute(rawStep);
      const sid = step.in !== undefined ? report.sessions[step.in] : first;
      if (sid === undefined) throw new Error(`no session named ${JSON.stringify(step.in)}`);
      if (step.open !== undefined) {
        report.sessions[step.open] = (await ctx.request("session/new", { cwd: step.cwd, mcpServers: [] })).sessionId;
      } else if (step.load !== undefined) {
        await ctx.request("session/load", { sessionId: step.sessionId, cwd: step.cwd, mcpServers: [] });
        report.sessions[step.load] = step.sessionId;
      } else if (step.prompt !== undefined) {
        report.results.push(
          await ctx.request("session/prompt", { sessionId: sid, prompt: [{ type: "text", text: step.prompt }] }),
        );
      } else if (step.wait !== undefined) {
        const end = Date.now() + (step.timeoutMs ?? 60000);
        while (!agentText(sid).includes(step.wait)) {
          if (Date.now() > end) throw new Error(`timed out waiting for ${JSON.stringify(step.wait)}`);
          await sleep(50);
        }
        if (step.capture) {
          const hay = step.capture.from === "raw" ? raw.join("\n") : agentText(sid);
          const m = hay.match(new RegExp(step.capture.regex));
          if (!m) throw new Error(`no match for ${step.capture.regex}`);
          vars[step.capture.name] = m[1] ?? m[0];
        }
      } else if (step.widget !== undefined) {
        const w = step.widget;
        const body = { action: w.action, payload: w.payload ?? null };
        if (w.session) body.session_id = sid;
        const res = await widgetFetch("/api/widget/v1/actions", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(body),
        });
        let op = await res.json();
        const entry = { action: w.action, submitStatus: res.status, op };
        const end = Date.now() + 60000;
        while (op.status === "queued" || op.status === "running") {
          if (Date.now() > end) throw new Error(`operation ${op.id} never finished`);
          await sleep(50);
          op = await (await widgetFetch(`/api/widget/v1/actions/${op.id}`)).json();
        }
        entry.op = op;
        report.widget.push(entry);
      } else if (step.get !== undefined) {
        const res = await widgetFetch(step.get);
        report.gets.push({ path: step.get, status: res.status, body: await res.text() });
      } else if (step.waitFile !== undefined) {
        const end = Date.now() + (step.timeoutMs ?? 60000);
        for (;;) {
          let text = "";
          try {
            text = readFileSync(step.waitFile, "utf8");
          } catch {}
          if (text.includes(step.holds)) break;
          if (Date.now() > end) throw new Error(`timed out waiting for ${JSON.stringify(step.holds)} in ${step.waitFile}`);
          await sleep(50);
        }
      } else if (step.readFile !== undefined) {
        let text = null;
        try {
          text = readFileSync(step.readFile, "utf8");
        } catch {}
        report.files.push({ path: step.readFile, text });
      }
    }
    // Updates still on their way (a fire's closing usage) reach the SDK
    // before the connection ends: wait until pelmo has been quiet a while.
    for (let seen = -1; seen !== raw.length; ) {
      seen = raw.length;
      await sleep(400);
    }
  });
} catch (err) {
  report.error = String(err && err.stack ? err.stack : err);
}
await sleep(300);
child.stdin.end();
const code = await new Promise((resolve) => child.on("exit", (c, s) => resolve(s ? s : c)));
report.exit = code;
process.stdout.write(JSON.stringify(report) + "\n");
