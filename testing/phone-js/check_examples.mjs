// Recomputes every worked example of docs/protocol.md (section 13) with this phone's own
// sealing, and opens each sealed form with its opener: the phone and the page agree.
//   node check_examples.mjs <docs/protocol.md>
import { readFileSync } from "node:fs";

import { canonical, labels, Opener, purposeKeys, sealRecord } from "./wire.mjs";

const page = readFileSync(process.argv[2], "utf8");
const blocks = new Map();
for (const [, form, part, text] of page.matchAll(/```json example:(\w+):(record|sealed)\n(.*?)\n```/gs)) {
  blocks.set(`${form}:${part}`, text.trim());
}
const root = Buffer.from([...Array(32).keys()]);
const nonce = Buffer.from([...Array(12).keys()].map((i) => 0xa0 + i));
const keys = purposeKeys(root);
const opener = new Opener(root);
const forms = {
  SealedAgent: { key: keys.content, label: (s) => labels.agent(s.agentId), open: (s) => opener.agent(s) },
  SealedTask: { key: keys.content, label: (s) => labels.task(s.agentId, s.id), open: (s) => opener.task(s) },
  SealedProjects: { key: keys.content, label: (s) => labels.projects(s.agentId), open: (s) => opener.projects(s) },
  SealedMessages: { key: keys.content, label: (s) => labels.messages(s.agentId, s.taskId), open: (s) => opener.messages(s) },
  SealedResult: { key: keys.content, label: (s) => labels.result(s.commandId), open: (s) => opener.result(s) },
  SealedNotify: { key: keys.notify, label: (s) => labels.notify(s.agentId, s.taskId), open: (s) => opener.notify(s) },
  SealedCommand: { key: keys.content, label: (s) => labels.command(s.agentId, s.id), open: null },
};
let failures = 0;
for (const [form, { key, label, open }] of Object.entries(forms)) {
  const record = blocks.get(`${form}:record`);
  const sealed = blocks.get(`${form}:sealed`);
  if (!record || !sealed) {
    console.log(`${form}: no example on the page`);
    ++failures;
    continue;
  }
  const clear = JSON.parse(sealed);
  const value = JSON.parse(record);
  const problems = [];
  if (canonical(value) !== record) problems.push("the record is not in sorted compact form");
  if (sealRecord(key, label(clear), value, nonce) !== clear.sealed) problems.push("sealing gives another text");
  if (open) {
    try {
      open(clear);
    } catch (error) {
      problems.push(`does not open: ${error.message}`);
    }
  }
  console.log(`${form}: ${problems.length ? problems.join("; ") : "ok"}`);
  failures += problems.length;
}
process.exit(failures ? 1 : 0);
