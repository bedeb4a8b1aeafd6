/*
 * Carries newline-terminated messages out and raw chunks in over Unix stream sockets, and accepts
 * such connections from processes of the same user. Each connection keeps its socket and outbox on
 * its own strand: send() and the close calls post items there, and a single write loop takes them
 * in order. Closing has two steps, a shutdown that may come from another thread and a descriptor
 * close that waits its turn in the outbox. The server runs an accept loop on a separate strand and
 * passes accepted clients to its handler, which must call start() to receive data.
 */
#include "MobrelConnectorKit/transports/unix_socket_server.hpp"

#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "platform/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>

namespace mobrel::kit {
namespace asio = boost::asio;
using boost::system::error_code;
using local = asio::local::stream_protocol;

namespace {

// The longest path a Unix socket address can hold on every platform this runs on.
constexpr std::size_t kMaxSocketPathBytes = 103;

// A zero code becomes EIO, so the exception never carries a value that means success.
[[noreturn]] void fail(int code) {
  throw std::system_error(code == 0 ? EIO : code, std::generic_category());
}

void closeDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

// "/run/app/s.sock" gives "/run/app", "/s.sock" gives "/", and a bare "s.sock" gives ".".
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// One generator per thread, so no lock is needed around its state.
std::string newIdentity() {
  static thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace

int makeUnixStreamSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(errno);
  return fd;
}

sockaddr_un makeUnixSocketAddress(std::string_view path) {
  // A 103-byte path puts its terminator at index 103; 104 bytes are refused, and so is an empty
  // path, with the same code.
  if (path.empty() || path.size() > kMaxSocketPathBytes) fail(ENAMETOOLONG);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  address.sun_path[path.size()] = '\0';
  return address;
}

// ---- Connection ----

struct UnixSocketConnection::State : std::enable_shared_from_this<State> {
  // Takes ownership of the descriptor even on failure: if the socket cannot adopt it, it is closed
  // here and the state starts out closed, so a later start() reports the close at once.
  State(Executor executor, int descriptor) : strand(makeStrand(executor)), socket(strand), fd(descriptor) {
    error_code ec;
    socket.assign(local(), descriptor, ec);
    if (ec) {
      closeDescriptor(descriptor);
      fd = -1;
      closed = true;
    }
  }

  // Must stay declared before the socket, which is constructed from it.
  Strand strand;
  local::socket socket;  // strand only
  int fd;                // the same descriptor, for shutdown from any thread

  mutable std::mutex mutex;  // guards the four fields below
  bool started = false;
  bool closed = false;
  // Set when the write loop closes the socket, so that further markers are skipped.
  bool finalCloseQueued = false;
  CloseHandler onClose;

  // strand only
  struct Pending {
    std::string bytes;
    bool closeMarker = false;
  };
  std::deque<Pending> outbox;
  // True from the moment a write loop is spawned until it has emptied the outbox.
  bool writing = false;

  bool isClosed() const {
    std::lock_guard lock(mutex);
    return closed;
  }

  // The first caller wins and later calls return early, so the handler runs at most once, on the
  // thread that closed. It is moved out and called after the lock is released, because a handler
  // that asks isClosed() would otherwise deadlock on the same mutex.
  void close() {
    CloseHandler handler;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      handler = std::move(onClose);
      onClose = nullptr;
    }
    // Wakes a pending read with the end of the stream and fails a blocked write; the
    // descriptor itself is closed on the strand, behind every write already queued, so its
    // number is never reused while one could still reach it.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    queueFinalClose();
    if (handler) handler();
  }

  void queueFinalClose() {
    // The strong reference keeps the state alive until the post runs, even when the connection's
    // destructor queued it.
    asio::post(strand, [self = shared_from_this()] {
      self->outbox.push_back(Pending{{}, true});
      self->pump();
    });
  }

  // Strand only.
  void pump() {
    if (writing) return;
    // Set before spawning: a second pump() may run before the loop does, and two loops would mix
    // the bytes of their messages.
    writing = true;
    asio::co_spawn(strand, writeLoop(shared_from_this()), asio::detached);
  }

