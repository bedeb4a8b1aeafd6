// Drives the remote-control page in headless Chromium (playwright-core) for the page's tests.
//   node drive_page.mjs '<json>'   with {url, key?, agentId?, click?: {x, y}, screenshot?}
// Prints one JSON line ({missing} when the driver or the browser is not installed): what the page showed, the requests it made, the colour at the
// middle of its canvas, and, with `click`, the log line after a tap at that remote point.
// Chromium and playwright-core as testing/remote-page/browser.mjs finds them.
import { launchChromium } from "./browser.mjs";

const options = JSON.parse(process.argv[2]);
const browser = await launchChromium();
const result = { requests: [] };
try {
  const page = await browser.newPage({ viewport: { width: 800, height: 700 } });
  page.on("request", (r) => result.requests.push(r.method() + " " + new URL(r.url()).pathname));
  if (options.key) {
    await page.addInitScript((m) => { window.__mobrel = m; }, { key: options.key, agentId: options.agentId });
  }
  await page.goto(options.url, { waitUntil: "load" });
  result.title = await page.title();
  if (!options.key) {
    await page.waitForTimeout(1500);
    result.fatal = await page.$eval("#fatal", (e) => (e.hidden ? null : e.textContent));
  } else {
    await page.waitForFunction(() => (window.__mobrelPage.decoded || 0) >= 3, null, { timeout: 20000 });
    result.canvas = await page.$eval("#screen", (c) => ({ width: c.width, height: c.height }));
    result.pixel = await page.evaluate(() => {
      const c = document.getElementById("screen");
      const d = c.getContext("2d").getImageData(8, 8, 1, 1).data;
      return [d[0], d[1], d[2]];
    });
    result.pill = await page.textContent("#pill");
    if (options.screenshot) await page.screenshot({ path: options.screenshot });
    if (options.click) {
      await page.click("#arm");
      await page.waitForFunction(() => document.getElementById("arm").textContent === "锁定输入", null, { timeout: 10000 });
      result.armedPill = await page.textContent("#pill");
      const box = await page.$eval("#screen", (c) => { const r = c.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; });
      const size = await page.evaluate(() => [window.__mobrelPage.pointW, window.__mobrelPage.pointH]);
      const x = box[0] + (options.click.x / size[0]) * box[2];
      const y = box[1] + (options.click.y / size[1]) * box[3];
      const before = await page.textContent("#log");
      await page.mouse.click(x, y);
      await page.waitForFunction((b) => document.getElementById("log").textContent !== b, before, { timeout: 10000 });
      result.clickLog = await page.textContent("#log");
      await page.fill("#text", "héllo");
      await page.click("#send");
      await page.waitForFunction(() => document.getElementById("log").textContent.startsWith("已输入") ||
        document.getElementById("log").textContent === "输入已锁定", null, { timeout: 10000 });
      result.typeLog = await page.textContent("#log");
    }
  }
} catch (e) {
  result.error = String(e && e.message || e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
