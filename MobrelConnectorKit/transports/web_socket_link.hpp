// The WebSocket transport's parts below its public header: the link contract that the
// transport and its connections use, and one factory per stream type, each instantiated in a
// file of its own (web_socket_link_plain.cpp, web_socket_link_tls.cpp). No Beast here.
#pragma once

#include "MobrelConnectorKit/transports/web_socket_transport.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <mutex>

namespace mobrel::kit {

class TLSClientContext;

namespace web_socket_detail {

// Where a ws/wss/http/https URL points.
struct Target {
  bool secure = false;
  std::string host;        // for resolving and certificate checks (no brackets)
  std::string port;        // decimal
  std::string hostHeader;  // as written, with the port when one was given
  std::string resource;    // path and query
  bool hostIsAddress = false;
};

std::optional<Target> parseTarget(std::string_view text, bool forProbe);
bool hasCode(const std::exception_ptr& error, boost::asio::error::basic_errors code);

struct Message {
  bool text = true;
  std::string bytes;
};

struct LinkSettings {
  Strand strand;
  std::shared_ptr<void> owner;  // kept alive by the link (the transport's shared state)
  std::shared_ptr<Clock> clock;
  Clock::Duration pongTimeout;
  std::size_t maximumMessageSize;
  bool alwaysCheckLoopbackPeer = false;
};

}  // namespace web_socket_detail

class BeastWebSocketConnection::Link {
 public:
  virtual ~Link() = default;
  virtual Awaitable<void> open(web_socket_detail::Target target, std::map<std::string, std::string> headers) = 0;
  virtual Awaitable<void> send(std::string bytes, bool text) = 0;
  virtual Awaitable<web_socket_detail::Message> receive() = 0;
  virtual Awaitable<void> ping() = 0;
  virtual Awaitable<void> pingWithin(Clock::Duration timeout) = 0;
  virtual void close() = 0;  // 1000
  virtual void abort() = 0;  // 1006: the connection is dropped without a close frame
  virtual void setMaximumMessageSize(std::size_t bytes) = 0;
  virtual const Strand& strand() const = 0;

  // Set by open() once the server answered the upgrade (0: no HTTP response).
  std::atomic<int> status{0};
  std::optional<std::string> announcedVersion() const {
    std::lock_guard lock(versionMutex_);
    return announcedVersion_;
  }

 protected:
  void setAnnouncedVersion(std::optional<std::string> version) {
    std::lock_guard lock(versionMutex_);
    announcedVersion_ = std::move(version);
  }

 private:
  mutable std::mutex versionMutex_;
  std::optional<std::string> announcedVersion_;
};

namespace web_socket_detail {

std::shared_ptr<BeastWebSocketConnection::Link> makePlainLink(LinkSettings settings);
std::shared_ptr<BeastWebSocketConnection::Link> makeSecureLink(LinkSettings settings, TLSClientContext& tls);

}  // namespace web_socket_detail
}  // namespace mobrel::kit
