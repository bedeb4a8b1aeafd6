// The agent's side of the desktop bridge: the app-server contracts (CodexProcessLauncher,
// CodexProcessHandle) over the bridge's loopback endpoint instead of a child process.
//
// Every launch is a new link with a session of its own. Lines written to the handle go to
// the bridge ("/send"), except "initialize", answered here with the desktop's cached result,
// and "initialized", which starts the long-poll loop ("/poll") whose messages become the
// handle's output. The link ends (as an exit) when terminated (status 0) or when a poll
// fails (status -1: the bridge is gone or the session was replaced); it never reconnects.
#pragma once

#include "connectors/codex/codex_process.hpp"
#include "connectors/codex/desktop_bridge_descriptor.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>

namespace mobrel::connectors::codex {

class CodexBridgeError : public std::runtime_error {
 public:
  enum class Kind { rejected, closed, invalidMessage };
  static CodexBridgeError rejected(int status);
  static CodexBridgeError closed();
  static CodexBridgeError invalidMessage();

  Kind kind() const noexcept { return kind_; }
  // The HTTP status of a rejected exchange (0: the reply was not HTTP).
  int status() const noexcept { return status_; }
  friend bool operator==(const CodexBridgeError& a, const CodexBridgeError& b) noexcept {
    return a.kind_ == b.kind_ && a.status_ == b.status_;
  }

 private:
  CodexBridgeError(Kind kind, int status, const std::string& text) : std::runtime_error(text), kind_(kind), status_(status) {}
  Kind kind_;
  int status_;
};

class CodexBridgeProcessLauncher final : public CodexProcessLauncher {
 public:
  // A whole exchange with the bridge (a held poll included) ends after this.
  static constexpr std::chrono::seconds kExchangeTimeout{30};

  explicit CodexBridgeProcessLauncher(CodexBridgeDescriptor descriptor) : descriptor(std::move(descriptor)) {}
  // Never fails and does no network work.
  std::shared_ptr<CodexProcessHandle> launch(const kit::Executor& executor) override;

  CodexBridgeDescriptor descriptor;
};

}  // namespace mobrel::connectors::codex
