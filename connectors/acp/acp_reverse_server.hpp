// The reverse-link socket (~/.mobrel/run/acp.sock): ACP agents started at the computer connect
// here and speak line-delimited JSON-RPC 2.0, first of all `_mobrel/hello`. The server runs
// one JSON-RPC peer per connection, holds the link's notifications back until the hub has
// accepted the hello (at most 100), closes a link whose hello is refused (right after the
// reply) or that does not say hello within the time-out, and tells the hub when a link ends.
//
// The socket layer keeps the folder 0700 and the socket 0600, replaces only a dead socket
// file (a live server behind it makes start fail with EADDRINUSE) and admits only peers of
// this user.
//
// start() and stop() may be called from any thread; the protocol work of each connection
// runs in a task of its own and awaits the hub.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace mobrel::kit {
class UnixSocketServer;
class UnixSocketConnection;
}  // namespace mobrel::kit

namespace mobrel::connectors::acp {

class AcpHub;

class AcpReverseServer final : public std::enable_shared_from_this<AcpReverseServer> {
 public:
  static constexpr std::size_t maxHeldNotifications = 100;
  static constexpr std::size_t maxQueuedChunks = 1024;
  static constexpr std::chrono::seconds defaultHelloTimeout{10};

  static std::shared_ptr<AcpReverseServer> create(kit::Executor executor, std::string socketPath,
                                                  std::shared_ptr<AcpHub> hub,
                                                  std::chrono::duration<double> helloTimeout = defaultHelloTimeout);
  ~AcpReverseServer();

  // Throws std::system_error (see UnixSocketServer::start).
  void start();
  // No more accepts, socket file removed, every open link closed (each then ends as usual).
  void stop();
  std::size_t openConnections() const;

  struct ConnectionSet {
    mutable std::mutex lock;
    std::map<std::string, std::shared_ptr<kit::UnixSocketConnection>> open;
    bool stopped = false;
  };

 private:
  AcpReverseServer(kit::Executor executor, std::string socketPath, std::shared_ptr<AcpHub> hub,
                   std::chrono::duration<double> helloTimeout);
  void handle(std::shared_ptr<kit::UnixSocketConnection> connection);

  const kit::Executor executor_;
  const std::string socketPath_;
  const std::shared_ptr<AcpHub> hub_;
  const std::chrono::duration<double> helloTimeout_;
  const std::shared_ptr<ConnectionSet> connections_;
  std::unique_ptr<kit::UnixSocketServer> server_;
};

}  // namespace mobrel::connectors::acp
