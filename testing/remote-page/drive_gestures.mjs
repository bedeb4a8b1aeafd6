// Drives the remote-control page's gestures in headless Chromium with touch emulation, for the
// page's gesture and element-panel tests.
//   node drive_gestures.mjs '<json>'   with {url, key, agentId, steps: [...]}
// The page's clock is Playwright's fake clock, paused once the stream plays: every hold, double
// tap and scroll interval is a step of that clock, never a real wait.
//
// Steps, each observed after it has run (and after every POST it made has been answered):
//   {op: "touch", frames: [...], gap?}  touch frames in stage coordinates (CSS pixels from the
//       stage's top-left corner). A frame is an array indexed by finger: [x, y] while the finger
//       is down, null once it is lifted; fingers missing at the end of the array are lifted.
//       Between two frames the clock advances `gap` ms (20 unless told); a number in place of a
//       frame advances the clock that much with the fingers where they are. Fingers still down
//       after the last frame stay down into the next step.
//   {op: "arm"}         the arm button, then waits until the page shows input unlocked.
//   {op: "panel"}       the element button, then waits until the panel has read the elements.
//   {op: "pressRow", label}  taps the panel row whose label is `label`, waits for the log line.
// Prints one JSON line ({missing} when playwright-core or chromium is not installed, {error} when
// a step failed): the stage's rectangle, the canvas's CSS size, the display's point size and, per
// step, what the page showed afterwards.
import { launchBrowser, openPage } from "./browser.mjs";

const options = JSON.parse(process.argv[2]);
const browser = await launchBrowser();
const result = { steps: [] };
try {
  const context = await browser.newContext({ viewport: { width: 800, height: 700 }, hasTouch: true });
  const page = await context.newPage();
  await page.clock.install();
  // Counts the pointer events the page has been given, so that each touch frame is waited for
  // (Chromium hands touch moves to the page with the next animation frame), and follows the
  // page's requests from their sealing to the end of their answer: every request seals first
  // and calls fetch right after, so no sealing in flight means every request has started.
  await page.addInitScript(() => {
    window.__pointerEvents = 0;
    for (const type of ["pointerdown", "pointermove", "pointerup", "pointercancel"]) {
      window.addEventListener(type, (e) => { if (e.pointerType === "touch") window.__pointerEvents++; }, true);
    }
    window.__sealing = 0;
    window.__postsOpen = 0;
    window.__posts = [];
    const encrypt = SubtleCrypto.prototype.encrypt;
    SubtleCrypto.prototype.encrypt = function (...args) { window.__sealing++; return encrypt.apply(this, args); };
    const fetch = window.fetch;
    window.fetch = function (input, init) {
      const url = new URL(String(input), location.href);
      if (url.searchParams.has("sealed") || String(init && init.body || "").includes('"sealed"')) window.__sealing--;
      const reply = fetch.apply(this, arguments);
      if (init && init.method === "POST") {
        window.__postsOpen++;
        window.__posts.push(url.pathname);
        const done = () => { window.__postsOpen--; };
        reply.then((r) => r.clone().arrayBuffer().then(done, done), done);
      }
      return reply;
    };
  });
  await openPage(page, options);
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));

  const stage = await page.$eval("#stage", (e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, width: r.width, height: r.height }; });
  result.stage = stage;
  result.canvas = await page.$eval("#screen", (c) => { const r = c.getBoundingClientRect(); return { width: r.width, height: r.height }; });
  result.point = await page.evaluate(() => [window.__mobrelPage.pointW, window.__mobrelPage.pointH]);

  const cdp = await context.newCDPSession(page);
  let down = [];  // by finger: [x, y] in stage coordinates, or null
  const touchPoint = (p, id) => ({ x: stage.left + p[0], y: stage.top + p[1], id });
  const current = () => down.flatMap((p, id) => (p ? [touchPoint(p, id)] : []));
  const send = async (type, touchPoints) => {
    try {
      await cdp.send("Input.dispatchTouchEvent", { type, touchPoints });
    } catch (e) {
      throw new Error(type + " " + JSON.stringify(touchPoints) + " " + JSON.stringify(down) + ": " + e.message);
    }
  };
  let pointerEvents = 0;  // that the page should have been given by now
  async function frame(next) {
    const lifted = [], started = [];
    let moved = false;
    for (let id = 0; id < Math.max(next.length, down.length); id++) {
      const was = down[id] || null, now = next[id] || null;
      if (was && !now) lifted.push(touchPoint(was, id));
      else if (!was && now) started.push(id);
      else if (was && now && (was[0] !== now[0] || was[1] !== now[1])) { moved = true; pointerEvents++; }
    }
    pointerEvents += lifted.length + started.length;
    if (lifted.length) {
      await send("touchEnd", lifted);
      for (const p of lifted) down[p.id] = null;
    }
    if (moved) {
      for (let id = 0; id < down.length; id++) if (down[id] && next[id]) down[id] = next[id];
      await send("touchMove", current());
    }
    for (const id of started) {
      down[id] = next[id];
      await send("touchStart", current());
    }
    await page.waitForFunction((n) => window.__pointerEvents >= n, pointerEvents, { timeout: 10000 });
  }
  async function observe() {
    return page.evaluate(() => {
      const S = window.__mobrelPage, $ = (id) => document.getElementById(id);
      const panel = $("panel");
      return {
        view: { s: S.view.s, x: S.view.x, y: S.view.y },
        transform: $("screen").style.transform,
        zoomTag: $("zoomTag").hidden ? null : $("zoomTag").textContent,
        dragTag: !$("dragTag").hidden,
        log: $("log").textContent,
        panel: panel.hidden ? null : Array.from(panel.children).map((row) => {
          const b = row.querySelector("b");
          return b ? [b.textContent, row.textContent.slice(b.textContent.length)] : [row.textContent];
        })
      };
    });
  }
  const waitForLog = (before) => page.waitForFunction((b) => document.getElementById("log").textContent !== b, before, { timeout: 10000 });

  for (const step of options.steps) {
    if (step.op === "touch") {
      let first = true;
      for (const f of step.frames) {
        if (typeof f === "number") { await page.clock.runFor(f); first = true; continue; }
        if (!first) await page.clock.runFor(step.gap ?? 20);
        first = false;
        await frame(f);
      }
    } else if (step.op === "arm") {
      await page.click("#arm");
      await page.waitForFunction(() => document.getElementById("arm").textContent === "锁定输入", null, { timeout: 10000 });
    } else if (step.op === "panel") {
      await page.click("#elementsButton");
      await page.waitForFunction(() => document.getElementById("panel").textContent !== "读取中…", null, { timeout: 10000 });
    } else if (step.op === "pressRow") {
      const before = await page.textContent("#log");
      const rows = await page.$$("#panel .row");
      let row = null;
      for (const r of rows) {
        if (await r.evaluate((e, label) => e.querySelector("b") && e.textContent.endsWith(label) &&
          e.textContent.length === e.querySelector("b").textContent.length + label.length, step.label)) row = r;
      }
      if (!row) throw new Error("no panel row " + step.label);
      await row.tap();
      await waitForLog(before);
    } else {
      throw new Error("unknown step " + step.op);
    }
    await page.waitForFunction(() => window.__sealing === 0 && window.__postsOpen === 0, null, { timeout: 10000 });
    const posts = await page.evaluate(() => window.__posts.splice(0));
    // The page opens an answer and applies it after it has come.
    if (posts.length) await new Promise((r) => setTimeout(r, 200));
    result.steps.push({ ...(await observe()), posts });
  }
} catch (e) {
  result.error = String(e && e.message || e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
