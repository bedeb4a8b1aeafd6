// The phone's preview half: a link to one preview through the relay
// (<relay>/client/previews/<id>/tunnel, with the pair's headers) that speaks tunnel frames as
// the phone application's web view does: it sends requests ("req", "data", "end", "abort") and
// WebSocket sessions ("wsopen", "wsmsg", "wsclose"), and reads the answers, sorted by id.
//
// Awaitables resume on the caller's executor; every wait is bounded by a time-out given by the
// caller (PreviewPhoneTimeout when it runs out).
#pragma once

#include "MobrelAgentCore/previews/preview_tunnel_frame.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mobrel::phone {

class PreviewPhoneTimeout : public std::runtime_error {
 public:
  PreviewPhoneTimeout() : std::runtime_error("no answer from the preview in time") {}
};

class PreviewPhone {
 public:
  // One answer to a request, as it came: the head, the body joined, and how it ended.
  struct Response {
    int status = 0;
    core::PreviewHeaders headers;
    std::string body;
    std::optional<std::string> error;  // the "error" frame's message, when it ended so
    bool ended = false;                // an "end" frame came
    std::size_t dataFrames = 0;
    std::size_t largestDataFrame = 0;
    // The first value of a header (names compared without case).
    std::optional<std::string> header(std::string_view name) const;
  };

  struct Link {
    std::string relayURL;
    std::string previewId;
    std::string pairId;
    std::string clientToken;
  };

  // Opens the link. Throws kit::WebSocketHandshakeFailed for a refusal.
  static kit::Awaitable<std::shared_ptr<PreviewPhone>> open(kit::Executor executor, Link link);
  ~PreviewPhone();

  // A fresh exchange or socket id.
  std::int64_t newId();
  kit::Awaitable<void> send(core::PreviewTunnelFrame frame);
  // Any bytes as one binary message (a frame that does not decode, for one).
  kit::Awaitable<void> sendRaw(std::string bytes);
  // The next frame that came for `id`.
  kit::Awaitable<core::PreviewTunnelFrame> next(std::int64_t id, std::chrono::milliseconds timeout);

  // One request: "req", the body as data frames (when not empty) and "end"; then the answer
  // until its "end" or "error".
  kit::Awaitable<Response> fetch(std::string method, std::string path, core::PreviewHeaders headers,
                                 std::string body, std::chrono::milliseconds timeout);
  kit::Awaitable<Response> get(std::string path, std::chrono::milliseconds timeout) {
    return fetch("GET", std::move(path), {}, {}, timeout);
  }
  // The rest of an answer whose request was sent by hand.
  kit::Awaitable<Response> readResponse(std::int64_t id, std::chrono::milliseconds timeout);

  // While paused the phone reads nothing from its link (a slow phone: the relay and the
  // tunnel fill up behind it).
  void pauseReading();
  void resumeReading();
  void close();
  // Closes the link and waits until the phone has stopped reading it (every test ends with
  // it, so nothing of the link outlives the test).
  kit::Awaitable<void> shutDown();

  struct State;

 private:
  explicit PreviewPhone(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace mobrel::phone
