// The wire side of the JavaScript phone, from docs/protocol.md alone: base64url, sorted JSON,
// purpose keys, context labels, sealed blobs, the key envelope and the openers of the sealed
// forms, each with the checks the page asks for.
import crypto from "node:crypto";

// ---- encodings (protocol.md, conventions) ----

export const b64 = (bytes) => Buffer.from(bytes).toString("base64url");
export function unb64(text) {
  if (typeof text !== "string" || !/^[A-Za-z0-9+/_-]*={0,2}$/.test(text)) throw new Error("not base64url");
  const bare = text.replace(/=+$/, "");
  if (bare.length % 4 === 1) throw new Error("not base64url");
  return Buffer.from(bare.replace(/\+/g, "-").replace(/\//g, "_"), "base64url");
}

// Compact JSON with every object's members sorted by name, at every depth.
export function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(",")}]`;
  if (value !== null && typeof value === "object") {
    const members = Object.keys(value)
      .filter((k) => value[k] !== undefined && value[k] !== null)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`);
    return `{${members.join(",")}}`;
  }
  return JSON.stringify(value);
}

export const now = () => new Date().toISOString().replace(/\.\d+Z$/, "Z");

// ---- keys, labels, seals (sections 1 to 3) ----

const hkdf = (ikm, salt, info) => Buffer.from(crypto.hkdfSync("sha256", ikm, salt, Buffer.from(info, "ascii"), 32));

export function purposeKeys(root) {
  const zero = Buffer.alloc(32);
  return {
    content: hkdf(root, zero, "mobrel.v1.key.content"),
    notify: hkdf(root, zero, "mobrel.v1.key.notify"),
  };
}

const escapeField = (field) => String(field).replace(/[%|]/g, (c) => (c === "%" ? "%25" : "%7C"));
const label = (prefix, ...fields) => [prefix, ...fields.map(escapeField)].join("|");
export const labels = {
  client: () => "mobrel.v1.client",
  agent: (agentId) => label("mobrel.v1.agent", agentId),
  task: (agentId, taskId) => label("mobrel.v1.task", agentId, taskId),
  projects: (agentId) => label("mobrel.v1.projects", agentId),
  messages: (agentId, taskId) => label("mobrel.v1.messages", agentId, taskId),
  result: (commandId) => label("mobrel.v1.result", commandId),
  notify: (agentId, taskId) => label("mobrel.v1.notify", agentId, taskId),
  command: (agentId, commandId) => label("mobrel.v1.command", agentId, commandId),
  keyEnvelope: (agentId) => label("mobrel.v1.key-envelope", agentId),
};

export function seal(key, context, plaintext, nonce = crypto.randomBytes(12)) {
  const cipher = crypto.createCipheriv("aes-256-gcm", key, nonce, { authTagLength: 16 });
  cipher.setAAD(Buffer.from(context, "utf8"));
  const body = Buffer.concat([cipher.update(plaintext), cipher.final()]);
  return b64(Buffer.concat([Buffer.from([1]), nonce, body, cipher.getAuthTag()]));
}

export function open(key, context, text) {
  const blob = unb64(text);
  if (blob.length < 29) throw new Error("sealed blob is malformed");
  if (blob[0] !== 1) throw new Error("sealed blob has an unsupported version");
  try {
    const decipher = crypto.createDecipheriv("aes-256-gcm", key, blob.subarray(1, 13), { authTagLength: 16 });
    decipher.setAAD(Buffer.from(context, "utf8"));
    decipher.setAuthTag(blob.subarray(blob.length - 16));
    return Buffer.concat([decipher.update(blob.subarray(13, blob.length - 16)), decipher.final()]);
  } catch {
    throw new Error(`cannot open (${context})`);
  }
}

export const sealRecord = (key, context, record, nonce) =>
  seal(key, context, Buffer.from(canonical(record), "utf8"), nonce);
export const openRecord = (key, context, text) => JSON.parse(open(key, context, text).toString("utf8"));

