/*
 * Runs a loopback HTTP and WebSocket host that checks a signed login cookie, answers API posts
 * from a test's script and records what it receives. Each accepted connection gets its own
 * coroutine, which reads one request and then either answers and closes, or upgrades and becomes a
 * link. A link has a reading loop that stores incoming frames and a writer that drains an outbox
 * filled from the test's side. The recorded calls, cookies, frames and links sit behind one mutex,
 * because tests read them while connections run. Options and script must be in place before
 * accepting starts, and stopping closes the listener, then the links, then the remaining
 * connections.
 */
#include "testing/fake_dsh_web_host.hpp"

#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "testing/loopback_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <atomic>
#include <mutex>

namespace mobrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using kit::JSONValue;

namespace {

std::string base64URL(const unsigned char* bytes, std::size_t size) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. A 32-byte digest needs 44
  // characters plus that NUL; the resize drops the NUL and stripping one '=' leaves 43.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Restores the standard alphabet and the padding, because EVP_DecodeBlock takes only whole groups
// of four characters.
std::optional<std::string> fromBase64URL(std::string text) {
  for (auto& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t length = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes, so each '=' takes one off the length. "QQ" is
  // padded to "QQ==", decodes to 3 bytes and is cut to the single byte "A".
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --length;
  out.resize(length);
  return out;
}

}  // namespace

FakeDshWebHost::Reply FakeDshWebHost::Reply::ok(JSONValue value) {
  return {200, JSONValue::object({{"result", JSONValue::object({{"ok", true}, {"value", std::move(value)}})}}).jsonText()};
}
FakeDshWebHost::Reply FakeDshWebHost::Reply::okWithoutValue() { return {200, R"({"result":{"ok":true}})"}; }
// A failure the API itself reports still travels as HTTP 200, with ok set to false. Code and
// message are left out when not given, so a test can send an error that lacks either.
FakeDshWebHost::Reply FakeDshWebHost::Reply::error(std::optional<std::string> code, std::optional<std::string> message) {
  auto error = JSONValue::object();
  if (code) error.set("code", *code);
  if (message) error.set("message", *message);
  return {200, JSONValue::object({{"result", JSONValue::object({{"ok", false}, {"error", error}})}}).jsonText()};
}
FakeDshWebHost::Reply FakeDshWebHost::Reply::http(int status, std::string body) { return {status, std::move(body)}; }
FakeDshWebHost::Reply FakeDshWebHost::Reply::raw(std::string body) { return {200, std::move(body)}; }

// Returns the first fault found, or an empty string when the cookie is accepted. The signature is
// checked before the payload is decoded, so a payload fault means the cookie was signed with the
// right key but holds the wrong content.
std::string FakeDshWebHost::cookieFault(std::string_view header, const Key& key, std::string_view authority,
                                        std::chrono::system_clock::time_point now) {
  const auto equals = header.find('=');
  if (equals == std::string_view::npos) return "no cookie";
  const auto name = header.substr(0, equals);
  // Everything after the first '=' counts as the value, so the header must hold this one cookie
  // and nothing else.
  const auto value = std::string(header.substr(equals + 1));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(authority.data()), authority.size(), digest);
  // The cookie's name depends on the authority: a cookie made for another port has another digest
  // and fails here.
  if (name != "dsh-auth-" + base64URL(digest, sizeof digest)) return "cookie name";
  if (!value.starts_with("v1.")) return "cookie version";
  // The search starts past the dot of "v1.". For "v1.abc.def" it finds position 6, giving payload
  // "abc" and signature "def".
  const auto dot = value.find('.', 3);
  if (dot == std::string::npos) return "cookie form";
  const auto payload = value.substr(3, dot - 3);
  const auto signature = value.substr(dot + 1);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  // The signature covers the encoded payload text as sent, not the JSON decoded from it.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(payload.data()),
       payload.size(), mac, &macLength);
  const auto expected = base64URL(mac, macLength);
  // The lengths are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides.
  if (expected.size() != signature.size() || CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) != 0)
    return "cookie signature";
  const auto text = fromBase64URL(payload);
  if (!text) return "cookie payload";
  JSONValue json;
  try {
    json = JSONValue::parse(*text);
  } catch (...) {
    return "cookie payload";
  }
  const auto* version = json["version"];
  const auto* cookieAuthority = json["authority"];
  const auto* issued = json["issuedAt"];
  const auto* expires = json["expiresAt"];
  if (version == nullptr || version->int64Value() != 1) return "cookie payload version";
  if (cookieAuthority == nullptr || cookieAuthority->stringValue() == nullptr ||
      *cookieAuthority->stringValue() != authority)
    return "cookie authority";
  if (issued == nullptr || expires == nullptr || !issued->int64Value() || !expires->int64Value()) return "cookie times";
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Times are milliseconds since the epoch. A cookie is good from issuedAt up to but not including
  // expiresAt: with 1000 and 2000, it passes at 1000 and at 1999 and has expired at 2000.
  if (*issued->int64Value() > nowMs) return "cookie issued in the future";
  if (*expires->int64Value() <= nowMs) return "cookie expired";
  return {};
}

