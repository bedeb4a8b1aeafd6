/*
 * Runs a small HTTP/1.1 server on the IPv4 loopback address that takes one POST per connection and
 * passes it to a configured handler. Starting binds the port, writes the optional port and secret
 * files and spawns an accept loop; an accepted socket then gets its own strand and a coroutine
 * that reads the request, checks the secret, calls the handler and sends the reply, either at once
 * or when a parked Hold resolves. The acceptor, port and secret sit behind one mutex and the open
 * connections behind another, because stopping may happen on a different thread from the
 * exchanges. The coroutines share ownership of the implementation object and so can outlive the
 * server object. Starting twice without a stop between throws.
 */
#include "MobrelConnectorKit/transports/local_hook_server.hpp"

#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <unicode/uchar.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace mobrel::kit {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

auto& logger() {
  static auto instance = platform::log("hookserver");
  return instance;
}

// How much of a refused request's unread body is drained before closing, so the client sees
// the error response instead of a reset.
constexpr std::size_t kMaxDrainBytes = 1 << 20;
// Pause after an accept failure that is not the listener closing (descriptors exhausted).
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Changes A to Z and leaves other bytes alone, so the result does not depend on the locale and
// multi-byte UTF-8 passes through intact. Header names are stored and looked up in this form.
std::string lowercasedASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string uppercasedASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool isLoopbackAddress(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
  return false;
}

// Every read asks for at most this much.
constexpr std::size_t kMaxReadBytes = 65'536;

// ASCII is settled without the Unicode lookup. Above it, the category test covers characters such
// as U+00A0 and U+3000. CR and LF are not blanks here.
bool isHorizontalBlank(char32_t c) {
  if (c == ' ' || c == '\t') return true;
  return c >= 0x80 && protocol::unicode::generalCategory(c) == U_SPACE_SEPARATOR;
}

// `text` (well-formed UTF-8) without spaces, tabs and other space separators at either end;
// line breaks stay.
std::string_view trimmedHorizontally(std::string_view text) {
  // One forward pass decodes each character and remembers the first non-blank start and the last
  // non-blank end, so inner blanks survive and the result is a view into the caller's text. Text
  // made only of blanks gives an empty view.
  std::size_t start = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte gives the sequence length. The min with the bytes left keeps a cut-off final
    // sequence from being read past the end.
    const std::size_t length = std::min<std::size_t>(lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4,
                                                     text.size() - at);
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For E3 80 80 the lead gives 3, and two shifts by six make 0x3000, which counts as
    // blank.
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    if (!isHorizontalBlank(c)) {
      if (!seen) start = at;
      seen = true;
      end = at + length;
    }
    at += length;
  }
  return seen ? text.substr(start, end - start) : std::string_view();
}

// The pieces of `text` between every `separator`, empty ones kept.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  // The pieces are views, so the text must outlive them. There is at least one piece even for
  // empty text, which lets a caller use front() unchecked. The separator must not be empty: find
  // would return 0 each time and the loop would not advance.
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    // When nothing is found, `at` is npos and substr takes the whole rest, so the last piece needs
    // no separate case. "a  b" split on one space gives "a", "" and "b".
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + separator.size());
  }
}

// A Content-Length value: decimal digits only. A sign is refused although a lenient reader
// could take "+5" as 5: the header's grammar has none, and a length that two readers could
// read differently is how requests get smuggled.
std::optional<std::size_t> contentLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap to a small length. With a
    // 64-bit size_t, 1844674407370955161 followed by 5 is exactly the maximum and passes; followed
    // by 6, the bound drops to 1844674407370955160 and the value is refused.
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// ---- Value types ----

std::optional<std::string> LocalHookServer::Request::header(std::string_view name) const {
  // Lowercasing the argument is enough for a case-insensitive lookup because readRequest stores
  // names already lowercased. For a header sent more than once this is the last value.
  if (auto found = headers.find(lowercasedASCII(name)); found != headers.end()) return found->second;
  return std::nullopt;
}

