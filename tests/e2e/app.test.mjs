// Browser tests of the application's page shell against the real UI server.
// Usage: node app.test.mjs <bexalune binary> <chromium>
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../../web/package.json"));
const { chromium } = require("playwright-core");
const [appBin, chromiumBin] = process.argv.slice(2);

const results = [];
async function check(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`[e2e] ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    results.push({ name, ok: false });
    console.log(`[e2e] FAIL ${name}: ${e && e.stack ? e.stack : e}`);
  }
}
function eq(actual, expected, what) {
  if (actual !== expected) throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

function freePort() {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitHealthy(base, child) {
  for (let i = 0; i < 240; i++) {
    if (child.exitCode !== null) throw new Error(`UI server ended with ${child.exitCode}`);
    try {
      const r = await fetch(base + "/_stcore/health");
      if (r.status === 200) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error("UI server did not become healthy");
}

const VIEWS = [
  "⚛️ Komputasi", "🧲 Energi Ruvirode", "🧪 20 Contoh Riset", "🧪 Research Complete",
  "📚 Hasil Pekerjaan", "🧠 Analisis ChatGPT", "🎯 Tujuan", "📘 Penggunaan",
];

const dataDir = mkdtempSync(path.join(tmpdir(), "bx-e2e-data-"));
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const child = spawn(appBin, [], {
  env: { ...process.env, BEXALUNE_ROLE: "ui-server", BEXALUNE_PORT: String(port), BEXALUNE_DATA_DIR: dataDir },
  stdio: ["ignore", "inherit", "inherit"],
});
const profile = mkdtempSync(path.join(tmpdir(), "bx-e2e-"));
let context;
try {
  await waitHealthy(base, child);
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumBin,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  // The first page run checks the private environment once for the session.
  context.setDefaultTimeout(60000);
  const page = await context.newPage();
  await page.goto(base + "/");
  await page.getByRole("heading", { name: "⚛️ BEXALUNE 2.5.1" }).waitFor();
  context.setDefaultTimeout(10000);
  const sidebar = page.locator(".bx-sidebar");

  await check("the backend status and dependency report tell the truth about this machine", async () => {
    await sidebar.getByText("Status backend pada komputer ini").waitFor();
    await sidebar.getByText("✅ PySCF", { exact: true }).waitFor();
    await sidebar.getByText("⚠️ ORCA CLI", { exact: true }).waitFor();
    await sidebar.getByText("🧰 Laporan cek & instal dependensi").click();
    await sidebar.getByText(/✅ PySCF — sudah tersedia/).waitFor();
    await sidebar.getByText(/⚠️ ORCA CLI — memerlukan instalasi\/lisensi tersendiri/).waitFor();
  });

  await check("every view can be selected and the page is not translated", async () => {
    for (const view of VIEWS) {
      await sidebar.getByLabel(view, { exact: true }).check();
      const heading = view === "🎯 Tujuan" ? "🎯 Tujuan dan Kegunaan Bexalune"
        : view === "📘 Penggunaan" ? "📘 Tutorial Penggunaan Bexalune" : view;
      await page.getByRole("heading", { name: heading }).waitFor();
      const guard = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        translate: document.documentElement.getAttribute("translate"),
        cls: document.documentElement.classList.contains("notranslate"),
        body: document.body.getAttribute("translate"),
        meta: document.querySelector('meta[name="google"]')?.content,
      }));
      eq(JSON.stringify(guard), JSON.stringify({ lang: "id", translate: "no", cls: true, body: "no", meta: "notranslate" }),
        `translation guard in ${view}`);
    }
  });

  await check("the information pages show their content", async () => {
    await sidebar.getByLabel("🎯 Tujuan", { exact: true }).check();
    await page.getByText("Kapan aplikasi ini berguna?").waitFor();
    await page.getByText("Analisis sifat elektronik").waitFor();
    await sidebar.getByLabel("📘 Penggunaan", { exact: true }).check();
    await page.getByText("Nilai contoh").waitFor();
    for (let i = 1; i <= 10; i++) await page.getByText(new RegExp(`^${i}\\. `)).first().waitFor();
    await page.getByText(/Untuk uji pertama, gunakan Water atau Methane/).waitFor();
  });

  await check("a new session starts on the computation view", async () => {
    const other = await context.newPage();
    await other.goto(base + "/");
    await other.getByRole("heading", { name: "⚛️ BEXALUNE 2.5.1" }).waitFor();
    eq(await other.locator(".bx-sidebar").getByLabel("⚛️ Komputasi", { exact: true }).isChecked(), true, "first view");
    await other.close();
  });
} catch (e) {
  console.log(`[e2e] FAIL setup: ${e && e.stack ? e.stack : e}`);
  results.push({ name: "setup", ok: false });
} finally {
  if (context) await context.close();
  child.kill("SIGTERM");
  rmSync(profile, { recursive: true, force: true });
  rmSync(dataDir, { recursive: true, force: true });
}
const failed = results.filter((r) => !r.ok).length;
console.log(`[e2e] app: ${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
