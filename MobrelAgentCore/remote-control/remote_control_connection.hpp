// One loopback HTTP/1.1 connection of the remote-control server: cuts the bytes into requests,
// hands them to the server one at a time (the next request is read out of the buffer only
// once the previous one was answered, so replies on a keep-alive connection go out in request
// order), writes each reply in one write, and can be turned into a one-way chunked stream
// that carries at most one chunk in flight (a chunk that finds another being written is
// dropped, never queued).
//
// Limits: a head of more than 65,536 bytes, a Content-Length over 1 MiB or below zero, a head
// that is not UTF-8 or a request line of fewer than two words end the connection without a
// reply. A connection that has not delivered a complete request within the request time-out
// (from its opening, and again from each reply) is ended without a reply. While no request
// is under way it holds no read buffer: room is made only once bytes are there to read.
// Everything runs on the strand the socket was made on (the server's).
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelProtocol/Sealing/bytes.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::core {

struct RemoteControlRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;
  std::string body;

  // The head before the blank line; nothing when it is not UTF-8 or its request line has
  // fewer than two words.
  static std::optional<RemoteControlRequest> parse(std::string_view head);
};

struct RemoteControlResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  static RemoteControlResponse html(std::string text);
  static RemoteControlResponse text(int status, std::string text);
  // The whole reply as written: head and body.
  std::string serialize() const;
};

class RemoteControlConnection : public std::enable_shared_from_this<RemoteControlConnection> {
 public:
  static constexpr std::size_t kMaxRead = 65536;
  static constexpr std::size_t kMaxHead = 65536;
  static constexpr std::int64_t kMaxBody = 1 << 20;
  // The room given to a read while no head is complete: heads are small.
  static constexpr std::size_t kHeadRead = 4096;

  // The reply, or nothing when the handler turned the connection into a stream (or ended it).
  using Handler = std::function<kit::Awaitable<std::optional<RemoteControlResponse>>(
      std::shared_ptr<RemoteControlConnection>, RemoteControlRequest)>;
  using Closed = std::function<void(const std::shared_ptr<RemoteControlConnection>&)>;
  // `requestTimeout`: how long a complete request may take to arrive.
  RemoteControlConnection(boost::asio::ip::tcp::socket socket, Handler onRequest, Closed onClose,
                          std::chrono::steady_clock::duration requestTimeout);

  // Starts reading (on the socket's strand).
  void start();
  // Writes the head of a chunked 200 reply; later requests are neither read nor answered.
  void startStream(std::string_view contentType);
  // True when the chunk went to the socket; false when closed, not streaming, or a chunk is
  // still being written (the chunk is dropped).
  bool sendChunk(protocol::ByteView bytes);
  // Ended by the server: no onClose call.
  void cancel();
  bool closed() const noexcept { return closed_; }
  bool streaming() const noexcept { return streaming_; }

 private:
  kit::Awaitable<void> run();
  // Ends the connection unless a complete request has arrived within the time-out from now.
  void armDeadline();
  void end();
  void write(std::shared_ptr<std::string> bytes, bool chunk);

  boost::asio::ip::tcp::socket socket_;
  Handler onRequest_;
  Closed onClose_;
  std::string buffer_;
  bool closed_ = false;
  bool streaming_ = false;
  bool sending_ = false;
  std::chrono::steady_clock::duration requestTimeout_;
  boost::asio::steady_timer deadline_;
  bool awaitingRequest_ = false;
};

}  // namespace mobrel::core
