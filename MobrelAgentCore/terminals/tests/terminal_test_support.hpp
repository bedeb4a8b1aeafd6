// Shared by the terminal tests: real shells on real pseudo-terminals through the `mobrel`
// helper executable's trampoline mode.
#pragma once

#include "MobrelAgentCore/terminals/posix_pseudo_terminal.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mobrel::core::terminaltest {

// The terminal threads (read, wait, sweep) resume waiting coroutines from outside the
// io_context and may still be finishing that hand-off when a test body ends, so the terminal
// tests share one io_context that lives as long as the process.
inline boost::asio::io_context& terminalTestIo() {
  static auto* io = new boost::asio::io_context;
  return *io;
}

inline std::map<std::string, std::string> plainEnvironment() {
  return {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/tmp"}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}};
}

// /bin/sh -c `script` in `directory`.
inline PseudoTerminalLaunch shellLaunch(std::string script, std::string directory = "/tmp", std::uint16_t cols = 80,
                                        std::uint16_t rows = 24) {
  return PseudoTerminalLaunch{.executable = "/bin/sh",
                              .arguments = {"sh", "-c", std::move(script)},
                              .directory = std::move(directory),
                              .environment = plainEnvironment(),
                              .cols = cols,
                              .rows = rows};
}

inline std::shared_ptr<POSIXPseudoTerminal> spawnTerminal(const PseudoTerminalLaunch& launch) {
  return POSIXPseudoTerminal::spawn(launch, MOBREL_PTY_HELPER);
}

// Reads output into `seen` until it holds `needle` (true) or the output ends (false).
inline boost::asio::awaitable<bool> readUntil(PseudoTerminal& terminal, std::string& seen, const std::string& needle) {
  while (seen.find(needle) == std::string::npos) {
    auto chunk = co_await terminal.output().pop();
    if (!chunk) co_return false;
    seen.append(chunk->begin(), chunk->end());
  }
  co_return true;
}

// Reads everything until the output ends.
inline boost::asio::awaitable<std::string> readAll(PseudoTerminal& terminal) {
  std::string seen;
  while (auto chunk = co_await terminal.output().pop()) seen.append(chunk->begin(), chunk->end());
  co_return seen;
}

// The process is gone, or a zombie waiting for its parent (init) to reap it.
inline bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

inline TerminalBytes bytesOf(std::string_view text) { return TerminalBytes(text.begin(), text.end()); }

}  // namespace mobrel::core::terminaltest

namespace mobrel::core::terminaltest {

// A terminal the test drives by hand: output is pushed, input and resizes are recorded, the
// exit is set when the test says so.
class FakePseudoTerminal : public PseudoTerminal {
 public:
  std::int32_t pid() const override { return 4242; }
  PseudoTerminalOutput& output() override { return output_; }
  bool write(const TerminalBytes& bytes) override {
    if (refuseInput) return false;
    input.insert(input.end(), bytes.begin(), bytes.end());
    return true;
  }
  void resize(std::uint16_t cols, std::uint16_t rows) override { sizes.emplace_back(cols, rows); }
  void hangUp() override {
    ++hangUps;
    output_.finish();
    swept_.set(0);
  }
  boost::asio::awaitable<void> waitSwept() override { co_await swept_.value(); }
  boost::asio::awaitable<std::int32_t> waitExit() override { co_return co_await exit_.value(); }

  void emit(std::string_view text) { output_.tryPush(TerminalBytes(text.begin(), text.end())); }
  void emit(TerminalBytes bytes) { output_.tryPush(std::move(bytes)); }
  void exitWith(std::int32_t code) { exit_.set(code); }
  void endOutput() { output_.finish(); }

  TerminalBytes input;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes;
  int hangUps = 0;
  bool refuseInput = false;

 private:
  PseudoTerminalOutput output_{std::numeric_limits<std::size_t>::max()};
  PseudoTerminalExit exit_;
  PseudoTerminalExit swept_;
};

}  // namespace mobrel::core::terminaltest
