// One POST to the desktop bridge's loopback endpoint, with its bearer token: the agent's side
// of the link and the bridge's tests use it. Resumes on the caller's executor. Throws
// kit::HTTPClientError (a boost::system::system_error) for a transport failure or the
// time-out, and for a bridge port held by another user (the token is then not sent).
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace mobrel::connectors::codex {

struct BridgeHTTPReply {
  int status = 0;
  std::string body;
};

struct BridgeHTTPRequest {
  std::uint16_t port = 0;
  std::string path;
  std::optional<std::string> authorization;  // the whole header value
  std::string body = "{}";
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
};

// Replies larger than this are refused (the bridge's queue holds at most 32 MiB).
inline constexpr std::size_t kMaxBridgeReplyBytes = 64u << 20;

kit::Awaitable<BridgeHTTPReply> postToBridge(BridgeHTTPRequest request);

}  // namespace mobrel::connectors::codex