  // Sends A and B with closeAfterPendingWrites() between them leave A, marker, B in the outbox. A
  // is written, the marker calls close(), which posts a second marker, B is dropped because the
  // state is now closed, and the second marker closes the socket.
  static Awaitable<void> writeLoop(std::shared_ptr<State> self) {
    while (!self->outbox.empty()) {
      // Moved into the coroutine's frame, so the bytes stay valid during the write while new items
      // are pushed to the deque.
      Pending item = std::move(self->outbox.front());
      self->outbox.pop_front();
      if (item.closeMarker) {
        // A marker's meaning depends on the state: already closed, it is the final step and closes
        // the descriptor; still open, it begins the close.
        if (self->isClosed()) {
          {
            std::lock_guard lock(self->mutex);
            if (self->finalCloseQueued) continue;
            self->finalCloseQueued = true;
          }
          error_code ignored;
          self->socket.close(ignored);
        } else {
          self->close();  // closeAfterPendingWrites: everything before it is written
        }
        continue;
      }
      if (self->isClosed()) continue;  // dropped silently
      if (item.bytes.empty()) continue;
      auto [ec, n] = co_await asio::async_write(self->socket, asio::buffer(item.bytes), asio::as_tuple(asio::use_awaitable));
      (void)n;
      // The loop goes on after a failure, and the closed state makes it discard the remaining
      // messages.
      if (ec) self->close();
    }
    // Nothing suspends between the empty test and this line, and both run on the strand, so no
    // item can be pushed unseen in between.
    self->writing = false;
  }

  // Calls onData on the strand with whatever a read returned: a chunk may hold part of a line or
  // several lines, so the receiver must do its own splitting. The end of the stream arrives as an
  // error and closes the connection.
  static Awaitable<void> readLoop(std::shared_ptr<State> self, DataHandler onData) {
    std::vector<char> buffer(kReadBufferBytes);
    for (;;) {
      auto [ec, n] = co_await self->socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (n > 0 && onData) onData(std::string(buffer.data(), n));
      if (ec == asio::error::interrupted || ec == asio::error::would_block) continue;
      if (ec) {
        self->close();
        co_return;
      }
    }
  }
};

UnixSocketConnection::UnixSocketConnection(Executor executor, int descriptor)
    : id_(newIdentity()), state_(std::make_shared<State>(std::move(executor), descriptor)) {}

UnixSocketConnection::~UnixSocketConnection() {
  // A started connection lives until it closes (its read loop holds it), so this is one that
  // was never started: its descriptor is closed without calling anyone.
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    // Set before the marker is queued, so the write loop takes the final-close branch and drops
    // messages still waiting.
    state_->closed = true;
    state_->onClose = nullptr;
  }
  state_->queueFinalClose();
}

std::shared_ptr<UnixSocketConnection> UnixSocketConnection::adopt(Executor executor, int descriptor) {
  return std::shared_ptr<UnixSocketConnection>(new UnixSocketConnection(std::move(executor), descriptor));
}

// Connects on the calling thread, which may block, and returns a connection that is not started
// yet. The descriptor is closed on each failure path before the error is thrown.
std::shared_ptr<UnixSocketConnection> UnixSocketConnection::connect(Executor executor, std::string_view path) {
  const int fd = makeUnixStreamSocket();
  sockaddr_un address;
  try {
    address = makeUnixSocketAddress(path);
  } catch (...) {
    closeDescriptor(fd);
    throw;
  }
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Saved first, since closing the descriptor may overwrite errno.
    const int code = errno;
    closeDescriptor(fd);
    fail(code);
  }
  return adopt(std::move(executor), fd);
}

// Only the first call counts; handlers given to later calls are ignored. If the connection closed
// beforehand, onClose runs right here on the caller's thread and no read loop is started.
void UnixSocketConnection::start(DataHandler onData, CloseHandler onClose) {
  bool alreadyClosed = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started) return;
    state_->started = true;
    if (state_->closed) {
      alreadyClosed = true;
    } else {
      state_->onClose = std::move(onClose);
    }
  }
  if (alreadyClosed) {
    if (onClose) onClose();
    return;
  }
  // The completion handler holds the connection itself, not just its state, so the caller may drop
  // its pointer while reading goes on.
  asio::co_spawn(state_->strand, State::readLoop(state_, std::move(onData)),
                 [self = shared_from_this()](std::exception_ptr) {});
}

