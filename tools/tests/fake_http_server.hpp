// A one-thread HTTP server on 127.0.0.1 for the tools client's tests: answers every request
// with the scripted raw bytes (after an optional delay) and keeps what it received.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mobrel::tools::testing {

// Connections are served one at a time on the server's own thread, one request each; requests_ is
// the state shared with the test thread under mutex_.
class FakeHTTPServer {
 public:
  struct Script {
    std::string raw;  // the whole response; empty: close without answering
    std::chrono::milliseconds delay{0};
    bool silent = false;  // accept and never answer
  };

  // Port 0 lets the kernel pick a free port, which getsockname reads back. fd_ and port_ are set
  // before the thread starts, so serve() needs no lock for them.
  explicit FakeHTTPServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loops in serve(), and the descriptor is closed only after
  // the join, so the thread never polls a closed or reused one.
  ~FakeHTTPServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  static std::string response(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit makes an idle loop look at stopping_ again.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string in;
      char buffer[8192];
      while (true) {
        const auto head = in.find("\r\n\r\n");
        if (head != std::string::npos) {
          const auto at = in.find("Content-Length: ");
          // "Content-Length: " is 16 characters, so at + 16 is the first digit. Without that
          // header the request is complete at the blank line.
          const std::size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
          if (in.size() >= head + 4 + length) break;
        }
        const auto n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        in.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        // Stored before the reply goes out, so a client holding its answer finds the request in
        // requests().
        requests_.push_back(in);
      }
      // Keeps the connection open until the destructor runs, so the client meets its own timeout
      // and not a close.
      if (script_.silent) {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        std::this_thread::sleep_for(script_.delay);
        // MSG_NOSIGNAL turns a vanished client into an error return, where SIGPIPE would end the
        // test process.
        if (!script_.raw.empty()) ::send(client, script_.raw.data(), script_.raw.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    }
  }

  Script script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace mobrel::tools::testing
