// The managed dev servers of command previews: DevServerLauncher starts what a DevServerCommand
// settled (the program it holds open, or the shell with the command line) in a process group
// of its own, below a subtree reaper that leads the group (`reaperPath`), with standard input
// from /dev/null and both output streams into a pipe that keeps the last 200 cleaned lines,
// and waits until the port accepts TCP connections on 127.0.0.1 or ::1.
//
// A shell reads no login or start-up files ("bash --noprofile --norc -c", "zsh -f -c",
// "sh -c"): they could put other folders first in the search path or define functions, and a
// command's words would then run other programs than the ones the phone was shown.
//
// The environment is the agent's without its MOBREL_* variables (secrets of the agent stay
// with it), without BASH_ENV, ENV and exported bash functions, with BROWSER=none and the
// search path the question showed (the sharer's PATH, when it gave one, in front of the
// agent's own: `searchPath`), then the command's own leading assignments. The shell is the
// configured one, else $SHELL when absolute and executable, else the first of /bin/zsh,
// /bin/bash and /bin/sh that exists; a shell other than sh, dash, ash, ksh, mksh, bash and zsh
// is replaced by /bin/sh.
#pragma once

#include "MobrelAgentCore/previews/dev_server_launcher.hpp"

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::core {

// The last lines of a dev server's output, cleaned of escape sequences and progress rewrites.
class DevServerLog {
 public:
  void append(std::string_view bytes);
  // The newest lines that fit in `maxCharacters` (the oldest cut at the front with "…"), or
  // "（没有输出）" when there are none.
  std::string tail(std::size_t maxCharacters = 2000) const;
  static std::string cleanLine(std::string_view bytes);

 private:
  void appendLine(std::string_view bytes);
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::string partial_;
};

struct DevServerLauncher final : DevServerLaunching {
  // The variable that marks a dev server's tree (a fresh random id for each server), so that its
  // stop ends what it started in another group or session too; only processes of this user, in
  // this PID namespace, started after the server, are taken for its own.
  static constexpr std::string_view markVariable = "MOBREL_DEV_SERVER";

  std::optional<std::string> shellPath;
  // The `mobrel` executable, whose subtree reaper (platform::SubtreeReaper) the server runs
  // below: whatever the server starts stays below that reaper, in whatever session, group,
  // environment or PID namespace, and the stop ends all of it. None: the server runs as the
  // leader of its group, and its stop finds what left the group by the mark alone.
  std::optional<std::string> reaperPath;
  double startupTimeout = 60;
  double terminationGrace = 5;
  double pollInterval = 0.25;

  std::shared_ptr<const DevServerCommand> prepare(const std::string& commandLine, const std::filesystem::path& cwd,
                                                  const std::optional<std::string>& path) const override;
  kit::Awaitable<std::shared_ptr<DevServerHandle>> launch(std::shared_ptr<const DevServerCommand> command, int port) override;
  // prepare, then launch.
  kit::Awaitable<std::shared_ptr<DevServerHandle>> launch(std::string commandLine, std::filesystem::path cwd, int port,
                                                          std::optional<std::string> path);

  static std::string chooseShell(const std::optional<std::string>& configured);
  // The shell that runs the command and the options before it that keep its start-up files
  // unread (the command follows them as the last argument).
  struct QuietShell {
    std::string path;
    std::vector<std::string> options;
  };
  static QuietShell quietShell(const std::string& shell);
  // The agent's own search path ($PATH, else the fallback every child of the agent gets), and
  // the one a command runs with: `sent` in front of it.
  static std::string inheritedSearchPath();
  static std::string searchPath(const std::optional<std::string>& sent);
  // Something accepts TCP connections on loopback at `port` (IPv4, else IPv6).
  static kit::Awaitable<bool> isListening(int port);
};

}  // namespace mobrel::core