// Copies the text, since the view may be gone when the post runs. "hi" goes out as three bytes,
// and an empty text as a lone newline; newlines inside the text are not escaped.
void UnixSocketConnection::send(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + 1);
  bytes.append(text);
  bytes.push_back('\n');
  asio::post(state_->strand, [state = state_, bytes = std::move(bytes)]() mutable {
    state->outbox.push_back(State::Pending{std::move(bytes), false});
    state->pump();
  });
}

// Returns at once. The marker shares the outbox with the messages, so those sent earlier are
// written first.
void UnixSocketConnection::closeAfterPendingWrites() {
  asio::post(state_->strand, [state = state_] {
    state->outbox.push_back(State::Pending{{}, true});
    state->pump();
  });
}

void UnixSocketConnection::close() { state_->close(); }

bool UnixSocketConnection::isClosed() const { return state_->isClosed(); }

// ---- Server ----

struct UnixSocketServer::State : std::enable_shared_from_this<State> {
  State(Executor executor, ConnectionHandler handler, Options options)
      : executor(executor), strand(makeStrand(executor)), onConnection(std::move(handler)), options(std::move(options)) {
    // The member is named through this-> because the parameter of the same name has been moved
    // from.
    if (!this->options.clock) this->options.clock = RealClock::shared();
  }

  Executor executor;
  Strand strand;
  ConnectionHandler onConnection;
  Options options;

  mutable std::mutex mutex;  // guards `listener` and `listenFd`
  std::shared_ptr<asio::posix::stream_descriptor> listener;
  int listenFd = -1;

  // Holds its own reference to the listener, so the object outlives stop(), which clears the one
  // in the state. Each wake-up accepts until the queue is empty, then waits again.
  static Awaitable<void> acceptLoop(std::shared_ptr<State> self, std::shared_ptr<asio::posix::stream_descriptor> listener,
                                    int fd) {
    bool logged = false;  // whether the current run of accept failures has been logged
    for (;;) {
      auto [ec] = co_await listener->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      // Closing the listener cancels the wait with an error, which is how stop() ends an idle
      // loop.
      if (ec || !listener->is_open()) co_return;
      for (;;) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          const int code = errno;
          // A signal, or a client that left before being accepted, says nothing about the
          // listener, so the next accept follows without a pause.
          if (code == EINTR || code == ECONNABORTED) continue;
          if (code == EAGAIN || code == EWOULDBLOCK) break;
          if (code == EINVAL || code == EBADF) co_return;  // the listener was shut down
          if (!logged) {
            logged = true;
            platform::log("acp")->error("acp socket accept failed (errno {}); pausing", code);
          }
          try {
            // A failure such as running out of descriptors leaves the client queued and the socket
            // readable, so without a pause the loop would spin.
            co_await self->options.clock->sleep(self->options.acceptPause);
          } catch (...) {
            co_return;
          }
          // stop() may have closed the listener during the pause, and its number could by now
          // belong to something else.
          if (!listener->is_open()) co_return;
          continue;
        }
        logged = false;
        ucred credentials{};
        socklen_t length = sizeof credentials;
        // The peer's user must equal this process's effective user; otherwise the client is closed
        // before the handler hears of it.
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            length != sizeof credentials || credentials.uid != ::geteuid()) {
          ::close(client);
          continue;
        }
        // The connection gets its own strand, so its reads and writes do not queue behind accepts.
        // If the handler drops it unstarted, its destructor closes the descriptor.
        auto connection = UnixSocketConnection::adopt(self->executor, client);
        if (self->onConnection) self->onConnection(std::move(connection));
      }
    }
  }
};

UnixSocketServer::UnixSocketServer(Executor executor, std::string path, ConnectionHandler onConnection, Options options)
    : path_(std::move(path)), state_(std::make_shared<State>(std::move(executor), std::move(onConnection), std::move(options))) {}

UnixSocketServer::UnixSocketServer(Executor executor, std::string path, ConnectionHandler onConnection)
    : UnixSocketServer(std::move(executor), std::move(path), std::move(onConnection), Options{}) {}

UnixSocketServer::~UnixSocketServer() { stop(); }

bool UnixSocketServer::isListening() const {
  std::lock_guard lock(state_->mutex);
  return state_->listener != nullptr;
}

