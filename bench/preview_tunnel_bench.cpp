// A shared preview as the phone sees it: a 100 MB file through the tunnel (loopback test
// relay, real WebSocket links) from the static-folder origin and from the local HTTP
// forwarder, against a direct loopback HTTP download of the same size in the same run (goal:
// the tunnel at least a third of direct); and 1 KB requests at 32 concurrent through the
// forwarder, requests per second. peak_rss_MB shows memory stays flat under back-pressure.
#include "MobrelAgentCore/previews/local_http_forwarder.hpp"
#include "MobrelAgentCore/previews/preview_relay_api.hpp"
#include "MobrelAgentCore/previews/preview_tunnel.hpp"
#include "MobrelAgentCore/previews/static_directory_origin.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "testing/local_web_server.hpp"
#include "testing/phone/preview_phone.hpp"
#include "testing/relay/test_relay.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace MOBREL_UNITY_ID {

using namespace mobrel;
namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::size_t kBigFile = 100 * 1000 * 1000;
constexpr auto kWait = std::chrono::seconds(120);

double peakRssMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The relay, a paired agent, one preview whose tunnel serves `origin`, and the phone's link,
// all on one io_context thread.
class Road {
 public:
  enum class Origin { folder, forwarder };

  explicit Road(Origin origin)
      : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }), server_(io_.get_executor()) {
    folder_ = fs::temp_directory_path() / ("mobrel-preview-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    {
      std::ofstream out(folder_ / "big.bin", std::ios::binary);
      const std::string block(1 << 20, 'x');
      for (std::size_t written = 0; written < kBigFile; written += block.size()) {
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kBigFile - written)));
      }
    }
    run<bool>([&]() -> kit::Awaitable<bool> {
      relay_ = std::make_unique<testing::TestRelay>(io_.get_executor(), testing::TestRelay::Options{});
      auto registration = relay_->registerAgent();
      auto claim = *relay_->claim(registration.code, std::nullopt);
      core::RelayCredentials credentials;
      credentials.relayURL = relay_->baseURL();
      credentials.agentId = registration.agentId;
      credentials.agentToken = registration.agentToken;
      auto api = std::make_shared<core::RelayPreviewAPI>(std::make_shared<core::UncachedURLSession>(io_.get_executor()));
      const auto previewId = (co_await api->createPreview(std::nullopt, credentials)).previewId;
      core::PreviewTunnel::Options options;
      options.previewId = previewId;
      options.expiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);
      options.endpoint = [api, credentials, previewId]() -> kit::Awaitable<std::optional<core::PreviewTunnelEndpoint>> {
        co_return api->tunnelEndpoint(previewId, credentials);
      };
      options.transport = std::make_shared<core::WebSocketPreviewTunnelTransport>(
          std::make_shared<kit::BeastWebSocketTransport>(io_.get_executor()));
      options.clock = kit::RealClock::shared();
      auto executor = io_.get_executor();
      const auto folder = folder_;
      const int port = server_.port();
      if (origin == Origin::folder) {
        options.makeHandler = [executor, folder](std::shared_ptr<core::PreviewFrameSink> sink) -> std::shared_ptr<core::PreviewTunnelHandler> {
          return core::StaticDirectoryOrigin::create(executor, folder, std::move(sink));
        };
      } else {
        options.makeHandler = [executor, port](std::shared_ptr<core::PreviewFrameSink> sink) -> std::shared_ptr<core::PreviewTunnelHandler> {
          return core::LocalHTTPForwarder::create(executor, port, std::move(sink));
        };
      }
      tunnel_ = core::PreviewTunnel::create(io_.get_executor(), std::move(options));
      tunnel_->start();
      co_await tunnel_->waitUntilSettled(20);
      phone_ = co_await phone::PreviewPhone::open(io_.get_executor(), {relay_->baseURL(), previewId, claim.pairId, claim.clientToken});
      co_return true;
    });
  }

  ~Road() {
    run<bool>([&]() -> kit::Awaitable<bool> {
      co_await phone_->shutDown();
      co_await tunnel_->stop();
      co_return true;
    });
    server_.stop();
    run<bool>([&]() -> kit::Awaitable<bool> {
      relay_.reset();
      co_return true;
    });
    work_.reset();
    io_.stop();
    thread_.join();
    fs::remove_all(folder_);
  }

  template <typename T>
  T run(std::function<kit::Awaitable<T>()> body) {
    return asio::co_spawn(io_, std::move(body), asio::use_future).get();
  }

  std::size_t get(const std::string& path) {
    return run<std::size_t>([&]() -> kit::Awaitable<std::size_t> {
      auto response = co_await phone_->get(path, kWait);
      co_return response.status == 200 && response.ended ? response.body.size() : 0;
    });
  }

  // `count` requests for `path` at once; how many came back whole.
  std::size_t concurrent(const std::string& path, int count) {
    return run<std::size_t>([&]() -> kit::Awaitable<std::size_t> {
      auto done = std::make_shared<std::atomic<std::size_t>>(0);
      auto left = std::make_shared<std::atomic<int>>(count);
      auto finished = std::make_shared<asio::steady_timer>(io_.get_executor(), std::chrono::steady_clock::time_point::max());
      for (int i = 0; i < count; ++i) {
        asio::co_spawn(io_, [phone = phone_, path, done, left, finished]() -> kit::Awaitable<void> {
          auto response = co_await phone->get(path, kWait);
          if (response.status == 200 && response.ended) ++*done;
          if (--*left == 0) finished->cancel();
        }, asio::detached);
      }
      boost::system::error_code ignored;
      co_await finished->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_return done->load();
    });
  }

  // The same bytes straight from the local server over loopback HTTP (Beast, no limits).
  std::size_t direct(const std::string& path) {
    return run<std::size_t>([&]() -> kit::Awaitable<std::size_t> {
      namespace http = boost::beast::http;
      asio::ip::tcp::socket socket(io_.get_executor());
      co_await socket.async_connect({asio::ip::address_v4::loopback(), server_.port()}, asio::use_awaitable);
      http::request<http::empty_body> request(http::verb::get, path, 11);
      request.set(http::field::host, "127.0.0.1");
      co_await http::async_write(socket, request, asio::use_awaitable);
      boost::beast::flat_buffer buffer;
      http::response_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
      co_return parser.get().result_int() == 200 ? parser.get().body().size() : 0;
    });
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  testing::LocalWebServer server_;
  fs::path folder_;
  std::unique_ptr<testing::TestRelay> relay_;
  std::shared_ptr<core::PreviewTunnel> tunnel_;
  std::shared_ptr<phone::PreviewPhone> phone_;
};

