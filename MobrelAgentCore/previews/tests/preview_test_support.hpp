// Shared pieces of the preview tests: a paired agent at the loopback test relay, its
// credentials, the real relay API and tunnel transport, and the phone's preview half.
#pragma once

#include "MobrelAgentCore/previews/preview_relay_api.hpp"
#include "MobrelAgentCore/previews/preview_tunnel.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "testing/co_assert.hpp"
#include "testing/phone/preview_phone.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace mobrel::core::previewtest {

using Frame = PreviewTunnelFrame;
using testing::kTestTimeout;

// Records every frame it is handed and answers each finished request with 200 and a body of
// "<method> <path> <request body>"; its shutdown is counted.
class EchoHandler final : public PreviewTunnelHandler {
 public:
  explicit EchoHandler(std::shared_ptr<PreviewFrameSink> sink) : sink_(std::move(sink)) {}

  // Builds the reply in pending_ across the frames of one id. A GET of "/" without a body gives
  // "GET / ", with the trailing space, and data frames append to that.
  kit::Awaitable<void> handle(Frame frame) override {
    {
      // The lock covers frames_ alone, which frames() copies under the same lock; pending_ is used
      // by this method and nowhere else.
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
    }
    if (const auto* request = frame.as<Frame::Request>()) {
      // Assigned, not appended, so a request that reuses an id starts with a fresh text.
      pending_[frame.id] = request->method + " " + request->path + " ";
    } else if (const auto* data = frame.as<Frame::Data>()) {
      pending_[frame.id] += data->payload;
    } else if (frame.as<Frame::End>()) {
      auto sink = sink_;
      // Copied before the first suspension, so the text sent does not depend on what happens to
      // the map meanwhile.
      const std::string body = pending_[frame.id];
      // The order is fixed: headers first, then the body in as many data frames as it needs, then
      // the end frame.
      co_await sink->send(Frame::response(frame.id, 200, {{"x-echo", "1"}}));
      for (auto& piece : Frame::dataFrames(frame.id, body)) co_await sink->send(std::move(piece));
      co_await sink->send(Frame::end(frame.id));
    }
  }
  kit::Awaitable<void> shutDown() override {
    ++shutDowns_;
    co_return;
  }

  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  int shutDowns() const { return shutDowns_; }
  const std::shared_ptr<PreviewFrameSink>& sink() const { return sink_; }

 private:
  std::shared_ptr<PreviewFrameSink> sink_;
  std::map<std::int64_t, std::string> pending_;
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
  std::atomic<int> shutDowns_{0};
};

// Registers an agent at its own relay and claims its pairing code, so both sides hold tokens when
// the constructor returns. The real API and transport run on the caller's io_context, which must
// outlive this object.
struct PairedRelay {
  explicit PairedRelay(boost::asio::io_context& io)
      : relay(io.get_executor(), testing::TestRelay::Options{}),
        registration(relay.registerAgent()),
        claim(*relay.claim(registration.code, std::nullopt)),
        api(std::make_shared<RelayPreviewAPI>(std::make_shared<UncachedURLSession>(io.get_executor()))),
        transport(std::make_shared<WebSocketPreviewTunnelTransport>(std::make_shared<kit::BeastWebSocketTransport>(io.get_executor()))) {
    credentials.relayURL = relay.baseURL();
    credentials.agentId = registration.agentId;
    credentials.agentToken = registration.agentToken;
  }

  // A tunnel to this relay for `previewId`, good for an hour, whose requests `makeHandler`
  // answers; not started.
  std::shared_ptr<PreviewTunnel> tunnel(boost::asio::io_context& io, const std::string& previewId,
                                        PreviewHandlerFactory makeHandler) const {
    PreviewTunnel::Options options;
    options.previewId = previewId;
    options.expiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);
    // Captures copies of the API pointer and the credentials, so the endpoint can be asked for
    // later without referring back to this object, and later changes to its credentials do not
    // reach the tunnel.
    options.endpoint = [api = api, credentials = credentials,
                        previewId]() -> kit::Awaitable<std::optional<PreviewTunnelEndpoint>> {
      co_return api->tunnelEndpoint(previewId, credentials);
    };
    options.transport = transport;
    options.clock = kit::RealClock::shared();
    options.makeHandler = std::move(makeHandler);
    return PreviewTunnel::create(io.get_executor(), std::move(options));
  }

  // The phone identifies itself with the pair id and client token from the claim, not with the
  // agent's token.
  phone::PreviewPhone::Link phoneLink(const std::string& previewId) const {
    return {relay.baseURL(), previewId, claim.pairId, claim.clientToken};
  }

  // The order of these members matters: the registration comes from the relay, and the claim uses
  // the registration's code.
  testing::TestRelay relay;
  testing::TestRelay::Registration registration;
  testing::TestRelay::Claim claim;
  RelayCredentials credentials;
  std::shared_ptr<RelayPreviewAPI> api;
  std::shared_ptr<WebSocketPreviewTunnelTransport> transport;
};

}  // namespace mobrel::core::previewtest
