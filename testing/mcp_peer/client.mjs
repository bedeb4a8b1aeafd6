// A real MCP client (the pinned MCP TypeScript SDK) that drives `mobrel mcp` over stdio and
// prints what it saw as one JSON object. Arguments: the mobrel executable, then the tools URL
// and the task token to pass to it (the SDK's stdio transport passes only a default
// environment, so the MOBREL_* variables are given explicitly). MOBREL_MCP_SDK_DIR names the
// SDK's package folder.
const sdkDir = process.env.MOBREL_MCP_SDK_DIR;
const { Client } = await import(`${sdkDir}/dist/esm/client/index.js`);
const { StdioClientTransport } = await import(`${sdkDir}/dist/esm/client/stdio.js`);

const [executable, toolsURL, token] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: executable,
  args: ["mcp"],
  env: { MOBREL_TOOLS_URL: toolsURL, MOBREL_TASK_TOKEN: token, MOBREL_CLI: executable, PATH: process.env.PATH ?? "" },
  stderr: "pipe",
});
const client = new Client({ name: "mobrel-peer-test", version: "1.0.0" });
const out = {};
const textOf = (result) => result.content.map((c) => c.text).join("");
try {
  await client.connect(transport);
  out.serverVersion = client.getServerVersion();
  out.instructions = client.getInstructions();
  const listed = await client.listTools();
  out.tools = listed.tools.map((t) => t.name);
  const link = await client.callTool({ name: "share_link", arguments: { url: "https://example.com/docs", title: "Docs" } });
  out.link = { text: textOf(link), isError: link.isError ?? false };
  const file = await client.callTool({ name: "share_file", arguments: { path: "does-not-exist.png" } });
  out.file = { text: textOf(file), isError: file.isError ?? false };
  const preview = await client.callTool({ name: "share_preview", arguments: { port: 5173 } });
  out.preview = { text: textOf(preview), isError: preview.isError ?? false };
  const badArgument = await client.callTool({ name: "share_preview", arguments: { port: 0 } });
  out.badArgument = { text: textOf(badArgument), isError: badArgument.isError ?? false };
  try {
    await client.callTool({ name: "no_such_tool", arguments: {} });
    out.unknown = { threw: false };
  } catch (error) {
    out.unknown = { threw: true, code: error.code, message: error.message };
  }
  const parallel = await Promise.all([
    client.callTool({ name: "list_shares", arguments: {} }),
    client.ping(),
    client.callTool({ name: "share_link", arguments: { url: "https://example.org/2" } }),
    client.ping(),
    client.callTool({ name: "list_shares", arguments: {} }),
  ]);
  out.parallel = { first: textOf(parallel[0]), pings: [parallel[1], parallel[3]], last: textOf(parallel[4]) };
} catch (error) {
  out.failure = String(error && error.stack ? error.stack : error);
} finally {
  await client.close().catch(() => {});
}
process.stdout.write(JSON.stringify(out) + "\n");
