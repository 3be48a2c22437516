// Makes changes through the operator console in headless Chromium against
// a hub at CONSOLE_BASE with the admin key CONSOLE_KEY: opens every tab,
// asks the admin agent in the chat and the palette, mints a key, sets a tier's connectors twice, replaces a backend and a
// connector (one replace going stale first, one of a row the page never read), and prints one JSON line with
// what the page showed. With CONSOLE_SHOTS, a screenshot per tab goes there. CONSOLE_BACKEND_URL is the new base URL of the
// backend "b1"; the connector "c1" gets the model "m2".
import { launch } from "./browser.mjs";

const base = process.env.CONSOLE_BASE;
const key = process.env.CONSOLE_KEY;
const TABS = ["overview", "dashboard", "traces", "customers", "usage", "endpoints", "models", "grants", "secrets",
  "agents", "chat", "hosts", "installs", "alb", "metrics", "security", "config"];
const { context, errors, failedLoads, close } = await launch();
const out = { tabs: {}, requests: [], writes: [], errors, failedLoads };
const form = (page, label) => page.locator("form.act", { has: page.locator("b", { hasText: new RegExp(`^${label}$`) }) });
// apply, then confirm; waits for the form's outcome.
async function submit(page, label, values) {
  const f = form(page, label);
  for (const [name, value] of Object.entries(values)) await f.locator(`[name="${name}"]`).fill(value);
  await f.locator("button.go[type=submit]").click();
  await f.locator("button.go[type=submit]").click();
  await f.locator("span[data-outcome].done, span[data-outcome].fail, span[data-outcome] .fail").first().waitFor();
  await page.waitForLoadState("networkidle");
  return (await f.locator("span[data-outcome]").textContent()).trim();
}
async function open(page, name) {
  await page.goto(`${base}/admin/console#tab-${name}`);
  await page.waitForSelector(`section#tab-${name}.on`);
  await page.waitForLoadState("networkidle");
}
try {
  // about:blank has no storage of its own.
  await context.addInitScript((k) => { if (location.protocol.startsWith("http")) localStorage.setItem("zelm_admin_token", k); }, key);
  const page = context.pages()[0] || await context.newPage();
  page.on("request", (r) => {
    out.requests.push(new URL(r.url()).pathname);
    if (r.method() !== "GET") out.writes.push([r.method(), new URL(r.url()).pathname, r.headers()["if-match"] ?? null]);
  });
  for (const name of TABS) {
    await page.goto("about:blank");
    await open(page, name);
    if (process.env.CONSOLE_SHOTS) await page.screenshot({ path: `${process.env.CONSOLE_SHOTS}/with-traffic-${name}.png`, fullPage: true });
    out.tabs[name] = await page.evaluate((n) => {
      const s = document.querySelector(`section#tab-${n}`);
      const visible = (e) => e.checkVisibility();
      return {
        tiles: s.querySelectorAll(".tile").length,
        charts: s.querySelectorAll("svg.chart").length,
        tables: s.querySelectorAll("table").length,
        raw: s.querySelectorAll("details.raw").length,
        visiblePre: [...s.querySelectorAll("pre")].filter(visible).length, preText: [...s.querySelectorAll("pre")].filter(visible).map((p) => p.textContent.slice(0, 80)),
        tileStates: [...s.querySelectorAll(".tile")].map((t) => [t.querySelector(".name").textContent, t.className]),
        rows: [...s.querySelectorAll("tbody tr")].map((tr) => [...tr.cells].slice(0, 2).map((td) => td.textContent)),
        chartLabels: [...s.querySelectorAll("svg.chart text")].map((t) => t.textContent),
      };
    }, name);
  }
  out.ident = await page.evaluate(() => document.getElementById("ident").textContent);

  // The admin agent answers in the chat tab and in the palette.
  await open(page, "chat");
  await page.fill("section#tab-chat textarea", "How is the hub?");
  await page.click("section#tab-chat button.go");
  const answer = page.locator("section#tab-chat .chatlog div:not(.me)");
  await answer.waitFor();
  out.chat = [await answer.textContent(), await answer.getAttribute("class")];
  await page.keyboard.press("Control+k");
  await page.fill("#palette-input", "/status");
  await page.press("#palette-input", "Enter");
  await page.waitForFunction(() => !["", "…"].includes(document.getElementById("palette-out").textContent));
  out.palette = await page.evaluate(() => [document.getElementById("palette-out").textContent, document.getElementById("palette-out").className]);
  await page.keyboard.press("Escape");

  // A minted key's secret stays through the reload its success starts.
  await open(page, "config");
  out.mint = await submit(page, "mint key", { principal: "newbie" });
  await page.waitForTimeout(300);
  await page.waitForLoadState("networkidle");
  out.secret = await page.evaluate(() => document.querySelector("section#tab-config .secret code.minted")?.textContent ?? null);
  out.keysShown = await page.evaluate(() => [...document.querySelectorAll("section#tab-config td")].some((td) => td.textContent === "newbie"));
  await page.click('nav button[data-tab="overview"]');
  await page.waitForSelector("section#tab-overview.on");
  await page.click('nav button[data-tab="config"]');
  await page.waitForSelector("section#tab-config.on");
  out.secretAfterSwitch = await page.evaluate(() => document.querySelector("section#tab-config .secret code.minted")?.textContent ?? null);
  await page.click("section#tab-config .secret button:text('dismiss')");
  out.secretAfterDismiss = await page.evaluate(() => document.querySelector("section#tab-config .secret") === null);

  // A tier created (If-Match 0), then changed with its own version.
  await open(page, "grants");
  out.grants = [await submit(page, "set tier connectors", { tier: "gold", "connectors (comma-separated)": "c1" })];
  await form(page, "set tier connectors").locator("input").first().fill("");
  await page.locator("section#tab-grants table").first().locator("tbody tr", { has: page.locator("td", { hasText: /^gold$/ }) }).click();
  out.tierPicked = await form(page, "set tier connectors").evaluate((f) => [...f.querySelectorAll("input")].map((i) => i.value));
  out.grants.push(await submit(page, "set tier connectors", { tier: "gold", "connectors (comma-separated)": "c1, c1" }));

  // A backend replaced from its row.
  await open(page, "endpoints");
  await page.locator("section#tab-endpoints table").first().locator("tbody tr", { has: page.locator("td", { hasText: /^b1$/ }) }).click();
  const backend = JSON.parse(await form(page, "replace backend").locator('[name="json"]').inputValue());
  backend.base_url = process.env.CONSOLE_BACKEND_URL;
  out.backend = await submit(page, "replace backend", { json: JSON.stringify(backend) });

  // A connector replaced; the first try loses to a change made meanwhile.
  await open(page, "models");
  await page.locator("section#tab-models table").first().locator("tbody tr", { has: page.locator("td", { hasText: /^c1$/ }) }).click();
  const connector = JSON.parse(await form(page, "replace connector").locator('[name="json"]').inputValue());
  out.racer = await page.evaluate(async (k) => {
    const list = await (await fetch("/admin/registry/connectors", { headers: { Authorization: `Bearer ${k}` } })).json();
    const row = list.connectors.find((c) => c.id === "c1");
    const body = Object.assign({}, row); delete body.version;
    const r = await fetch("/admin/registry/connectors/c1", { method: "PUT", body: JSON.stringify(body),
      headers: { Authorization: `Bearer ${k}`, "Content-Type": "application/json", "If-Match": String(row.version) } });
    return r.status;
  }, key);
  connector.model = "m2";
  out.stale = await submit(page, "replace connector", { json: JSON.stringify(connector) });
  await form(page, "replace connector").locator("button:text('reload')").click();
  await page.waitForLoadState("networkidle");
  out.staleAfterReload = (await form(page, "replace connector").locator("span[data-outcome]").textContent()).trim();
  out.connector = await submit(page, "replace connector", { json: JSON.stringify(connector) });

  // A connector made after the tab's read, replaced by typing its id: the
  // page reads its version first. One the registry lacks is refused on the
  // page, and nothing goes out.
  out.made = await page.evaluate(async (k) => (await fetch("/admin/registry/connectors", { method: "POST",
    body: JSON.stringify({ id: "c2", backend_id: "b1", model: "m1", wire: "openai-chat", stream: false }),
    headers: { Authorization: `Bearer ${k}`, "Content-Type": "application/json" } })).status, key);
  const unread = { id: "c2", backend_id: "b1", model: "m3", wire: "openai-chat", stream: false };
  out.unread = await submit(page, "replace connector", { id: "c2", json: JSON.stringify(unread) });
  out.ghost = await submit(page, "replace connector", { id: "ghost", json: JSON.stringify({ ...unread, id: "ghost" }) });
  out.ghostDisable = await submit(page, "disable connector", { id: "ghost" });
} finally {
  await close();
}
console.log(JSON.stringify(out));
