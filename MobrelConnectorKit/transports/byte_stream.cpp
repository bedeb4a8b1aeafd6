/*
 * Adapts Asio pipe descriptors and Unix-domain sockets to the ByteReader and ByteWriter
 * interfaces. Both readers share one chunk-reading coroutine, and both writers rely on Asio's
 * composed write to send everything. A socket is split by duplicating its descriptor: the reader
 * keeps the original and the writer owns the copy, which is why ending the stream takes more for a
 * socket than for a pipe.
 */
#include "MobrelConnectorKit/transports/byte_stream.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace mobrel::kit {

namespace asio = boost::asio;

namespace {

// Completes as soon as some bytes are there, not when the buffer is full: if 10 bytes arrive, the
// 64 KiB buffer is cut to 10. `stream` is held by reference, so the reader must outlive the
// pending read.
template <class Stream>
Awaitable<std::optional<std::string>> readSome(Stream& stream) {
  std::string buffer(ByteReader::kChunkBytes, '\0');
  boost::system::error_code error;
  const std::size_t n =
      co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::eof) co_return std::nullopt;
  // Cancellation arrives here too, as operation_aborted, and so is thrown rather than taken for
  // the end of the stream.
  if (error) throw boost::system::system_error(error);
  buffer.resize(n);
  co_return buffer;
}

class PipeReader final : public ByteReader {
 public:
  explicit PipeReader(asio::posix::stream_descriptor pipe) : pipe_(std::move(pipe)) {}
  Awaitable<std::optional<std::string>> read() override { return readSome(pipe_); }

 private:
  asio::posix::stream_descriptor pipe_;
};

class PipeWriter final : public ByteWriter {
 public:
  explicit PipeWriter(asio::posix::stream_descriptor pipe) : pipe_(std::move(pipe)) {}
  // `bytes` is only a view: the caller keeps the data alive and unchanged until the awaited write
  // has finished.
  Awaitable<void> write(std::string_view bytes) override {
    co_await asio::async_write(pipe_, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
  }
  void close() noexcept override {
    boost::system::error_code ignored;
    pipe_.close(ignored);
  }

 private:
  asio::posix::stream_descriptor pipe_;
};

using Socket = asio::local::stream_protocol::socket;

class SocketReader final : public ByteReader {
 public:
  explicit SocketReader(Socket socket) : socket_(std::move(socket)) {}
  Awaitable<std::optional<std::string>> read() override { return readSome(socket_); }

 private:
  Socket socket_;
};

class SocketWriter final : public ByteWriter {
 public:
  explicit SocketWriter(Socket socket) : socket_(std::move(socket)) {}
  Awaitable<void> write(std::string_view bytes) override {
    co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
  }
  void close() noexcept override {
    boost::system::error_code ignored;
    // Closing alone would not signal the end, since the reader's descriptor still holds the
    // connection open; the shutdown acts on the connection itself and leaves receiving possible.
    socket_.shutdown(Socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

 private:
  Socket socket_;
};

}  // namespace

std::unique_ptr<ByteReader> makeByteReader(asio::posix::stream_descriptor pipe) {
  return std::make_unique<PipeReader>(std::move(pipe));
}

std::unique_ptr<ByteWriter> makeByteWriter(asio::posix::stream_descriptor pipe) {
  return std::make_unique<PipeWriter>(std::move(pipe));
}

ByteStreams makeByteStreams(Socket socket) {
  // A second descriptor for the same connection: the halves are then distinct Asio objects
  // and may be driven from different threads.
  const int copy = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 3);
  // `socket` was taken by value, so this throw also closes the original descriptor.
  if (copy < 0) throw boost::system::system_error(errno, boost::system::system_category(), "dup socket");
  auto executor = socket.get_executor();
  Socket writer(executor, asio::local::stream_protocol(), copy);
  return ByteStreams{std::make_unique<SocketReader>(std::move(socket)), std::make_unique<SocketWriter>(std::move(writer))};
}

}  // namespace mobrel::kit
