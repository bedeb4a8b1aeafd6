// The link's writing and reading loops over one stream type: included by web_socket_link_plain.cpp
// and by web_socket_link_tls_io.cpp, which builds them for the TLS stream apart from its
// connection set-up (either alone took most of a minute at -O3).
#pragma once

#include "MobrelConnectorKit/transports/web_socket_stream_link.hpp"

namespace mobrel::kit::web_socket_detail {

// Sends outbox_ in order, one frame at a time. Nothing suspends between the last empty check and
// the reset of writing_, so an item cannot be queued on the strand in between and be left without
// a loop.
template <class Stream>
Awaitable<void> StreamLink<Stream>::writeLoop(std::shared_ptr<StreamLink> self) {
  while (!self->outbox_.empty()) {
    Outgoing item = std::move(self->outbox_.front());
    self->outbox_.pop_front();
    error_code ec;
    // After an abort the remaining items are not written, but their callbacks still run, so no
    // sender is left waiting.
    if (self->aborted_) {
      ec = asio::error::operation_aborted;
    } else {
      switch (item.kind) {
        case Outgoing::Kind::text:
        case Outgoing::Kind::binary: {
          self->ws_.text(item.kind == Outgoing::Kind::text);
          auto [error, n] = co_await self->ws_.async_write(asio::buffer(item.payload), asio::as_tuple(asio::use_awaitable));
          (void)n;
          ec = error;
          break;
        }
        case Outgoing::Kind::ping: {
          auto [error] = co_await self->ws_.async_ping(websocket::ping_data(item.payload.c_str()),
                                                        asio::as_tuple(asio::use_awaitable));
          ec = error;
          break;
        }
        case Outgoing::Kind::close: {
          auto [error] = co_await self->ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
          ec = error;
          break;
        }
      }
    }
    if (item.done) item.done(ec);
  }
  self->writing_ = false;
}

// Reads whole messages until the first error, which finish() then hands to everyone waiting.
template <class Stream>
Awaitable<void> StreamLink<Stream>::readLoop(std::shared_ptr<StreamLink> self) {
  self->reading_ = true;
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await self->ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      self->reading_ = false;
      self->finish(ec);
      co_return;
    }
    self->deliver(Message{self->ws_.got_text(), beast::buffers_to_string(buffer.data())});
    // With 64 messages stored, reading stops until receive() takes one and leaves 63. The
    // condition is tested again after each wake-up, and closing or aborting lifts the limit so
    // that the loop can reach the end of the stream.
    while (self->inbox_.size() >= kMaxBufferedMessages && !self->closing_ && !self->aborted_) {
      self->space_ = OneShotContinuation<void>::make();
      co_await self->space_->value();
    }
  }
}

}  // namespace mobrel::kit::web_socket_detail
