// What the tests against the real, pinned Codex share: finding the pinned executable, the
// offline configuration that points it at the loopback fake model server, and the fake's
// replies that make Codex call its shell tool.
#pragma once

#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "connectors/codex/codex_paths.hpp"
#include "connectors/codex/codex_process.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/hostile_strings.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::connectors::codex::testing::peer {

using kit::JSONValue;
using mobrel::testing::FakeModelServer;

// The pinned app-server closes a thread this long after its last subscriber left
// ("thread/unsubscribe"); what waits for that close allows for a loaded machine on top.
inline constexpr std::chrono::seconds kThreadCloseGrace{60};
inline constexpr std::chrono::seconds kThreadCloseWait{kThreadCloseGrace + std::chrono::seconds(40)};

// One process as /proc shows it.
struct ProcessEntry {
  int pid = 0;
  int parent = 0;
  std::string name;          // the command name ("comm")
  std::int64_t residentKiB = 0;
};

// Every process now alive (that this user can see), from /proc.
inline std::vector<ProcessEntry> processTable() {
  std::vector<ProcessEntry> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so the last ")" ends it.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) continue;
    ProcessEntry process;
    process.pid = std::atoi(name.c_str());
    process.name = text.substr(open + 1, close - open - 1);
    process.parent = std::atoi(text.c_str() + text.find(' ', close + 2) + 1);
    if (text[close + 2] == 'Z') continue;  // a zombie holds no memory
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) process.residentKiB = std::atoll(line.c_str() + 6);
    }
    out.push_back(std::move(process));
  }
  return out;
}

// The processes below `pid` (children, their children, ...).
inline std::vector<ProcessEntry> descendantsOf(int pid) {
  const auto table = processTable();
  std::vector<ProcessEntry> out;
  std::vector<int> parents{pid};
  while (!parents.empty()) {
    const int parent = parents.back();
    parents.pop_back();
    for (const auto& process : table) {
      if (process.parent == parent) {
        out.push_back(process);
        parents.push_back(process.pid);
      }
    }
  }
  return out;
}

// The resident size of one process in KiB (0 when it is gone).
inline std::int64_t residentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

inline constexpr const char* kPinnedCodexMissing =
    "the pinned Codex (@openai/codex@0.169.0) is not installed: run scripts/setup, or set MOBREL_CODEX_BINARY";

// The pinned codex: MOBREL_CODEX_BINARY, else the native executable of the npm package in
// the test-peers cache that scripts/setup fills.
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

// Remembers the children it starts, so a test can kill one behind the client's back.
class RecordingLauncher final : public CodexProcessLauncher {
 public:
  explicit RecordingLauncher(CodexSubprocessLauncher inner) : inner_(std::move(inner)) {}
  std::shared_ptr<CodexProcessHandle> launch(const kit::Executor& executor) override {
    auto handle = inner_.launch(executor);
    std::lock_guard lock(mutex_);
    last_ = std::dynamic_pointer_cast<CodexSubprocess>(handle);
    return handle;
  }
  int lastPid() {
    std::lock_guard lock(mutex_);
    return last_ ? last_->pid() : -1;
  }

 private:
  CodexSubprocessLauncher inner_;
  std::mutex mutex_;
  std::shared_ptr<CodexSubprocess> last_;
};

// The approval settings of a test's config.toml: "on-request" with a read-only sandbox (what
// most tests use), none (Codex's own default, the same policy), or "never" with a read-only
// sandbox.
enum class CodexApprovals { onRequest, codexDefault, neverReadOnly, onRequestFullAccess };

// config.toml for a Codex home: the fake provider at `baseURL`, the approvals, no retries, and
// nothing fetched on Codex's own (no update check, no plugins, whose catalogue Codex otherwise
// refreshes with `git ls-remote` of a public repository during a turn); `features` (lines
// such as "exec_permission_approvals = true") go into `[features]`, `tables` (an MCP server
// of the user's own) at the end. docs/codex-peer.md lists these keys.

inline void writeFakeModelConfig(const std::filesystem::path& codexHome, const std::string& baseURL,
                                 CodexApprovals approvals = CodexApprovals::onRequest, const std::string& tables = {},
                                 const std::string& features = {}) {
  std::filesystem::create_directories(codexHome);
  const char* policy = approvals == CodexApprovals::onRequest      ? "approval_policy = \"on-request\"\n"
                                                                  "sandbox_mode = \"read-only\"\n"
                       : approvals == CodexApprovals::neverReadOnly ? "approval_policy = \"never\"\n"
                                                                    "sandbox_mode = \"read-only\"\n"
                       : approvals == CodexApprovals::onRequestFullAccess ? "approval_policy = \"on-request\"\n"
                                                                          "sandbox_mode = \"danger-full-access\"\n"
                                                                  : "";
  std::ofstream(codexHome / "config.toml") << "model = \"fake-model\"\n"
                                              "model_provider = \"fake\"\n"
                                           << policy
                                           << "check_for_update_on_startup = false\n"
                                              "[features]\n"
                                              "plugins = false\n"
                                           << features
                                           << "[model_providers.fake]\n"
                                              "name = \"Fake\"\n"
                                              "base_url = \""
                                           << baseURL
                                           << "\"\n"
                                              "wire_api = \"responses\"\n"
                                              "request_max_retries = 0\n"
                                              "stream_max_retries = 0\n"
                                           << tables;
}

