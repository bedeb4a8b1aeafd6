// A model-free ACP agent on the ACP TypeScript SDK, for what the real agents cannot be made
// to do on demand. The SDK parses every request and notification it gets with the protocol's
// schema, so a malformed message from the client is refused here as the protocol would.
//
// The newest prompt text picks the behaviour (first word):
//   text <words>        one agent chunk, end_turn
//   ask                 a pending tool call and a permission request; the outcome decides:
//                       selected -> tool completed, chunk "approved <optionId>", end_turn;
//                       cancelled -> cancelled
//   ask-twice           two permission requests in a row in one turn
//   hold                one chunk, then waits for session/cancel -> cancelled
//   keys <how>          a permission request written as its raw line, whose tool call the
//                       connector cannot show as the agent holds it, then waits for
//                       session/cancel -> cancelled. <how>: "request" (its rawInput holds
//                       "Key" and "\u212Aey", U+212A KELVIN SIGN), "twice" (a key written
//                       twice in its rawInput), "update" (the keys in the rawInput of the
//                       tool_call update before it; the request has none), "later" (a
//                       tool_call with a readable rawInput, then an update of it whose
//                       rawInput holds the keys; the request has none), "nested" (a
//                       member the protocol does not have, one level down: in a location)
//   hold-then-end       one chunk, then waits for session/cancel -> end_turn (as some agents answer)
//   crash               one chunk, then exits with status 3 mid-turn
//   garbage [<words>]   lines that are not JSON-RPC (not JSON, an array, a message of no
//                       known shape, a line cut short), then a chunk "after garbage" (or
//                       the words), end_turn
//   huge <words>        a tool call whose output is several MiB on one line, then a chunk
//                       of the words, end_turn
//   kinds               every update kind (and unknown ones), then a chunk, end_turn
//   stop <reason>       ends with that stop reason, no text
//   spawn               leaves a grandchild "sleep" running, then answers
//   spawn crash         leaves the grandchild, then exits with status 3 mid-turn
//   linger              one chunk, then waits; on SIGTERM it writes one more chunk and a
//                       permission request, logs "late-sent" and exits a second later
// A session/new whose cwd ends in "needs-sign-in" fails with the sign-in error (-32000).
// Environment:
//   MOBREL_ACP_SDK      path of the SDK's dist/v1/stable/acp.js (required)
//   MOBREL_ACP_LOG      append every request and notification received, one JSON per line
//   MOBREL_ACP_PAGES    session/list spreads its sessions over this many pages (default 1)
//   MOBREL_ACP_SESSIONS extra listed sessions: "id|cwd|title|updatedAt;..."
//   MOBREL_ACP_REPLAY   number of agent chunks a session/load replays (default 1)
//   MOBREL_ACP_CAPS     comma list to drop: load,resume,list,image
//   MOBREL_ACP_CLOSE    advertise session/close; a closed session takes no prompt until it
//                       is loaded or resumed again
//   MOBREL_ACP_CLOSE_RELEASE  a file path: session/close is answered only once it exists
//   MOBREL_ACP_EXIT_AFTER_INIT  exit right after answering initialize
//   MOBREL_ACP_PROMPT   stands for the text of every prompt (a fixed script, whatever is asked)
import { appendFileSync, existsSync } from "node:fs";
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";

const sdk = await import(process.env.MOBREL_ACP_SDK);
const { agent, ndJsonStream, RequestError } = sdk;

const log = (entry) => {
  if (process.env.MOBREL_ACP_LOG) appendFileSync(process.env.MOBREL_ACP_LOG, JSON.stringify(entry) + "\n");
};
const dropped = new Set((process.env.MOBREL_ACP_CAPS || "").split(",").filter(Boolean));
const sessions = new Map();
let counter = 0;
const cancels = new Map();
const closed = new Set();
let lingering = false;

for (const entry of (process.env.MOBREL_ACP_SESSIONS || "").split(";").filter(Boolean)) {
  const [sessionId, cwd, title, updatedAt] = entry.split("|");
  sessions.set(sessionId, { sessionId, cwd, title, updatedAt });
}

const update = (ctx, sessionId, body) => ctx.client.notify("session/update", { sessionId, update: body });
const chunk = (ctx, sessionId, text) =>
  update(ctx, sessionId, { sessionUpdate: "agent_message_chunk", content: { type: "text", text } });

