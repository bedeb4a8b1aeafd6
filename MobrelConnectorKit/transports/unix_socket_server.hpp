// A private Unix-domain stream socket server (the ACP reverse link) and its connections.
//
// The socket file lives in a directory that only this user can enter (mode 0700, owned by
// the effective user, not a symbolic link) and has mode 0600; a live server behind an
// existing socket file is never displaced; and every accepted peer must run as the same
// effective user (checked with SO_PEERCRED), otherwise it is closed without notice.
//
// Errors are std::system_error in std::generic_category() carrying the errno of the failed
// call (or EEXIST, EADDRINUSE, ENOTDIR, EACCES, ENAMETOOLONG where stated).
//
// Threading: start() and stop() may be called from any thread. onConnection runs on the
// server's strand. A connection's data callback runs on its own strand; its writes run there
// too, in submission order; close() may be called from any thread and calls onClose on the
// calling thread (exactly once per connection).
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mobrel::kit {

// socket(AF_UNIX, SOCK_STREAM) with close-on-exec. (There is no SO_NOSIGPIPE here: every
// send uses MSG_NOSIGNAL, so a closed peer gives EPIPE instead of a signal.)
int makeUnixStreamSocket();
// The address of `path`: 1 to 103 UTF-8 bytes, else ENAMETOOLONG (the limit keeps paths
// valid on every platform this runs on).
sockaddr_un makeUnixSocketAddress(std::string_view path);

class UnixSocketConnection : public std::enable_shared_from_this<UnixSocketConnection> {
 public:
  using DataHandler = std::function<void(std::string bytes)>;
  using CloseHandler = std::function<void()>;

  static constexpr std::size_t kReadBufferBytes = 65'536;

  // Takes ownership of an open, connected stream socket.
  static std::shared_ptr<UnixSocketConnection> adopt(Executor executor, int descriptor);
  // The client side: connects to `path`.
  static std::shared_ptr<UnixSocketConnection> connect(Executor executor, std::string_view path);
  ~UnixSocketConnection();
  UnixSocketConnection(const UnixSocketConnection&) = delete;
  UnixSocketConnection& operator=(const UnixSocketConnection&) = delete;

  // Begins delivery: `onData` gets every read (at most 64 KiB each, as it arrives, not split
  // into lines); `onClose` is called once when the connection closes (at once when it
  // already has). A second start is ignored.
  void start(DataHandler onData, CloseHandler onClose);
  // Queues the text and one line feed. Returns at once; dropped when closed.
  void send(std::string_view text);
  // Closes once every line queued before this call has been written.
  void closeAfterPendingWrites();
  // Closes now: pending reads see the end, queued lines are dropped. Idempotent.
  void close();
  bool isClosed() const;
  // A random identity (UUID text).
  const std::string& id() const noexcept { return id_; }

  struct State;

 private:
  UnixSocketConnection(Executor executor, int descriptor);
  std::string id_;
  std::shared_ptr<State> state_;
};

class UnixSocketServer {
 public:
  using ConnectionHandler = std::function<void(std::shared_ptr<UnixSocketConnection>)>;

  static constexpr int kBacklog = 16;
  static constexpr std::chrono::seconds kDefaultAcceptPause{1};

  struct Options {
    // Accepting pauses this long after an unexpected accept failure (descriptors exhausted).
    Clock::Duration acceptPause = kDefaultAcceptPause;
    std::shared_ptr<Clock> clock;  // default: the real one
  };

  UnixSocketServer(Executor executor, std::string path, ConnectionHandler onConnection);
  UnixSocketServer(Executor executor, std::string path, ConnectionHandler onConnection, Options options);
  // Stops.
  ~UnixSocketServer();
  UnixSocketServer(const UnixSocketServer&) = delete;
  UnixSocketServer& operator=(const UnixSocketServer&) = delete;

  // Makes the private directory, replaces a stale socket file, binds, sets mode 0600 and
  // listens. Nothing when already listening. Throws std::system_error.
  void start();
  // Stops listening and removes the socket file. Nothing when not listening.
  void stop();
  bool isListening() const;
  const std::string& path() const noexcept { return path_; }

  // Steps of start, usable on their own.
  static void ensurePrivateDirectory(const std::string& directory);
  static void removeStaleSocket(const std::string& path);

  struct State;

 private:
  std::string path_;
  std::shared_ptr<State> state_;
};

}  // namespace mobrel::kit
