/*
 * Holds the whole remote control page, markup, styles and script, as one string constant. The
 * script takes key and agentId from window.__mobrel, polls /status every 4 seconds, and reads
 * /stream, decrypting each part and passing it to a WebCodecs decoder that draws on the canvas.
 * Taps, drags, scrolls, keys and text become sealed POST requests, with points scaled from the
 * canvas to the display size that the status gave. The handlers share the state object S; opening
 * a stream aborts the previous one, and a stream that ends while still current is reopened after
 * 800 ms.
 */
#include "MobrelProtocol/remote_control_page.hpp"

namespace mobrel::protocol {

// Backslashes and quotes stay literal up to the closing MOBRELPAGE delimiter. A sealed blob is a
// byte 1, a 12-byte nonce, then AES-GCM ciphertext with its 16-byte tag, so under 29 bytes is
// refused. Once a channel exists, reply labels carry it and the request's stamp; stamps strictly
// rise, so two requests in millisecond 1000 get 1000 and 1001. Stream parts have a 4-byte
// big-endian length and a label ending in their index from 0, so a skipped or reordered part fails
// to decrypt. The first plain byte selects 0 configuration, 1 key frame, 2 delta frame.
const std::string_view RemoteControlPage = R"MOBRELPAGE(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1,maximum-scale=5,user-scalable=yes">
<title>远程操作</title>
<style>
*{box-sizing:border-box}
html,body{margin:0;height:100%;background:#121212;color:#e8e8e8;font:14px -apple-system,BlinkMacSystemFont,"Segoe UI",system-ui,sans-serif}
body{display:flex;flex-direction:column;overflow:hidden}
button{font:inherit;color:#e8e8e8;background:#1c1c1c;border:1px solid #2c2c2c;border-radius:6px;padding:6px 10px}
button.on{background:#d98c2b;border-color:#d98c2b;color:#121212}
header{position:sticky;top:0;display:flex;align-items:center;gap:8px;padding:8px;background:#1c1c1c;border-bottom:1px solid #2c2c2c;z-index:2}
header h1{font-size:15px;margin:0;flex:1}
#pill{padding:3px 8px;border-radius:10px;border:1px solid #2c2c2c;color:#e8e8e8;white-space:nowrap}
#pill.warn{color:#e07b5a;border-color:#e07b5a}
#pill.amber{color:#d98c2b;border-color:#d98c2b}
#settings{background:#1c1c1c;border-bottom:1px solid #2c2c2c;padding:8px;display:flex;flex-direction:column;gap:6px}
#settings label{display:flex;align-items:center;gap:8px}
#settings label span{width:3em;color:#8a8a8a}
#settings input{flex:1}
#stats{color:#8a8a8a}
#screens{display:flex;gap:6px;flex-wrap:wrap}
#panel{max-height:45vh;overflow-y:auto;background:#1c1c1c;border-bottom:1px solid #2c2c2c}
#panel .row{padding:8px;border-bottom:1px solid #2c2c2c}
#panel .row b{color:#8a8a8a;font-weight:normal;margin-right:6px}
#fatal{padding:24px;color:#e07b5a}
#stage{position:relative;flex:1;background:#000;overflow:hidden;touch-action:none;user-select:none;-webkit-user-select:none}
#screen{display:block;width:100%;transform-origin:0 0}
#ring{position:absolute;width:30px;height:30px;margin:-15px 0 0 -15px;border:2px solid #d98c2b;border-radius:50%;pointer-events:none;opacity:0;transition:opacity 380ms}
.tag{position:absolute;top:6px;padding:2px 6px;border-radius:4px;background:rgba(0,0,0,.6);color:#d98c2b;pointer-events:none}
#dragTag{left:6px}
#zoomTag{right:6px}
#log{padding:4px 8px;color:#8a8a8a;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;border-top:1px solid #2c2c2c}
#keys{display:flex;gap:4px;padding:4px 8px;overflow-x:auto}
#keys button{padding:6px 8px;min-width:36px}
footer{position:sticky;bottom:0;display:flex;gap:6px;padding:8px;background:#1c1c1c;border-top:1px solid #2c2c2c}
footer input{flex:1;min-width:0;font:inherit;color:#e8e8e8;background:#121212;border:1px solid #2c2c2c;border-radius:6px;padding:6px 8px}
[hidden]{display:none!important}
</style>
</head>
<body>
<header>
<h1 id="title">远程操作</h1>
<span id="pill">…</span>
<button id="arm">解锁输入</button>
<button id="elementsButton">元素</button>
<button id="settingsButton">⚙</button>
</header>
<div id="settings" hidden>
<label><span>画质</span><input id="bitrate" type="range" min="500" max="6000" step="250" value="2000"></label>
<label><span>宽度</span><input id="width" type="range" min="800" max="2000" step="80" value="1280"></label>
<label><span>帧率</span><input id="fps" type="range" min="2" max="20" step="1" value="10"></label>
<div id="stats"></div>
<div id="screens"></div>
</div>
<div id="panel" hidden></div>
<div id="fatal" hidden></div>
<div id="stage">
<canvas id="screen" width="16" height="9"></canvas>
<div id="ring"></div>
<div id="dragTag" class="tag" hidden>拖拽</div>
<div id="zoomTag" class="tag" hidden></div>
</div>
<div id="log"></div>
<div id="keys">
<button data-mod="cmd">⌘</button><button data-mod="shift">⇧</button><button data-mod="alt">⌥</button><button data-mod="ctrl">⌃</button>
<button data-key="escape">esc</button><button data-key="tab">⇥</button><button data-key="delete">⌫</button>
<button data-key="up">↑</button><button data-key="down">↓</button><button data-key="left">←</button><button data-key="right">→</button>
</div>
<footer>
<input id="text" type="text" placeholder="输入文字，按发送" autocapitalize="off" autocorrect="off" autocomplete="off" spellcheck="false">
<button id="send">发送</button>
<button id="enter" data-key="return">↵</button>
</footer>
<script>
(function () {
"use strict";
var M = window.__mobrel || {};
var $ = function (id) { return document.getElementById(id); };
var canvas = $("screen"), ctx = canvas.getContext("2d"), stage = $("stage");
var S = {
  key: null, lastStamp: 0, channel: null, pointW: 0, pointH: 0, display: null, displays: [], armed: false,
  bytes: 0, frames: 0, decoder: null, stream: null, restartTimer: null, ts: 0,
  view: { s: 1, x: 0, y: 0 }, gesture: null, pointers: new Map(), lastTap: 0, mods: new Set()
};
window.__mobrelPage = S;
var PREFIX = "mobrel.v1.remote-control|";
var enc = new TextEncoder(), dec = new TextDecoder();

function log(t) { $("log").textContent = t; }
function b64urlDecode(t) {
  t = t.replace(/-/g, "+").replace(/_/g, "/");
  while (t.length % 4) t += "=";
  var raw = atob(t), out = new Uint8Array(raw.length);
  for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}
function b64urlEncode(bytes) {
  var s = "";
  for (var i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}
function field(t) { return String(t).replace(/%/g, "%25").replace(/\|/g, "%7C"); }
function requestLabel() { return PREFIX + field(M.agentId); }
function replyLabel(channel, stamp) { return requestLabel() + "|response|" + field(channel) + "|" + stamp; }
function hasKey() { return typeof M.key === "string" && M.key.length > 0 && typeof M.agentId === "string" && M.agentId.length > 0; }

async function cryptoKey() {
  if (!hasKey()) return null;
  if (!S.key) S.key = await crypto.subtle.importKey("raw", b64urlDecode(M.key), { name: "AES-GCM" }, false, ["encrypt", "decrypt"]);
  return S.key;
}
async function seal(bytes, label) {
  var key = await cryptoKey();
  var nonce = crypto.getRandomValues(new Uint8Array(12));
  var ct = new Uint8Array(await crypto.subtle.encrypt({ name: "AES-GCM", iv: nonce, additionalData: enc.encode(label), tagLength: 128 }, key, bytes));
  var out = new Uint8Array(13 + ct.length);
  out[0] = 1; out.set(nonce, 1); out.set(ct, 13);
  return out;
}
async function open(blob, label) {
  var key = await cryptoKey();
  if (!key || blob.length < 29 || blob[0] !== 1) throw new Error("sealed");
  var plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv: blob.subarray(1, 13), additionalData: enc.encode(label || requestLabel()), tagLength: 128 },
    key, blob.subarray(13));
  return new Uint8Array(plain);
}
async function openJSON(reply, label) {
  var outer = await reply.json();
  return JSON.parse(dec.decode(await open(b64urlDecode(outer.sealed), label)));
}
function nextStamp() {
  S.lastStamp = Math.max(S.lastStamp + 1, Date.now());
  return S.lastStamp;
}
function makeChannel() {
  if (!S.channel) S.channel = b64urlEncode(crypto.getRandomValues(new Uint8Array(16)));
}
// One sealed request: the fields, then the path, the stamp and the channel.
async function sealRequest(path, fields) {
  var o = Object.assign({}, fields || {});
  var stamp = nextStamp();
  o.p = path; o.t = stamp;
  if (S.channel) o.c = S.channel;
  var sealed = b64urlEncode(await seal(enc.encode(JSON.stringify(o)), requestLabel()));
  return { sealed: sealed, stamp: stamp, channel: S.channel, label: S.channel ? replyLabel(S.channel, stamp) : requestLabel() };
}
// A GET route carries its sealed request in the query.
async function get(path) {
  if (!hasKey()) return null;
  try {
    var r = await sealRequest(path);
    var reply = await fetch(path + "?sealed=" + r.sealed, { cache: "no-store" });
    if (!reply.ok) return null;
    return await openJSON(reply, r.label);
  } catch (e) { return null; }
}
async function post(path, fields) {
  if (!hasKey()) return null;
  try {
    var r = await sealRequest(path, fields);
    var reply = await fetch(path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ sealed: r.sealed }) });
    if (!reply.ok) return null;
    return await openJSON(reply, r.label);
  } catch (e) { return null; }
}

// ---- status
function showHint() {
  log(S.armed ? "单指点 = 点击 · 单指划 = 滚动 · 长按后拖 = 拖拽 · 双指缩放" : "输入已锁定：单指拖动画面 · 双指缩放 · 双击复原");
}
function applyStatus(st) {
  if (!st) return;
  if (st.features && !S.channel) makeChannel();
  if (Array.isArray(st.displays)) S.displays = st.displays;
  if (S.display == null && S.displays.length) S.display = S.displays[0].id;
  var chosen = S.displays.find(function (d) { return d.id === S.display; }) || S.displays[0];
  if (chosen) { S.pointW = chosen.width; S.pointH = chosen.height; }
  var armed = !!st.armed;
  if (armed !== S.armed) { S.armed = armed; showHint(); }
  var pill = $("pill");
  pill.className = "";
  if (!st.screenCapture) { pill.textContent = "缺录屏权限"; pill.className = "warn"; }
  else if (!st.accessibility) { pill.textContent = "只读 · 缺辅助功能权限"; pill.className = "warn"; }
  else if (!st.armed) { pill.textContent = "输入已锁定"; }
  else { pill.textContent = st.secureInput ? "已解锁 · 密码框" : "已解锁"; pill.className = "amber"; }
  var arm = $("arm");
  arm.textContent = S.armed ? "锁定输入" : "解锁输入";
  arm.classList.toggle("on", S.armed);
  var screens = $("screens");
  screens.textContent = "";
  if (S.displays.length > 1) {
    S.displays.forEach(function (d) {
      var b = document.createElement("button");
      b.textContent = d.width + "×" + d.height;
      if (d.id === S.display) b.className = "on";
      b.onclick = function () { S.display = d.id; refreshStatus(); openStream(); };
      screens.appendChild(b);
    });
  }
}
async function refreshStatus() { applyStatus(await get("/status")); }

// ---- stream
function fatal(text) {
  $("fatal").textContent = text;
  $("fatal").hidden = false;
  stage.hidden = true;
}
function frameDuration() { return Math.round(1000000 / Number($("fps").value)); }
function closeDecoder() {
  if (S.decoder && S.decoder.state !== "closed") { try { S.decoder.close(); } catch (e) {} }
  S.decoder = null;
}
function restart() {
  if (S.restartTimer) return;
  S.restartTimer = setTimeout(function () { S.restartTimer = null; openStream(); }, 800);
}
function configure(payload) {
  var headerLength = (payload[0] << 8) | payload[1];
  var header = JSON.parse(dec.decode(payload.subarray(2, 2 + headerLength)));
  var avcC = payload.slice(2 + headerLength);
  closeDecoder();
  canvas.width = header.width; canvas.height = header.height;
  var decoder = new VideoDecoder({
    output: function (frame) {
      ctx.drawImage(frame, 0, 0, canvas.width, canvas.height);
      frame.close();
      S.frames++;
      S.decoded = (S.decoded || 0) + 1;
    },
    error: function () {
      if (S.decoder !== decoder) return;
      log("解码出错，正在重连…");
      closeDecoder();
      restart();
    }
  });
  decoder.configure({ codec: header.codec, description: avcC, codedWidth: header.width, codedHeight: header.height, optimizeForLatency: true });
  S.decoder = decoder;
  S.ts = 0;
}
function packet(plain) {
  var type = plain[0], payload = plain.subarray(1);
  if (type === 0) { configure(payload); return; }
  if ((type !== 1 && type !== 2) || !S.decoder || S.decoder.state !== "configured") return;
  var d = frameDuration();
  try {
    S.decoder.decode(new EncodedVideoChunk({ type: type === 1 ? "key" : "delta", timestamp: S.ts, duration: d, data: payload }));
  } catch (e) { log("丢帧，等下一个关键帧"); }
  S.ts += d;
}
async function openStream() {
  if (!hasKey()) { fatal("请在 Mobrel app 里打开远程操作：画面是端到端加密的，浏览器里没有密钥。"); return; }
  if (typeof VideoDecoder === "undefined") { fatal("这个浏览器不支持 WebCodecs，放不了画面。iOS 请用 Safari 16.4 以上。"); return; }
  if (S.restartTimer) { clearTimeout(S.restartTimer); S.restartTimer = null; }
  if (S.stream) S.stream.abort();
  var controller = new AbortController();
  S.stream = controller;
  try {
    var r = await sealRequest("/stream");
    var q = "?sealed=" + r.sealed + "&w=" + $("width").value + "&fps=" + $("fps").value + "&bitrate=" + Number($("bitrate").value) * 1000;
    if (S.display != null) q += "&display=" + S.display;
    var reply = await fetch("/stream" + q, { signal: controller.signal, cache: "no-store" });
    if (!reply.ok || !reply.body) { if (S.stream === controller) restart(); return; }
    var reader = reply.body.getReader();
    var buffer = new Uint8Array(0), part = 0;
    for (;;) {
      var next = await reader.read();
      if (next.done) break;
      S.bytes += next.value.length;
      var joined = new Uint8Array(buffer.length + next.value.length);
      joined.set(buffer); joined.set(next.value, buffer.length);
      buffer = joined;
      while (buffer.length >= 5) {
        var n = ((buffer[0] << 24) >>> 0) + (buffer[1] << 16) + (buffer[2] << 8) + buffer[3];
        if (buffer.length < 4 + n) break;
        var plain = await open(buffer.subarray(4, 4 + n), r.label + "|" + part);
        part++;
        buffer = buffer.slice(4 + n);
        packet(plain);
      }
    }
  } catch (e) {
    if (controller.signal.aborted) return;
  }
  if (S.stream === controller && !controller.signal.aborted) restart();
}
setInterval(function () {
  $("stats").textContent = Math.round(S.bytes / 1024) + " KB · " + S.frames + " 帧";
  S.bytes = 0; S.frames = 0;
}, 1000);

// ---- view
function clampView() {
  var v = S.view, w = stage.clientWidth, h = stage.clientHeight;
  v.s = Math.min(5, Math.max(1, v.s));
  v.x = Math.min(0, Math.max(w * (1 - v.s), v.x));
  v.y = Math.min(0, Math.max(h * (1 - v.s), v.y));
  if (v.s === 1) { v.x = 0; v.y = 0; canvas.style.transform = ""; }
  else canvas.style.transform = "translate(" + v.x + "px," + v.y + "px) scale(" + v.s + ")";
  var tag = $("zoomTag");
  tag.hidden = !(v.s > 1.01);
  tag.textContent = v.s.toFixed(1) + "×";
}
function resetView() { S.view = { s: 1, x: 0, y: 0 }; clampView(); }
function remotePoint(cx, cy) {
  var r = canvas.getBoundingClientRect();
  return { x: (cx - r.left) / r.width * S.pointW, y: (cy - r.top) / r.height * S.pointH };
}
function stagePoint(cx, cy) { var r = stage.getBoundingClientRect(); return { x: cx - r.left, y: cy - r.top }; }
function modsText() { return ["cmd", "shift", "alt", "ctrl"].filter(function (m) { return S.mods.has(m); }).join(","); }
function clearMods() {
  S.mods.clear();
  document.querySelectorAll("[data-mod]").forEach(function (b) { b.classList.remove("on"); });
}
function flash(cx, cy) {
  var p = stagePoint(cx, cy), ring = $("ring");
  ring.style.transition = "none"; ring.style.left = p.x + "px"; ring.style.top = p.y + "px"; ring.style.opacity = "1";
  requestAnimationFrame(function () { ring.style.transition = "opacity 380ms"; ring.style.opacity = "0"; });
}
function twoFingerStart() {
  var pts = Array.from(S.pointers.values());
  var a = pts[0], b = pts[1];
  var mid = stagePoint((a.x + b.x) / 2, (a.y + b.y) / 2);
  S.gesture = { kind: "pinch", d0: Math.max(1, Math.hypot(a.x - b.x, a.y - b.y)), s0: S.view.s,
    px: (mid.x - S.view.x) / S.view.s, py: (mid.y - S.view.y) / S.view.s };
}
function panStart(p) { S.gesture = { kind: "pan", lx: p.x, ly: p.y, sx: p.x, sy: p.y, t0: Date.now(), moved: false }; }
function cancelDragTimer(g) { if (g && g.timer) { clearTimeout(g.timer); g.timer = null; } }

stage.addEventListener("pointerdown", function (e) {
  if (e.pointerType === "mouse" && e.button !== 0) return;
  stage.setPointerCapture && stage.setPointerCapture(e.pointerId);
  var g = S.gesture;
  if (g && g.kind === "input" && g.drag) return;  // drag mode ignores further fingers
  S.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
  if (S.pointers.size >= 2) {
    cancelDragTimer(g);
    twoFingerStart();
    return;
  }
  if (!S.armed) { panStart({ x: e.clientX, y: e.clientY }); return; }
  var input = { kind: "input", sx: e.clientX, sy: e.clientY, lx: e.clientX, ly: e.clientY, t0: Date.now(), moved: false, drag: false,
    ax: 0, ay: 0, lastScroll: 0, timer: null };
  input.timer = setTimeout(function () {
    input.timer = null;
    if (S.gesture !== input || input.moved) return;
    input.drag = true;
    $("dragTag").hidden = false;
    if (navigator.vibrate) navigator.vibrate(18);
  }, 500);
  S.gesture = input;
});
stage.addEventListener("pointermove", function (e) {
  if (!S.pointers.has(e.pointerId)) return;
  S.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
  var g = S.gesture;
  if (!g) return;
  if (g.kind === "pinch" && S.pointers.size >= 2) {
    var pts = Array.from(S.pointers.values()), a = pts[0], b = pts[1];
    var mid = stagePoint((a.x + b.x) / 2, (a.y + b.y) / 2);
    S.view.s = Math.min(5, Math.max(1, g.s0 * Math.hypot(a.x - b.x, a.y - b.y) / g.d0));
    S.view.x = mid.x - g.px * S.view.s; S.view.y = mid.y - g.py * S.view.s;
    clampView();
    return;
  }
  if (g.kind === "pan") {
    if (Math.hypot(e.clientX - g.sx, e.clientY - g.sy) > 8) g.moved = true;
    S.view.x += e.clientX - g.lx; S.view.y += e.clientY - g.ly;
    g.lx = e.clientX; g.ly = e.clientY;
    clampView();
    return;
  }
  if (g.kind === "input") {
    if (!g.moved && Math.hypot(e.clientX - g.sx, e.clientY - g.sy) > 8) { g.moved = true; if (!g.drag) cancelDragTimer(g); }
    if (g.drag) { g.lx = e.clientX; g.ly = e.clientY; return; }
    if (g.moved) {
      var r = canvas.getBoundingClientRect();
      g.ax += (e.clientX - g.lx) / r.width * S.pointW;
      g.ay += (e.clientY - g.ly) / r.height * S.pointH;
      var now = Date.now();
      if (now - g.lastScroll >= 60 && (Math.abs(g.ax) > 1 || Math.abs(g.ay) > 1)) {
        var start = remotePoint(g.sx, g.sy);
        post("/scroll", { x: start.x, y: start.y, dx: Math.round(g.ax), dy: Math.round(g.ay), mods: modsText() });
        g.ax = 0; g.ay = 0; g.lastScroll = now;
      }
    }
    g.lx = e.clientX; g.ly = e.clientY;
  }
});
function pointerEnd(e, cancelled) {
  if (!S.pointers.has(e.pointerId)) return;
  S.pointers.delete(e.pointerId);
  var g = S.gesture;
  if (!g) return;
  if (g.kind === "pinch") {
    if (S.pointers.size === 1) { var rest = Array.from(S.pointers.values())[0]; panStart(rest); S.gesture.moved = true; }
    else if (S.pointers.size === 0) S.gesture = null;
    return;
  }
  S.gesture = null;
  cancelDragTimer(g);
  $("dragTag").hidden = true;
  if (cancelled) return;
  var held = Date.now() - g.t0;
  if (g.kind === "pan") {
    if (g.moved || held >= 700) return;
    var now = Date.now();
    if (S.view.s > 1.01 && now - S.lastTap <= 320) { resetView(); S.lastTap = 0; return; }
    S.lastTap = now;
    log("输入已锁定 — 点右上角「解锁输入」后才能点击");
    return;
  }
  if (g.drag) {
    if (!g.moved) return;  // a long press without a move drags nothing
    log("拖拽…");
    var a = remotePoint(g.sx, g.sy), b = remotePoint(e.clientX, e.clientY);
    post("/drag", { x1: a.x, y1: a.y, x2: b.x, y2: b.y, mods: modsText() }).then(applyFocus);
    return;
  }
  if (!g.moved && held < 700) {
    flash(e.clientX, e.clientY);
    var p = remotePoint(e.clientX, e.clientY);
    post("/click", { x: p.x, y: p.y, mods: modsText() }).then(applyFocus);
    clearMods();
  }
}
stage.addEventListener("pointerup", function (e) { pointerEnd(e, false); });
stage.addEventListener("pointercancel", function (e) { pointerEnd(e, true); });

// ---- focus, text, keys
function textField(secure) {
  var t = $("text");
  t.type = secure ? "password" : "text";
  t.autocomplete = secure ? "current-password" : "off";
}
function applyFocus(f) {
  if (!f) return;
  if (f.locked === true) { log("输入已锁定 — 点右上角解锁"); return; }
  if (f.trusted === false) { log("发不出去：缺辅助功能权限"); return; }
  if (f.isSecure === true || f.secureInput === true) { textField(true); $("text").focus(); log("密码框 · 可用 iPhone 钥匙串填充"); return; }
  if (f.isTextField === true) { textField(false); $("text").focus(); log("输入框" + (f.title ? " · " + f.title : "")); return; }
  if (f.focused === true) { log("焦点：" + (f.role || "?") + (f.title ? " · " + f.title : "")); return; }
  textField(false);
  log("已点击（这个 app 不暴露辅助功能树，用下面的键盘打字）");
}
async function sendText() {
  var t = $("text"), text = t.value;
  if (!text) return;
  var r = await post("/type", { text: text });
  if (r && r.locked === true) { log("输入已锁定"); return; }
  log("已输入 " + Array.from(text).length + " 个字符");
  t.value = "";
}
$("send").onclick = sendText;
$("text").addEventListener("keydown", function (e) { if (e.key === "Enter") { e.preventDefault(); sendText(); } });
document.querySelectorAll("[data-mod]").forEach(function (b) {
  b.onclick = function () {
    var m = b.getAttribute("data-mod");
    if (S.mods.has(m)) S.mods.delete(m); else S.mods.add(m);
    b.classList.toggle("on", S.mods.has(m));
  };
});
document.querySelectorAll("[data-key]").forEach(function (b) {
  b.onclick = async function () {
    var k = b.getAttribute("data-key");
    var r = await post("/key", { key: k, mods: modsText() });
    log(r && r.locked === true ? "输入已锁定" : "按下 " + k);
    clearMods();
  };
});

// ---- element panel
function escapeText(t) { return String(t).replace(/&/g, "&amp;").replace(/</g, "&lt;"); }
$("elementsButton").onclick = async function () {
  var panel = $("panel");
  if (!panel.hidden) { panel.hidden = true; return; }
  panel.textContent = "读取中…";
  panel.hidden = false;
  var w = await get("/elements");
  panel.textContent = "";
  if (!w || w.trusted !== true) { panel.textContent = "需要辅助功能权限"; return; }
  var head = document.createElement("div");
  head.className = "row";
  head.innerHTML = "<b>窗口</b>" + escapeText((w.app || "") + " · " + (w.title || ""));
  panel.appendChild(head);
  var shown = 0;
  (w.elements || []).forEach(function (el) {
    if (!el.label) return;
    shown++;
    var row = document.createElement("div");
    row.className = "row";
    row.innerHTML = "<b>" + escapeText(String(el.role || "").replace("AX", "")) + "</b>" + escapeText(el.label);
    row.onclick = async function () {
      var r = await post("/press", { x: el.x, y: el.y });
      log(r && r.method === "pressed" ? "已按下（AXPress）" : "已点击（坐标回落）");
      panel.hidden = true;
    };
    panel.appendChild(row);
  });
  if (!shown) {
    var none = document.createElement("div");
    none.className = "row";
    none.textContent = "这个窗口没暴露可点元素";
    panel.appendChild(none);
  }
};

// ---- header
$("arm").onclick = async function () {
  var r = await post("/arm", { on: !S.armed });
  if (!r) { log("发不出去，稍后再试"); return; }
  S.armed = !!r.armed;
  log(S.armed ? "输入已解锁（10 分钟无操作自动锁回）" : "输入已锁定：单指拖动画面");
  refreshStatus();
};
$("settingsButton").onclick = function () { $("settings").hidden = !$("settings").hidden; };
["bitrate", "width", "fps"].forEach(function (id) { $(id).addEventListener("change", openStream); });
if (M.embedded === true) { $("arm").hidden = true; $("title").hidden = true; }
window.addEventListener("resize", clampView);
document.addEventListener("visibilitychange", function () {
  if (document.visibilityState === "visible") { refreshStatus(); openStream(); }
});

if (hasKey()) makeChannel();
showHint();
refreshStatus();
openStream();
setInterval(refreshStatus, 4000);
})();
</script>
</body>
</html>
)MOBRELPAGE";

}  // namespace mobrel::protocol
