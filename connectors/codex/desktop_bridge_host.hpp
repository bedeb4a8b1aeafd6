// The Codex desktop bridge: run when the Codex desktop application starts this executable
// as its `codex app-server`. It starts the real app-server itself ("upstream"), relays the
// desktop's JSON-RPC lines (this process's standard input and output) to it, and lets the
// agent drive the same app-server through a loopback endpoint published in
// "connection.json" once the desktop's "initialize" has been answered.
//
// Routes of the endpoint (POST, bearer token of this run, compared in constant time):
// "/status", "/connect", "/send" and "/poll" (a 20 s long poll).
//
// An actor: the router, the agent queue, the parked poll and the descriptor flag are touched
// only on its strand. Reading the desktop's input and writing its output happen on threads
// of their own (both are blocking descriptors shared with the desktop, so they are never
// switched to non-blocking mode); each parsed line then hops onto the strand.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::connectors::codex {

// A message had to go upstream and there was no upstream process.
class CodexBridgeHostError : public std::runtime_error {
 public:
  enum class Kind { upstreamUnavailable };
  explicit CodexBridgeHostError(Kind kind) : std::runtime_error("Codex upstream unavailable"), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Splits a byte stream into lines of at most `maxLineBytes` (newline not counted). A longer
// line is dropped up to its newline, also when it arrives in several chunks. Lines are not
// trimmed.
class BridgeLineSplitter {
 public:
  explicit BridgeLineSplitter(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}
  std::vector<std::string> split(std::string_view chunk);

 private:
  std::size_t maxLineBytes_;
  std::string pending_;
  bool discarding_ = false;
};

struct CodexDesktopBridgeOptions {
  // The desktop's side: where its lines come from and go to.
  int inputDescriptor = 0;
  int outputDescriptor = 1;
  // Runs the endpoint's hold time-outs (default: the real clock).
  std::shared_ptr<kit::Clock> clock;
  // The endpoint's port; absent: any free one.
  std::optional<std::uint16_t> endpointPort;
};

class CodexDesktopBridgeHost : public std::enable_shared_from_this<CodexDesktopBridgeHost> {
 public:
  static constexpr std::size_t kMaxLineBytes = 16'777'216;
  static constexpr std::size_t kMaxAgentQueueMessages = 512;
  static constexpr std::size_t kMaxAgentQueueBytes = 33'554'432;
  static constexpr std::size_t kMaxBodyBytes = 16'777'216;
  static constexpr std::chrono::seconds kPollTimeout{20};
  // After upstream exits, its last lines are still relayed for at most this long.
  static constexpr std::chrono::seconds kFinalOutputGrace{5};
  // A failed start stops the upstream child it had begun: politely first, then for certain.
  static constexpr std::chrono::seconds kStopGrace{2};

  using Options = CodexDesktopBridgeOptions;
  using Environment = std::map<std::string, std::string>;

  // Makes the run's instance id and token; starts nothing.
  static std::shared_ptr<CodexDesktopBridgeHost> create(const kit::Executor& executor, std::string executable,
                                                        std::vector<std::string> arguments, Environment environment,
                                                        std::filesystem::path directory, Options options = {});
  ~CodexDesktopBridgeHost();
  CodexDesktopBridgeHost(const CodexDesktopBridgeHost&) = delete;
  CodexDesktopBridgeHost& operator=(const CodexDesktopBridgeHost&) = delete;

  // Runs the bridge until upstream ends and returns its exit status. Throws when the bridge
  // directory is not usable, upstream cannot start or the endpoint cannot listen (upstream,
  // if started, is then stopped and reaped first). Called once.
  kit::Awaitable<std::int32_t> run();

  const std::string& instance() const noexcept;

  // The environment variables the bridge and the wrapper keep from the real codex.
  static Environment childEnvironment(Environment environment);

  struct Impl;

 private:
  CodexDesktopBridgeHost() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mobrel::connectors::codex
