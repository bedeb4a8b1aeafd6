// How a Codex app-server ends, the error type of the Codex layer, and the one-line text of
// any error used in log lines and messages.
#pragma once

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelProtocol/failure_diagnosis.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mobrel::connectors::codex {

// How a Codex child process or bridge link ended. `status` is -1 when the child could not
// be started or the link broke.
struct CodexProcessExit {
  std::int32_t status = -1;
  std::optional<std::string> reason;
  // The signal that ended the child, when one did (`status` then holds its number too).
  std::optional<int> signal = std::nullopt;

  friend bool operator==(const CodexProcessExit&, const CodexProcessExit&) = default;
};

// The Codex layer's error. what() and message() are the whole text shown to the user; the
// diagnosis (settable after construction) reaches the phone through FailureDiagnosing.
class CodexAppServerError : public std::runtime_error, public kit::FailureDiagnosing {
 public:
  enum class Reason { notRunning, timedOut, processExited, transport, server, unknownRequest, launchFailed };

  CodexAppServerError(Reason reason, std::string message);
  // Reason `server` with the JSON-RPC error code of the app-server's error response.
  static CodexAppServerError server(std::int64_t code, std::string message);
  // "Codex app-server 在 <what> 应答前退出了"
  static CodexAppServerError processExited(std::string_view before);
  // "Codex <method> 等了 <whole seconds> 秒没有应答"
  static CodexAppServerError timedOut(std::string_view method, double seconds);

  Reason reason() const noexcept { return reason_; }
  // Only meaningful for Reason::server.
  std::int64_t code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  std::optional<protocol::FailureDiagnosis> diagnosis() const override { return diagnosis_; }
  void setDiagnosis(std::optional<protocol::FailureDiagnosis> diagnosis) { diagnosis_ = std::move(diagnosis); }

  friend bool operator==(const CodexAppServerError& a, const CodexAppServerError& b) noexcept {
    return a.reason_ == b.reason_ && a.code_ == b.code_ && a.message_ == b.message_ && a.diagnosis_ == b.diagnosis_;
  }

 private:
  Reason reason_;
  std::int64_t code_ = 0;
  std::string message_;
  std::optional<protocol::FailureDiagnosis> diagnosis_;
};

std::string_view toRawValue(CodexAppServerError::Reason reason) noexcept;

// The error's own text when it has a non-empty one, else a description of its type.
std::string describeError(const std::exception& error);
std::string describeError(const std::exception_ptr& error);

}  // namespace mobrel::connectors::codex