// Held by shared pointer and passed into each connection's coroutine, so it outlives the host
// object while any of them still runs.
struct FakeDshWebHost::State : std::enable_shared_from_this<State> {
  explicit State(const kit::Executor& executor) : strand(kit::makeStrand(executor)), listener(executor, {}) {}

  // One upgraded connection. The reading loop, the writer and the list of links share it, so none
  // of them can be left with a dead socket.
  struct Link {
    std::shared_ptr<websocket::stream<beast::tcp_stream>> socket;
    std::shared_ptr<kit::AsyncQueue<std::string>> outbox;
  };

  kit::Strand strand;
  LoopbackListener listener;
  Options options;
  Script script;
  unsigned short port = 0;
  // Atomic because the accept handler reads it without taking the mutex.
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;  // guards what follows
  std::vector<Call> calls;
  std::vector<std::string> cookies;
  std::vector<JSONValue> frames;
  std::vector<std::shared_ptr<Link>> links;
  // Weak, so an entry here does not keep a finished connection alive; stop uses those that still
  // exist.
  std::vector<std::weak_ptr<beast::tcp_stream>> streams;
  std::size_t refused = 0;
  std::size_t upgrades = 0;
  int refusalsLeft = 0;

  std::string authority() const { return "127.0.0.1:" + std::to_string(port); }
  // A test can supply its own clock, to make a cookie expire without waiting.
  std::chrono::system_clock::time_point now() const {
    return options.now ? options.now() : std::chrono::system_clock::now();
  }

  // Records the cookie before judging it, so refused logins show up in cookies() too. It takes the
  // mutex itself, which is not recursive: callers must not hold it.
  bool loginOK(const http::request<http::string_body>& request) {
    const auto header = std::string(request[http::field::cookie]);
    std::lock_guard lock(mutex);
    cookies.push_back(header);
    if (!cookieFault(header, options.key, authority(), now()).empty()) {
      ++refused;
      return false;
    }
    return true;
  }

  void startAccepting() {
    // The state owns the listener, so a strong pointer in the handler would make a cycle and keep
    // both alive.
    listener.acceptEach([weak = weak_from_this()](tcp::socket accepted) {
      auto self = weak.lock();
      if (!self || self->stopping) return;
      auto stream = std::make_shared<beast::tcp_stream>(std::move(accepted));
      {
        std::lock_guard lock(self->mutex);
        self->streams.push_back(stream);
      }
      // serve runs on the raw this pointer; the self argument, stored in the coroutine's frame, is
      // what keeps that pointer valid.
      asio::co_spawn(stream->get_executor(), self->serve(self, stream), asio::detached);
    });
  }

  static http::response<http::string_body> answer(int status, std::string body, unsigned version) {
    http::response<http::string_body> response{static_cast<http::status>(status), version};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(false);
    response.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    response.prepare_payload();
    return response;
  }