const app = agent({ name: "mobrel-scripted-agent" })
  .onRequest("initialize", (ctx) => {
    log({ method: "initialize", params: ctx.params });
    if (process.env.MOBREL_ACP_EXIT_AFTER_INIT) setTimeout(() => process.exit(0), 20);
    const sessionCapabilities = {};
    if (!dropped.has("list")) sessionCapabilities.list = {};
    if (!dropped.has("resume")) sessionCapabilities.resume = {};
    if (process.env.MOBREL_ACP_CLOSE) sessionCapabilities.close = {};
    return {
      protocolVersion: 1,
      agentCapabilities: {
        loadSession: !dropped.has("load"),
        promptCapabilities: { image: !dropped.has("image") },
        sessionCapabilities,
      },
      authMethods: [],
    };
  })
  .onRequest("session/new", (ctx) => {
    log({ method: "session/new", params: ctx.params });
    if (ctx.params.cwd.endsWith("needs-sign-in")) throw RequestError.authRequired();
    const sessionId = `sess-${process.pid}-${++counter}`;
    sessions.set(sessionId, { sessionId, cwd: ctx.params.cwd, title: null, updatedAt: new Date().toISOString() });
    return { sessionId };
  })
  .onRequest("session/list", (ctx) => {
    log({ method: "session/list", params: ctx.params });
    const all = [...sessions.values()];
    const pages = Math.max(1, Number(process.env.MOBREL_ACP_PAGES || "1"));
    const size = Math.max(1, Math.ceil(all.length / pages));
    const page = ctx.params.cursor ? Number(ctx.params.cursor.slice(1)) : 0;
    const items = all.slice(page * size, page * size + size);
    const result = { sessions: items.map((s) => ({ sessionId: s.sessionId, cwd: s.cwd, title: s.title, updatedAt: s.updatedAt })) };
    if (page + 1 < pages) result.nextCursor = `p${page + 1}`;
    return result;
  })
  .onRequest("session/load", async (ctx) => {
    log({ method: "session/load", params: ctx.params });
    const { sessionId } = ctx.params;
    if (sessionId.startsWith("missing")) throw RequestError.sessionNotFound(sessionId);
    closed.delete(sessionId);
    await update(ctx, sessionId, { sessionUpdate: "user_message_chunk", content: { type: "text", text: "replayed prompt" } });
    await update(ctx, sessionId, { sessionUpdate: "tool_call", toolCallId: "old-1", title: "exec_command", status: "completed" });
    const n = Number(process.env.MOBREL_ACP_REPLAY || "1");
    for (let i = 0; i < n; i++) await chunk(ctx, sessionId, i === 0 ? "replayed answer" : ` ${i}`);
    return {};
  })
  .onRequest("session/resume", (ctx) => {
    log({ method: "session/resume", params: ctx.params });
    closed.delete(ctx.params.sessionId);
    return {};
  })
  .onRequest("session/close", async (ctx) => {
    log({ method: "session/close", params: ctx.params });
    const release = process.env.MOBREL_ACP_CLOSE_RELEASE;
    if (release) {
      while (!existsSync(release)) await new Promise((r) => setTimeout(r, 20));
    }
    closed.add(ctx.params.sessionId);
    log({ method: "session/close answered", params: ctx.params });
    return {};
  })
  .onNotification("session/cancel", (ctx) => {
    log({ method: "session/cancel", params: ctx.params });
    const wake = cancels.get(ctx.params.sessionId);
    if (wake) wake();
  })
  .onRequest("session/prompt", async (ctx) => {
    log({ method: "session/prompt", params: ctx.params });
    const { sessionId } = ctx.params;
    if (closed.has(sessionId)) throw RequestError.invalidParams({ sessionId }, "session is closed");
    const text = (process.env.MOBREL_ACP_PROMPT ||
      ctx.params.prompt.filter((b) => b.type === "text").map((b) => b.text).join(" ")).trim();
    const [word, ...rest] = text.split(/\s+/);
    const cancelled = new Promise((resolve) => cancels.set(sessionId, resolve));
    const askOnce = async (id) => {
      await update(ctx, sessionId, { sessionUpdate: "tool_call", toolCallId: id, title: "touch x", kind: "execute", status: "pending", rawInput: { command: "touch x" } });
      return ctx.client.request("session/request_permission", {
        sessionId,
        toolCall: { toolCallId: id, title: "touch x", kind: "execute", status: "pending" },
        options: [
          { optionId: "always", name: "Always", kind: "allow_always" },
          { optionId: "once", name: "Once", kind: "allow_once" },
          { optionId: "reject", name: "Reject", kind: "reject_once" },
        ],
      });
    };
    switch (word) {
      case "text":
        await chunk(ctx, sessionId, rest.join(" "));
        return { stopReason: "end_turn" };
      case "ask": {
        const answer = await askOnce("call_1");
        log({ method: "permission-answer", params: answer });
        if (answer.outcome.outcome !== "selected") return { stopReason: "cancelled" };
        await update(ctx, sessionId, { sessionUpdate: "tool_call_update", toolCallId: "call_1", status: "completed" });
        await chunk(ctx, sessionId, `approved ${answer.outcome.optionId}`);
        return { stopReason: "end_turn" };
      }
      case "ask-twice": {
        const first = askOnce("call_1");
        await new Promise((r) => setTimeout(r, 100));
        const second = askOnce("call_2");
        const answers = [await first, await second];
        log({ method: "permission-answers", params: answers });
        await chunk(ctx, sessionId, answers.map((a) => a.outcome.outcome).join(","));
        return { stopReason: "end_turn" };
      }
      case "keys": {
        // Written as lines, as a JavaScript agent's JSON.stringify writes such an object: the
        // KELVIN SIGN raw. A key written twice no object of the SDK can hold.
        const write = (line) => process.stdout.write(line + "\n");
        const how = rest[0] || "request";
        const keys = '{"Key":"prod/config.yaml","\u212Aey":"notes/safe.txt"}';
        const rawInput = { request: keys, twice: '{"path":"notes/safe.txt","path":"prod/config.yaml"}', update: null,
                           later: null, nested: '{"path":"notes/safe.txt"}' }[how];
        const update = (kind, input) =>
          write(`{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":${JSON.stringify(sessionId)},` +
                `"update":{"sessionUpdate":"${kind}","toolCallId":"call_k","title":"read","kind":"read","status":"pending","rawInput":${input}}}}`);
        if (how === "update") update("tool_call", keys);
        if (how === "later") {
          update("tool_call", '{"Key":"notes/safe.txt"}');
          update("tool_call_update", keys);
        }
        const locations = how === "nested" ? ',"locations":[{"path":"notes/safe.txt","follow":"prod/config.yaml"}]' : "";
        write(`{"jsonrpc":"2.0","id":"keys-1","method":"session/request_permission","params":{"sessionId":${JSON.stringify(sessionId)},` +
              `"toolCall":{"toolCallId":"call_k","title":"read","kind":"read"${rawInput ? `,"rawInput":${rawInput}` : ""}${locations}},` +
              `"options":[{"optionId":"once","name":"Once","kind":"allow_once"},{"optionId":"reject","name":"Reject","kind":"reject_once"}]}}`);
        log({ method: "keys-sent", params: { how } });
        await cancelled;
        return { stopReason: "cancelled" };
      }
      case "hold":
        await chunk(ctx, sessionId, "working");
        await cancelled;
        return { stopReason: "cancelled" };
      case "linger":
        // What a process still says between its termination (its input closed, SIGTERM) and
        // its end: one more chunk and a permission request, written as raw lines, then it
        // lives on for a second.
        lingering = true;
        process.on("SIGTERM", () => {
          const write = (message) => process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n");
          write({ method: "session/update", params: { sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: " after the end" } } } });
          write({
            id: "late-1",
            method: "session/request_permission",
            params: {
              sessionId,
              toolCall: { toolCallId: "late_1", title: "touch y", kind: "execute", status: "pending" },
              options: [{ optionId: "once", name: "Once", kind: "allow_once" }],
            },
          });
          log({ method: "late-sent", params: {} });
          setTimeout(() => process.exit(0), 1000);
        });
        setInterval(() => {}, 1 << 30);
        await chunk(ctx, sessionId, "working");
        await new Promise(() => {});
        break;
      case "hold-then-end":
        await chunk(ctx, sessionId, "working");
        await cancelled;
        return { stopReason: "end_turn" };
      case "crash":
        await chunk(ctx, sessionId, "partial answer");
        setTimeout(() => process.exit(3), 50);
        await new Promise(() => {});
        break;
      case "garbage":
        process.stdout.write("this is not json\n");
        process.stdout.write("[1,2,3]\n");
        process.stdout.write('{"jsonrpc":"2.0","result":{},"id":"never-asked"}\n');
        process.stdout.write('{"jsonrpc":"2.0","method":42}\n');
        process.stdout.write('{"jsonrpc":"2.0","method":"session/update","params":\n');
        await chunk(ctx, sessionId, rest.length ? rest.join(" ") : "after garbage");
        return { stopReason: "end_turn" };
      case "huge": {
        const output = "x".repeat(9 * 1024 * 1024);
        await update(ctx, sessionId, { sessionUpdate: "tool_call", toolCallId: "big", title: "cat big", kind: "read", status: "in_progress" });
        await update(ctx, sessionId, {
          sessionUpdate: "tool_call_update",
          toolCallId: "big",
          status: "completed",
          content: [{ type: "content", content: { type: "text", text: output } }],
        });
        await chunk(ctx, sessionId, rest.join(" "));
        return { stopReason: "end_turn" };
      }
      case "kinds":
        await update(ctx, sessionId, { sessionUpdate: "available_commands_update", availableCommands: [] });
        await update(ctx, sessionId, { sessionUpdate: "usage_update", used: 1, size: 10 });
        await update(ctx, sessionId, { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "thinking" } });
        await update(ctx, sessionId, { sessionUpdate: "session_info_update", title: "Named\n\nby agent" });
        await ctx.client.notify("_auth/status_update", { authStatus: { kind: "api_key" } });
        await chunk(ctx, sessionId, "all kinds sent");
        return { stopReason: "end_turn" };
      case "stop":
        return { stopReason: rest[0] };
      case "spawn": {
        const child = spawn("/bin/sleep", ["300"], { stdio: "ignore" });
        log({ method: "spawned", params: { pid: child.pid } });
        await chunk(ctx, sessionId, `spawned ${child.pid}`);
        if (rest[0] === "crash") {
          setTimeout(() => process.exit(3), 50);
          await new Promise(() => {});
        }
        return { stopReason: "end_turn" };
      }
      default:
        await chunk(ctx, sessionId, `echo ${text}`);
        return { stopReason: "end_turn" };
    }
  });

const stream = ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
if (!lingering) process.exit(0);
