// Starts the system's Chromium (CHROMIUM_PATH) headless through
// playwright-core, which drives it over the DevTools protocol, with a
// fresh profile and nothing that reaches outside the test. Collects the
// page errors and console errors of every page of the context, and the
// paths of the loads that failed.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), "zelm-chromium-"));
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    args,
    viewport: { width: 1280, height: 900 },
  });
  // A failed read logs "Failed to load resource" as a console error; those
  // are kept apart, by address, from the page's own errors.
  const errors = [], failedLoads = [];
  const watch = (page) => {
    page.on("pageerror", (e) => errors.push(`pageerror: ${e.message}`));
    page.on("console", (m) => {
      if (m.type() !== "error") return;
      if (m.text().startsWith("Failed to load resource")) failedLoads.push(new URL(m.location().url).pathname);
      else errors.push(`console: ${m.text()}`);
    });
  };
  context.pages().forEach(watch);
  context.on("page", watch);
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, errors, failedLoads, close };
}
