#include "MobrelAgentCore/git/git_runner.hpp"

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include <signal.h>

extern char** environ;

namespace mobrel::core {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    out.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return out;
}

// Reads a pipe to its end; a read error ends the bytes there. With `tail`, only the last
// `tail` bytes are kept.
kit::Awaitable<std::string> drain(std::optional<kit::ChildProcess::Pipe>& pipe, std::size_t tail) {
  std::string bytes;
  if (!pipe) co_return bytes;
  try {
    while (auto chunk = co_await kit::readChunk(*pipe)) {
      bytes += *chunk;
      if (tail > 0 && bytes.size() > 2 * tail) bytes.erase(0, bytes.size() - tail);
    }
  } catch (...) {
  }
  boost::system::error_code ignored;
  pipe->close(ignored);
  if (tail > 0 && bytes.size() > tail) bytes = bytes.substr(bytes.size() - tail);
  co_return bytes;
}

// How long git has to end after the polite request at its time-out before its whole group
// is killed, and how long its output may stay open after git itself has ended.
constexpr std::chrono::seconds kKillGrace{2};
constexpr std::chrono::seconds kOutputGrace{1};

kit::Awaitable<void> sleepFor(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

struct Outputs {
  std::string standardOutput;
  std::string standardError;
};

kit::Awaitable<Outputs> drainOutputs(std::shared_ptr<kit::ChildProcess> child, kit::AsyncEvent ended) {
  auto [out, err] = co_await (drain(child->standardOutput(), 0) &&
                              drain(child->standardError(), GitRunnerOptions::standardErrorTail));
  ended.set();
  co_return Outputs{std::move(out), std::move(err)};
}

struct Ending {
  kit::ExitStatus status;
  bool timedOut = false;
};

// Waits for git's end, ending its process group at the time-out. A process git started (an
// alias, a filter driver, a credential helper) lives in that group and may hold git's output
// open after git has gone: the output gets a short grace, then the group is killed and the
// pipes are closed, so neither a stray helper nor the time-out can hold the call open.
kit::Awaitable<Ending> watchChild(std::shared_ptr<kit::ChildProcess> child, std::chrono::steady_clock::duration timeout,
                                  kit::AsyncEvent outputEnded) {
  Ending ending;
  const pid_t group = child->pid();
  try {
    auto first = co_await (child->wait() || sleepFor(timeout));
    if (first.index() == 0) {
      ending.status = std::get<0>(first);
    } else {
      ending.timedOut = true;
      // SIGTERM first: git then removes the lock files it holds.
      child->signalGroup(SIGTERM);
      auto second = co_await (child->wait() || sleepFor(kKillGrace));
      if (second.index() == 0) {
        ending.status = std::get<0>(second);
      } else {
        child->signalGroup(SIGKILL);
        ending.status = co_await child->wait();
      }
    }
  } catch (...) {
  }
  if (!outputEnded.isSet()) {
    bool ended = false;
    try {
      auto third = co_await (outputEnded.wait() || sleepFor(kOutputGrace));
      ended = third.index() == 0;
    } catch (...) {
    }
    if (!ended) {
      // git itself is reaped by now, but its group id stays taken while a member lives on.
      (void)::kill(-group, SIGKILL);
      boost::system::error_code ignored;
      if (child->standardOutput()) child->standardOutput()->close(ignored);
      if (child->standardError()) child->standardError()->close(ignored);
    }
  }
  co_return ending;
}

kit::Awaitable<GitOutput> runOnStrand(const GitRunnerOptions& options, std::string git, std::vector<std::string> arguments,
                                      std::string directory) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<kit::ChildProcess> child;
  try {
    child = kit::spawnProcess(
        executor, kit::SpawnOptions{
                      .executable = git,
                      .arguments = std::move(arguments),
                      .environment = gitEnvironment(options, git, processEnvironment()),
                      .workingDirectory = std::filesystem::path(directory),
                      .stdio = {.input = kit::Stdio::null,
                                .output = kit::Stdio::pipe,
                                .error = options.captureStandardError ? kit::Stdio::pipe : kit::Stdio::null},
                      .processGroup = kit::ProcessGroup::own,
                  });
  } catch (const kit::SpawnError& error) {
    throw kit::ConnectorError("起不了 git：" + error.reason());
  }

  const kit::AsyncEvent outputEnded;
  auto [outputs, ending] =
      co_await (drainOutputs(child, outputEnded) &&
                watchChild(child, std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.timeout),
                           outputEnded));
  if (ending.timedOut || ending.status.kind == kit::ExitStatus::Kind::signaled) {
    throw kit::ConnectorError(options.timeoutMessage);
  }
  co_return GitOutput{.status = ending.status.value,
                      .standardOutput = std::move(outputs.standardOutput),
                      .standardError = std::move(outputs.standardError)};
}