  // Handles one request per connection. Errors such as a client hanging up end the coroutine
  // quietly instead of escaping from it.
  kit::Awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<beast::tcp_stream> stream) {
    try {
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      co_await http::async_read(*stream, buffer, request, asio::use_awaitable);
      if (websocket::is_upgrade(request)) {
        // serveMux checks the login itself. For an accepted upgrade it also moves the stream's
        // socket away, so the shutdown at the end of this method is skipped.
        co_await serveMux(self, stream, std::move(request));
        co_return;
      }
      // Stands for a request that is logged in but is not a POST under /api/.
      Reply reply{404, ""};
      const std::string target(request.target());
      if (!loginOK(request)) {
        reply = {401, "login required"};
      } else if (request.method() == http::verb::post && target.starts_with("/api/")) {
        // Drops the five characters of "/api/", so "/api/remote.list" is recorded as
        // "remote.list". A body that is not JSON is still recorded, with a null envelope and null
        // args.
        Call call{target.substr(5), JSONValue(), JSONValue()};
        try {
          call.envelope = JSONValue::parse(request.body());
        } catch (...) {
        }
        if (const auto* args = call.envelope.lookup({"payload", "args"})) call.args = *args;
        std::size_t index = 0;
        {
          std::lock_guard lock(mutex);
          // The index is taken under the same lock as the insertion, so calls arriving together
          // get different numbers, counted from 0.
          index = calls.size();
          calls.push_back(call);
        }
        // The script runs on the strand, so calls from several connections do not run it at the
        // same time. The mutex is free by then and the current call already recorded, so a script
        // may look at calls().
        auto body = [self, call, index]() -> kit::Awaitable<Reply> { co_return self->script(call, index); };
        reply = co_await kit::onStrand(strand, std::move(body));
      }
      co_await http::async_write(*stream, answer(reply.status, reply.body, request.version()), asio::use_awaitable);
    } catch (const std::exception&) {
    }
    // The client may have closed first, so a failed shutdown is expected and ignored.
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->close();
  }

  kit::Awaitable<void> serveMux(std::shared_ptr<State> self, std::shared_ptr<beast::tcp_stream> stream,
                                http::request<http::string_body> request) {
    int refuse = 0;
    {
      std::lock_guard lock(mutex);
      // Each upgrade request uses up one planned refusal, whatever its cookie or path. With
      // refuseUpgrades at 2, the first two are refused and the third is judged on its merits.
      if (refusalsLeft > 0) {
        --refusalsLeft;
        refuse = options.refuseUpgradeStatus;
      }
    }
    // The upgrade is on record (its cookie seen) before the delay: a test can act while the
    // client still waits for the answer.
    if (!loginOK(request)) refuse = 401;
    // Later checks override earlier ones: a wrong path answers 404 even if the cookie was bad too,
    // though that login still counts as refused.
    if (request.target() != "/api/remote.mux") refuse = 404;
    if (options.upgradeDelay.count() > 0) {
      asio::steady_timer timer(stream->get_executor(), options.upgradeDelay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (refuse != 0) {
      co_await http::async_write(*stream, answer(refuse, "refused", request.version()), asio::use_awaitable);
      stream->close();
      co_return;
    }
    auto link = std::make_shared<Link>();
    link->socket = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(*stream));
    link->outbox = std::make_shared<kit::AsyncQueue<std::string>>(1024);
    co_await link->socket->async_accept(request, asio::use_awaitable);
    {
      std::lock_guard lock(mutex);
      // Listed only once the handshake is done, so sendMux cannot pick a link that is not open
      // yet, and upgrades counts accepted ones alone.
      links.push_back(link);
      ++upgrades;
    }
    // The only place that writes messages to this socket. Beast allows one write at a time, so
    // senders go through the outbox. It ends when the finished outbox yields no more text or when
    // a write fails.
    auto writer = [link]() -> kit::Awaitable<void> {
      try {
        while (auto text = co_await link->outbox->pop()) {
          link->socket->text(true);
          co_await link->socket->async_write(asio::buffer(*text), asio::use_awaitable);
        }
      } catch (const std::exception&) {
      }
    };
    asio::co_spawn(link->socket->get_executor(), std::move(writer), asio::detached);
    try {
      for (;;) {
        beast::flat_buffer buffer;
        co_await link->socket->async_read(buffer, asio::use_awaitable);
        const auto text = beast::buffers_to_string(buffer.data());
        JSONValue frame;
        try {
          frame = JSONValue::parse(text);
        } catch (...) {
          // Text that is not JSON is kept as a JSON string, so a test can still see what was sent.
          frame = JSONValue(text);
        }
        // Taken after the read has finished and released at the end of the round, so the lock is
        // not held while the coroutine waits.
        std::lock_guard lock(mutex);
        frames.push_back(std::move(frame));
      }
    } catch (const std::exception&) {
    }
    // Reading has ended, so the writer is let go as well; otherwise it would wait on the outbox
    // and keep the link alive.
    link->outbox->finish();
    std::lock_guard lock(mutex);
    // Finds nothing if stop has already emptied the list, which does no harm.
    std::erase(links, link);
  }
};

