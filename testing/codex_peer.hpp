// What the tests that run the real, pinned Codex share (docs/codex-peer.md): where it is
// (MOBREL_CODEX_BINARY, else the native executable of the npm package in the test-peers cache
// that scripts/setup fills), and the model replies that make it run a shell command.
#pragma once

#include "MobrelConnectorKit/json_value.hpp"
#include "testing/fake_model_server.hpp"

#include "MobrelConnectorKit/platform_path.hpp"
#include "connectors/codex/codex_paths.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::testing {

inline std::optional<std::string> pinnedCodex() {
  if (const char* explicitPath = std::getenv("MOBREL_CODEX_BINARY"); explicitPath && *explicitPath) {
    if (kit::PlatformPath::isExecutable(explicitPath)) return std::string(explicitPath);
  }
  std::vector<std::string> roots;
  if (const char* peers = std::getenv("MOBREL_PEERS_DIR"); peers && *peers) roots.emplace_back(peers);
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) roots.push_back(std::string(cache) + "/mobrel-test-peers");
  if (const char* home = std::getenv("HOME"); home && *home) roots.push_back(std::string(home) + "/.cache/mobrel-test-peers");
  for (const std::string& root : roots) {
    if (auto native = connectors::codex::CodexPaths::npmVendorExecutable(root + "/node_modules/@openai/codex")) {
      return native;
    }
  }
  return std::nullopt;
}

// The names of the tools a Responses request offers.
inline std::vector<std::string> toolNames(const kit::JSONValue& request) {
  std::vector<std::string> names;
  if (const kit::JSONValue* tools = request["tools"]; tools && tools->arrayValue()) {
    for (const kit::JSONValue& tool : *tools->arrayValue()) {
      if (const kit::JSONValue* name = tool["name"]; name && name->stringValue()) names.push_back(*name->stringValue());
    }
  }
  return names;
}

// A shell call of whichever shell tool this Codex offers, running `script` in the project.
// The call asks to run outside the sandbox, which under "on-request" needs the user's approval.
inline FakeModelServer::Reply shellCall(const kit::JSONValue& request, const std::string& script) {
  using kit::JSONValue;
  const auto names = toolNames(request);
  auto offers = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  auto escalated = [&](JSONValue arguments) {
    arguments.set("sandbox_permissions", "require_escalated");
    arguments.set("justification", "the test needs a file in the project");
    return arguments.jsonText();
  };
  if (offers("shell_command")) {
    return FakeModelServer::functionCall("call_1", "shell_command", escalated(JSONValue::object({{"command", script}})));
  }
  if (offers("exec_command")) {
    return FakeModelServer::functionCall("call_1", "exec_command", escalated(JSONValue::object({{"cmd", script}})));
  }
  return FakeModelServer::functionCall(
      "call_1", "shell", escalated(JSONValue::object({{"command", JSONValue::array({"bash", "-lc", script})}})));
}

}  // namespace mobrel::testing
