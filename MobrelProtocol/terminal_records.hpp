// The records, request paths, limits and close codes that the phone and the computer share for
// phone terminals. Three routes are ordinary workspace requests (list, create, close); the
// fourth is the terminal socket, which carries sealed binary frames (terminal_cipher.hpp).
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::protocol {

class JSONReader;

// The terminal routes are WorkspacePath::termList, termCreate, termClose and termAttach
// (workspace_records.hpp).

namespace TerminalLimits {
inline constexpr int maxSessions = 8;
inline constexpr int replayBytes = 262144;
inline constexpr std::size_t outputChunk = 65536;
inline constexpr std::size_t readChunk = 16384;
inline constexpr int minDimension = 1;
inline constexpr int maxDimension = 1000;
inline constexpr double idleReapSeconds = 86400.0;
inline constexpr bool inDimension(std::int64_t v) { return v >= minDimension && v <= maxDimension; }
}  // namespace TerminalLimits

// WebSocket close codes of the terminal socket, with their fixed reason texts.
namespace TerminalCloseCode {
inline constexpr std::uint16_t normal = 1000;           // "exited"
inline constexpr std::uint16_t unsupportedData = 1003;  // "binary only"
inline constexpr std::uint16_t policyViolation = 1008;  // "rejected", "rekeyed"
inline constexpr std::uint16_t internalError = 1011;    // "handshake", "send"
inline constexpr std::uint16_t backpressure = 4008;     // "input backlog", "slow consumer"
inline constexpr std::uint16_t notFound = 4404;         // "closed", "no such session"
inline constexpr std::uint16_t tooManyConnections = 4429;  // "too many connections"
}  // namespace TerminalCloseCode

struct TerminalSessionInfo {
  struct Exit {
    std::int32_t code = 0;  // exit status, or 128 + the signal number
    boost::json::value toJSON() const;
    static Exit fromJSON(const JSONReader& reader);
    bool operator==(const Exit&) const = default;
  };

  std::string id;
  std::string title;
  std::string cwd;
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  std::int64_t createdAt = 0;  // milliseconds since 1970
  std::optional<Exit> exited;

  boost::json::value toJSON() const;
  static TerminalSessionInfo fromJSON(const JSONReader& reader);
  bool operator==(const TerminalSessionInfo&) const = default;
};

struct TerminalList {
  std::vector<TerminalSessionInfo> sessions;
  boost::json::value toJSON() const;
  static TerminalList fromJSON(const JSONReader& reader);
  bool operator==(const TerminalList&) const = default;
};

struct TerminalCreated {
  std::string id;
  boost::json::value toJSON() const;
  static TerminalCreated fromJSON(const JSONReader& reader);
  bool operator==(const TerminalCreated&) const = default;
};

namespace WorkspaceRequest {
struct TermCreate {
  std::string cwd;
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  boost::json::value toJSON() const;
  static TermCreate fromJSON(const JSONReader& reader);
  bool operator==(const TermCreate&) const = default;
};

struct TermClose {
  std::string id;
  boost::json::value toJSON() const;
  static TermClose fromJSON(const JSONReader& reader);
  bool operator==(const TermClose&) const = default;
};
}  // namespace WorkspaceRequest

}  // namespace mobrel::protocol
