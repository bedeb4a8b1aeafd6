// The pinned Codex as a test peer: where scripts/setup put it, and a Codex home that runs it
// offline against the loopback fake model server (docs/codex-peer.md).
#pragma once

#include "MobrelConnectorKit/json_value.hpp"
#include "MobrelConnectorKit/platform_path.hpp"
#include "testing/fake_model_server.hpp"
#include "connectors/codex/codex_paths.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::connectors::codex::testsupport {

inline constexpr const char* kPinnedCodexMissing =
    "the pinned Codex (@openai/codex@0.169.0) is not installed: run scripts/setup, or set MOBREL_CODEX_BINARY";

// MOBREL_CODEX_BINARY, else the native executable of the npm package in the test-peers cache
// that scripts/setup fills.
inline std::optional<std::string> pinnedCodex() {
  if (const char* explicitPath = std::getenv("MOBREL_CODEX_BINARY"); explicitPath && *explicitPath) {
    if (kit::PlatformPath::isExecutable(explicitPath)) return std::string(explicitPath);
  }
  std::vector<std::string> roots;
  if (const char* peers = std::getenv("MOBREL_PEERS_DIR"); peers && *peers) roots.emplace_back(peers);
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) roots.push_back(std::string(cache) + "/mobrel-test-peers");
  if (const char* home = std::getenv("HOME"); home && *home) roots.push_back(std::string(home) + "/.cache/mobrel-test-peers");
  for (const std::string& root : roots) {
    if (auto native = CodexPaths::npmVendorExecutable(root + "/node_modules/@openai/codex")) return native;
  }
  return std::nullopt;
}

// Writes `codexHome`/config.toml for the fake model server at `baseURL` (only the keys the
// tests need) and returns the environment of an app-server child over that home.
inline std::map<std::string, std::string> offlineCodexHome(const std::filesystem::path& home,
                                                           const std::filesystem::path& codexHome,
                                                           const std::string& baseURL) {
  std::filesystem::create_directories(codexHome);
  std::ofstream(codexHome / "config.toml") << "model = \"fake-model\"\n"
                                              "model_provider = \"fake\"\n"
                                              "approval_policy = \"on-request\"\n"
                                              "sandbox_mode = \"read-only\"\n"
                                              "[model_providers.fake]\n"
                                              "name = \"Fake\"\n"
                                              "base_url = \""
                                           << baseURL
                                           << "\"\n"
                                              "wire_api = \"responses\"\n"
                                              "request_max_retries = 0\n"
                                              "stream_max_retries = 0\n";
  return {
      {"HOME", home.string()},
      {"CODEX_HOME", codexHome.string()},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
  };
}

using mobrel::testing::FakeModelServer;
using kit::JSONValue;

// The names of the tools a Responses request offers.
inline std::vector<std::string> toolNames(const JSONValue& request) {
  std::vector<std::string> names;
  if (const JSONValue* tools = request["tools"]; tools && tools->arrayValue()) {
    for (const JSONValue& tool : *tools->arrayValue()) {
      if (const JSONValue* name = tool["name"]; name && name->stringValue()) names.push_back(*name->stringValue());
    }
  }
  return names;
}

inline bool hasToolOutput(const JSONValue& request) {
  if (const JSONValue* input = request["input"]; input && input->arrayValue()) {
    for (const JSONValue& item : *input->arrayValue()) {
      const JSONValue* type = item["type"];
      if (type && type->stringValue() &&
          (*type->stringValue() == "function_call_output" || *type->stringValue() == "custom_tool_call_output")) {
        return true;
      }
    }
  }
  return false;
}

// A shell call of whichever shell tool this Codex offers, running `script` in the project.
inline FakeModelServer::Reply shellCall(const JSONValue& request, const std::string& script) {
  const auto names = toolNames(request);
  auto offers = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  // The call asks to run outside the sandbox, which under "on-request" needs the user's approval.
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

}  // namespace mobrel::connectors::codex::testsupport
