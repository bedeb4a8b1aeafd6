// A shared preview as the phone sees it, against the same work done straight on loopback.
//
// One plain HTTP/1.1 server (a thread per connection, blocking sockets, answers with a
// Content-Length written in 256 KiB writes, connections kept alive) stands behind the local
// HTTP forwarder and answers the direct baseline, so both read the same bytes from the same
// server; and both clients only count what they receive (the direct one a blocking socket read
// into a 256 KiB buffer, as curl -o /dev/null does; the phone the data frames it is handed).
//
// - 100 MB: from the shared-folder origin and through the forwarder, over the loopback test
//   relay (real WebSocket links), against the direct download (goal: the tunnel at least a
//   third of direct).
// - 1 KB pages 32 at a time: through the forwarder and the tunnel, against 32 kept-alive
//   connections straight to the server, requests per second.
// peak_rss_MB shows memory stays flat under back-pressure.
#include "MobrelAgentCore/previews/local_http_forwarder.hpp"
#include "MobrelAgentCore/previews/preview_relay_api.hpp"
#include "MobrelAgentCore/previews/preview_tunnel.hpp"
#include "MobrelAgentCore/previews/static_directory_origin.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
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
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace MOBREL_UNITY_ID {

using namespace mobrel;
namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::size_t kBigFile = 100 * 1000 * 1000;
constexpr auto kWait = std::chrono::seconds(120);
constexpr int kSmallAtOnce = 32;
constexpr std::size_t kSmallPage = 1024;
constexpr std::size_t kReadPiece = 262144;

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a head (through its blank line) into `head`, keeping what follows it in `rest`.
bool readHead(int fd, std::string& rest, std::string& head) {
  for (;;) {
    if (const auto end = rest.find("\r\n\r\n"); end != std::string::npos) {
      head = rest.substr(0, end + 4);
      rest.erase(0, end + 4);
      return true;
    }
    char piece[4096];
    const auto n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) return false;
    rest.append(piece, static_cast<std::size_t>(n));
  }
}

// The plain server: GET /bytes?n=N answers N bytes of a pattern.
class PlainServer {
 public:
  PlainServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 128) != 0) {
      throw std::runtime_error("the plain server cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    pattern_.resize(kReadPiece);
    for (std::size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = static_cast<char>('a' + i % 26);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~PlainServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    for (auto& thread : threads_) thread.join();
    for (int fd : connections_) ::close(fd);
  }

  std::uint16_t port() const { return port_; }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string rest;
    std::string head;
    while (readHead(fd, rest, head)) {
      const auto at = head.find("n=");
      const std::uint64_t total = at == std::string::npos ? 0 : std::stoull(head.substr(at + 2));
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(total) + "\r\n\r\n";
      if (!sendAll(fd, answer.data(), answer.size())) return;
      for (std::uint64_t sent = 0; sent < total;) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(pattern_.size(), total - sent));
        if (!sendAll(fd, pattern_.data(), size)) return;
        sent += size;
      }
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string pattern_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
};

