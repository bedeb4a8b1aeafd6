// An ACP agent "started at the computer" on the ACP TypeScript SDK that connects back to the
// host over its reverse-link socket instead of being launched by it: it says _mobrel/hello,
// then serves session/new and session/prompt over the same connection (a prompt "text <words>"
// answers with one chunk of the words, anything else with "linked <prompt>"), end_turn.
// Environment:
//   MOBREL_ACP_SDK      path of the SDK's dist/v1/stable/acp.js (required)
//   MOBREL_ACP_SOCKET   the socket path (required)
//   MOBREL_ACP_LINK_ID  the agent id the hello names (required)
//   MOBREL_ACP_VERSION  the extension version the hello names (default 1)
// Prints the hello's reply as one JSON line on standard output; exits when the host closes.
import { createConnection } from "node:net";
import { Readable, Writable } from "node:stream";

const sdk = await import(process.env.MOBREL_ACP_SDK);
const { agent, ndJsonStream } = sdk;

let counter = 0;
const app = agent({ name: "mobrel-reverse-link-agent" })
  .onRequest("session/new", (ctx) => ({ sessionId: `link-${process.pid}-${++counter}` }))
  .onRequest("session/prompt", async (ctx) => {
    const text = (ctx.params.prompt || []).map((block) => block.text || "").join("");
    const answer = text.startsWith("text ") ? text.slice(5) : `linked ${text}`;
    await ctx.client.notify("session/update", {
      sessionId: ctx.params.sessionId,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: answer } },
    });
    return { stopReason: "end_turn" };
  });

const socket = createConnection(process.env.MOBREL_ACP_SOCKET);
await new Promise((resolve, reject) => {
  socket.once("connect", resolve);
  socket.once("error", reject);
});
const stream = ndJsonStream(Writable.toWeb(socket), Readable.toWeb(socket));
try {
  await app.connectWith(stream, async (client) => {
  const reply = await client.request("_mobrel/hello", {
    id: process.env.MOBREL_ACP_LINK_ID,
    version: Number(process.env.MOBREL_ACP_VERSION || "1"),
    pid: process.pid,
    capabilities: { prompt: true, cancel: true, newSession: true },
  });
  process.stdout.write(JSON.stringify(reply) + "\n");
  await new Promise((resolve) => socket.once("close", resolve));
  });
} catch {
  // The host closed the link.
}
process.exit(0);
