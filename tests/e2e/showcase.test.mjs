// Browser tests of the page toolkit through its showcase page.
// Usage: node showcase.test.mjs <showcase_server> <chromium>
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import http from "node:http";

import { CHROMIUM_ARGS, assert, check, chromium, eq, finish } from "./harness.mjs";

const [serverBin, chromiumBin] = process.argv.slice(2);

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(serverBin, ["0"], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /port (\d+)/.exec(out);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on("exit", (code) => reject(new Error(`showcase server ended with ${code}`)));
  });
}

function rawGet(port, host, urlPath) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, path: urlPath, headers: { Host: host } }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("error", reject);
    req.end();
  });
}

// ---------------------------------------------------------------- tests

const { child, port } = await startServer();
const base = `http://127.0.0.1:${port}`;
const profile = mkdtempSync(path.join(tmpdir(), "bx-e2e-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: chromiumBin,
  headless: true,
  acceptDownloads: true,
  args: [
    ...CHROMIUM_ARGS,
    `--host-resolver-rules=MAP rebind.example 127.0.0.1`,
  ],
});
context.setDefaultTimeout(8000);

async function openPage() {
  const page = await context.newPage();
  await page.goto(base + "/");
  await page.getByRole("heading", { name: "🧪 Showcase toolkit halaman" }).waitFor();
  return page;
}
const text = (page, t) => page.locator(".bx-text, .bx-markdown, .bx-alert").filter({ hasText: t });