// The plain client: one kept-alive connection, GETs answered with a Content-Length, the body
// read into one buffer and counted.
class PlainClient {
 public:
  explicit PlainClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("no plain server");
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    host_ = "127.0.0.1:" + std::to_string(port);
  }
  ~PlainClient() { ::close(fd_); }

  bool ask(const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
    return sendAll(fd_, request.data(), request.size());
  }

  // The body's length (0 when the answer is not a 200 with a length).
  std::size_t answer() {
    std::string head;
    if (!readHead(fd_, rest_, head) || !head.starts_with("HTTP/1.1 200")) return 0;
    const auto at = head.find("Content-Length: ");
    if (at == std::string::npos) return 0;
    const std::size_t total = std::stoull(head.substr(at + 16));
    std::size_t got = std::min(rest_.size(), total);
    rest_.erase(0, got);
    while (got < total) {
      const auto n = ::recv(fd_, buffer_.data(), std::min(buffer_.size(), total - got), 0);
      if (n <= 0) return 0;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

 private:
  int fd_ = -1;
  std::string host_;
  std::string rest_;
  std::vector<char> buffer_ = std::vector<char>(kReadPiece);
};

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
      : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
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

  // One GET through the tunnel; the body's length when it came whole with a 200, else 0. The
  // phone counts the data frames as they come (as the direct client counts its reads).
  std::size_t get(const std::string& path) {
    return run<std::size_t>([&]() -> kit::Awaitable<std::size_t> { co_return co_await fetchCounting(phone_, path); });
  }

  static kit::Awaitable<std::size_t> fetchCounting(std::shared_ptr<phone::PreviewPhone> phone, std::string path) {
    const auto id = phone->newId();
    co_await phone->send(core::PreviewTunnelFrame::request(id, "GET", std::move(path)));
    co_await phone->send(core::PreviewTunnelFrame::end(id));
    int status = 0;
    std::size_t bytes = 0;
    for (;;) {
      auto frame = co_await phone->next(id, kWait);
      if (const auto* head = frame.as<core::PreviewTunnelFrame::Response>()) status = head->status;
      if (const auto* data = frame.as<core::PreviewTunnelFrame::Data>()) bytes += data->payload.size();
      if (frame.as<core::PreviewTunnelFrame::End>()) co_return status == 200 ? bytes : 0;
      if (frame.as<core::PreviewTunnelFrame::Error>()) co_return 0;
    }
  }

  // `count` requests for `path` at once through the tunnel; how many came back whole.
  std::size_t concurrent(const std::string& path, int count) {
    return run<std::size_t>([&]() -> kit::Awaitable<std::size_t> {
      auto done = std::make_shared<std::atomic<std::size_t>>(0);
      auto left = std::make_shared<std::atomic<int>>(count);
      auto finished = std::make_shared<asio::steady_timer>(io_.get_executor(), std::chrono::steady_clock::time_point::max());
      for (int i = 0; i < count; ++i) {
        asio::co_spawn(io_, [phone = phone_, path, done, left, finished]() -> kit::Awaitable<void> {
          if (co_await fetchCounting(phone, path) == kSmallPage) ++*done;
          if (--*left == 0) finished->cancel();
        }, asio::detached);
      }
      boost::system::error_code ignored;
      co_await finished->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_return done->load();
    });
  }

  std::uint16_t serverPort() const { return server_.port(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  PlainServer server_;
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
const std::string kSmallBytes = "/bytes?n=" + std::to_string(kSmallPage);

void BM_PreviewFolderFile100MB(benchmark::State& state) {
  downloads(state, Road::Origin::folder, [](Road& road) { return road.get("/big.bin"); });
}

void BM_PreviewForwardedDownload100MB(benchmark::State& state) {
  downloads(state, Road::Origin::forwarder, [](Road& road) { return road.get(kBigBytes); });
}

void BM_DirectLoopbackDownload100MB(benchmark::State& state) {
  downloads(state, Road::Origin::forwarder, [](Road& road) {
    PlainClient client(road.serverPort());
    return client.ask(kBigBytes) ? client.answer() : 0;
  });
}

void BM_PreviewSmallRequests32Concurrent(benchmark::State& state) {
  Road road(Road::Origin::forwarder);
  std::size_t requests = 0;
  for (auto _ : state) {
    const auto got = road.concurrent(kSmallBytes, kSmallAtOnce);
    if (got != kSmallAtOnce) state.SkipWithError("a request failed");
    requests += got;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(requests));
  state.counters["peak_rss_MB"] = peakRssMB();
}

// The same pages straight from the server: 32 kept-alive connections, one request in flight on
// each, all 32 asked before the answers are read.
void BM_DirectSmallRequests32Concurrent(benchmark::State& state) {
  PlainServer server;
  std::vector<std::unique_ptr<PlainClient>> clients;
  for (int i = 0; i < kSmallAtOnce; ++i) clients.push_back(std::make_unique<PlainClient>(server.port()));
  std::size_t requests = 0;
  for (auto _ : state) {
    for (auto& client : clients) client->ask(kSmallBytes);
    for (auto& client : clients) {
      if (client->answer() != kSmallPage) state.SkipWithError("a request failed");
      ++requests;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(requests));
}

BENCHMARK(BM_DirectLoopbackDownload100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PreviewFolderFile100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PreviewForwardedDownload100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DirectSmallRequests32Concurrent)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PreviewSmallRequests32Concurrent)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
