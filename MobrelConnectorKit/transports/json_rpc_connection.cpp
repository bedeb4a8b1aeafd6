/*
 * Runs two loops between a JSON-RPC peer and a pair of byte streams: one passes input chunks to
 * the peer, the other takes the peer's queued lines and writes them out. Input end, a read or
 * write failure and stop() all go through end(), which closes the peer, finishes the queue and
 * then wakes those waiting in finished().
 */
#include "MobrelConnectorKit/transports/json_rpc_connection.hpp"

#include "platform/log.hpp"

namespace mobrel::kit {

std::shared_ptr<JSONRPCConnection> JSONRPCConnection::create(const Executor& executor, std::unique_ptr<ByteReader> input,
                                                             std::unique_ptr<ByteWriter> output, Options options) {
  // The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
  // shared_ptr, since start(), finished() and stop() call shared_from_this().
  return std::shared_ptr<JSONRPCConnection>(
      new JSONRPCConnection(executor, std::move(input), std::move(output), std::move(options)));
}

JSONRPCConnection::JSONRPCConnection(const Executor& executor, std::unique_ptr<ByteReader> input,
                                     std::unique_ptr<ByteWriter> output, Options options)
    : executor_(executor),
      input_(std::move(input)),
      output_(std::move(output)),
      queue_(std::make_shared<AsyncQueue<std::string>>(options.writeQueueCapacity, OverflowPolicy::waitForRoom)) {
  // The send function holds only the queue: the peer never keeps its connection alive.
  auto queue = queue_;
  peer_ = JSONRPCPeer::create(
      executor,
      [queue](std::string text) -> Awaitable<void> {
        text += '\n';
        if (!co_await queue->push(std::move(text))) throw JSONRPCPeerError::closed("jsonrpc connection closed");
      },
      std::move(options.peer));
}

void JSONRPCConnection::start() {
  auto self = shared_from_this();
  reader_ = spawnTask(executor_, [self]() { return self->readLoop(); });
  writer_ = spawnTask(executor_, [self]() { return self->writeLoop(); });
}

Awaitable<void> JSONRPCConnection::end(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    // The first reason wins: if a write fails and the input then ends, finished() still gives
    // "jsonrpc output failed: ...".
    if (ending_) co_return;
    ending_ = true;
    reason_ = reason;
  }
  co_await peer_->close(reason);
  // Lines already queued are still written; later sends are refused.
  queue_->finish();
  // Set last, so a waiter that wakes finds the reason stored and the peer closed.
  ended_.set();
}

Awaitable<void> JSONRPCConnection::readLoop() {
  std::string reason = "jsonrpc input ended";
  try {
    while (auto chunk = co_await input_->read()) {
      // Awaited before the next read, which keeps chunks in order and lets a slow peer hold back
      // reading.
      co_await peer_->receive(std::move(*chunk));
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) co_return;  // stop() decides the reason
    reason = std::string("jsonrpc input failed: ") + e.what();
  }
  co_await end(std::move(reason));
}

Awaitable<void> JSONRPCConnection::writeLoop() {
  std::optional<std::string> failure;
  try {
    while (auto line = co_await queue_->pop()) {
      co_await output_->write(*line);
    }
  } catch (const boost::system::system_error& e) {
    // An abort leaves `failure` empty: the output is still closed, but end() is not called from
    // here.
    if (e.code() != boost::asio::error::operation_aborted) failure = std::string("jsonrpc output failed: ") + e.what();
  }
  // Closing our end tells the other side that no more input comes.
  output_->close();
  if (failure) {
    platform::log("jsonrpc")->error("jsonrpc: write failed: {}", *failure);
    co_await end(std::move(*failure));
  }
}

Awaitable<std::string> JSONRPCConnection::finished() {
  // Keeps the connection alive while this coroutine is suspended, even if the caller drops its
  // pointer.
  auto self = shared_from_this();
  co_await ended_.wait();
  std::lock_guard lock(mutex_);
  co_return reason_;
}

Awaitable<void> JSONRPCConnection::stop(std::string reason) {
  auto self = shared_from_this();
  // Comes before the cancels so that this reason is recorded, unless an earlier one was, before
  // the loops are aborted.
  co_await end(std::move(reason));
  reader_.cancel();
  writer_.cancel();
  if (reader_) co_await reader_.stop();
  if (writer_) co_await writer_.stop();
}

}  // namespace mobrel::kit
