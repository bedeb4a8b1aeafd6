#include "tools/tools_client.hpp"

#include "MobrelProtocol/unicode_text.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace mobrel::tools {

ToolsClient::ToolsClient(ToolsEnvironment environment, std::shared_ptr<ToolsTransport> transport,
                         std::chrono::milliseconds timeout)
    : environment_(std::move(environment)), transport_(std::move(transport)), timeout_(timeout) {}

HTTPRequest ToolsClient::makeRequest(std::string_view route, std::string body) const {
  HTTPRequest request;
  request.host = environment_.toolsURL.host;
  request.port = environment_.toolsURL.port;
  // The address's own path (without trailing slashes) comes before the route.
  std::string base = environment_.toolsURL.text;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto schemeEnd = base.find("://");
  const auto pathStart = schemeEnd == std::string::npos ? std::string::npos : base.find('/', schemeEnd + 3);
  std::string prefix = pathStart == std::string::npos ? std::string() : base.substr(pathStart);
  if (prefix.find_first_of("?# \r\n") != std::string::npos) throw ToolsError::invalidToolsURL(environment_.toolsURL.text);
  request.target = prefix + std::string(route);
  request.headers["Authorization"] = "Bearer " + environment_.taskToken;
  request.headers["Content-Type"] = "application/json";
  request.body = std::move(body);
  request.timeout = timeout_;
  return request;
}

