// A phone in JavaScript, written from docs/protocol.md and docs/schema/wire.schema.json alone:
// it pairs through a pairing link, starts a task, sees it through to its notice and fetches a
// transcript page. The end-to-end suite runs it against the real agent to keep the page enough.
//
//   node phone.mjs --link <mobrel://pair?...> --project <path> --prompt <text>
//                  [--source codex] [--name <phone name>] [--timeout <seconds>] [--hold]
//
// Progress goes to stdout as one JSON object a line ({"step": ...}); the last line is
// {"step":"done", ...} with what the phone saw. Any failure ends it with status 1 and a
// {"step":"failed","error":...} line. The pair key never leaves this process.
//
// --hold: after the claim, wait for a line on stdin before looking for the computer, and count
// only what arrives after it (for a caller that starts the computer's long-running agent then:
// `mobrel-agent pair` ends soon after the claim).
//
// `ws` is looked up in MOBREL_PEERS_DIR (else ~/.cache/mobrel-test-peers), where scripts/setup
// installs it.
import crypto from "node:crypto";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";

import { b64, canonical, keyEnvelope, labels, now, Opener, purposeKeys, sealRecord, unb64 } from "./wire.mjs";

const peersDir =
  process.env.MOBREL_PEERS_DIR ||
  path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), ".cache"), "mobrel-test-peers");
const WebSocket = createRequire(path.join(peersDir, "package.json"))("ws");

// ---- the phone (sections 11 and 12) ----

class Phone {
  constructor(relay, pairing) {
    this.relay = relay.replace(/\/+$/, "");
    this.pairing = pairing; // { pairId, clientToken, root, agentId }
    this.opener = new Opener(pairing.root);
    this.tasks = new Map();
    this.results = new Map();
    this.notices = [];
    this.pages = [];
    this.snapshot = null;
    this.waiters = [];
  }

  static async claim(link, name) {
    const url = new URL(link);
    if (url.protocol !== "mobrel:" || url.host !== "pair") throw new Error("not a pairing link");
    const item = (k) => url.searchParams.get(k);
    const relay = item("relay");
    const code = item("code");
    if (!relay || !code) throw new Error("the pairing link lacks relay or code");
    let root;
    let agentId = item("agent");
    const body = { code };
    if (item("key")) {
      root = unb64(item("key")); // an invitation into an existing group
    } else {
      if (!agentId || !item("pk")) throw new Error("a new-group link needs agent and pk");
      root = crypto.randomBytes(32);
      body.keyEnvelope = keyEnvelope(root, item("pk"), agentId);
    }
    if (root.length !== 32) throw new Error("the pair key is not 32 bytes");
    body.sealedName = sealRecord(purposeKeys(root).content, labels.client(), name);
    const reply = await fetch(`${relay.replace(/\/+$/, "")}/pair/claim`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: canonical(body),
    });
    if (reply.status !== 201) throw new Error(`claim answered ${reply.status}: ${await reply.text()}`);
    const claimed = await reply.json();
    if (!agentId) agentId = claimed.agents?.[0]?.agentId;
    if (!agentId) throw new Error("the claim named no computer");
    return new Phone(relay, { pairId: claimed.pairId, clientToken: claimed.clientToken, root, agentId });
  }

  get headers() {
    return { Authorization: `Bearer ${this.pairing.clientToken}`, "X-Pair-Id": this.pairing.pairId };
  }

  connect() {
    const ws = new WebSocket(`${this.relay.replace(/^http/, "ws")}/client/ws`, { headers: this.headers });
    this.ws = ws;
    ws.on("message", (data, isBinary) => {
      if (isBinary) return;
      try {
        const frame = JSON.parse(data.toString("utf8"));
        if (frame.type === "snapshot" && frame.snapshot) {
          this.apply({ kind: "snapshot", snapshot: this.opener.snapshot(frame.snapshot) });
        } else if (frame.type === "event" && frame.event) {
          this.apply(this.opener.event(frame.event));
        }
      } catch (error) {
        this.fail(new Error(`a frame did not open: ${error.message}`));
      }
    });
    ws.on("error", (error) => this.fail(error));
    ws.on("close", () => this.fail(new Error("the relay closed the phone's link")));
    return new Promise((resolve, reject) => {
      ws.once("open", resolve);
      ws.once("error", reject);
    });
  }

  close() {
    this.closing = true;
    this.ws?.close();
  }

  apply(event) {
    switch (event.kind) {
      case "snapshot":
        this.snapshot = event.snapshot;
        this.tasks = new Map(event.snapshot.tasks.map((t) => [t.id, t]));
        for (const r of event.snapshot.recentResults) if (!this.results.has(r.commandId)) this.results.set(r.commandId, r);
        break;
      case "taskUpdated": this.tasks.set(event.task.id, event.task); break;
      case "taskRemoved": this.tasks.delete(event.taskId); break;
      case "commandResult": this.results.set(event.commandResult.commandId, event.commandResult); break;
      case "notify": this.notices.push(event.notify); break;
      case "taskMessages": this.pages.push(event.taskMessages); break;
    }
    report({ step: "event", kind: event.kind, ...(event.task ? { task: event.task.id, status: event.task.status } : {}) });
    this.check();
  }

  check() {
    this.waiters = this.waiters.filter((w) => {
      const value = w.test();
      if (value) w.resolve(value);
      return !value;
    });
  }

  fail(error) {
    if (this.closing) return;
    for (const w of this.waiters) w.reject(error);
    this.waiters = [];
    this.failure ??= error;
  }

  // Resolves with the first truthy value of `test` over the phone's view.
  until(what, test) {
    if (this.failure) return Promise.reject(this.failure);
    const value = test();
    if (value) return Promise.resolve(value);
    report({ step: "waiting", for: what });
    return new Promise((resolve, reject) => this.waiters.push({ what, test, resolve, reject }));
  }

  async send(kind, payload) {
    const id = `cmd-${b64(crypto.randomBytes(12))}`;
    const { agentId } = this.pairing;
    const createdAt = now();
    const command = { id, createdAt, agentId, kind, [kind]: payload };
    const content = this.opener.keys.content;
    const sealed = { id, agentId, createdAt, sealed: sealRecord(content, labels.command(agentId, id), command) };
    const reply = await fetch(`${this.relay}/client/commands`, {
      method: "POST",
      headers: { ...this.headers, "Content-Type": "application/json" },
      body: canonical(sealed),
    });
    if (reply.status !== 202) throw new Error(`posting ${kind} answered ${reply.status}: ${await reply.text()}`);
    const accepted = await reply.json();
    report({ step: "sent", kind, id, delivered: accepted.delivered });
    return id;
  }

  async result(id) {
    const result = await this.until(`the result of ${id}`, () => this.results.get(id));
    if (!result.ok) throw new Error(`command ${id} failed: ${result.error ?? "(no error text)"}`);
    return result;
  }
}

