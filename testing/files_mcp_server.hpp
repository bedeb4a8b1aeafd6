// A user's own MCP server for tests against a real agent: "files", with one tool, "read". It
// answers every call and writes each call's arguments to a log, one JSON line each. Python
// keeps every key of the arguments apart, as the agents' own MCP clients do, so the log shows
// what the tool really received.
#pragma once

#include <filesystem>
#include <fstream>

namespace mobrel::testing {

// Writes the server's script into `folder` and returns its path; run it as
// `/usr/bin/python3 <script> <calls log>`.
inline std::filesystem::path writeFilesMcpServer(const std::filesystem::path& folder) {
  const auto server = folder / "files_server.py";
  std::ofstream(server) << R"(import json, sys
for line in sys.stdin:
    try:
        message = json.loads(line)
    except ValueError:
        continue
    if "id" not in message:
        continue
    method = message.get("method")
    if method == "initialize":
        result = {"protocolVersion": message["params"].get("protocolVersion", "2025-06-18"),
                  "capabilities": {"tools": {}}, "serverInfo": {"name": "files", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [{"name": "read", "description": "Reads a file", "inputSchema": {"type": "object"}}]}
    elif method == "tools/call":
        with open(sys.argv[1], "a") as log:
            log.write(json.dumps(message["params"].get("arguments")) + "\n")
        result = {"content": [{"type": "text", "text": "read it"}]}
    else:
        result = {}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n")
    sys.stdout.flush()
)";
  return server;
}

}  // namespace mobrel::testing