// ---- the key envelope (section 4) ----

export function keyEnvelope(root, offerPublicKey, agentId) {
  const offer = unb64(offerPublicKey);
  if (offer.length !== 32) throw new Error("the link's pk is not 32 bytes");
  const { privateKey, publicKey } = crypto.generateKeyPairSync("x25519");
  const peer = crypto.createPublicKey({ key: { kty: "OKP", crv: "X25519", x: b64(offer) }, format: "jwk" });
  const secret = crypto.diffieHellman({ privateKey, publicKey: peer });
  if (secret.every((b) => b === 0)) throw new Error("the offer key gives an all-zero secret");
  const wrapping = hkdf(secret, offer, "mobrel.v1.key.envelope");
  const epk = publicKey.export({ format: "jwk" }).x;
  return { epk, sealed: seal(wrapping, labels.keyEnvelope(agentId), root) };
}

// ---- opening what the computer sends (section 5) ----

function same(what, a, b) {
  if (a !== b) throw new Error(`${what} does not match`);
}

export class Opener {
  constructor(root) {
    this.keys = purposeKeys(root);
  }
  agent(s) {
    const info = s.sealed
      ? openRecord(this.keys.content, labels.agent(s.agentId), s.sealed)
      : { agentId: s.agentId, name: "", appVersion: "", platform: "macos", connectors: [] };
    same("agentId", info.agentId, s.agentId);
    return { ...info, online: s.online, lastSeenAt: s.lastSeenAt };
  }
  task(s) {
    const task = openRecord(this.keys.content, labels.task(s.agentId, s.id), s.sealed);
    same("task id", `${task.id}|${task.agentId}`, `${s.id}|${s.agentId}`);
    same("updatedAt", task.updatedAt, s.updatedAt);
    return task;
  }
  projects(s) {
    const list = openRecord(this.keys.content, labels.projects(s.agentId), s.sealed);
    for (const project of list) same("project agentId", project.agentId, s.agentId);
    return list;
  }
  messages(s) {
    const page = openRecord(this.keys.content, labels.messages(s.agentId, s.taskId), s.sealed);
    same("messages id", `${page.taskId}|${page.agentId}`, `${s.taskId}|${s.agentId}`);
    return page;
  }
  result(s) {
    if (!s.sealed) return { commandId: s.commandId, finishedAt: s.finishedAt, ok: false, error: s.error ?? "relay" };
    const result = openRecord(this.keys.content, labels.result(s.commandId), s.sealed);
    same("commandId", result.commandId, s.commandId);
    return result;
  }
  notify(s) {
    const notice = openRecord(this.keys.notify, labels.notify(s.agentId, s.taskId), s.sealed);
    same("notify", `${notice.taskId}|${notice.category}`, `${s.taskId}|${s.category}`);
    return notice;
  }
  snapshot(s) {
    return {
      seq: s.seq,
      generatedAt: s.generatedAt,
      agents: s.agents.map((a) => this.agent(a)),
      tasks: s.tasks.map((t) => this.task(t)),
      projects: s.projects.flatMap((p) => this.projects(p)),
      recentResults: s.recentResults.map((r) => this.result(r)),
      recentMessages: s.recentMessages.map((m) => this.messages(m)),
    };
  }
  event(e) {
    const member = {
      snapshot: "snapshot", taskUpdated: "task", taskRemoved: "taskId",
      commandResult: "commandResult", notify: "notify", taskMessages: "taskMessages",
    }[e.kind];
    if (!member) throw new Error(`unknown event kind ${e.kind}`);
    if (e[member] === undefined || e[member] === null) throw new Error(`payload for kind ${e.kind} is missing`);
    const opened = {
      snapshot: (v) => this.snapshot(v), task: (v) => this.task(v), taskId: (v) => v,
      commandResult: (v) => this.result(v), notify: (v) => this.notify(v), taskMessages: (v) => this.messages(v),
    }[member](e[member]);
    return { kind: e.kind, [member]: opened };
  }
}