// ---- the run ----

function report(line) {
  process.stdout.write(`${JSON.stringify(line)}\n`);
}

async function run(options) {
  const phone = await Phone.claim(options.link, options.name);
  const { agentId } = phone.pairing;
  report({ step: "claimed", agentId });
  await phone.connect();
  if (options.hold) {
    report({ step: "holding" });
    await new Promise((resolve) => process.stdin.once("data", resolve));
    process.stdin.pause();
    phone.snapshot = null;
  }

  // The computer is ready once its own AgentInfo (from its snapshot) offers the connector.
  await phone.until("the computer's connector", () => {
    const agent = phone.snapshot?.agents.find((a) => a.agentId === agentId);
    return agent?.connectors.find(
      (c) => c.kind === options.source && c.enabled && c.available && c.canStartTask !== false);
  });
  report({ step: "ready" });

  const start = await phone.result(
    await phone.send("startTask", { source: options.source, projectPath: options.project, prompt: options.prompt }));
  const taskId = start.taskId;
  if (!taskId) throw new Error("startTask named no task");
  report({ step: "started", taskId });

  const task = await phone.until("the finished task", () => {
    const t = phone.tasks.get(taskId);
    return t && ["completed", "failed", "interrupted"].includes(t.status) && t;
  });
  if (task.status !== "completed") throw new Error(`the task ended ${task.status}: ${task.lastMessage ?? ""}`);
  const notice = await phone.until(
    "the TASK_DONE notice", () => phone.notices.find((n) => n.taskId === taskId && n.category === "TASK_DONE"));

  const fetched = phone.pages.length;
  await phone.result(await phone.send("fetchMessages", { taskId, limit: 50 }));
  const page = await phone.until(
    "the transcript page", () => phone.pages.slice(fetched).find((p) => p.taskId === taskId));
  phone.close();

  const last = page.messages.at(-1);
  report({
    step: "done",
    agentId,
    taskId,
    status: task.status,
    lastMessage: task.lastMessage ?? null,
    notice: { category: notice.category, title: notice.title, body: notice.body },
    page: { count: page.messages.length, hasMore: page.hasMore, last: last ? { role: last.role, text: last.text } : null },
  });
}

const { values } = parseArgs({
  options: {
    link: { type: "string" },
    project: { type: "string" },
    prompt: { type: "string" },
    source: { type: "string", default: "codex" },
    name: { type: "string", default: "Node phone" },
    timeout: { type: "string", default: "120" },
    hold: { type: "boolean", default: false },
  },
});
if (!values.link || !values.project || !values.prompt) {
  process.stderr.write("usage: node phone.mjs --link <link> --project <path> --prompt <text>\n");
  process.exit(2);
}
const timer = setTimeout(() => {
  report({ step: "failed", error: `not done within ${values.timeout} s` });
  process.exit(1);
}, Number(values.timeout) * 1000);
run(values).then(
  () => {
    clearTimeout(timer);
    process.exit(0);
  },
  (error) => {
    report({ step: "failed", error: error.message });
    process.exit(1);
  });
