// A hostile relay against the tunnel's bounds on pending bodies: requests that are opened, given
// a body and never ended, sent through a real tunnel to the origins that pass them on to a
// local server (a port preview's forwarder, and the workspace's fallback to the screen
// forwarder), which must hold no more than the bounds allow and answer the rest.
#include "MobrelAgentCore/previews/bounded_tunnel_handler.hpp"
#include "MobrelAgentCore/previews/local_http_forwarder.hpp"
#include "MobrelAgentCore/previews/preview_tunnel.hpp"
#include "MobrelAgentCore/workspace/workspace_tunnel_handler.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "testing/co_assert.hpp"
#include "testing/loopback_server.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using Frame = PreviewTunnelFrame;
using Bounds = BoundedTunnelHandler;

// The relay's end of one tunnel socket, in memory: the test pushes encoded frames in, and
// every frame the agent sends is kept by id.
class RelaySocket final : public PreviewTunnelConnection {
 public:
  kit::Awaitable<void> send(std::string bytes) override {
    auto decoded = Frame::decode(bytes);
    if (auto* frame = std::get_if<Frame>(&decoded)) {
      std::lock_guard lock(mutex_);
      sent_[frame->id].push_back(std::move(*frame));
    }
    co_return;
  }
  kit::Awaitable<std::string> receive() override {
    auto next = co_await inbound_.pop();
    if (!next) throw std::runtime_error("the relay closed the tunnel socket");
    co_return std::move(*next);
  }
  kit::Awaitable<void> ping() override { co_return; }
  void close() override { inbound_.finish(); }

  // Waits for room, so that no more than two frames wait at once.
  kit::Awaitable<void> deliver(const Frame& frame) {
    co_await inbound_.push(std::get<std::string>(Frame::encode(frame)));
  }
  std::map<std::int64_t, std::vector<Frame>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  kit::AsyncQueue<std::string> inbound_{2};
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::vector<Frame>> sent_;
};

class OneSocketTransport final : public PreviewTunnelTransport {
 public:
  kit::Awaitable<std::shared_ptr<PreviewTunnelConnection>> connect(std::string, std::map<std::string, std::string>) override {
    co_return socket;
  }
  std::shared_ptr<RelaySocket> socket = std::make_shared<RelaySocket>();
};

// The workspace's own paths are under "/fs/": "/upload" is the screen's.
class FileRoutes final : public WorkspaceRouting {
 public:
  bool handles(std::string_view, std::string_view path) const override { return path.starts_with("/fs/"); }
  kit::Awaitable<WorkspaceHTTPResponse> route(WorkspaceHTTPRequest) const override {
    co_return WorkspaceHTTPResponse{WorkspaceHTTPResponse::Text{.status = 200, .message = "ok"}};
  }
  bool acceptsSocket(std::string_view) const override { return false; }
  std::shared_ptr<WorkspaceSocketHandler> makeSocketHandler(std::string_view, const std::map<std::string, std::string>&,
                                                            std::shared_ptr<WorkspaceSocket>) const override {
    return nullptr;
  }
};

enum class Origin { portPreview, workspaceFallback };

class TunnelBoundsTest : public ::testing::TestWithParam<Origin> {
 protected:
  TunnelBoundsTest() : local(io.get_executor(), testing::LoopbackListener::Options{}) {
    local.acceptEach([this](boost::asio::ip::tcp::socket) { ++reachedLocal; });
  }