// Decodes on each call; `body` itself keeps the bytes as they arrived.
std::string LocalHookServer::Request::bodyText() const { return decodeUTF8Lossy(body); }

// The text is sent as given; nothing here checks that it is JSON.
LocalHookServer::Response LocalHookServer::Response::json(std::string_view text) {
  return {200, "application/json", std::string(text)};
}
LocalHookServer::Response LocalHookServer::Response::jsonData(std::string bytes) {
  return {200, "application/json", std::move(bytes)};
}
LocalHookServer::Response LocalHookServer::Response::text(int status, std::string_view text) {
  return {status, "text/plain; charset=utf-8", std::string(text)};
}
LocalHookServer::Response LocalHookServer::Response::noContent() { return {204, std::nullopt, {}}; }
LocalHookServer::Response LocalHookServer::Response::serviceUnavailable() { return {503, std::nullopt, {}}; }
LocalHookServer::Response LocalHookServer::Response::forbidden() { return {403, std::nullopt, {}}; }

std::shared_ptr<LocalHookServer::Hold> LocalHookServer::Hold::make(std::chrono::steady_clock::duration timeout,
                                                                   Fallback fallback) {
  return std::shared_ptr<Hold>(new Hold(timeout, std::move(fallback)));
}

// The local copy of the box keeps it alive across the suspension, whatever happens to the Hold
// meanwhile. If waiting throws, the waiter gets a 503 as its value, so serve() needs no error path
// of its own for a parked request.
Awaitable<LocalHookServer::Response> LocalHookServer::Hold::wait() {
  auto box = box_;
  try {
    co_return co_await box->value();
  } catch (...) {
    co_return Response::serviceUnavailable();
  }
}

// The description appears in what() only for a listener failure; the other kinds have fixed texts.
// The base class is initialised before the members, so `description` is read here before it is
// moved from below.
LocalHookServer::Failure::Failure(Kind kind, std::string description)
    : std::runtime_error(kind == Kind::listenerFailed   ? "listener failed: " + description
                         : kind == Kind::alreadyRunning ? std::string("server already running")
                                                        : std::string("no port assigned")),
      kind_(kind),
      description_(std::move(description)) {}

// Carries the HTTP status with the message, so the parsing code can throw from any depth and
// serve() can turn it into a response. The base copies the message first; the member then takes it
// by move.
LocalHookServer::BadRequest::BadRequest(int status, std::string message)
    : std::runtime_error(message), status_(status), message_(std::move(message)) {}

// ---- Connections ----

namespace {

// One accepted connection. The socket is touched only on `strand`; `cancel` may come from
// any thread (stop) and answers a parked request at once.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}

  tcp::socket socket;  // its executor is the connection's strand
  std::mutex mutex;
  // The Hold that serve() is waiting on, or null when no request is parked. Guarded by `mutex`, as
  // is `cancelled`.
  std::shared_ptr<LocalHookServer::Hold> parked;
  bool cancelled = false;
  // Set by the read deadline before it cancels the socket, so receive() can tell a timeout, which
  // is answered 408, from a connection that broke or was stopped, which gets no answer.
  bool timedOut = false;  // strand only

  // Parks `hold` unless the connection is already gone, in which case it is answered 503.
  void park(const std::shared_ptr<LocalHookServer::Hold>& hold) {
    {
      std::lock_guard lock(mutex);
      // Testing the flag and storing the Hold under one lock closes the gap with cancel(): either
      // cancel() finds the Hold and resolves it, or this call sees the flag and resolves it below.
      // Without that, a stop at this moment would leave the request waiting for its timeout.
      if (!cancelled) {
        parked = hold;
        return;
      }
    }
    hold->resolve(LocalHookServer::Response::serviceUnavailable());
  }
  void unpark() {
    std::lock_guard lock(mutex);
    parked.reset();
  }
  // The flag makes a repeated call do nothing. The Hold is moved out under the lock but resolved
  // after it is released, so code woken by the resolve can take this mutex.
  void cancel() {
    std::shared_ptr<LocalHookServer::Hold> hold;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      hold = std::move(parked);
    }
    if (hold) hold->resolve(LocalHookServer::Response::serviceUnavailable());
    // The close is posted because this may run on a thread outside the socket's strand. Capturing
    // `self` keeps the connection alive until the close has run; a read pending then ends with an
    // error, which lets its coroutine finish.
    asio::post(socket.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      self->socket.close(ignored);
    });
  }
  bool isCancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
};

