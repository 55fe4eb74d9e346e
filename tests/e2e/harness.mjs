// What every browser test shares: the checks, their summary line and the
// Debian chromium that playwright-core drives (no browser is downloaded).
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../../web/package.json"));
export const { chromium } = require("playwright-core");

// Closed network here: no background traffic, no first-run work.
export const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

const results = [];
let screenshotPage = null;

// A failed check leaves a screenshot of this page in the temp folder.
export function screenshotOnFailure(page) {
  screenshotPage = page;
}

export async function check(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`[e2e] ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    results.push({ name, ok: false });
    console.log(`[e2e] FAIL ${name}: ${e && e.stack ? e.stack : e}`);
    if (screenshotPage) {
      const shot = path.join(tmpdir(), `bx-e2e-fail-${results.length}.png`);
      await screenshotPage.screenshot({ path: shot, fullPage: true }).catch(() => {});
      console.log(`[e2e] screenshot: ${shot}`);
    }
  }
}

export function fail(name, e) {
  results.push({ name, ok: false });
  console.log(`[e2e] FAIL ${name}: ${e && e.stack ? e.stack : e}`);
}

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}

export function eq(actual, expected, what) {
  if (actual !== expected) throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

// Prints "N passed, M failed" and ends the process with its status.
export function finish(label) {
  const failed = results.filter((r) => !r.ok).length;
  console.log(`[e2e] ${label ? label + ": " : ""}${results.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}
