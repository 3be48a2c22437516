// Presses the live demo buttons of the landing page at LANDING_BASE in
// headless Chromium and prints one JSON line: what each button showed,
// the requests the page sent (path and Authorization header) and what
// the examples name.
import { launch } from "./browser.mjs";

const base = process.env.LANDING_BASE;
const { context, errors, failedLoads, close } = await launch();
const out = { explorer: {}, status: {}, scans: {}, sent: [], errors, failedLoads };
try {
  const page = context.pages()[0] || await context.newPage();
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.origin === base) out.sent.push([url.pathname, r.headers()["authorization"] ?? null]);
  });
  await page.goto(`${base}/`);
  await page.waitForLoadState("networkidle");
  const shown = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
  // Each answer replaces the one before; wait for this button's own.
  async function press(selector, target) {
    await page.evaluate((t) => { document.getElementById(t).textContent = ""; }, target);
    await page.click(selector);
    await page.waitForFunction((t) => document.getElementById(t).textContent !== "", target);
    return shown(target);
  }
  await page.click('#tabs button[data-tab="explorer"]');
  for (const path of ["/v1/models", "/v1/services", "/vault/status", "/version", "/healthz"]) {
    out.explorer[path] = await press(`[data-get="${path}"]`, "explorer-out");
  }
  await page.click('#tabs button[data-tab="vault"]');
  for (const mode of ["key-block", "key-mask", "key-off"]) out.scans[mode] = await press(`[data-scan="${mode}"]`, "vault-out");
  await page.click('#tabs button[data-tab="inference"]');
  out.tryIt = await press("#try-run", "try-out");
  await page.click('#tabs button[data-tab="status"]');
  await page.click("#status-refresh");
  await page.waitForFunction(() => [...document.querySelectorAll("#status-table td")].every((td) => td.textContent !== "…"));
  for (const row of await page.evaluate(() => [...document.querySelectorAll("#status-table tr")].slice(1).map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent]))) {
    out.status[row[0]] = row[1];
  }
  out.connectors = await page.evaluate(() => [...document.querySelectorAll(".cx")].map((e) => e.textContent));
  out.proxies = await page.evaluate(() => [...document.querySelectorAll(".px")].map((e) => e.textContent));
  out.origins = await page.evaluate(() => [...new Set([...document.querySelectorAll(".origin")].map((e) => e.textContent))]);
  out.aliasExample = await page.evaluate(() => [...document.querySelectorAll(".alias-example")].map((e) => !e.hidden));
  out.noKeysNote = await page.evaluate(() => !document.getElementById("no-demo-keys").hidden);
  out.connectorsNote = await shown("connectors-note");
} finally {
  await close();
}
console.log(JSON.stringify(out));
