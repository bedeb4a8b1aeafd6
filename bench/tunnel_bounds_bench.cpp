// What a relay that opens requests and never ends them makes the agent hold: 24 requests with
// 16 MiB bodies each, never ended, through a real tunnel (the relay's socket in memory) to a
// port preview's forwarder (arg 0) and to the workspace's fallback to the screen forwarder
// (arg 1). The counters are the resident set before and after, in MiB; the bounds in front of
// every tunnel handler keep the growth near their 64 MiB.
#include "MobrelAgentCore/previews/local_http_forwarder.hpp"
#include "MobrelAgentCore/previews/preview_tunnel.hpp"
#include "MobrelAgentCore/workspace/workspace_tunnel_handler.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <thread>

namespace MOBREL_UNITY_ID {

using namespace mobrel;
using core::PreviewTunnelFrame;

// Nothing listens there: bodies that never end never reach it.
constexpr std::uint16_t kPort = 9;

// The resident set of this process. In a line such as "VmRSS:   20480 kB", `substr(6)` drops the
// label, `stod` skips the blanks and stops before the unit, and 20480 / 1024 gives 20 MiB. Without
// that file or line, as on systems other than Linux, the result is 0.
double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The relay's end of the tunnel without a network: what the agent sends is dropped, and what it
// receives is whatever the benchmark pushes into `inbound`.
class MemoryRelaySocket final : public core::PreviewTunnelConnection {
 public:
  kit::Awaitable<void> send(std::string) override { co_return; }
  kit::Awaitable<std::string> receive() override {
    auto next = co_await inbound.pop();
    // An empty result means the queue was finished by `close()`; the exception reports that to the
    // tunnel as a lost connection.
    if (!next) throw std::runtime_error("closed");
    co_return std::move(*next);
  }
  kit::Awaitable<void> ping() override { co_return; }
  void close() override { inbound.finish(); }
  // The small capacity makes a push wait until the tunnel has taken earlier frames. With a large
  // one, the bodies would pile up in this queue and be measured as if the agent held them.
  kit::AsyncQueue<std::string> inbound{2};
};

// Ignores the address and headers and hands out the same socket for every connect, so the
// benchmark can reach its queue through `relay->socket`.
class MemoryRelay final : public core::PreviewTunnelTransport {
 public:
  kit::Awaitable<std::shared_ptr<core::PreviewTunnelConnection>> connect(std::string, std::map<std::string, std::string>) override {
    co_return socket;
  }
  std::shared_ptr<MemoryRelaySocket> socket = std::make_shared<MemoryRelaySocket>();
};

// Claims no request and no socket, which leaves the workspace handler with its forwarder for every
// request in the arg 1 case.
class NoRoutes final : public core::WorkspaceRouting {
 public:
  bool handles(std::string_view, std::string_view) const override { return false; }
  kit::Awaitable<core::WorkspaceHTTPResponse> route(core::WorkspaceHTTPRequest) const override {
    co_return core::WorkspaceHTTPResponse{core::WorkspaceHTTPResponse::Text{.status = 404, .message = "not found"}};
  }
  bool acceptsSocket(std::string_view) const override { return false; }
  std::shared_ptr<core::WorkspaceSocketHandler> makeSocketHandler(std::string_view, const std::map<std::string, std::string>&,
                                                                  std::shared_ptr<core::WorkspaceSocket>) const override {
    return nullptr;
  }
};

void BM_NeverEndingBodiesThroughATunnel(benchmark::State& state) {
  const bool workspace = state.range(0) == 1;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  // The tunnel runs on this thread, since the benchmark thread spends each iteration blocked on
  // the future below.
  std::thread runner([&] { io.run(); });
  const auto executor = io.get_executor();
  double before = 0;
  double after = 0;
  for (auto _ : state) {
    auto relay = std::make_shared<MemoryRelay>();
    core::PreviewTunnel::Options options;
    options.previewId = "p";
    options.expiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);
    options.endpoint = []() -> kit::Awaitable<std::optional<core::PreviewTunnelEndpoint>> {
      // The address is never dialled, because MemoryRelay ignores it.
      co_return core::PreviewTunnelEndpoint{.url = "ws://127.0.0.1:1/t", .headers = {}};
    };
    options.transport = relay;
    options.clock = std::make_shared<kit::ManualClock>();
    if (workspace) {
      options.makeHandler = [executor](std::shared_ptr<core::PreviewFrameSink> sink) -> std::shared_ptr<core::PreviewTunnelHandler> {
        return core::WorkspaceTunnelHandler::make(
            {.executor = executor,
             .sink = std::move(sink),
             .routes = std::make_shared<NoRoutes>(),
             .screenPort = [] { return std::optional<std::uint16_t>(kPort); },
             .makeForwarder = [executor](std::uint16_t screen, std::shared_ptr<core::PreviewFrameSink> frames)
                 -> std::shared_ptr<core::PreviewTunnelHandler> { return core::LocalHTTPForwarder::create(executor, screen, std::move(frames)); }});
      };
    } else {
      options.makeHandler = [executor](std::shared_ptr<core::PreviewFrameSink> sink) -> std::shared_ptr<core::PreviewTunnelHandler> {
        return core::LocalHTTPForwarder::create(executor, kPort, std::move(sink));
      };
    }
    // `options` is moved from here; the benchmark keeps its own `relay` pointer to feed the
    // tunnel.
    auto tunnel = core::PreviewTunnel::create(executor, std::move(options));
    tunnel->start();
    // The coroutine captures locals by reference. They outlive it because `.get()` holds this
    // iteration until it has finished, and rethrows what it throws.
    boost::asio::co_spawn(
        io,
        [&]() -> kit::Awaitable<void> {
          (void)co_await tunnel->waitUntilSettled(20);
          // Allocated and filled before the first reading, so that these 16 MiB are in both
          // figures and not in the growth.
          const std::string body(16 * 1024 * 1024, 'b');
          before = residentMiB();
          auto& inbound = relay->socket->inbound;
          // Offers 24 x 16 = 384 MiB in all, far above the 64 MiB bound, so unbounded buffering
          // would show clearly. The bodies go one after another, and no end frame follows any of
          // them.
          for (std::int64_t id = 1; id <= 24; ++id) {
            co_await inbound.push(std::get<std::string>(PreviewTunnelFrame::encode(PreviewTunnelFrame::request(id, "POST", "/upload"))));
            for (const auto& piece : PreviewTunnelFrame::dataFrames(id, body)) {
              co_await inbound.push(std::get<std::string>(PreviewTunnelFrame::encode(piece)));
            }
          }
          // With room for two, these are taken only once every body before them was handled.
          for (int i = 0; i < 3; ++i) {
            // Ids 1000 to 1002 match none of the open requests, 1 to 24, so none of those is
            // aborted before the second reading.
            co_await inbound.push(std::get<std::string>(PreviewTunnelFrame::encode(PreviewTunnelFrame::abort(1000 + i))));
          }
          // Read before `stop()`, while the requests are still open; afterwards the figure could
          // miss what the tunnel had been holding.
          after = residentMiB();
          co_await tunnel->stop();
        },
        boost::asio::use_future)
        .get();
  }
  // Compare the difference of the two, not `rss_after_MiB` alone: both args normally run in one
  // process, and the second may start with memory the allocator kept from the first.
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_after_MiB"] = after;
  work.reset();
  io.stop();
  // Must come before `io` and `runner` are destroyed, as the thread is still using `io` until
  // `run()` returns.
  runner.join();
}
BENCHMARK(BM_NeverEndingBodiesThroughATunnel)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace MOBREL_UNITY_ID