// The open connections; once closed, new ones are refused until reopened by a start.
class LiveConnections {
 public:
  enum class Insert { inserted, closed, full };
  Insert insert(const std::shared_ptr<Connection>& connection, std::size_t limit) {
    std::lock_guard lock(mutex_);
    // Closed is tested before full, so a connection arriving during a stop is not reported as one
    // too many. At a limit of 2, the third open connection is refused.
    if (closed_) return Insert::closed;
    if (connections_.size() >= limit) return Insert::full;
    connections_.emplace(connection.get(), connection);
    return Insert::inserted;
  }
  // Erasing a key that closeAll() has already taken does nothing, so an exchange may finish before
  // or after a stop.
  void remove(const Connection* connection) {
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
  }
  void open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }
  // Setting the flag and taking the map happen under one lock, so a connection being accepted at
  // that moment is either in `taken` and cancelled, or refused by insert(). The cancelling runs on
  // the local map with the lock released.
  void closeAll() {
    std::unordered_map<const Connection*, std::shared_ptr<Connection>> taken;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      taken.swap(connections_);
    }
    for (auto& [key, connection] : taken) connection->cancel();
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<const Connection*, std::shared_ptr<Connection>> connections_;
  bool closed_ = false;
};

}  // namespace

struct LocalHookServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(Executor executor, Configuration configuration)
      : executor(executor), strand(makeStrand(executor)), config(std::move(configuration)) {
    // The defaults are filled in once here, so later code can use the clock and the error
    // responder without testing them.
    if (!config.clock) config.clock = RealClock::shared();
    if (!config.errorResponder) {
      config.errorResponder = [](int status, const std::string& message) { return Response::text(status, message); };
    }
  }

  Executor executor;
  Strand strand;  // the listener lives here
  Configuration config;
  LiveConnections live;

  mutable std::mutex mutex;  // guards the three fields below and the two files
  std::shared_ptr<tcp::acceptor> acceptor;
  std::optional<std::uint16_t> port;
  std::optional<std::string> activeSecret;

  std::optional<std::filesystem::path> portFileURL() const {
    if (!config.portFileName) return std::nullopt;
    return config.supportDirectory / *config.portFileName;
  }
  std::optional<std::filesystem::path> secretFileURL() const {
    if (!config.sharedSecret) return std::nullopt;
    return config.supportDirectory / config.sharedSecret->fileName;
  }

  // Called with `mutex` held, since it reads `activeSecret`. A failed write is logged and the
  // server keeps running. The secret consists of hex digits, so it needs no escaping inside the
  // quotes.
  void writeSecretFile() {
    if (!config.sharedSecret || !activeSecret) return;
    try {
      platform::ensurePrivateDirectory(config.supportDirectory);
      const std::string line = "header = \"" + std::string(secretHeaderName) + ": " + *activeSecret + "\"\n";
      // Mode 0600 limits the secret to the owning user, while the port file below is readable by
      // others.
      platform::writeFileAtomically(*secretFileURL(), line, 0600);
    } catch (const std::exception& error) {
      logger()->error("写 hook 密钥文件失败：{}", error.what());
    }
  }

  // Writes the port actually bound, for example {"port":49152}, which matters when the system
  // chose it. As with the secret file, failure is logged and does not stop the server.
  void writePortFile(std::uint16_t bound) {
    const auto url = portFileURL();
    if (!url) return;
    try {
      platform::ensurePrivateDirectory(config.supportDirectory);
      platform::writeFileAtomically(*url, "{\"port\":" + std::to_string(bound) + "}", 0644);
    } catch (const std::exception& error) {
      logger()->error("写端口文件失败：{}", error.what());
    }
  }

  // Needs `mutex` held. Clearing the value makes checkSecret() refuse requests still in progress,
  // and a file that is already absent is not an error.
  void deleteSecretFile() {
    activeSecret.reset();
    if (auto url = secretFileURL()) {
      std::error_code ignored;
      std::filesystem::remove(*url, ignored);
    }
  }

  // An empty result means the request may go on; a response is the refusal to send. With a secret
  // configured but none active, as after a stop, even a well-formed header gets 403.
  std::optional<Response> checkSecret(const Request& request) const {
    if (!config.sharedSecret) return std::nullopt;
    std::optional<std::string> secret;
    {
      std::lock_guard lock(mutex);
      // Copied so that the comparison and the logging run without the lock.
      secret = activeSecret;
    }
    const auto presented = request.header(secretHeaderName);
    if (!presented) return Response::forbidden();
    if (secret && secretsMatch(*presented, *secret)) return std::nullopt;
    logger()->error("hook 请求的密钥不对，已拒绝");
    return Response::forbidden();
  }

  std::uint16_t startListening() {
    // Held to the end, so port() and activeSecret() on other threads wait until the start has
    // finished or failed and do not see a half-set state.
    std::lock_guard lock(mutex);
    if (acceptor) throw Failure::alreadyRunning();
    if (config.sharedSecret) {
      // A new secret is made for each start, so one read from the file before a restart no longer
      // matches.
      activeSecret = makeSecret();
    } else {
      activeSecret.reset();
    }

    auto listener = std::make_shared<tcp::acceptor>(strand);
    // Without a requested port this asks for port 0, which lets the system pick a free one; the
    // real number is read back after listening.
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), config.requestedPort.value_or(0));
    error_code ec;
    listener->open(endpoint.protocol(), ec);
    // Lets a restart bind the same port while old connections sit in TIME_WAIT; on Linux
    // it never lets a second listener share a port that is listening.
    if (!ec) listener->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) listener->bind(endpoint, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw Failure::listenerFailed(ec.message());
    const auto bound = listener->local_endpoint(ec).port();
    if (ec || bound == 0) throw Failure::noPortAssigned();

    // Must come before the accept loop starts: after an earlier stop the set is still closed and
    // would refuse each new connection.
    live.open();
    acceptor = listener;
    port = bound;
    // The files are written once the socket is listening, so a client that reads this port can
    // connect at once.
    writeSecretFile();
    writePortFile(bound);
    // The loop gets its own reference to this listener and does not read the member, so a loop
    // left from before a restart cannot start accepting on the new one.
    asio::co_spawn(strand, acceptLoop(shared_from_this(), listener), asio::detached);
    return bound;
  }

  void stop() {
    std::shared_ptr<tcp::acceptor> listener;
    {
      std::lock_guard lock(mutex);
      // Moving the acceptor out under the lock means a second stop finds none to close.
      listener = std::move(acceptor);
      acceptor.reset();
      port.reset();
    }
    if (listener) {
      // The acceptor is used by the accept loop on the strand, so it is closed there too. The
      // captured pointer keeps it alive until then.
      asio::post(strand, [listener] {
        error_code ignored;
        listener->close(ignored);
      });
    }
    live.closeAll();
    std::lock_guard lock(mutex);
    if (auto url = portFileURL()) {
      std::error_code ignored;
      std::filesystem::remove(*url, ignored);
    }
    deleteSecretFile();
  }

  static Awaitable<void> acceptLoop(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> listener) {
    for (;;) {
      // Passing a fresh strand gives the new socket its own executor, so exchanges can run in
      // parallel while the work of one connection stays serialised.
      auto [ec, socket] = co_await listener->async_accept(makeStrand(self->executor), asio::as_tuple(asio::use_awaitable));
      // Checked before the error, so a connection that was accepted just as the listener closed is
      // dropped and not served.
      if (!listener->is_open()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // An error such as running out of descriptors tends to repeat at once; without the pause
        // this loop would spin.
        asio::steady_timer pause(self->strand, kAcceptRetryPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      self->accept(std::move(socket));
    }
  }

  void accept(tcp::socket socket) {
    error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec || !isLoopbackAddress(remote.address())) {
      logger()->error("拒绝非回环来源：{}", ec ? ec.message() : remote.address().to_string());
      socket.close(ec);
      return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    // Registering before serve() is spawned lets a stop reach the connection from its first
    // moment.
    switch (live.insert(connection, config.maxConnections)) {
      case LiveConnections::Insert::inserted:
        break;
      case LiveConnections::Insert::closed:
        connection->socket.close(ec);
        return;
      case LiveConnections::Insert::full:
        logger()->error("连接过多（{} 个），已拒绝新连接", config.maxConnections);
        connection->socket.close(ec);
        return;
    }
    const auto executor = connection->socket.get_executor();
    // This handler runs however serve() ends, including by an exception, which it ignores. Closing
    // the socket and removing the entry here is what frees the slot counted against
    // maxConnections.
    asio::co_spawn(executor, serve(shared_from_this(), connection), [self = shared_from_this(), connection](std::exception_ptr) {
      error_code ignored;
      connection->socket.close(ignored);
      self->live.remove(connection.get());
    });
  }

  // ---- One exchange ----

  static Awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<Connection> connection) {
    const auto executor = connection->socket.get_executor();
    // The read deadline: when it passes, the pending read is cancelled and the request is
    // answered 408. Held requests are not under it (it is cancelled once the request is read).
    auto deadline = spawnTask(executor, [clock = self->config.clock, timeout = self->config.readTimeout,
                                         connection]() -> Awaitable<void> {
      co_await clock->sleep(timeout);
      connection->timedOut = true;
      // cancel() ends the pending operation but leaves the socket open, so the 408 can still be
      // written.
      error_code ignored;
      connection->socket.cancel(ignored);
    });

    std::optional<Request> request;
    // The refusal is kept in a variable because C++ does not allow co_await inside a catch block;
    // the response is sent after it.
    std::optional<BadRequest> refusal;
    try {
      request = co_await self->readRequest(*connection);
    } catch (const BadRequest& error) {
      refusal = error;
    }
    if (!request && !refusal) {
      deadline.cancel();
      co_return;  // the connection went away or was cancelled
    }
    if (refusal) {
      const auto response = self->config.errorResponder(refusal->status(), refusal->message());
      co_await send(*connection, response);
      // The deadline keeps bounding the drain of the unread rest of the request.
      if (!connection->timedOut) co_await drain(*connection);
      deadline.cancel();
      co_return;
    }
    deadline.cancel();

    // Comes before the handler, which takes the request by move. No drain is needed on this path,
    // as the whole body has been read.
    if (auto refused = self->checkSecret(*request)) {
      co_await send(*connection, *refused);
      co_return;
    }

    // Stays empty when the handler throws a std::exception; the 500 is then sent outside the catch
    // block, for the same co_await reason as the refusal above.
    std::optional<Reply> answered;
    try {
      answered = co_await self->config.handler(std::move(*request));
    } catch (const std::exception& error) {
      // A failing handler still owes the client an answer.
      logger()->error("hook 请求处理失败：{}", error.what());
    }
    if (!answered) {
      co_await send(*connection, self->config.errorResponder(500, "请求处理失败"));
      co_return;
    }
    Reply reply = std::move(*answered);
    if (const auto* response = reply.response()) {
      co_await send(*connection, *response);
      co_return;
    }
    const auto hold = *reply.parked();
    // From here a stop, the peer watch, the timeout or whoever else holds the Hold can end the
    // wait. Parking comes first so that a stop during the next steps is not missed.
    connection->park(hold);
    asio::co_spawn(executor, watchPeer(connection, hold), asio::detached);
    auto timeout = spawnTask(executor, [clock = self->config.clock, hold]() -> Awaitable<void> {
      co_await clock->sleep(hold->timeout());
      hold->resolve(hold->fallback());
    });
    const Response response = co_await hold->wait();
    // The timer and the parked reference are dropped before sending: the answer is settled, and a
    // later cancel() then just closes the socket.
    timeout.cancel();
    connection->unpark();
    co_await send(*connection, response);
  }

  // One byte read as the watch on a parked request: the end of the stream or an error means
  // the client is gone. A byte of data ends the watch without an answer.
  static Awaitable<void> watchPeer(std::shared_ptr<Connection> connection, std::shared_ptr<Hold> hold) {
    char byte;
    auto [ec, n] = co_await connection->socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    // A client that shuts down only its sending side also reads as the end of the stream and
    // counts as gone.
    if (ec || n == 0) hold->resolve(Response::serviceUnavailable());
  }

  enum class Received { data, end, failed };

  // Appends one read of 1 to kMaxReadBytes bytes to `buffer`: `end` at the end of the
  // stream, `failed` when the connection broke or was cancelled. Throws 408 once the read
  // deadline has passed.
  static Awaitable<Received> receive(Connection& connection, std::string& buffer) {
    const std::size_t before = buffer.size();
    // Grows the buffer to read straight into it, then cuts it back to the bytes received. `before`
    // is an offset and not a pointer because the resize may move the storage.
    buffer.resize(before + kMaxReadBytes);
    auto [ec, n] = co_await connection.socket.async_read_some(asio::buffer(buffer.data() + before, kMaxReadBytes),
                                                             asio::as_tuple(asio::use_awaitable));
    buffer.resize(before + n);
    // Tested before the byte count, so data that arrives together with the deadline still ends in
    // 408.
    if (connection.timedOut) throw BadRequest(408, "请求读取超时");
    if (n > 0) co_return Received::data;
    co_return ec == asio::error::eof ? Received::end : Received::failed;
  }

  // nullopt when the connection went away before a whole request arrived; BadRequest for a
  // request that is not one this server takes.
  Awaitable<std::optional<Request>> readRequest(Connection& connection) {
    std::string buffer;
    std::size_t headEnd = 0;
    for (std::size_t searched = 0;;) {
      // Only the bytes that came in since the last search can complete the terminator.
      headEnd = buffer.find("\r\n\r\n", searched);
      if (headEnd != std::string::npos) break;
      // The four-byte terminator may be split between reads, so the last three bytes are searched
      // again. With 100 bytes ending in CR LF CR the next search starts at 97, and a following LF
      // completes the match there.
      searched = buffer.size() < 3 ? 0 : buffer.size() - 3;
      // The limit holds only while the terminator is missing: a longer head that arrived
      // whole in one read is taken.
      if (buffer.size() > kMaxHeadBytes) throw BadRequest(431, "请求头过长");
      switch (co_await receive(connection, buffer)) {
        case Received::data: break;
        case Received::end: throw BadRequest(400, "请求头不完整");
        case Received::failed: co_return std::nullopt;
      }
    }

    // `lines` and `requestLine` are views into this string, so it has to stay alive and unchanged
    // while they are used.
    const std::string head = decodeUTF8Lossy(std::string_view(buffer).substr(0, headEnd));
    const std::vector<std::string_view> lines = split(head, "\r\n");
    const std::vector<std::string_view> requestLine = split(lines.front(), " ");
    // Exactly three parts are needed: "POST /hook HTTP/1.1" passes, while a doubled space yields
    // an empty fourth part and is refused.
    if (requestLine.size() != 3 || requestLine[0].empty() || requestLine[1].empty() ||
        !requestLine[2].starts_with("HTTP/")) {
      throw BadRequest(400, "请求行无法解析");
    }
    Request request;
    request.method = uppercasedASCII(requestLine[0]);
    request.target = std::string(requestLine[1]);
    // Without a question mark find() returns npos and the path is the whole target; "/a?b=1" gives
    // "/a".
    request.path = request.target.substr(0, request.target.find('?'));
    std::vector<std::string> lengths;  // every Content-Length given, in order
    bool transferEncoding = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      if (line.empty()) continue;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) throw BadRequest(400, "请求头无法解析");
      const std::string name = lowercasedASCII(trimmedHorizontally(line.substr(0, colon)));
      if (name.empty()) throw BadRequest(400, "请求头无法解析");
      std::string value(trimmedHorizontally(line.substr(colon + 1)));
      // Collected separately because the map below keeps just the last value of a repeated name,
      // which would hide lengths that disagree.
      if (name == "content-length") lengths.push_back(value);
      if (name == "transfer-encoding") transferEncoding = true;
      request.headers.insert_or_assign(name, std::move(value));
    }
    // The method is judged before the length, so a GET without a body is told 405 and not that its
    // Content-Length is missing.
    if (request.method != "POST") throw BadRequest(405, "只支持 POST");
    // Only a Content-Length frames a body here. A chunked upload is refused, and so are
    // lengths that disagree: each could be framed two ways.
    const std::optional<std::size_t> length = lengths.empty() ? std::nullopt : contentLength(lengths.back());
    // Lengths are compared as text: "5" twice agrees, but "5" and "05" do not, though both parse
    // to 5. With none given this is true, and the missing length causes the refusal.
    const bool agreed = std::all_of(lengths.begin(), lengths.end(), [&](const std::string& l) { return l == lengths.back(); });
    if (!length || !agreed || transferEncoding) throw BadRequest(400, "缺少或非法的 Content-Length");
    // Decided from the declared length, before waiting for more of the body.
    if (*length > config.maxBodyBytes) throw BadRequest(413, "请求体过大");

    // Drops the head and its four-byte terminator. What remains is the start of the body, which
    // may have arrived in the same read as the head.
    buffer.erase(0, headEnd + 4);
    while (buffer.size() < *length) {
      switch (co_await receive(connection, buffer)) {
        case Received::data: break;
        case Received::end: throw BadRequest(400, "请求体不完整");
        case Received::failed: co_return std::nullopt;
      }
    }
    buffer.resize(*length);  // a pipelined second request is never read
    request.body = std::move(buffer);
    co_return request;
  }

  static Awaitable<void> send(Connection& connection, const Response& response) {
    // The encoded bytes live in this coroutine's frame, which keeps them valid until the write has
    // completed.
    const std::string bytes = encodeResponse(response);
    auto [ec, n] = co_await asio::async_write(connection.socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    (void)n;
    // Shutting down just the sending side marks the end of the response while leaving the socket
    // readable for drain().
    if (!ec) connection.socket.shutdown(tcp::socket::shutdown_send, ec);
  }

  // Reads and drops what the client still sends, up to a bound, until it closes.
  static Awaitable<void> drain(Connection& connection) {
    std::array<char, 16384> sink;
    std::size_t total = 0;
    // The bound is tested between reads, so the total can pass it by less than one 16384-byte
    // buffer. An error, the end of the stream or the read deadline ends the loop earlier.
    while (total < kMaxDrainBytes) {
      auto [ec, n] = co_await connection.socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      total += n;
    }
  }
};

