#include "MobrelAgentCore/remote-control/remote_control_connection.hpp"

#include "MobrelConnectorKit/runtime/percent_decoding.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>

#include <fmt/format.h>

namespace mobrel::core {

namespace asio = boost::asio;

namespace {

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t c = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
      auto x = static_cast<unsigned char>(s[i + k]);
      if ((x & 0xC0) != 0x80) return false;
      c = (c << 6) | (x & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Digits with an optional sign; nothing otherwise.
std::optional<std::int64_t> decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::optional<RemoteControlRequest> RemoteControlRequest::parse(std::string_view head) {
  if (!validUtf8(head)) return std::nullopt;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    auto end = head.find("\r\n", at);
    lines.push_back(head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at <= lines[0].size();) {
    auto end = lines[0].find(' ', at);
    auto word = lines[0].substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!word.empty()) words.push_back(word);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (words.size() < 2) return std::nullopt;
  RemoteControlRequest r;
  for (char c : words[0]) r.method.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  std::string_view target = words[1];
  auto question = target.find('?');
  r.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    for (std::size_t at = 0; at <= query.size();) {
      auto end = query.find('&', at);
      auto piece = query.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      if (!piece.empty()) {
        auto eq = piece.find('=');
        std::string key(piece.substr(0, eq));
        std::string_view raw = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        r.query[key] = kit::percentDecoded(raw).value_or(std::string(raw));
      }
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (lines[i].empty() || colon == std::string_view::npos) continue;
    r.headers[lower(lines[i].substr(0, colon))] = std::string(trim(lines[i].substr(colon + 1)));
  }
  return r;
}

RemoteControlResponse RemoteControlResponse::html(std::string text) {
  return {.status = 200, .contentType = "text/html; charset=utf-8", .body = std::move(text)};
}

RemoteControlResponse RemoteControlResponse::text(int status, std::string text) {
  return {.status = status, .contentType = "text/plain; charset=utf-8", .body = std::move(text)};
}

std::string RemoteControlResponse::serialize() const {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\nConnection: "
      "keep-alive\r\n\r\n{}",
      status, reason(status), contentType, body.size(), body);
}

RemoteControlConnection::RemoteControlConnection(asio::ip::tcp::socket socket, Handler onRequest, Closed onClose,
                                                 std::chrono::steady_clock::duration requestTimeout)
    : socket_(std::move(socket)),
      onRequest_(std::move(onRequest)),
      onClose_(std::move(onClose)),
      requestTimeout_(requestTimeout),
      deadline_(socket_.get_executor()) {}

void RemoteControlConnection::start() {
  armDeadline();
  asio::co_spawn(socket_.get_executor(), [self = shared_from_this()] { return self->run(); }, asio::detached);
}

void RemoteControlConnection::armDeadline() {
  awaitingRequest_ = true;
  deadline_.expires_after(requestTimeout_);
  deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    auto self = weak.lock();
    // A wait that expired just as a request came in, or was re-armed, has nothing to end.
    if (error || !self || !self->awaitingRequest_ || self->deadline_.expiry() > std::chrono::steady_clock::now()) return;
    self->end();
  });
}

kit::Awaitable<void> RemoteControlConnection::run() {
  auto self = shared_from_this();
  while (!closed_ && !streaming_) {
    // Every complete request in the buffer, one at a time, each answered before the next.
    while (!closed_ && !streaming_) {
      auto blank = buffer_.find("\r\n\r\n");
      if (blank == std::string::npos) {
        if (buffer_.size() > kMaxHead) end();
        break;
      }
      auto request = RemoteControlRequest::parse(std::string_view(buffer_).substr(0, blank));
      if (!request) {
        end();
        break;
      }
      std::int64_t length = 0;
      if (auto it = request->headers.find("content-length"); it != request->headers.end()) {
        length = decimal(it->second).value_or(0);
      }
      // A negative length is as wrong as an oversized one.
      if (length > kMaxBody || length < 0) {
        end();
        break;
      }
      auto bodyStart = blank + 4;
      if (buffer_.size() < bodyStart + static_cast<std::size_t>(length)) break;
      request->body = buffer_.substr(bodyStart, static_cast<std::size_t>(length));
      buffer_.erase(0, bodyStart + static_cast<std::size_t>(length));
      if (buffer_.empty()) std::string().swap(buffer_);
      awaitingRequest_ = false;
      deadline_.cancel();
      auto reply = co_await onRequest_(self, std::move(*request));
      // The next request's time runs from here, so a peer that does not read the reply is
      // bounded as well.
      if (!closed_ && !streaming_) armDeadline();
      if (reply && !closed_ && !streaming_) {
        auto bytes = std::make_shared<std::string>(reply->serialize());
        auto [error, n] = co_await asio::async_write(socket_, asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
        if (error) end();
      }
    }
    if (closed_ || streaming_) break;
    // Room for the bytes only once they are there: an idle connection holds no buffer.
    auto [waitError] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waitError) {
      end();
      break;
    }
    if (closed_ || streaming_) break;
    std::size_t room = kHeadRead;
    if (auto blank = buffer_.find("\r\n\r\n"); blank != std::string::npos) room = kMaxRead;
    std::string chunk(room, '\0');
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (n > 0) buffer_.append(chunk.data(), n);
    if (error) end();
  }
}

void RemoteControlConnection::end() {
  if (closed_) return;
  closed_ = true;
  awaitingRequest_ = false;
  deadline_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (onClose_) onClose_(shared_from_this());
}

void RemoteControlConnection::cancel() {
  if (closed_) return;
  closed_ = true;
  awaitingRequest_ = false;
  deadline_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void RemoteControlConnection::write(std::shared_ptr<std::string> bytes, bool chunk) {
  if (chunk) sending_ = true;
  asio::async_write(socket_, asio::buffer(*bytes),
                    [self = shared_from_this(), bytes, chunk](boost::system::error_code error, std::size_t) {
                      if (chunk) self->sending_ = false;
                      if (error) self->end();
                    });
}

void RemoteControlConnection::startStream(std::string_view contentType) {
  if (closed_ || streaming_) return;
  streaming_ = true;
  awaitingRequest_ = false;
  deadline_.cancel();
  auto head = std::make_shared<std::string>(fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nCache-Control: no-store\r\nTransfer-Encoding: chunked\r\nConnection: "
      "close\r\n\r\n",
      contentType));
  // The head counts as the chunk in flight: nothing is interleaved with it.
  write(std::move(head), true);
}

bool RemoteControlConnection::sendChunk(protocol::ByteView bytes) {
  if (closed_ || !streaming_ || sending_ || bytes.empty()) return false;
  auto out = std::make_shared<std::string>(fmt::format("{:X}\r\n", bytes.size()));
  out->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  out->append("\r\n");
  write(std::move(out), true);
  return true;
}

}  // namespace mobrel::core
