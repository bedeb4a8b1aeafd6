// What the remote-control page's drivers share: playwright-core from the test peers folder and
// Debian's chromium (PATH, or MOBREL_CHROMIUM), launched headless; `--no-sandbox` only as root.
// `launchBrowser` prints {missing} and ends the process when either is not installed.
import path from "node:path";
import os from "node:os";
import fs from "node:fs";

function findChromium() {
  if (process.env.MOBREL_CHROMIUM) return process.env.MOBREL_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(":")) {
    const candidate = path.join(dir, "chromium");
    if (fs.existsSync(candidate)) return candidate;
  }
  return "/usr/bin/chromium";
}

export async function launchBrowser() {
  const peers = process.env.MOBREL_PEERS_DIR ||
    path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), ".cache"), "mobrel-test-peers");
  let chromium;
  try {
    ({ chromium } = await import(path.join(peers, "web/node_modules/playwright-core/index.mjs")));
  } catch (e) {
    console.log(JSON.stringify({ missing: "playwright-core is not installed (scripts/setup)" }));
    process.exit(0);
  }
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const executablePath = findChromium();
  if (!fs.existsSync(executablePath)) {
    console.log(JSON.stringify({ missing: "chromium is not installed (scripts/setup)" }));
    process.exit(0);
  }
  return chromium.launch({ executablePath, args, timeout: 30000 });
}

// Defines `__mobrel` as the phone app does before the page's own script runs, opens the page and
// waits until it has decoded a few frames of the stream.
export async function openPage(page, options) {
  if (options.key) {
    await page.addInitScript((m) => { window.__mobrel = m; }, { key: options.key, agentId: options.agentId });
  }
  await page.goto(options.url, { waitUntil: "load" });
  if (options.key) await page.waitForFunction(() => (window.__mobrelPage.decoded || 0) >= 3, null, { timeout: 20000 });
}