// ---- LocalHookServer ----

std::shared_ptr<LocalHookServer> LocalHookServer::create(Executor executor, Configuration configuration) {
  return std::shared_ptr<LocalHookServer>(new LocalHookServer(std::move(executor), std::move(configuration)));
}

LocalHookServer::LocalHookServer(Executor executor, Configuration configuration)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(configuration))) {}

LocalHookServer::~LocalHookServer() { impl_->stop(); }

Awaitable<std::uint16_t> LocalHookServer::start() {
  // The local copy keeps the implementation alive while this coroutine is suspended, even if the
  // server object is destroyed meanwhile.
  auto impl = impl_;
  auto body = [impl]() -> Awaitable<std::uint16_t> { co_return impl->startListening(); };
  co_return co_await onStrand(impl->strand, std::move(body));
}

void LocalHookServer::stop() { impl_->stop(); }

std::optional<std::uint16_t> LocalHookServer::port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

std::optional<std::string> LocalHookServer::activeSecret() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->activeSecret;
}

// Falls to zero as soon as a stop empties the set, even while cancelled exchanges are still
// finishing.
std::size_t LocalHookServer::liveConnections() const { return impl_->live.size(); }

std::optional<std::filesystem::path> LocalHookServer::portFileURL() const { return impl_->portFileURL(); }
std::optional<std::filesystem::path> LocalHookServer::secretFileURL() const { return impl_->secretFileURL(); }
std::optional<LocalHookServer::Response> LocalHookServer::checkSecret(const Request& request) const {
  return impl_->checkSecret(request);
}

