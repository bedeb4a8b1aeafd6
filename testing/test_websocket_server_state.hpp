// The test WebSocket server's state, shared by its parts: the public operations
// (test_websocket_server.cpp, with its peers) and the serving of connections, one file per
// stream type (test_websocket_server_plain.cpp, test_websocket_server_tls.cpp), so that each
// Beast stream type is instantiated once. No Beast here.
#pragma once

#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"
#include "testing/loopback_server.hpp"
#include "testing/server_web_socket.hpp"
#include "testing/test_websocket_server.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

namespace mobrel::testing {

struct TestWebSocketServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(kit::Executor executor, Options options)
      : executor(executor), options(std::move(options)), listener(executor, {.tls = this->options.tls}) {}

  kit::Executor executor;
  Options options;
  LoopbackListener listener;
  std::atomic<std::size_t> unansweredBytes{0};

  mutable std::mutex mutex;
  std::vector<Request> requests;
  std::deque<std::shared_ptr<Peer>> peers;
  std::deque<std::shared_ptr<kit::OneShotContinuation<std::shared_ptr<Peer>>>> peerWaiters;


  void record(Request entry) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(entry));
  }

  void publish(std::shared_ptr<Peer> peer) {
    std::shared_ptr<kit::OneShotContinuation<std::shared_ptr<Peer>>> waiter;
    {
      std::lock_guard lock(mutex);
      if (peerWaiters.empty()) {
        peers.push_back(std::move(peer));
        return;
      }
      waiter = std::move(peerWaiters.front());
      peerWaiters.pop_front();
    }
    waiter->resumeReturning(std::move(peer));
  }

};

namespace web_socket_server_detail {

// Serves one accepted connection; defined once per stream type.
void servePlain(std::shared_ptr<TestWebSocketServer::Impl> self, boost::asio::ip::tcp::socket socket);
void serveSecure(std::shared_ptr<TestWebSocketServer::Impl> self, boost::asio::ip::tcp::socket socket);
// An accepted link becomes a peer, reading (or, while pings go unanswered, counting) what the
// client sends, and is handed to nextPeer(); built once for both stream types.
void publishPeer(std::shared_ptr<TestWebSocketServer::Impl> self, std::unique_ptr<ServerWebSocket> socket);

}  // namespace web_socket_server_detail
}  // namespace mobrel::testing
