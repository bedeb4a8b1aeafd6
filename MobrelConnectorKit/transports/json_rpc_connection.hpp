// A JSONRPCPeer wired to a pair of byte streams: a child's standard output and input, or the
// two halves of a Unix-domain socket.
//
// One reader loop feeds every chunk to the peer in order; one writer loop drains a bounded
// queue of outgoing lines (each message followed by "\n"), so a peer that stops reading holds
// senders back instead of growing memory without limit. When the input ends or a write fails
// the peer is closed with a reason, which `finished()` then gives.
//
//   auto connection = JSONRPCConnection::create(executor, makeByteReader(std::move(*child->standardOutput())),
//                                               makeByteWriter(std::move(*child->standardInput())));
//   connection->peer()->setHandlers(...);
//   connection->start();
//   auto result = co_await connection->peer()->request("initialize", params, std::chrono::seconds(60));
//   ...
//   co_await connection->stop("shutting down");
//
// Lifetime: the loops keep the connection alive until they end; `stop()` ends them. Awaitables
// resume on the caller's executor.
#pragma once

#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/transports/byte_stream.hpp"
#include "MobrelConnectorKit/transports/json_rpc_peer.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"

#include <memory>
#include <string>

namespace mobrel::kit {

struct JSONRPCConnectionOptions {
  JSONRPCPeerOptions peer;
  // Outgoing messages queued before senders wait for the writer.
  std::size_t writeQueueCapacity = 256;
};

class JSONRPCConnection : public std::enable_shared_from_this<JSONRPCConnection> {
 public:
  static constexpr std::size_t kWriteQueueCapacity = 256;

  using Options = JSONRPCConnectionOptions;

  static std::shared_ptr<JSONRPCConnection> create(const Executor& executor, std::unique_ptr<ByteReader> input,
                                                   std::unique_ptr<ByteWriter> output, Options options = {});

  const std::shared_ptr<JSONRPCPeer>& peer() const noexcept { return peer_; }

  // Starts both loops; install the peer's handlers first. Once only.
  void start();
  // Completes when the input has ended or writing failed (the peer is closed by then), with
  // the close reason. Several coroutines may wait.
  Awaitable<std::string> finished();
  // Closes the peer with `reason` (waiting requests fail with it), stops both loops and waits
  // for them. Queued lines not yet written are dropped.
  Awaitable<void> stop(std::string reason);

 private:
  JSONRPCConnection(const Executor& executor, std::unique_ptr<ByteReader> input, std::unique_ptr<ByteWriter> output,
                    Options options);
  Awaitable<void> readLoop();
  Awaitable<void> writeLoop();
  Awaitable<void> end(std::string reason);

  Executor executor_;
  std::unique_ptr<ByteReader> input_;
  std::unique_ptr<ByteWriter> output_;
  std::shared_ptr<AsyncQueue<std::string>> queue_;
  std::shared_ptr<JSONRPCPeer> peer_;
  SpawnedTask<void> reader_;
  SpawnedTask<void> writer_;
  AsyncEvent ended_;
  std::mutex mutex_;
  bool ending_ = false;
  std::string reason_;  // set before ended_
};

}  // namespace mobrel::kit