try {
  const page = await openPage();

  await check("typing and clicking re-run the page with the new values", async () => {
    const name = page.getByLabel("Nama");
    await name.fill("Budi Santoso");
    await name.press("Enter");
    await page.getByRole("button", { name: "Sapa" }).click();
    await text(page, "Halo, Budi Santoso!").waitFor();
    console.log(`[e2e] note: last update applied in ${await page.evaluate(() => window.__bx.lastApplyMs.toFixed(1))} ms`);
  });

  await check("state survives re-runs and is separate per session", async () => {
    const button = page.getByRole("button", { name: "Tambah hitungan" });
    await button.click();
    await text(page, "Hitungan: 1").waitFor();
    await button.click();
    await text(page, "Hitungan: 2").waitFor();
    const other = await openPage();
    await text(other, "Hitungan: 0").waitFor();
    await other.getByRole("button", { name: "Tambah hitungan" }).click();
    await text(other, "Hitungan: 1").waitFor();
    await other.close();
    await page.getByLabel("Nama").fill("Ani");
    await page.getByLabel("Nama").press("Enter");
    await text(page, "Hitungan: 2").waitFor();
    await text(page, "Halo, Budi Santoso!").waitFor();
  });

  await check("typing survives a fragment tick", async () => {
    const note = page.getByLabel("Catatan", { exact: true });
    await note.click();
    await note.pressSequentially("sedang mengetik");
    const ticks = await page.evaluate(() => window.__bx.fragmentRuns);
    await page.waitForFunction((t) => window.__bx.fragmentRuns >= t + 2, ticks);
    eq(await note.inputValue(), "sedang mengetik", "text area value");
    assert(await note.evaluate((el) => document.activeElement === el), "text area lost the focus");
  });

  await check("a fragment ticks every second without a full page run", async () => {
    const metric = page.locator(".bx-metric").filter({ hasText: "Tick fragment" }).locator(".bx-metric-value");
    const runs = await page.evaluate(() => window.__bx.runs);
    const first = Number(await metric.textContent());
    await page.waitForTimeout(3200);
    const later = Number(await metric.textContent());
    assert(later - first >= 2 && later - first <= 5, `ticks went from ${first} to ${later} in 3.2 s`);
    eq(await page.evaluate(() => window.__bx.runs), runs, "full page runs during ticking");
  });

  await check("a dialog opens and closes", async () => {
    await page.getByRole("button", { name: "Buka dialog" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("Isi dialog modal.").waitFor();
    await dialog.getByLabel("Catatan dialog").fill("di dalam");
    await dialog.getByLabel("Catatan dialog").press("Enter");
    await dialog.getByText("Catatan: di dalam").waitFor();
    await dialog.getByRole("button", { name: "Tutup dialog" }).click();
    await dialog.waitFor({ state: "detached" });
    // Dismissed with Escape: on_dismiss clears the flag, later runs keep it closed.
    await page.getByRole("button", { name: "Buka dialog" }).click();
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Tambah hitungan" }).click();
    await text(page, "Hitungan: 3").waitFor();
    eq(await page.getByRole("dialog").count(), 0, "dialogs after a later run");
  });

  await check("two files upload and their bytes reach the page", async () => {
    await page.locator(".bx-uploader input[type=file]").setInputFiles([
      { name: "satu.txt", mimeType: "text/plain", buffer: Buffer.from("isi pertama") },
      { name: "dua.csv", mimeType: "text/csv", buffer: Buffer.from("a,b\n1,2 ✓") },
    ]);
    await text(page, "Berkas satu.txt (11 byte): isi pertama").waitFor();
    await text(page, "Berkas dua.csv (11 byte): a,b").waitFor();
  });

  await check("a download delivers the exact bytes and file name", async () => {
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.getByRole("link", { name: /Unduh contoh/ }).click(),
    ]);
    eq(download.suggestedFilename(), "contoh unduhan.txt", "file name");
    const saved = path.join(profile, "download.bin");
    await download.saveAs(saved);
    eq(readFileSync(saved, "utf8"), "isi unduhan ✓\nbaris kedua\n", "downloaded bytes");
  });

  await check("the HTML frame runs its script in its own origin", async () => {
    const frame = page.frameLocator("iframe.bx-frame");
    await frame.getByText("Skrip frame berjalan: 42").waitFor();
    const sandbox = await page.locator("iframe.bx-frame").getAttribute("sandbox");
    assert(!sandbox.includes("allow-same-origin"), `frame sandbox ${sandbox}`);
  });

  await check("the custom component's value reaches the page", async () => {
    const comp = page.frameLocator("iframe.bx-component");
    await comp.getByText('"halaman":"showcase"').waitFor();
    await comp.locator("#text").fill("halo dari editor");
    await comp.getByRole("button", { name: "Kirim ke halaman" }).click();
    await text(page, "Nilai komponen: halo dari editor").waitFor();
  });

  await check("data editor edits and row selection come back", async () => {
    await page.locator(".bx-sidebar").getByLabel("Data").check();
    const editor = page.locator(".bx-editor");
    await editor.waitFor();
    await editor.locator('input[data-row="1"][data-column="Pilih"]').check();
    await text(page, "Baris dipilih: 2; nama pertama: Water").waitFor();
    eq(await editor.locator('input[data-row="0"][data-column="Formula"]').isDisabled(), true, "read-only column");
    await page.locator(".bx-selectable tbody tr").nth(1).click();
    await text(page, "Baris terpilih: 1").waitFor();
  });

  await check("a page run of 300 elements is applied (time reported)", async () => {
    await page.locator(".bx-sidebar").getByLabel("Banyak elemen").check();
    await page.getByLabel("Pilih 59", { exact: true }).waitFor();
    const times = [];
    for (const i of [3, 17, 42, 3, 17]) {
      const runs = await page.evaluate(() => window.__bx.runs);
      await page.getByLabel(`Pilih ${i}`, { exact: true }).click();
      await page.waitForFunction((r) => window.__bx.runs > r, runs);
      times.push(await page.evaluate(() => window.__bx.lastApplyMs));
    }
    eq(await page.getByLabel("Pilih 42", { exact: true }).isChecked(), false, "checkbox after the run");
    const median = times.sort((a, b) => a - b)[2];
    console.log(`[e2e] note: 300-element update applied in ${median.toFixed(1)} ms (median of 5; budget 50 ms)`);
  });

  await check("an exception in the page is shown and the session stays usable", async () => {
    await page.locator(".bx-sidebar").getByLabel("Widget").check();
    await page.getByRole("button", { name: "Lempar pengecualian" }).click();
    await page.locator(".bx-exception").filter({ hasText: "Contoh kegagalan di halaman" }).waitFor();
    await page.getByRole("button", { name: "Tambah hitungan" }).click();
    await text(page, "Hitungan: 4").waitFor();
    eq(await page.locator(".bx-exception").count(), 0, "exceptions after the next run");
  });

  await check("a foreign Host header is refused", async () => {
    const raw = await rawGet(port, "evil.example", "/");
    eq(raw.status, 403, "status for a foreign Host");
    const rebound = await context.newPage();
    const response = await rebound.goto(`http://rebind.example:${port}/`);
    eq(response.status(), 403, "status through a rebinding name");
    await rebound.getByText("Akses dari luar komputer ini memerlukan kunci akses.").waitFor();
    const run = await rebound.evaluate(async () => (await fetch("/_bx/run", { method: "POST", body: "{}" })).status);
    eq(run, 403, "page run through a rebinding name");
    await rebound.close();
  });
  await check("a running indicator and a clear message when the server is gone", async () => {
    await page.evaluate(() => {
      window.__bx_seen_status = false;
      const status = document.querySelector(".bx-status");
      new MutationObserver(() => { if (!status.hidden) window.__bx_seen_status = true; })
        .observe(status, { attributes: true });
    });
    child.kill("SIGSTOP");  // a page run that hangs
    await page.getByRole("button", { name: "Tambah hitungan" }).click();
    await page.waitForFunction(() => window.__bx_seen_status === true);
    await page.locator(".bx-status").filter({ hasText: "Menjalankan" }).waitFor();
    child.kill("SIGCONT");
    await text(page, "Hitungan: 5").waitFor();
    child.kill("SIGKILL");
    await page.getByRole("button", { name: "Tambah hitungan" }).click();
    await page.getByText("Koneksi ke server UI terputus. Mencoba menyambung kembali…").waitFor();
  });
} finally {
  await context.close();
  child.kill("SIGTERM");
  rmSync(profile, { recursive: true, force: true });
}

finish();
