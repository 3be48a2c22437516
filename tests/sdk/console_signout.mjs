// Signs the local administrator in through the sign-in page in headless
// Chromium (the system browser, CHROMIUM_PATH) against a hub at
// CONSOLE_BASE whose administrator still has the initial password
// CONSOLE_PASSWORD, signs out from the console, and prints one JSON line
// with what it saw.
import { chromium } from "playwright-core";

const base = process.env.CONSOLE_BASE;
const FRESH = "a new password";

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu"],
});
const out = {};
try {
  const page = await (await browser.newContext()).newPage();
  const status = (token) => page.evaluate(async (t) => {
    const r = await fetch("/admin/status", { headers: { Authorization: `Bearer ${t}` } });
    return r.status;
  }, token);
  const signIn = async (password) => {
    await page.fill("#password", password);
    await page.click("#login-button");
  };
  // First sign-in: the page asks for a new password, then opens the console.
  await page.goto(`${base}/admin/login`);
  await signIn(process.env.CONSOLE_PASSWORD);
  await page.waitForSelector("#change-form:not(.hidden)");
  await page.fill("#new-password", FRESH);
  await page.fill("#confirm-password", FRESH);
  await page.click("#change-button");
  await page.waitForURL(/\/admin\/console/);
  await page.waitForSelector("section#tab-overview.on");
  const token = await page.evaluate(() => localStorage.getItem("zelm_admin_token"));
  out.session = typeof token === "string" && token.startsWith("zsess.");
  out.before = await status(token);

  const logout = page.waitForResponse((r) => new URL(r.url()).pathname === "/admin/logout");
  await page.click("#sign-out");
  out.logout = (await logout).status();
  await page.waitForURL(/\/admin\/login$/);
  out.landed = new URL(page.url()).pathname;
  out.stored = await page.evaluate(() => localStorage.getItem("zelm_admin_token"));
  out.after = await status(token);

  // The new password still signs in.
  await signIn(FRESH);
  await page.waitForURL(/\/admin\/console/);
  out.again = await status(await page.evaluate(() => localStorage.getItem("zelm_admin_token")));
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
