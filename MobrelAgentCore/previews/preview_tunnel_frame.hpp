// One frame of a preview tunnel: every binary WebSocket message on a tunnel, in both
// directions, is exactly one frame. Layout: a 4-byte big-endian header length N, N bytes of a
// JSON object header ("t", "id" and the kind's fields), then the payload (only meaningful for
// "data" and "wsmsg"). Requests and WebSocket opens come from the phone's side; every frame
// that answers or continues one carries its id.
//
// A pure codec: no state, callable from any thread. Failures are returned, never thrown or
// logged here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mobrel::core {

struct PreviewTunnelFrameError;

struct PreviewHeader {
  std::string name;
  std::string value;
  bool operator==(const PreviewHeader&) const = default;
};
using PreviewHeaders = std::vector<PreviewHeader>;

struct PreviewTunnelFrame {
  struct Request {
    std::string method;
    std::string path;  // the request target: a path with any query
    PreviewHeaders headers;
    bool operator==(const Request&) const = default;
  };
  struct Data {
    std::string payload;
    bool operator==(const Data&) const = default;
  };
  struct End {
    bool operator==(const End&) const = default;
  };
  struct Abort {
    bool operator==(const Abort&) const = default;
  };
  struct Response {
    int status = 0;
    PreviewHeaders headers;
    bool operator==(const Response&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct WebSocketOpen {
    std::string path;
    PreviewHeaders headers;
    std::vector<std::string> protocols;
    bool operator==(const WebSocketOpen&) const = default;
  };
  struct WebSocketAccept {
    std::optional<std::string> protocol;
    bool operator==(const WebSocketAccept&) const = default;
  };
  struct WebSocketMessage {
    bool text = false;
    std::string payload;
    bool operator==(const WebSocketMessage&) const = default;
  };
  struct WebSocketClose {
    std::optional<int> code;
    std::optional<std::string> reason;
    bool operator==(const WebSocketClose&) const = default;
  };
  using Body = std::variant<Request, Data, End, Abort, Response, Error, WebSocketOpen, WebSocketAccept,
                            WebSocketMessage, WebSocketClose>;

  std::int64_t id = 0;
  Body body;

  static constexpr std::size_t maxOutboundPayload = 262144;
  static constexpr std::size_t maxHeaderBytes = 65536;
  static constexpr std::size_t maxInboundPayload = 16777216;
  static constexpr std::size_t maxMessageBytes = 4 + maxHeaderBytes + maxInboundPayload;

  // Shorthands for building frames.
  static PreviewTunnelFrame request(std::int64_t id, std::string method, std::string path, PreviewHeaders headers = {});
  static PreviewTunnelFrame data(std::int64_t id, std::string payload);
  static PreviewTunnelFrame end(std::int64_t id);
  static PreviewTunnelFrame abort(std::int64_t id);
  static PreviewTunnelFrame response(std::int64_t id, int status, PreviewHeaders headers = {});
  static PreviewTunnelFrame error(std::int64_t id, std::string message);
  static PreviewTunnelFrame webSocketOpen(std::int64_t id, std::string path, PreviewHeaders headers = {},
                                          std::vector<std::string> protocols = {});
  static PreviewTunnelFrame webSocketAccept(std::int64_t id, std::optional<std::string> protocol = std::nullopt);
  static PreviewTunnelFrame webSocketMessage(std::int64_t id, bool text, std::string payload);
  static PreviewTunnelFrame webSocketClose(std::int64_t id, std::optional<int> code = std::nullopt,
                                           std::optional<std::string> reason = std::nullopt);

  // The wire "t" of the frame's kind ("req", "data", ...).
  std::string_view wireType() const;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&body);
  }

  bool operator==(const PreviewTunnelFrame&) const = default;

  // The bytes of one message, or what is wrong.
  static std::variant<std::string, PreviewTunnelFrameError> encode(const PreviewTunnelFrame& frame);
  static std::variant<PreviewTunnelFrame, PreviewTunnelFrameError> decode(std::string_view message);
  // The payload as `data` frames of at most `chunkSize` bytes; none for an empty payload.
  static std::vector<PreviewTunnelFrame> dataFrames(std::int64_t id, std::string_view payload,
                                                    std::size_t chunkSize = maxOutboundPayload);
};

struct PreviewTunnelFrameError {
  enum class Kind { headerTooLarge, payloadTooLarge, malformedHeader, unknownType, truncated };
  Kind kind = Kind::truncated;
  std::uint64_t length = 0;  // headerTooLarge, payloadTooLarge
  std::string text;          // malformedHeader (what is wrong), unknownType (the "t" received)

  static PreviewTunnelFrameError headerTooLarge(std::uint64_t length) { return {Kind::headerTooLarge, length, {}}; }
  static PreviewTunnelFrameError payloadTooLarge(std::uint64_t length) { return {Kind::payloadTooLarge, length, {}}; }
  static PreviewTunnelFrameError malformedHeader(std::string text) { return {Kind::malformedHeader, 0, std::move(text)}; }
  static PreviewTunnelFrameError unknownType(std::string type) { return {Kind::unknownType, 0, std::move(type)}; }
  static PreviewTunnelFrameError truncated() { return {Kind::truncated, 0, {}}; }

  // For logs only.
  std::string describe() const;
  bool operator==(const PreviewTunnelFrameError&) const = default;
};

// `bytes` in pieces of `size` (at least 1) bytes, the last possibly shorter; none for empty bytes.
std::vector<std::string> chunked(std::string_view bytes, std::size_t size);

}  // namespace mobrel::core