kit::Awaitable<GitOutput> runOnce(std::shared_ptr<const GitRunnerOptions> options, std::vector<std::string> arguments,
                                  std::string directory) {
  std::optional<std::string> git;
  for (const auto& candidate : options->candidates) {
    if (kit::PlatformPath::isExecutable(candidate)) {
      git = candidate;
      break;
    }
  }
  if (!git) throw kit::ConnectorError("本机没找到 git（装上 Xcode 命令行工具后再试）");

  // The pipes, the child and the timers of one call live on a strand of their own, whatever
  // executor the caller runs on. The caller's cancellation is not passed on: a call ends only
  // when git ends, by itself or through the time-out.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto body = [options, gitPath = std::move(*git), arguments = std::move(arguments),
               directory = std::move(directory)]() mutable -> kit::Awaitable<GitOutput> {
    co_return co_await runOnStrand(*options, std::move(gitPath), std::move(arguments), std::move(directory));
  };
  co_return co_await boost::asio::co_spawn(
      strand, std::move(body),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace

std::vector<std::string> GitRunnerOptions::defaultCandidates() {
  // The four places git lives on a Mac, then the system's own on Linux.
  return {"/opt/homebrew/bin/git", "/usr/local/bin/git", "/Library/Developer/CommandLineTools/usr/bin/git",
          "/Applications/Xcode.app/Contents/Developer/usr/bin/git", "/usr/bin/git"};
}

std::map<std::string, std::string> gitEnvironment(const GitRunnerOptions& options, const std::string& gitPath,
                                                  std::map<std::string, std::string> environment) {
  environment["GIT_OPTIONAL_LOCKS"] = "0";
  environment["GIT_TERMINAL_PROMPT"] = "0";
  environment["GIT_PAGER"] = "cat";
  environment["LC_ALL"] = "C";
  if (options.extendSearchPath) {
    std::vector<std::string> directories = kit::AgentBinary::executableDirectories(gitPath);
    directories.push_back("/opt/homebrew/bin");
    directories.push_back("/usr/local/bin");
    const auto inherited = environment.find("PATH");
    const std::string path = inherited != environment.end() ? inherited->second : "/usr/bin:/bin:/usr/sbin:/sbin";
    for (auto& part : kit::PlatformPath::searchDirectories(path)) directories.push_back(std::move(part));
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (auto& directory : directories) {
      if (seen.insert(directory).second) unique.push_back(std::move(directory));
    }
    environment["PATH"] = kit::PlatformPath::joinSearchPath(unique);
  }
  for (const auto& [name, value] : options.environment) environment[name] = value;
  return environment;
}

GitRunner makeGitRunner(GitRunnerOptions options) {
  auto shared = std::make_shared<const GitRunnerOptions>(std::move(options));
  return [shared](std::vector<std::string> arguments, std::string directory) -> kit::Awaitable<GitOutput> {
    co_return co_await runOnce(shared, std::move(arguments), std::move(directory));
  };
}

std::vector<std::string> splitNulSeparatedBytes(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    auto end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    if (end > start) out.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> splitNulSeparated(std::string_view bytes) {
  auto out = splitNulSeparatedBytes(bytes);
  for (auto& piece : out) piece = kit::decodeUTF8Lossy(piece);
  return out;
}

std::vector<std::string> filterOverrideArguments(std::string_view name) {
  const std::string prefix = "filter." + std::string(name);
  return {"-c", prefix + ".clean=", "-c", prefix + ".process=", "-c", prefix + ".required=false"};
}

}  // namespace mobrel::core
