#include "connectors/codex/codex_app_server_error.hpp"

#include <boost/system/system_error.hpp>

#include <cmath>
#include <limits>
#include <typeinfo>

namespace mobrel::connectors::codex {

CodexAppServerError::CodexAppServerError(Reason reason, std::string message)
    : std::runtime_error(message), reason_(reason), message_(std::move(message)) {}

CodexAppServerError CodexAppServerError::server(std::int64_t code, std::string message) {
  CodexAppServerError error(Reason::server, std::move(message));
  error.code_ = code;
  return error;
}

CodexAppServerError CodexAppServerError::processExited(std::string_view before) {
  return CodexAppServerError(Reason::processExited, "Codex app-server 在 " + std::string(before) + " 应答前退出了");
}

CodexAppServerError CodexAppServerError::timedOut(std::string_view method, double seconds) {
  // Truncated toward zero; a value outside the 64-bit range (or not finite) is a caller's
  // mistake and is clamped rather than being undefined behaviour.
  std::int64_t whole = 0;
  if (std::isfinite(seconds)) {
    const double t = std::trunc(seconds);
    if (t >= 9223372036854775807.0) {
      whole = std::numeric_limits<std::int64_t>::max();
    } else if (t <= -9223372036854775808.0) {
      whole = std::numeric_limits<std::int64_t>::min();
    } else {
      whole = static_cast<std::int64_t>(t);
    }
  }
  return CodexAppServerError(Reason::timedOut,
                             "Codex " + std::string(method) + " 等了 " + std::to_string(whole) + " 秒没有应答");
}

std::string_view toRawValue(CodexAppServerError::Reason reason) noexcept {
  using R = CodexAppServerError::Reason;
  switch (reason) {
    case R::notRunning: return "notRunning";
    case R::timedOut: return "timedOut";
    case R::processExited: return "processExited";
    case R::transport: return "transport";
    case R::server: return "server";
    case R::unknownRequest: return "unknownRequest";
    case R::launchFailed: return "launchFailed";
  }
  return "unknown";
}

std::string describeError(const std::exception& error) {
  std::string text = error.what();
  if (!text.empty()) return text;
  return std::string("error of type ") + typeid(error).name();
}

std::string describeError(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describeError(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace mobrel::connectors::codex
