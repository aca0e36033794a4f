// Drives the dashboard page and the widget page of a running pelmo in
// headless Debian chromium (playwright-core): loads, refreshes, clicks and
// screenshots them, and checks each widget action by its effect on the
// REPL's state (state JSON, bgtasks.json, scheduled_tasks.json).
//
// Usage: node dashboard_browser.mjs <peers dir> <config JSON>
// The config: pageUrl, widgetUrl, stateUrl, bgtasksFile, scheduledFile,
// jobId (a running background job), taskId (an enabled scheduled task),
// shotsDir. Prints "ok <step>" lines and ends with "PASS"; any failed check
// or console error ends the run with "FAIL: <why>" and status 1.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";

const [peersDir, configText] = process.argv.slice(2);
const cfg = JSON.parse(configText);
const require = createRequire(path.join(peersDir, "package.json"));
const { chromium } = require("playwright-core");

const PROBE = `"><img src=x onerror="window.__xss=1"><script>window.__xss=2</script>&'`;
const consoleErrors = [];
let browser;

function fail(why) {
  throw new Error(why);
}
function check(cond, why) {
  if (!cond) fail(why);
}
function step(name) {
  console.log("ok " + name);
}
async function until(what, fn, limitMs = 20000) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  fail(`${what} (last: ${JSON.stringify(last)})`);
}
// Every text the widget's notice shows, in order: a success notice lasts
// only until the refresh that follows it.
async function recordNotices(w) {
  await w.evaluate(() => {
    const el = document.getElementById("notice");
    window.__notices = [];
    new MutationObserver(() => window.__notices.push(el.textContent)).observe(el, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });
}
// Waits until the notice has shown want since the last look; a failure
// notice fails at once.
async function notice(w, want) {
  let seen = [];
  const end = Date.now() + 20000;
  while (Date.now() < end) {
    seen = seen.concat(await w.evaluate(() => window.__notices.splice(0)));
    const failed = seen.find((t) => t.startsWith("操作失败"));
    if (failed && !want.startsWith("操作失败")) fail("the widget says " + failed);
    if (seen.some((t) => t.includes(want))) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  fail(`the widget's notice never read ${JSON.stringify(want)}: ${JSON.stringify(seen)}`);
}
async function state() {
  const res = await fetch(cfg.stateUrl, { cache: "no-store" });
  check(res.ok, "state.json HTTP " + res.status);
  return res.json();
}
function readJSON(file) {
  return JSON.parse(readFileSync(file, "utf8"));
}
function watch(page, name) {
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(`${name}: ${m.text()}`);
  });
  page.on("pageerror", (e) => consoleErrors.push(`${name}: ${e.message}`));
  page.on("dialog", async (d) => {
    consoleErrors.push(`${name}: unexpected dialog ${d.message()}`);
    await d.dismiss();
  });
}
function noConsoleErrors(where) {
  check(consoleErrors.length === 0, `console errors after ${where}: ${consoleErrors.join(" | ")}`);
}

