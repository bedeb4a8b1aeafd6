#include "connectors/codex/codex_bridge_entry.hpp"

#include "MobrelConnectorKit/transports/child_process.hpp"
#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "connectors/codex/codex_paths.hpp"
#include "connectors/codex/desktop_bridge_descriptor.hpp"
#include "connectors/codex/desktop_bridge_host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <cstdio>
#include <set>

extern char** environ;

namespace mobrel::connectors::codex {

namespace asio = boost::asio;

namespace {

const std::set<std::string, std::less<>>& valueOptions() {
  static const std::set<std::string, std::less<>> options = {
      "-c", "--config", "--enable", "--disable", "--remote", "--remote-auth-token-env", "-i", "--image", "-m", "--model",
      "--local-provider", "-p", "--profile", "-s", "--sandbox", "-C", "--cd", "--add-dir", "-a", "--ask-for-approval"};
  return options;
}

const std::set<std::string, std::less<>>& flags() {
  static const std::set<std::string, std::less<>> options = {
      "--strict-config", "--oss", "--approve-for-me", "--dangerously-bypass-approvals-and-sandbox",
      "--dangerously-bypass-hook-trust", "--worktree", "--search", "--no-alt-screen", "--no-daemon"};
  return options;
}

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int passThrough(const std::string& executable, const std::vector<std::string>& arguments,
                std::map<std::string, std::string> environment) {
  asio::io_context io;
  std::shared_ptr<kit::ChildProcess> child;
  try {
    child = kit::spawnProcess(io.get_executor(),
                              kit::SpawnOptions{.executable = executable,
                                                .arguments = arguments,
                                                .environment = CodexDesktopBridgeHost::childEnvironment(std::move(environment)),
                                                .stdio = {.input = kit::Stdio::inherit,
                                                          .output = kit::Stdio::inherit,
                                                          .error = kit::Stdio::inherit}});
  } catch (const std::exception&) {
    say(CodexBridgeEntry::kCannotStartText);
    return CodexBridgeEntry::kCannotStartStatus;
  }
  kit::ExitStatus status;
  asio::co_spawn(io, child->wait(), [&](std::exception_ptr error, kit::ExitStatus exit) {
    if (!error) status = exit;
  });
  io.run();
  return status.terminationStatus();
}

int bridge(const std::string& executable, const std::vector<std::string>& arguments,
           std::map<std::string, std::string> environment, std::filesystem::path directory) {
  asio::io_context io;
  auto host = CodexDesktopBridgeHost::create(io.get_executor(), executable, arguments, std::move(environment),
                                             std::move(directory));
  std::optional<int> status;
  asio::co_spawn(io, host->run(), [&](std::exception_ptr error, std::int32_t exit) {
    if (!error) status = exit;
  });
  io.run();
  host.reset();
  if (!status) {
    say(CodexBridgeEntry::kBridgeCannotStartText);
    return CodexBridgeEntry::kCannotStartStatus;
  }
  return *status;
}

}  // namespace

bool CodexBridgeInvocation::isAppServer(const std::vector<std::string>& arguments) {
  std::size_t index = 0;
  while (index < arguments.size()) {
    const std::string& argument = arguments[index];
    if (argument == "--") return false;
    if (valueOptions().contains(argument)) {
      index += 2;
      continue;
    }
    if (argument.starts_with("--")) {
      const std::size_t equals = argument.find('=');
      if (equals != std::string::npos && valueOptions().contains(std::string_view(argument).substr(0, equals))) {
        index += 1;
        continue;
      }
    }
    if (argument.starts_with("-c") && argument != "-c" && !argument.starts_with("--")) {
      index += 1;
      continue;
    }
    if (flags().contains(argument)) {
      index += 1;
      continue;
    }
    return argument == "app-server";
  }
  return false;
}

bool CodexBridgeInvocation::shouldBridge(const std::vector<std::string>& arguments,
                                         const std::optional<std::string>& parentBundleIdentifier) {
  if (!parentBundleIdentifier) return false;
  return *parentBundleIdentifier == desktopBundleIdentifier && isAppServer(arguments);
}

std::map<std::string, std::string> CodexBridgeEntry::processEnvironment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

int CodexBridgeEntry::run() const {
  std::optional<std::string> executable;
  if (auto given = environment.find("MOBREL_CODEX_REAL_CLI"); given != environment.end()) {
    executable = given->second;
  } else {
    executable = CodexPaths::locateCodexExecutable();
  }
  if (!executable || !kit::PlatformPath::isExecutable(*executable)) {
    say(kUnavailableText);
    return kUnavailableStatus;
  }
  // The spawner takes no relative program path (it searches nothing).
  std::error_code ignored;
  const std::string program = std::filesystem::absolute(*executable, ignored).string();

  std::filesystem::path directory;
  if (auto given = environment.find("MOBREL_CODEX_BRIDGE_DIRECTORY"); given != environment.end()) {
    directory = given->second;
  } else {
    directory = CodexBridgeDescriptor::defaultDirectory();
  }

  const std::optional<std::string> parent =
      applications ? applications->bundleIdentifier(kit::PlatformProcess::parentPID()) : std::nullopt;
  if (CodexBridgeInvocation::shouldBridge(arguments, parent)) {
    return bridge(program, arguments, environment, std::move(directory));
  }
  return passThrough(program, arguments, environment);
}

}  // namespace mobrel::connectors::codex