// Leaves the directory owned by the effective user with mode 0700, or throws. lstat is used so
// that a link is judged itself, not its target.
void UnixSocketServer::ensurePrivateDirectory(const std::string& directory) {
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) {
    if (errno != ENOENT) fail(errno);
    // Create it and any missing parents; the ones made here get 0700 as well.
    std::string prefix;
    std::size_t position = 0;
    while (position != std::string::npos) {
      // For "/run/app" the first pass yields "/run" and the second, finding no further slash, the
      // whole path. EEXIST is accepted below, so parents already there keep their mode.
      position = directory.find('/', position + 1);
      prefix = directory.substr(0, position);
      if (prefix.empty()) continue;
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) fail(errno);
    }
    if (::lstat(directory.c_str(), &info) != 0) fail(errno);
  }
  if (!S_ISDIR(info.st_mode)) fail(ENOTDIR);  // a symbolic link is refused too
  if (info.st_uid != ::geteuid()) fail(EACCES);
  // The mask includes the set-id and sticky bits, so 0755 and 01700 are both brought to 0700.
  if ((info.st_mode & 07777) != 0700 && ::chmod(directory.c_str(), 0700) != 0) fail(errno);
}

// Only a socket file is ever removed; another kind of file gives EEXIST. A successful probe
// connection shows that a server still listens there, and its socket is left in place.
void UnixSocketServer::removeStaleSocket(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (!S_ISSOCK(info.st_mode)) fail(EEXIST);
  bool alive = false;
  try {
    const int probe = makeUnixStreamSocket();
    try {
      const auto address = makeUnixSocketAddress(path);
      alive = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    } catch (const std::system_error&) {
    }
    ::close(probe);
  } catch (const std::system_error&) {
  }
  if (alive) fail(EADDRINUSE);
  if (::unlink(path.c_str()) != 0) fail(errno);
}

// Holds the lock throughout, so of two concurrent calls the second finds the listener and returns.
// After stop() it may be called again.
void UnixSocketServer::start() {
  std::lock_guard lock(state_->mutex);
  if (state_->listener) return;
  ensurePrivateDirectory(parentOf(path_));
  removeStaleSocket(path_);

  const int fd = makeUnixStreamSocket();
  sockaddr_un address;
  try {
    address = makeUnixSocketAddress(path_);
  } catch (...) {
    closeDescriptor(fd);
    throw;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    closeDescriptor(fd);
    fail(code);
  }
  // The mode is set before listen(), and clients cannot connect until then, so none gets in under
  // the wider mode bind() may have left.
  if (::chmod(path_.c_str(), 0600) != 0 || ::listen(fd, kBacklog) != 0) {
    const int code = errno;
    ::unlink(path_.c_str());
    closeDescriptor(fd);
    fail(code);
  }
  // The accept loop relies on EAGAIN to know the queue is empty; a blocking accept would hold up
  // the strand.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int code = errno;
    ::unlink(path_.c_str());
    closeDescriptor(fd);
    fail(code);
  }
  // From here the stream_descriptor owns fd; the copy in listenFd serves only for the shutdown in
  // stop().
  auto listener = std::make_shared<asio::posix::stream_descriptor>(state_->strand, fd);
  state_->listener = listener;
  state_->listenFd = fd;
  asio::co_spawn(state_->strand, State::acceptLoop(state_, listener, fd), asio::detached);
}

// Ends listening but leaves accepted connections open. The listener is taken out under the lock,
// so a repeated call returns early and does not unlink a path that may since have been bound
// again.
void UnixSocketServer::stop() {
  std::shared_ptr<asio::posix::stream_descriptor> listener;
  int fd = -1;
  {
    std::lock_guard lock(state_->mutex);
    listener = std::move(state_->listener);
    state_->listener.reset();
    fd = state_->listenFd;
    state_->listenFd = -1;
  }
  if (!listener) return;
  // Refuses new connections at once; the descriptor is closed on the strand.
  ::shutdown(fd, SHUT_RDWR);
  // The accept loop uses the listener on this strand, so closing it here cannot overlap with that
  // use.
  asio::post(state_->strand, [listener] {
    error_code ignored;
    listener->close(ignored);
  });
  ::unlink(path_.c_str());
}

}  // namespace mobrel::kit