try {
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 } });

  // ---- The dashboard page ----
  const page = await context.newPage();
  watch(page, "page");
  const t0 = Date.now();
  await page.goto(cfg.pageUrl, { waitUntil: "load" });
  console.log(`figure page_load_ms ${Date.now() - t0}`);
  check((await page.title()) === "pelmo dashboard", "page title");
  const content = await page.textContent("#content");
  for (const want of ["Context layers", "System prompt", "Memory", "Auxiliary", "Scheduled hooks", cfg.taskId,
                      "echo serving; sleep 300"]) {
    check(content.includes(want), `the page shows ${want}`);
  }
  // A long job id is cut, with the whole id as its title.
  check((await page.$$(`#content code[title="${cfg.jobId}"]`)).length === 1, "the page lists the job by id");
  check((await page.textContent("#content h1")) === "cli", "the agent panel is labelled cli");
  check((await page.textContent("#status")).includes("1 agent(s)"), "the status line counts one agent");
  await page.screenshot({ path: path.join(cfg.shotsDir, "dashboard.png"), fullPage: true });
  // It refreshes itself: the status line says so within a period or two.
  await until("the page refreshed itself", async () => (await page.textContent("#status")).includes("refreshed"));
  await page.click("#refresh-btn");
  await page.click("#auto-btn");
  check((await page.getAttribute("#auto-btn", "aria-pressed")) === "false", "auto-refresh toggles off");
  check((await page.textContent("#auto-btn")) === "Auto-refresh: off", "toggle label");
  await page.click("#auto-btn");
  noConsoleErrors("the dashboard page");
  step("dashboard page");

  // ---- The widget page ----
  const widget = await context.newPage();
  watch(widget, "widget");
  await widget.goto(cfg.widgetUrl, { waitUntil: "load" });
  await recordNotices(widget);
  check((await widget.title()) === "Pelmo Widget", "widget title");
  await until("the widget connects", async () => (await widget.textContent("#notice")).startsWith("已连接"));
  check((await widget.textContent("#agents")).includes("cli"), "the widget lists the cli agent");
  check((await widget.textContent("#agents")).includes(cfg.jobId), "the widget lists the running job");
  await widget.screenshot({ path: path.join(cfg.shotsDir, "widget.png"), fullPage: true });

  // A blank goal never reaches the server.
  await widget.fill("input.goal", "   ");
  await widget.click('button[data-action="goal.set"]');
  await notice(widget, "操作失败: goal 不能为空；清除请点“清除”");

  // goal.set with markup: stored as typed, shown literally, never run.
  await widget.fill("input.goal", PROBE);
  await widget.click('button[data-action="goal.set"]');
  await notice(widget, "操作完成");
  await until("state JSON holds the goal", async () => (await state()).agents[0].Goal === PROBE);
  await until("the widget shows the goal", async () => (await widget.inputValue("input.goal")) === PROBE);
  check((await widget.$$("#agents img")).length === 0, "no element was injected");
  check((await widget.evaluate(() => window.__xss)) === undefined, "no injected script ran");
  await page.click("#refresh-btn");
  check((await page.$$("#content img")).length === 0, "the page injects nothing either");
  step("goal.set");

  await widget.click('button[data-action="goal.clear"]');
  await notice(widget, "操作完成");
  await until("state JSON has no goal", async () => (await state()).agents[0].Goal === "");
  step("goal.clear");

  // background.stop on the running job.
  await widget.click(`button[data-action="background.stop"][data-task="${cfg.jobId}"]`);
  await notice(widget, "操作完成");
  await until("bgtasks.json records the job ended", async () => {
    const job = (readJSON(cfg.bgtasksFile).tasks || []).find((t) => t.ID === cfg.jobId);
    return job && job.Status !== "running";
  });
  await until("the widget drops the job", async () => !(await widget.textContent("#agents")).includes(cfg.jobId));
  step("background.stop");

  // schedule.disable, then schedule.enable.
  await widget.click(`button[data-action="schedule.disable"][data-task="${cfg.taskId}"]`);
  await notice(widget, "操作完成");
  await until("scheduled_tasks.json has it disabled", async () => {
    const t = readJSON(cfg.scheduledFile).find((x) => x.id === cfg.taskId);
    return t && t.enabled === false;
  });
  // The page follows on its own refresh.
  await until("the page shows the task off", async () => {
    const row = await page.textContent(`#content tr:has(code:text-is("${cfg.taskId}"))`);
    return row.includes("off");
  });
  await widget.click(`button[data-action="schedule.enable"][data-task="${cfg.taskId}"]`);
  await notice(widget, "操作完成");
  await until("scheduled_tasks.json has it enabled", async () => {
    const t = readJSON(cfg.scheduledFile).find((x) => x.id === cfg.taskId);
    return t && t.enabled === true;
  });
  step("schedule toggles");

  await widget.reload({ waitUntil: "load" });
  await until("the reloaded widget connects", async () => (await widget.textContent("#notice")).startsWith("已连接"));
  await page.reload({ waitUntil: "load" });
  await widget.screenshot({ path: path.join(cfg.shotsDir, "widget-after.png"), fullPage: true });
  await page.screenshot({ path: path.join(cfg.shotsDir, "dashboard-after.png"), fullPage: true });

  // The widget without its token is refused, and its page says nothing.
  const bare = await context.newPage();
  const refused = await bare.goto(cfg.widgetUrl.replace(/token=[^&]*/, "token=wrong"));
  check(refused.status() === 403, "a wrong token is refused");
  await bare.close();
  noConsoleErrors("the widget");
  step("reloads");
  console.log("PASS");
  await browser.close();
} catch (e) {
  console.log("FAIL: " + (e && e.message ? e.message : String(e)));
  if (consoleErrors.length) console.log("console errors: " + consoleErrors.join(" | "));
  if (browser) await browser.close().catch(() => {});
  process.exit(1);
}
