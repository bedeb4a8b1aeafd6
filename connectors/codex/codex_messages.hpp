// The messages of the Codex app-server dialect of JSON-RPC: one JSON object per line, no
// "jsonrpc" member (ignored when read, never written), ids that are integers or strings
// and keep their type (7 and "7" are different ids), error objects with "code" and
// "message" only.
//
// Everything here is a plain value; decode never throws, encode throws only for a value
// JSON cannot carry. Safe from any thread.
#pragma once

#include "MobrelConnectorKit/runtime/json_value.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mobrel::connectors::codex {

using kit::JSONValue;

// A JSON-RPC id: a number or a text. A number above INT64_MAX (up to 2^64-1) is kept with
// its exact value so that the answer carries the very id that was asked.
class CodexRequestID {
 public:
  enum class Kind { number, text };

  CodexRequestID() : value_(std::int64_t{0}) {}
  static CodexRequestID number(std::int64_t value) { return CodexRequestID(Storage(value)); }
  // `integer` for values that fit a signed 64-bit integer, else a large number id.
  static CodexRequestID unsignedNumber(std::uint64_t value);
  static CodexRequestID text(std::string value) { return CodexRequestID(Storage(std::move(value))); }

  Kind kind() const noexcept { return value_.index() == 2 ? Kind::text : Kind::number; }
  // The number when it fits a signed 64-bit integer.
  std::optional<std::int64_t> numberValue() const noexcept;
  // The number when it is above INT64_MAX.
  std::optional<std::uint64_t> largeNumberValue() const noexcept;
  const std::string* textValue() const noexcept { return std::get_if<std::string>(&value_); }

  // "#" and the decimal number, or "$" and the text: "#12", "$12".
  std::string logDescription() const;
  // The inverse of logDescription; nullopt for any other text.
  static std::optional<CodexRequestID> fromLogDescription(std::string_view description);

  // The id as a single JSON value, and back (nullopt for anything but an integer or a string).
  JSONValue toJSON() const;
  static std::optional<CodexRequestID> fromJSON(const JSONValue& value);

  friend bool operator==(const CodexRequestID&, const CodexRequestID&) = default;
  std::size_t hashValue() const noexcept;

 private:
  using Storage = std::variant<std::int64_t, std::uint64_t, std::string>;
  explicit CodexRequestID(Storage value) : value_(std::move(value)) {}
  Storage value_;  // the uint64 alternative only holds values above INT64_MAX
};

// What arrives from the app-server. `params` and `result` are JSON null when absent.
struct CodexIncomingMessage {
  struct Response {
    CodexRequestID id;
    JSONValue result;
    friend bool operator==(const Response&, const Response&) = default;
  };
  struct Failure {
    CodexRequestID id;
    std::int64_t code = 0;
    std::string message;
    friend bool operator==(const Failure&, const Failure&) = default;
  };
  struct Request {
    CodexRequestID id;
    std::string method;
    JSONValue params;
    friend bool operator==(const Request&, const Request&) = default;
  };
  struct Notification {
    std::string method;
    JSONValue params;
    friend bool operator==(const Notification&, const Notification&) = default;
  };

  std::variant<Response, Failure, Request, Notification> value;

  // The message of one line (without its line end), or nullopt when the line is not a JSON
  // object or cannot be classified. Never throws.
  static std::optional<CodexIncomingMessage> decode(std::string_view line) noexcept;

  // "request m #1", "notification m", "response #1", "error #1 code=-32600".
  std::string logDescription() const;

  friend bool operator==(const CodexIncomingMessage&, const CodexIncomingMessage&) = default;
};

// What the client sends.
struct CodexOutgoingMessage {
  struct Request {
    CodexRequestID id;
    std::string method;
    std::optional<JSONValue> params;
    friend bool operator==(const Request&, const Request&) = default;
  };
  struct Notification {
    std::string method;
    std::optional<JSONValue> params;
    friend bool operator==(const Notification&, const Notification&) = default;
  };
  struct Response {
    CodexRequestID id;
    JSONValue result;
    friend bool operator==(const Response&, const Response&) = default;
  };
  struct Failure {
    CodexRequestID id;
    std::int64_t code = 0;
    std::string message;
    friend bool operator==(const Failure&, const Failure&) = default;
  };

  std::variant<Request, Notification, Response, Failure> value;

  // Compact JSON, members sorted, "/" unescaped, without the line end. Throws
  // protocol::EncodingError for a non-finite number.
  std::string encode() const;
  std::string logDescription() const;

  friend bool operator==(const CodexOutgoingMessage&, const CodexOutgoingMessage&) = default;
};

}  // namespace mobrel::connectors::codex

template <>
struct std::hash<mobrel::connectors::codex::CodexRequestID> {
  std::size_t operator()(const mobrel::connectors::codex::CodexRequestID& id) const noexcept { return id.hashValue(); }
};
