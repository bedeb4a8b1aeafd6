// Headless Chromium through playwright-core for the remote-control page's drivers. Chromium
// comes from PATH (or MOBREL_CHROMIUM); playwright-core from the test peers folder. When either
// is missing, prints {missing} as the driver's one JSON line and ends the process.
import path from "node:path";
import os from "node:os";
import fs from "node:fs";

export async function launchChromium() {
  const peers = process.env.MOBREL_PEERS_DIR || path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), ".cache"), "mobrel-test-peers");
  let chromium;
  try {
    ({ chromium } = await import(path.join(peers, "web/node_modules/playwright-core/index.mjs")));
  } catch (e) {
    console.log(JSON.stringify({ missing: "playwright-core is not installed (scripts/setup)" }));
    process.exit(0);
  }
  const executablePath = findChromium();
  if (!fs.existsSync(executablePath)) {
    console.log(JSON.stringify({ missing: "chromium is not installed (scripts/setup)" }));
    process.exit(0);
  }
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath, args, timeout: 30000 });
}

function findChromium() {
  if (process.env.MOBREL_CHROMIUM) return process.env.MOBREL_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(":")) {
    const candidate = path.join(dir, "chromium");
    if (fs.existsSync(candidate)) return candidate;
  }
  return "/usr/bin/chromium";
}
