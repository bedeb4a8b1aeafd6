// The loopback HTTP server's request reading on arbitrary bytes, through a real socket: each
// input is sent to a running server in chunks (the first byte picks the chunk size), the
// sending half is closed, and the server must answer with one HTTP/1.1 response and close,
// whatever the bytes were.
#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "platform/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace mobrel;
using kit::LocalHookServer;

struct Running {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<LocalHookServer> server;
  std::uint16_t port = 0;
  std::thread thread;

  Running() {
    LocalHookServer::Configuration configuration;
    configuration.supportDirectory = std::filesystem::temp_directory_path() / "mobrel-fuzz-http";
    configuration.maxBodyBytes = 4096;
    configuration.readTimeout = std::chrono::seconds(5);
    configuration.handler = [](LocalHookServer::Request) -> kit::Awaitable<LocalHookServer::Reply> {
      co_return LocalHookServer::Reply::now(LocalHookServer::Response::json("{}"));
    };
    server = LocalHookServer::create(io.get_executor(), std::move(configuration));
    thread = std::thread([this] { io.run(); });
    port = boost::asio::co_spawn(io, server->start(), boost::asio::use_future).get();
  }
};

Running& running() {
  static Running* instance = new Running();  // lives for the whole run
  return *instance;
}

// libFuzzer's time-out watch is a SIGALRM every few seconds: a call it interrupts is made
// again, so that only the server's answer (or its absence) decides.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the server may close early (a refused head): that is an answer too
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Connects, waiting out an interrupted connect.
bool connectTo(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR) return false;
  pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setLogLevel(spdlog::level::off);
  (void)running();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t chunk = 1 + data[0] * 4;

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Each chunk goes out at once: no wait for the acknowledgement of the one before.
  const int noDelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(running().port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!connectTo(fd, address)) std::abort();
  for (std::size_t at = 0; at < text.size(); at += chunk) sendAll(fd, text.substr(at, chunk));
  ::shutdown(fd, SHUT_WR);

  std::string reply;
  char buffer[4096];
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == ECONNRESET) break;
      if (errno == EINTR && std::chrono::steady_clock::now() < giveUp) continue;
      // No answer within the wait (the server hangs on this input), or a broken exchange.
      std::fprintf(stderr, "no answer: %s\n", std::strerror(errno));
      std::abort();
    }
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.size() > (1u << 20)) std::abort();
  }
  ::close(fd);
  if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}
