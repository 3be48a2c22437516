// Drives the operator console in headless Chromium (the system browser,
// CHROMIUM_PATH) against a hub at CONSOLE_BASE with the admin key
// CONSOLE_KEY, keeps a screenshot per tab in CONSOLE_SHOTS, and prints one
// JSON line with what it saw.
import { chromium } from "playwright-core";

const base = process.env.CONSOLE_BASE;
const key = process.env.CONSOLE_KEY;
const shots = process.env.CONSOLE_SHOTS;
const TABS = ["overview", "dashboard", "traces", "customers", "usage", "endpoints", "models", "grants", "secrets",
  "agents", "chat", "hosts", "installs", "alb", "metrics", "security", "config"];
// Outside strings the hub could hold: they must show as text.
const MARKUP = `<img src=x onerror="window.__xss=1">`;
const SCRIPT = `'"\u2028<script>window.__xss=2</script>`;

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu"],
});
const out = { bounce: {}, tabs: {}, unauthorized: [], reads: 0, xss: null, shown: {}, back: null };
try {
  // Without a bearer: one trip to the sign-in page, and the fragment back.
  {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${base}/admin/console#tab-secrets`);
    await page.waitForURL(/\/dashboard$/);
    out.bounce.first = new URL(page.url()).pathname;
    await page.goto(`${base}/admin/console`);
    await page.waitForSelector("section#tab-secrets.on");
    await page.waitForLoadState("networkidle");
    out.bounce.second = new URL(page.url()).pathname + new URL(page.url()).hash;
    await context.close();
  }
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  // Signed in the way an older console left it: the key under the old name.
  await context.addInitScript((k) => {
    if (!localStorage.getItem("zelm_admin_token")) localStorage.setItem("zelm_token", k);
  }, key);
  await context.route("**/admin/hosts", (route) => route.fulfill({
    status: 200, contentType: "application/json",
    body: JSON.stringify({ hosts: [{ hub_id: MARKUP, build_sha: SCRIPT }] }),
  }));
  await context.route("**/admin/alb-logs", (route) => route.fulfill({
    status: 500, contentType: "text/plain", body: `${MARKUP} failed`,
  }));
  const page = await context.newPage();
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.origin !== new URL(base).origin || url.pathname === "/admin/console") return;
    out.reads += 1;
    if (request.headers()["authorization"] !== `Bearer ${key}`) out.unauthorized.push(url.pathname);
  });
  for (const name of TABS) {
    await page.goto("about:blank");
    await page.goto(`${base}/admin/console#tab-${name}`);
    await page.waitForSelector(`section#tab-${name}.on`);
    await page.waitForLoadState("networkidle");
    out.tabs[name] = await page.evaluate(() => document.querySelector("nav button.on").dataset.tab);
    await page.screenshot({ path: `${shots}/${name}.png`, fullPage: true });
  }
  await page.goto(`${base}/admin/console#hosts`);
  await page.waitForSelector("section#tab-hosts.on td");
  out.shown.hosts = await page.evaluate(() => [...document.querySelectorAll("section#tab-hosts td")].map((td) => td.textContent));
  await page.goto(`${base}/admin/console#tab-alb`);
  await page.waitForSelector("section#tab-alb.on .fail");
  out.shown.alb = await page.evaluate(() => [...document.querySelectorAll("section#tab-alb .fail")].map((e) => e.textContent));
  out.xss = await page.evaluate(() => window.__xss ?? null);
  out.migrated = await page.evaluate(() => [localStorage.getItem("zelm_admin_token") !== null, localStorage.getItem("zelm_token")]);
  // Each tab switch is one history entry.
  await page.goto(`${base}/admin/console#tab-overview`);
  await page.waitForSelector("section#tab-overview.on");
  await page.click('nav button[data-tab="traces"]');
  await page.waitForSelector("section#tab-traces.on");
  await page.goBack();
  await page.waitForSelector("section#tab-overview.on");
  out.back = await page.evaluate(() => document.querySelector("nav button.on").dataset.tab);
  out.unknown = await (async () => {
    await page.goto(`${base}/admin/console#tab-nothing`);
    await page.waitForSelector("section#tab-overview.on");
    return await page.evaluate(() => document.querySelector("nav button.on").dataset.tab);
  })();
  out.title = await page.title();
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
