// Watches the remote-control page in headless Chromium (playwright-core) decode a frame
// counter drawn on the computer's screen (testing/frame_counter), for the glass-to-glass
// latency benchmark.
//   node glass_to_glass.mjs '<json>'   with {url, key, agentId, frames, x, y, block, timeoutMs?}
// Each frame the page's decoder hands out is read back from the canvas right after the page
// has drawn it: 16 bit blocks at (x, y), each with its complement below, white = 1. A counter
// read cleanly for the first time is recorded with the time then (Date.now(), CLOCK_REALTIME
// milliseconds, the clock the counter's times are in). Prints one JSON line: {samples:
// [[counter, ms], ...], decoded, unreadable}, or {missing} when the driver or the browser is
// not installed, or {error}.
import { launchBrowser } from "./browser.mjs";

const options = JSON.parse(process.argv[2]);
const browser = await launchBrowser();
let result = {};
try {
  const page = await browser.newPage({ viewport: { width: 800, height: 700 } });
  await page.addInitScript((o) => {
    window.__mobrel = { key: o.key, agentId: o.agentId };
    const probe = { samples: [], decoded: 0, unreadable: 0, last: -1 };
    window.__glass = probe;
    // Read the counter off the canvas right after the page's own output callback drew the frame.
    const read = () => {
      const now = Date.now();
      probe.decoded++;
      const canvas = document.getElementById("screen");
      if (!canvas || canvas.width < o.x + 16 * o.block || canvas.height < o.y + 2 * o.block) return;
      const strip = canvas.getContext("2d").getImageData(o.x, o.y, 16 * o.block, 2 * o.block);
      const luma = (px, py) => {
        const i = (py * strip.width + px) * 4;
        return (strip.data[i] + strip.data[i + 1] + strip.data[i + 2]) / 3;
      };
      let value = 0;
      const middle = Math.floor(o.block / 2);
      for (let bit = 0; bit < 16; bit++) {
        const top = luma(bit * o.block + middle, middle), bottom = luma(bit * o.block + middle, o.block + middle);
        // A clean bit is bright over dark or dark over bright; anything else is a torn or blurred picture.
        if (Math.abs(top - bottom) < 96) { probe.unreadable++; return; }
        value = (value << 1) | (top > bottom ? 1 : 0);
      }
      if (value !== probe.last) {
        probe.last = value;
        probe.samples.push([value, now]);
      }
    };
    const Original = window.VideoDecoder;
    if (!Original) return;
    window.VideoDecoder = class extends Original {
      constructor(init) {
        const output = init.output;
        super({ ...init, output: (frame) => { output(frame); read(); } });
      }
    };
  }, options);
  await page.goto(options.url, { waitUntil: "load" });
  await page.waitForFunction((n) => window.__glass.samples.length >= n, options.frames,
    { timeout: options.timeoutMs || 60000, polling: 200 });
  result = await page.evaluate(() => ({ samples: window.__glass.samples, decoded: window.__glass.decoded,
    unreadable: window.__glass.unreadable }));
} catch (e) {
  result.error = String(e && e.message || e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