std::filesystem::path LocalHookServer::defaultSupportDirectory() { return platform::stateDirectoryPath(); }

std::string LocalHookServer::makeSecret() {
  unsigned char bytes[32];
  // A failed random source throws, so the start fails before a socket is opened and no predictable
  // secret is used.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the secure random source failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string secret;
  secret.reserve(64);
  for (unsigned char byte : bytes) {
    // High half first, two digits per byte: 0xA7 becomes "a7", and 32 bytes give 64 characters.
    secret.push_back(kDigits[byte >> 4]);
    secret.push_back(kDigits[byte & 0x0f]);
  }
  // Wipes the raw bytes from the stack; a plain memset on a buffer about to go out of scope could
  // be optimised away.
  OPENSSL_cleanse(bytes, sizeof bytes);
  return secret;
}

bool LocalHookServer::secretsMatch(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // CRYPTO_memcmp takes time that depends on the length and not on the contents, so the duration
  // does not show how many leading bytes matched. It needs equal lengths, hence the earlier test.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Judges the text alone, without resolving names. A zone is cut first, so "::1%lo" is read as
// "::1"; then IPv4, IPv6 and the word localhost in any case are tried in turn. A bracketed "[::1]"
// parses as none of these and gives false.
bool LocalHookServer::isLoopbackHost(std::string_view host) {
  const auto zone = host.find('%');
  const std::string address(zone == std::string_view::npos ? host : host.substr(0, zone));
  error_code ec;
  const auto v4 = asio::ip::make_address_v4(address, ec);
  if (!ec) return v4.to_bytes()[0] == 127;
  const auto v6 = asio::ip::make_address_v6(address, ec);
  if (!ec) return isLoopbackAddress(v6);
  return address.size() == 9 && lowercasedASCII(address) == "localhost";
}

std::string_view LocalHookServer::reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Other codes still get a phrase: 201 becomes "OK" and 418 becomes "Error".
    default: return status < 400 ? "OK" : "Error";
  }
}

std::string LocalHookServer::encodeResponse(const Response& response) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reasonPhrase(response.status)) + "\r\n";
  // A 204 is sent without a body, Content-Type or Content-Length, even if the response carries
  // them. Other statuses state their length even when it is 0, so a bare 503 has "Content-Length:
  // 0".
  const bool hasBody = response.status != 204;
  if (hasBody && response.contentType) out += "Content-Type: " + *response.contentType + "\r\n";
  if (hasBody) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  // Announces the close because a connection serves one exchange; serve() does not read a second
  // request.
  out += "Connection: close\r\n\r\n";
  if (hasBody) out += response.body;
  return out;
}

}  // namespace mobrel::kit