void finish(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["peak_rss_MB"] = peakRssMB();
}

// Downloads of kBigFile bytes, one per iteration, fetched by `fetch` from a road to `origin`.
void downloads(benchmark::State& state, Road::Origin origin, const std::function<std::size_t(Road&)>& fetch) {
  Road road(origin);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto got = fetch(road);
    if (got != kBigFile) state.SkipWithError("short body");
    bytes += got;
  }
  finish(state, bytes);
}

const std::string kBigBytes = "/bytes?n=" + std::to_string(kBigFile);

void BM_PreviewFolderFile100MB(benchmark::State& state) {
  downloads(state, Road::Origin::folder, [](Road& road) { return road.get("/big.bin"); });
}

void BM_PreviewForwardedDownload100MB(benchmark::State& state) {
  downloads(state, Road::Origin::forwarder, [](Road& road) { return road.get(kBigBytes); });
}

void BM_DirectLoopbackDownload100MB(benchmark::State& state) {
  downloads(state, Road::Origin::forwarder, [](Road& road) { return road.direct(kBigBytes); });
}

void BM_PreviewSmallRequests32Concurrent(benchmark::State& state) {
  Road road(Road::Origin::forwarder);
  std::size_t requests = 0;
  for (auto _ : state) {
    const auto got = road.concurrent("/bytes?n=1024", 32);
    if (got != 32) state.SkipWithError("a request failed");
    requests += got;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(requests));
  state.counters["peak_rss_MB"] = peakRssMB();
}

BENCHMARK(BM_DirectLoopbackDownload100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PreviewFolderFile100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PreviewForwardedDownload100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PreviewSmallRequests32Concurrent)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
