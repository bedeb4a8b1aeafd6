// One direction of a byte stream, so that line protocols (JSON-RPC, stream-JSON) run the same
// over a child's pipes and over a Unix-domain socket.
//
// A ByteReader hands out chunks as they arrive (no relation to line boundaries) and nullopt
// at the end of the stream; a read error is thrown (boost::system::system_error). A
// ByteWriter writes all bytes or throws; `close()` ends the stream for the other side (end
// of file). Each object is used by one coroutine at a time; the two halves of one socket are
// distinct objects (the writer holds its own descriptor), so a reader and a writer may run
// on different strands. Cancelling the awaiting coroutine aborts a pending read or write
// (operation_aborted).
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::kit {

class ByteReader {
 public:
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  virtual ~ByteReader() = default;
  virtual Awaitable<std::optional<std::string>> read() = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Awaitable<void> write(std::string_view bytes) = 0;
  virtual void close() noexcept = 0;
};

std::unique_ptr<ByteReader> makeByteReader(boost::asio::posix::stream_descriptor pipe);
std::unique_ptr<ByteWriter> makeByteWriter(boost::asio::posix::stream_descriptor pipe);

struct ByteStreams {
  std::unique_ptr<ByteReader> reader;
  std::unique_ptr<ByteWriter> writer;
};
// Splits a connected socket into a reader and a writer (closing the writer shuts down the
// sending side only). Throws boost::system::system_error when the descriptor cannot be
// duplicated.
ByteStreams makeByteStreams(boost::asio::local::stream_protocol::socket socket);

}  // namespace mobrel::kit
