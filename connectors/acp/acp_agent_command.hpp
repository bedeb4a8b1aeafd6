// `mobrel agent list` and `mobrel agent check <id> [--prompt 文字]`: which ACP agents this
// computer would offer, and one agent tried without the phone (the handshake, and with
// --prompt one real turn in a scratch folder). Shares nothing with a running host but the
// manifest folder, the built-in table and the user's enabled switches.
//
// Exit statuses: 0 for list and a check that got through, 1 for a failed check, 2 for bad
// arguments. Every output call writes one whole message and a line feed.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "connectors/acp/acp_connector.hpp"
#include "connectors/acp/acp_discovery.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::connectors::acp {

namespace AcpAgentCommand {

struct Context {
  std::function<AcpDiscoveryResult()> discover;
  std::function<std::map<std::string, bool>()> enabledOverrides;
  std::function<std::shared_ptr<codex::CodexProcessLauncher>(const AcpLaunchRequest&)> launcher;
  std::function<void(const std::string&)> output;
  std::function<void(const std::string&)> error;
  // How long one prompted turn may take before the check gives up.
  std::chrono::duration<double> turnTimeout = std::chrono::seconds(300);
  std::chrono::duration<double> initializeTimeout = std::chrono::seconds(10);

  // The real process: the home folder's manifests and the built-in table, the user's
  // "acpEnabled" switches from the user defaults, child processes, stdout and stderr.
  static Context live();
};

inline constexpr std::string_view usage =
    "用法：\n"
    "  mobrel agent list                       列出 Mobrel 发现到的 ACP agent\n"
    "  mobrel agent check <id> [--prompt 文字]  拉起这个 agent 跑一次握手；带 --prompt 时在临时目录里真实跑一轮";

kit::Awaitable<int> run(std::vector<std::string> arguments, Context context);
void list(const Context& context);
kit::Awaitable<int> check(std::string id, std::optional<std::string> prompt, Context context);

}  // namespace AcpAgentCommand

// Runs `mobrel agent <args...>` with the live context on an io_context of its own; returns
// the exit status.
int runAcpAgentCommandLine(const std::vector<std::string>& argsAfterAgent);

}  // namespace mobrel::connectors::acp
