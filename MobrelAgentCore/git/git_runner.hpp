// The one way this program runs git: a runner is a closure that runs the git found at one of
// a few fixed places, in a given folder, with a fixed environment and a time-out, and hands
// back its exit status and output.
//
//   auto run = makeGitRunner({.captureStandardError = true, .timeout = 120s, .timeoutMessage = "..."});
//   GitOutput out = co_await run({"status", "--porcelain"}, "/path/to/repo");
//
// The runner adds no argument of its own (callers put their `-c` options first) and never
// judges the exit status: a non-zero status is a normal result. It throws kit::ConnectorError
// only when git cannot be found ("本机没找到 git…"), cannot be started ("起不了 git：…"), or
// ends by a signal (which is how the time-out ends it; the maker's time-out message).
//
// A runner may be called from any coroutine, any number of times at once; calls share
// nothing and resume on the caller's executor. Cancelling the caller does not stop git: a
// call ends only when git ends, by itself or through the time-out. git runs in a process
// group of its own: the time-out ends the whole group (SIGTERM, then SIGKILL), and once git
// has ended its output gets a short grace before whatever it left holding it is killed, so
// a helper git started can neither outlive the time-out nor keep the call open.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::core {

// The result of one git run.
struct GitOutput {
  std::int32_t status = 0;
  std::string standardOutput;  // everything, unbounded
  std::string standardError;   // with capture on: the last 4096 bytes; else empty
  bool operator==(const GitOutput&) const = default;
};

using GitRunner = std::function<kit::Awaitable<GitOutput>(std::vector<std::string> arguments, std::string directory)>;

struct GitRunnerOptions {
  static constexpr std::size_t standardErrorTail = 4096;

  // Rebuild PATH in git's environment: git's own folders, "/opt/homebrew/bin",
  // "/usr/local/bin", then the inherited PATH (or the system default), without repeats.
  bool extendSearchPath = false;
  // Extra variables for git; they win over inherited and fixed ones (PATH included).
  std::map<std::string, std::string> environment;
  bool captureStandardError = false;
  std::chrono::duration<double> timeout = std::chrono::seconds(20);
  std::string timeoutMessage;
  // Where git is looked for, in order, on every call. Tests replace it.
  std::vector<std::string> candidates = defaultCandidates();

  static std::vector<std::string> defaultCandidates();
};

GitRunner makeGitRunner(GitRunnerOptions options);

// The environment one run gets, built from `inherited` for the git found at `gitPath`.
std::map<std::string, std::string> gitEnvironment(const GitRunnerOptions& options, const std::string& gitPath,
                                                  std::map<std::string, std::string> inherited);

// git's "-z" output as texts: split at every 0 byte, each piece decoded as UTF-8 with
// repair, empty pieces dropped.
std::vector<std::string> splitNulSeparated(std::string_view bytes);
// The same pieces as git wrote them, for paths that go back to git: a name that is not UTF-8
// repaired would name another file.
std::vector<std::string> splitNulSeparatedBytes(std::string_view bytes);

// The six arguments that switch off the filter driver `name` for one command.
std::vector<std::string> filterOverrideArguments(std::string_view name);

}  // namespace mobrel::core