std::string ToolsClient::bodySnippet(const std::string& body) {
  const bool longer = body.size() > 300;
  std::string head = body.substr(0, 300);
  // Lossy UTF-8: every byte of an ill-formed sequence becomes U+FFFD.
  std::string clean;
  protocol::unicode::forEachScalar(head, [&](char32_t c) {
    char buffer[4];
    int n = 0;
    if (c < 0x80) {
      buffer[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
      buffer[n++] = static_cast<char>(0xC0 | (c >> 6));
      buffer[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      buffer[n++] = static_cast<char>(0xE0 | (c >> 12));
      buffer[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buffer[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      buffer[n++] = static_cast<char>(0xF0 | (c >> 18));
      buffer[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buffer[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buffer[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    clean.append(buffer, static_cast<std::size_t>(n));
    return true;
  });
  auto out = protocol::unicode::trimmed(clean);
  if (longer) out += "…";
  return out;
}

std::string ToolsClient::errorMessage(int status, const std::string& body) {
  try {
    const auto decoded = ToolsErrorResponse::fromJSONText(body);
    auto text = protocol::unicode::trimmed(decoded.error);
    if (!text.empty()) return text;
  } catch (const std::exception&) {
  }
  const auto snippet = bodySnippet(body);
  if (snippet.empty()) return "Mobrel 返回 HTTP " + std::to_string(status);
  return "Mobrel 返回 HTTP " + std::to_string(status) + "：" + snippet;
}

std::string ToolsClient::post(std::string_view route, std::string body) {
  const auto request = makeRequest(route, std::move(body));
  HTTPReply reply;
  try {
    reply = transport_->data(request);
  } catch (const NotHTTPError& error) {
    throw ToolsError::invalidResponse(error.what());
  } catch (const TransportError& error) {
    if (error.timedOut()) {
      throw ToolsError::timedOut(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count());
    }
    throw ToolsError::unreachable(error.what());
  }
  if (reply.status < 200 || reply.status > 299) throw ToolsError::server(reply.status, errorMessage(reply.status, reply.body));
  return std::move(reply.body);
}

namespace {
template <class T>
T decodeReply(const std::string& body) {
  try {
    return T::fromJSONText(body);
  } catch (const std::exception&) {
    throw ToolsError::invalidResponse(ToolsClient::bodySnippet(body));
  }
}
}  // namespace

protocol::Artifact ToolsClient::shareFile(const std::string& path, const std::optional<std::string>& title) {
  return decodeReply<ArtifactResponse>(post(ToolsAPIPath::shareFile, ShareFileRequest{path, title}.toJSONText())).artifact;
}

protocol::Artifact ToolsClient::shareLink(const std::string& url, const std::optional<std::string>& title) {
  return decodeReply<ArtifactResponse>(post(ToolsAPIPath::shareLink, ShareLinkRequest{url, title}.toJSONText())).artifact;
}

protocol::Artifact ToolsClient::sharePreview(const SharePreviewRequest& request) {
  return decodeReply<ArtifactResponse>(post(ToolsAPIPath::sharePreview, request.toJSONText())).artifact;
}

void ToolsClient::stopPreview(const std::string& id) {
  decodeReply<EmptyResponse>(post(ToolsAPIPath::stopShare, StopShareRequest{id}.toJSONText()));
}

std::vector<protocol::Artifact> ToolsClient::listShares() {
  return decodeReply<ArtifactListResponse>(post(ToolsAPIPath::listShares, ListSharesRequest{}.toJSONText())).artifacts;
}

// ---- the default transport ----

namespace {

constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

class SocketTransport final : public ToolsTransport {
 public:
  HTTPReply data(const HTTPRequest& request) override {
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const auto port = std::to_string(request.port);
    if (const int rc = ::getaddrinfo(request.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
      throw TransportError(false, ::gai_strerror(rc));
    }
    std::string lastError = "Connection refused";
    int fd = -1;
    for (auto* a = found; a; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
      lastError = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) throw TransportError(false, lastError);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    std::string wire = "POST " + request.target + " HTTP/1.1\r\nHost: " + request.host + ":" + port + "\r\n";
    for (const auto& [name, value] : request.headers) wire += name + ": " + value + "\r\n";
    wire += "Content-Length: " + std::to_string(request.body.size()) + "\r\nConnection: close\r\n\r\n";
    wire += request.body;

    std::size_t sent = 0;
    while (sent < wire.size()) {
      waitFor(fd, POLLOUT, deadline);
      const auto n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        throw TransportError(false, std::strerror(errno));
      }
      sent += static_cast<std::size_t>(n);
    }

    std::string in;
    std::size_t headEnd = std::string::npos;
    std::optional<std::size_t> contentLength;
    char buffer[16384];
    while (true) {
      if (headEnd != std::string::npos && contentLength && in.size() >= headEnd + 4 + *contentLength) break;
      waitFor(fd, POLLIN, deadline);
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        throw TransportError(false, std::strerror(errno));
      }
      if (n == 0) break;
      in.append(buffer, static_cast<std::size_t>(n));
      if (in.size() > kMaxReplyBytes) throw NotHTTPError();
      if (headEnd == std::string::npos) {
        headEnd = in.find("\r\n\r\n");
        if (headEnd != std::string::npos) contentLength = findContentLength(in.substr(0, headEnd));
      }
    }
    if (in.empty()) throw TransportError(false, "the server closed the connection without answering");
    if (headEnd == std::string::npos || !in.starts_with("HTTP/1.")) throw NotHTTPError();
    HTTPReply reply;
    const auto space = in.find(' ');
    if (space == std::string::npos || space + 4 > headEnd) throw NotHTTPError();
    const auto code = in.substr(space + 1, 3);
    if (!std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); })) throw NotHTTPError();
    reply.status = std::stoi(code);
    reply.body = in.substr(headEnd + 4);
    if (contentLength && reply.body.size() > *contentLength) reply.body.resize(*contentLength);
    return reply;
  }

 private:
  static void waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw TransportError(true, "timed out");
      pollfd p{fd, events, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (rc > 0) return;
      if (rc < 0 && errno != EINTR) throw TransportError(false, std::strerror(errno));
    }
  }

  static std::optional<std::size_t> findContentLength(const std::string& head) {
    std::string lowerHead = head;
    for (auto& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lowerHead.find("\r\ncontent-length:");
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + 17;
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
    std::size_t value = 0;
    bool any = false;
    while (i < head.size() && std::isdigit(static_cast<unsigned char>(head[i]))) {
      value = value * 10 + static_cast<std::size_t>(head[i] - '0');
      if (value > kMaxReplyBytes) return kMaxReplyBytes + 1;
      any = true;
      ++i;
    }
    if (!any) return std::nullopt;
    return value;
  }
};

}  // namespace

std::shared_ptr<ToolsTransport> ToolsClient::makeSession() { return std::make_shared<SocketTransport>(); }

}  // namespace mobrel::tools
