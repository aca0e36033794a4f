// The dashboard page in headless Debian chromium: navigation to load end,
// and the page's own refresh (fetch, parse, swap of the content) as the
// "Refresh now" button runs it. Medians over the given rounds.
// Usage: node dashboard_render.mjs <peers dir> <page URL> [rounds]
import { createRequire } from "node:module";
import path from "node:path";

const [peersDir, pageUrl, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg || 20);
const { chromium } = createRequire(path.join(peersDir, "package.json"))("playwright-core");

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });
const page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
const loads = [];
const dcl = [];
for (let i = 0; i < rounds; i++) {
  await page.goto(pageUrl, { waitUntil: "load" });
  const t = await page.evaluate(() => {
    const n = performance.getEntriesByType("navigation")[0];
    return { load: n.loadEventEnd - n.startTime, dcl: n.domContentLoadedEventEnd - n.startTime };
  });
  loads.push(t.load);
  dcl.push(t.dcl);
}
const refreshes = [];
for (let i = 0; i < rounds; i++) {
  const ms = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const status = document.getElementById("status");
        const t0 = performance.now();
        const obs = new MutationObserver(() => {
          if (status.textContent.includes("refreshed")) {
            obs.disconnect();
            requestAnimationFrame(() => resolve(performance.now() - t0));
          }
        });
        status.textContent = "";
        obs.observe(status, { childList: true, characterData: true, subtree: true });
        document.getElementById("refresh-btn").click();
      })
  );
  refreshes.push(ms);
}
console.log(`chromium: page DOMContentLoaded median ${median(dcl).toFixed(1)} ms, load median ${median(loads).toFixed(1)} ms`);
console.log(`chromium: in-page refresh (fetch, parse, swap) median ${median(refreshes).toFixed(1)} ms`);
await browser.close();