// A Codex home over the fake at `baseURL` and the environment of an app-server child that uses it.
inline std::map<std::string, std::string> offlineCodexHome(const std::filesystem::path& home,
                                                           const std::filesystem::path& codexHome,
                                                           const std::string& baseURL) {
  writeFakeModelConfig(codexHome, baseURL);
  return {
      {"HOME", home.string()},
      {"CODEX_HOME", codexHome.string()},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
  };
}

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

// What the tool calls answered, as the request carries it back to the model: each output's
// text (a string, or the texts of its content items), one per line.
inline std::string toolOutputText(const JSONValue& request) {
  std::string out;
  if (const JSONValue* input = request["input"]; input && input->arrayValue()) {
    for (const JSONValue& item : *input->arrayValue()) {
      const JSONValue* type = item["type"];
      if (!type || !type->stringValue() ||
          (*type->stringValue() != "function_call_output" && *type->stringValue() != "custom_tool_call_output")) {
        continue;
      }
      const JSONValue* output = item["output"];
      if (!output) continue;
      if (output->stringValue()) {
        out += *output->stringValue() + "\n";
      } else if (output->arrayValue()) {
        for (const JSONValue& part : *output->arrayValue()) {
          if (const JSONValue* text = part["text"]; text && text->stringValue()) out += *text->stringValue() + "\n";
        }
      } else {
        out += output->jsonText() + "\n";
      }
    }
  }
  return out;
}

// A call of one MCP tool, as the Responses API names it for Codex: the server's namespace and
// the tool's own name.
// `argumentsText` is the arguments' JSON text as the model writes it (a JSONValue would merge
// keys the model and Codex keep apart).
inline FakeModelServer::Reply mcpToolCallText(const std::string& callId, const std::string& server, const std::string& tool,
                                              const std::string& argumentsText) {
  auto call = JSONValue::object({{"type", "function_call"},
                                 {"id", "fc_" + callId},
                                 {"call_id", callId},
                                 {"namespace", "mcp__" + server},
                                 {"name", tool},
                                 {"arguments", argumentsText}});
  FakeModelServer::Reply reply;
  reply.events = {FakeModelServer::created(),
                  FakeModelServer::sse("response.output_item.added", JSONValue::object({{"output_index", 0}, {"item", call}})),
                  FakeModelServer::sse("response.output_item.done", JSONValue::object({{"output_index", 0}, {"item", call}})),
                  FakeModelServer::completed()};
  return reply;
}

inline FakeModelServer::Reply mcpToolCall(const std::string& callId, const std::string& server, const std::string& tool,
                                          const JSONValue& arguments) {
  return mcpToolCallText(callId, server, tool, arguments.jsonText());
}

// A shell call of whichever shell tool this Codex offers, running `script` in the project;
// `justification` is the reason Codex's approval request carries.
inline FakeModelServer::Reply shellCall(const JSONValue& request, const std::string& script,
                                        const std::string& justification = "the test needs a file in the project") {
  const auto names = toolNames(request);
  auto offers = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  // The call asks to run outside the sandbox, which under "on-request" needs the user's approval.
  auto escalated = [&](JSONValue arguments) {
    arguments.set("sandbox_permissions", "require_escalated");
    arguments.set("justification", justification);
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

// A shell call of the script written as the model's own JSON text (a lone surrogate as
// `\ud800`), escalated so that Codex asks for it.
inline FakeModelServer::Reply rawShellCall(const JSONValue& request, const std::string& script) {
  const auto names = toolNames(request);
  auto offers = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  const std::string literal = mobrel::testing::hostile::jsonLiteral(script);
  const std::string escalated = R"(,"sandbox_permissions":"require_escalated","justification":"the test records what the shell gets"})";
  if (offers("shell_command")) return FakeModelServer::functionCall("call_1", "shell_command", R"({"command":)" + literal + escalated);
  if (offers("exec_command")) return FakeModelServer::functionCall("call_1", "exec_command", R"({"cmd":)" + literal + escalated);
  return FakeModelServer::functionCall("call_1", "shell", R"({"command":["bash","-lc",)" + literal + "]" + escalated);
}

// A patch applied through the shell tool (`apply_patch <<'EOF' ... EOF`): neither pinned
// Codex offers its patch tool to an unknown model, but both take this call for a patch and ask
// for it as a file change (the item's `changes`, then `item/fileChange/requestApproval`).
inline FakeModelServer::Reply applyPatchCall(const JSONValue& request, const std::string& patch) {
  const auto names = toolNames(request);
  const std::string script = "apply_patch <<'EOF'\n" + patch + "EOF\n";
  if (std::find(names.begin(), names.end(), "shell_command") != names.end()) {
    return FakeModelServer::functionCall("call_1", "shell_command", JSONValue::object({{"command", script}}).jsonText());
  }
  return FakeModelServer::functionCall("call_1", "exec_command", JSONValue::object({{"cmd", script}}).jsonText());
}

}  // namespace mobrel::connectors::codex::testing::peer