  std::shared_ptr<PreviewTunnel> makeTunnel() {
    PreviewTunnel::Options options;
    options.previewId = "p1";
    options.expiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);
    options.endpoint = []() -> kit::Awaitable<std::optional<PreviewTunnelEndpoint>> {
      co_return PreviewTunnelEndpoint{.url = "ws://127.0.0.1:1/tunnel", .headers = {}};
    };
    options.transport = transport;
    options.clock = clock;
    const auto executor = io.get_executor();
    const int port = local.port();
    if (GetParam() == Origin::portPreview) {
      options.makeHandler = [executor, port](std::shared_ptr<PreviewFrameSink> sink) -> std::shared_ptr<PreviewTunnelHandler> {
        return LocalHTTPForwarder::create(executor, port, std::move(sink));
      };
    } else {
      options.makeHandler = [executor, port](std::shared_ptr<PreviewFrameSink> sink) -> std::shared_ptr<PreviewTunnelHandler> {
        return WorkspaceTunnelHandler::make(
            {.executor = executor,
             .sink = std::move(sink),
             .routes = std::make_shared<FileRoutes>(),
             .screenPort = [port] { return std::optional<std::uint16_t>(static_cast<std::uint16_t>(port)); },
             .makeForwarder = [executor](std::uint16_t screen, std::shared_ptr<PreviewFrameSink> frames)
                 -> std::shared_ptr<PreviewTunnelHandler> { return LocalHTTPForwarder::create(executor, screen, std::move(frames)); }});
      };
    }
    return PreviewTunnel::create(io.get_executor(), std::move(options));
  }

  // The status of the one answer sent for `id` (0: none yet), with its text.
  std::pair<int, std::string> answerOf(std::int64_t id) const {
    const auto sent = transport->socket->sent();
    const auto found = sent.find(id);
    if (found == sent.end()) return {0, ""};
    std::pair<int, std::string> out{0, ""};
    for (const auto& frame : found->second) {
      if (auto* head = frame.as<Frame::Response>()) out.first = head->status;
      if (auto* data = frame.as<Frame::Data>()) out.second += data->payload;
      if (auto* error = frame.as<Frame::Error>()) out = {-1, error->message};
    }
    return out;
  }
  std::size_t answered() const { return transport->socket->sent().size(); }

  boost::asio::io_context io;
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<OneSocketTransport> transport = std::make_shared<OneSocketTransport>();
  testing::LoopbackListener local;
  std::atomic<int> reachedLocal{0};
};

// 24 requests of 16 MiB each that never end: the first four fill the bytes bound and are held,
// every later one is refused at its body. Then requests without a body yet fill the count, and
// the ones past it are refused; a GET still goes through. At the stall time every one still
// held is answered 408.
TEST_P(TunnelBoundsTest, BodiesThatNeverEndStayWithinTheBoundsBeforeEveryHandler) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    auto tunnel = makeTunnel();
    tunnel->start();
    CO_ASSERT_TRUE(co_await tunnel->waitUntilSettled(20) == PreviewTunnel::State::connected());
    auto& relay = *transport->socket;
    const std::string body(Bounds::kMaxBodyBytes, 'b');
    constexpr std::int64_t bodies = 24;
    constexpr auto held = static_cast<std::int64_t>(Bounds::kMaxPendingBodyBytes / Bounds::kMaxBodyBytes);
    for (std::int64_t id = 1; id <= bodies; ++id) {
      co_await relay.deliver(Frame::request(id, "POST", "/upload", {{"Content-Type", "application/octet-stream"}}));
      for (const auto& piece : Frame::dataFrames(id, body)) co_await relay.deliver(piece);
    }
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return answered() == bodies - held; }));
    for (std::int64_t id = 1; id <= bodies; ++id) {
      const auto [status, text] = answerOf(id);
      if (id <= held) {
        EXPECT_EQ(status, 0) << id;
      } else {
        EXPECT_EQ(status, 503) << id;
        EXPECT_EQ(text, "too many pending requests") << id;
      }
    }

    // The count: room for the bound's number of pending requests, bodies or not.
    constexpr auto room = static_cast<std::int64_t>(Bounds::kMaxPendingRequests) - held;
    const std::int64_t first = 100;
    for (std::int64_t id = first; id < first + room + 3; ++id) co_await relay.deliver(Frame::request(id, "PUT", "/upload"));
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return answered() == bodies - held + 3; }));
    for (std::int64_t id = first; id < first + room + 3; ++id) EXPECT_EQ(answerOf(id).first, id < first + room ? 0 : 503) << id;

    // A GET still goes through to the local server meanwhile.
    co_await relay.deliver(Frame::request(200, "GET", "/page"));
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return reachedLocal == 1; }));

    // The ping loop and the watch over stalls sleep; the stall time passes.
    co_await clock->waitForSleepers(2);
    clock->advance(Bounds::kPendingStallTimeout);
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return answerOf(first).first == 408; }));
    for (std::int64_t id = 1; id <= held; ++id) {
      EXPECT_EQ(answerOf(id), (std::pair<int, std::string>{408, "request body stalled"})) << id;
    }
    for (std::int64_t id = first; id < first + room; ++id) {
      CO_ASSERT_TRUE(co_await testing::eventually([&] { return answerOf(id).first == 408; }));
    }
    co_await tunnel->stop();
  });
}

INSTANTIATE_TEST_SUITE_P(Origins, TunnelBoundsTest, ::testing::Values(Origin::portPreview, Origin::workspaceFallback),
                         [](const ::testing::TestParamInfo<Origin>& info) {
                           return info.param == Origin::portPreview ? std::string("PortPreview") : std::string("WorkspaceFallback");
                         });

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
