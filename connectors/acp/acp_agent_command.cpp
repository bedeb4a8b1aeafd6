#include "connectors/acp/acp_agent_command.hpp"
#include "platform/atomic_file.hpp"

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/transports/json_rpc_peer.hpp"
#include "connectors/acp/acp_client.hpp"
#include "connectors/acp/acp_messages.hpp"
#include "connectors/codex/codex_app_server_error.hpp"
#include "connectors/codex/codex_process.hpp"
#include "platform/user_defaults.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <variant>

namespace mobrel::connectors::acp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kit::Awaitable;
using kit::JSONValue;

namespace AcpAgentCommand {

namespace {

std::string originLabel(AcpAgentSpec::Origin origin) {
  switch (origin) {
    case AcpAgentSpec::Origin::builtin: return "内置";
    case AcpAgentSpec::Origin::manifest: return "清单";
    case AcpAgentSpec::Origin::registry: return "注册表";
  }
  return "清单";
}

std::string upperUUID() {
  std::string text = boost::uuids::to_string(boost::uuids::random_generator()());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

void writeLine(int fd, const std::string& text) {
  std::string line = text + "\n";
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::map<std::string, bool> liveOverrides() {
  auto value = platform::standardUserDefaults()->get("acpEnabled");
  std::map<std::string, bool> overrides;
  if (!value || !value->is_object()) return {};
  for (const auto& member : value->as_object()) {
    if (!member.value().is_bool()) return {};
    overrides[std::string(member.key())] = member.value().as_bool();
  }
  return overrides;
}

}  // namespace

Context Context::live() {
  Context context;
  context.discover = [] {
    return AcpDiscovery::discover(AcpDiscovery::manifestsDirectory(), AcpRegistrySnapshot::entries());
  };
  context.enabledOverrides = liveOverrides;
  context.launcher = [](const AcpLaunchRequest& request) {
    auto launcher = std::make_shared<codex::CodexSubprocessLauncher>(
        request.executable, request.arguments, request.environment, fs::path(request.workingDirectory),
        codex::StderrHandling::capture);
    launcher->terminateScope = codex::TerminateScope::group;
    return std::shared_ptr<codex::CodexProcessLauncher>(std::move(launcher));
  };
  context.output = [](const std::string& text) { writeLine(STDOUT_FILENO, text); };
  context.error = [](const std::string& text) { writeLine(STDERR_FILENO, text); };
  return context;
}

Awaitable<int> run(std::vector<std::string> arguments, Context context) {
  if (!arguments.empty() && arguments[0] == "list") {
    list(context);
    co_return 0;
  }
  if (arguments.size() >= 2 && arguments[0] == "check") {
    std::optional<std::string> prompt;
    auto flag = std::find(arguments.begin(), arguments.end(), "--prompt");
    if (flag != arguments.end()) {
      if (std::next(flag) == arguments.end()) {
        context.error("--prompt 后面要跟一句话");
        co_return 2;
      }
      prompt = *std::next(flag);
    }
    co_return co_await check(arguments[1], std::move(prompt), std::move(context));
  }
  context.error(std::string(usage));
  co_return 2;
}

void list(const Context& context) {
  const auto result = context.discover();
  const auto overrides = context.enabledOverrides ? context.enabledOverrides() : std::map<std::string, bool>{};
  if (result.agents.empty()) {
    context.output("没有发现 ACP agent。清单放在 " + AcpDiscovery::manifestsDirectory().string() + "/<id>.json");
  }
  for (const auto& spec : result.agents) {
    auto override = overrides.find(spec.id);
    const bool enabled = override != overrides.end() ? override->second : spec.defaultEnabled;
    std::string command;
    if (spec.executable) {
      command = *spec.executable;
      for (const auto& argument : spec.arguments) command += " " + argument;
    } else {
      command = "（没有启动命令，只能经反向扩展接入）";
    }
    context.output(spec.id + "\t" + spec.name + "\t" + originLabel(spec.origin) + "\t" + (enabled ? "已启用" : "已停用") +
                   "\t" + command);
  }
  for (const auto& problem : result.problems) context.output("✗ " + problem.file + "：" + problem.reason);
}

Awaitable<int> check(std::string id, std::optional<std::string> prompt, Context context) {
  const auto result = context.discover();
  auto found = std::find_if(result.agents.begin(), result.agents.end(), [&](const AcpAgentSpec& s) { return s.id == id; });
  if (found == result.agents.end()) {
    context.error("没有发现 id 为 " + id + " 的 agent（先跑 mobrel agent list 看看）");
    co_return 1;
  }
  const AcpAgentSpec spec = *found;
  if (!spec.executable) {
    context.error(spec.name + " 没有启动命令：只能由 agent 自己经反向扩展连 " + AcpDiscovery::reverseSocketPath());
    co_return 1;
  }
  const fs::path scratch = fs::temp_directory_path() / ("mobrel-check-" + upperUUID());
  try {
    platform::createMissingPrivateFolders(scratch);
  } catch (const platform::FileError&) {
    // The check below runs without it and says what failed.
  }
  auto removeScratch = [&] {
    std::error_code e;
    fs::remove_all(scratch, e);
  };

  AcpLaunchRequest request;
  request.executable = *spec.executable;
  request.arguments = spec.arguments;
  request.environment = kit::AgentBinary::childEnvironment(*spec.executable, spec.environment, kit::AgentBinary::processEnvironment());
  request.workingDirectory = scratch.string();

  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<codex::CodexProcessHandle> handle;
  try {
    auto launcher = context.launcher(request);
    handle = launcher->launch(executor);
  } catch (const std::exception& error) {
    context.error("起不来：" + userFacingErrorText(error));
    removeScratch();
    co_return 1;
  }

  auto peer = kit::JSONRPCPeer::create(executor, [handle](std::string text) -> Awaitable<void> {
    try {
      co_await handle->writeStdin(text + "\n");
    } catch (const std::exception&) {
      // A failed write is dropped; the next line is still tried.
    }
  });
  auto output = context.output;
  peer->setHandlers(
      [output](std::string method, JSONValue) -> Awaitable<JSONValue> {
        if (method == "session/request_permission") {
          output("（agent 请求审批；check 模式一律回 cancelled）");
          co_return JSONValue::object({{"outcome", JSONValue::object({{"outcome", "cancelled"}})}});
        }
        throw kit::JSONRPCError(kit::JSONRPCError::methodNotFound, "check 模式不支持 " + method);
      },
      [output](std::string method, JSONValue params) -> Awaitable<void> {
        if (method != "session/update") co_return;
        const JSONValue* member = params["update"];
        if (!member) co_return;
        const auto update = AcpSessionUpdate::decode(*member);
        if (update.kind == AcpSessionUpdate::Kind::agentMessage && !update.content.text.empty()) {
          output("agent: " + update.content.text);
        } else if ((update.kind == AcpSessionUpdate::Kind::toolCall || update.kind == AcpSessionUpdate::Kind::toolCallUpdate) &&
                   update.toolCall) {
          const auto& call = *update.toolCall;
          output("工具: " + call.title.value_or(call.kind.value_or(call.toolCallId)));
        }
        co_return;
      });
  auto reader = kit::spawnTask(executor, [handle, peer]() -> Awaitable<void> {
    try {
      for (;;) {
        auto chunk = co_await handle->nextChunk();
        if (!chunk) break;
        co_await peer->receive(std::move(*chunk));
      }
    } catch (const std::exception&) {
    }
    const auto exit = co_await handle->waitForExit();
    co_await peer->close("agent 进程退出了（退出码 " + std::to_string(exit.status) + "）");
  });

  std::optional<kit::SpawnedTask<AcpStopReason>> turn;
  // Ends the agent and lets the reader finish (so nothing of the check outlives it): asked
  // politely first, killed when it has not ended within the grace.
  auto cleanUp = [&]() -> Awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    peer->setHandlers({}, {});
    handle->terminate();
    asio::steady_timer grace(executor, std::chrono::seconds(3));
    auto ended = co_await (reader.wait() || grace.async_wait(asio::use_awaitable));
    if (ended.index() == 1) {
      handle->forceKill();
      co_await reader.stop();
    }
    // The peer is closed now, so a turn still waiting has failed.
    if (turn) {
      try {
        (void)co_await turn->wait();
      } catch (const std::exception&) {
      }
    }
    removeScratch();
  };
  const AcpClient client(peer);
  std::exception_ptr failure;
  try {
    const auto capabilities = co_await client.initialize("check", context.initializeTimeout);
    context.output("ACP 协议版本: " + std::to_string(capabilities.protocolVersion));
    context.output(std::string("loadSession: ") + (capabilities.loadSession ? "是" : "否"));
    context.output(std::string("图片: ") + (capabilities.images ? "是" : "否"));
    context.output(std::string("session/list: ") + (capabilities.listSessions ? "是" : "否"));
    context.output("登录方式: " + std::to_string(capabilities.authMethodCount) + " 种");
    if (prompt) {
      const std::string session = co_await client.newSession(scratch.string(), {});
      context.output("会话: " + session);
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(executor, std::chrono::duration_cast<std::chrono::steady_clock::duration>(context.turnTimeout));
      // The turn runs as a task of its own: a request's wait ignores cancellation, so the
      // timer's win only stops waiting for it; the clean-up's end of the agent ends the turn.
      turn = kit::spawnTask(executor, [client, session, text = *prompt]() -> Awaitable<AcpStopReason> {
        co_return co_await client.prompt(session, text, {});
      });
      auto outcome = co_await (turn->wait() || timer.async_wait(asio::use_awaitable));
      if (outcome.index() == 1) {
        const auto seconds = static_cast<long long>(std::chrono::duration<double>(context.turnTimeout).count());
        throw kit::ConnectorError("等 " + spec.name + " 回应超过 " + std::to_string(seconds) + " 秒，可能是卡住了");
      }
      context.output("结束原因: " + std::string(toRawValue(std::get<0>(outcome))));
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    context.error("失败：" + userFacingErrorText(failure));
    co_await cleanUp();
    co_return 1;
  }
  co_await cleanUp();
  co_return 0;
}

}  // namespace AcpAgentCommand

int runAcpAgentCommandLine(const std::vector<std::string>& argsAfterAgent) {
  asio::io_context io;
  int status = 1;
  asio::co_spawn(
      io, AcpAgentCommand::run(argsAfterAgent, AcpAgentCommand::Context::live()),
      [&](std::exception_ptr error, int result) {
        status = error ? 1 : result;
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            std::cerr << "失败：" << e.what() << "\n";
          }
        }
        // The agent child and the reader may still be ending; the command does not wait for them.
        io.stop();
      });
  io.run();
  return status;
}

}  // namespace mobrel::connectors::acp