std::shared_ptr<FakeDshWebHost> FakeDshWebHost::start(const kit::Executor& executor, Options options, Script script) {
  auto state = std::make_shared<State>(executor);
  state->options = std::move(options);
  state->refusalsLeft = state->options.refuseUpgrades;
  state->script = std::move(script);
  state->port = state->listener.port();
  // Must come last: connections read options, script and port without the lock. It also needs the
  // state to be in a shared pointer already, for weak_from_this.
  state->startAccepting();
  return std::shared_ptr<FakeDshWebHost>(new FakeDshWebHost(state));
}

FakeDshWebHost::~FakeDshWebHost() { stop(); }

unsigned short FakeDshWebHost::port() const { return state_->port; }
std::string FakeDshWebHost::authority() const { return state_->authority(); }

std::vector<FakeDshWebHost::Call> FakeDshWebHost::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}
std::size_t FakeDshWebHost::refusedLogins() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}
std::vector<std::string> FakeDshWebHost::cookies() const {
  std::lock_guard lock(state_->mutex);
  return state_->cookies;
}
std::size_t FakeDshWebHost::upgrades() const {
  std::lock_guard lock(state_->mutex);
  return state_->upgrades;
}
std::size_t FakeDshWebHost::openLinks() const {
  std::lock_guard lock(state_->mutex);
  return state_->links.size();
}
std::vector<JSONValue> FakeDshWebHost::muxFrames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

// Sends to the link opened last. False when there is none; otherwise the result speaks of
// queueing, not of delivery.
bool FakeDshWebHost::sendMux(std::string text) {
  std::lock_guard lock(state_->mutex);
  if (state_->links.empty()) return false;
  return state_->links.back()->outbox->tryPush(std::move(text));
}

bool FakeDshWebHost::sendItem(std::string_view streamId, JSONValue value) {
  return sendMux(JSONValue::object({{"type", "item"}, {"streamId", streamId}, {"value", std::move(value)}}).jsonText());
}

void FakeDshWebHost::dropLinks() {
  std::vector<std::shared_ptr<State::Link>> links;
  {
    std::lock_guard lock(state_->mutex);
    // Works on a copy, so the mutex is not held while outboxes are finished and closes are posted.
    links = state_->links;
  }
  for (auto& link : links) {
    // The writer waits on the outbox, outside the io_context: finishing it lets that go.
    link->outbox->finish();
    // Posted to the socket's own executor, because a Beast stream must not be closed while another
    // thread uses it. TCP is cut without a WebSocket close frame, so the client sees a lost
    // connection. The pending read then fails, and the reading loop removes the link.
    asio::post(link->socket->get_executor(), [link] {
      beast::error_code ignored;
      beast::get_lowest_layer(*link->socket).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*link->socket).close();
    });
  }
}

void FakeDshWebHost::stop() {
  // Only the first call does the work, so the destructor can follow an explicit stop.
  if (state_->stopping.exchange(true)) return;
  state_->listener.close();
  dropLinks();
  {
    std::lock_guard lock(state_->mutex);
    // Makes openLinks report none right away, without waiting for each reading loop to notice.
    state_->links.clear();
  }
  std::vector<std::weak_ptr<beast::tcp_stream>> streams;
  {
    std::lock_guard lock(state_->mutex);
    streams = state_->streams;
  }
  for (auto& weak : streams) {
    // Reaches connections that are not links, such as one still waiting for its request; closing
    // cancels what they wait for. Those already gone no longer lock and are skipped.
    if (auto stream = weak.lock()) asio::post(stream->get_executor(), [stream] { stream->close(); });
  }
}

}  // namespace mobrel::testing
