// How the command line and the MCP server reach the host's tool service: one authenticated
// JSON POST per operation, every failure turned into one ToolsError whose text can be shown
// to the agent as it is.
//
// The operations block the calling thread (the command line makes one call; the MCP server
// makes each call on a thread of its own). A ToolsClient holds no changing state: any number
// of calls may run on one client at once.
#pragma once

#include "MobrelProtocol/artifact.hpp"
#include "tools/tools_api.hpp"
#include "tools/tools_environment.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mobrel::tools {

class ToolsService {
 public:
  virtual ~ToolsService() = default;
  virtual protocol::Artifact shareFile(const std::string& path, const std::optional<std::string>& title) = 0;
  virtual protocol::Artifact shareLink(const std::string& url, const std::optional<std::string>& title) = 0;
  virtual protocol::Artifact sharePreview(const SharePreviewRequest& request) = 0;
  virtual void stopPreview(const std::string& id) = 0;
  virtual std::vector<protocol::Artifact> listShares() = 0;
};

struct HTTPRequest {
  std::string host;
  std::uint16_t port = 0;
  std::string target;  // the route path
  std::map<std::string, std::string> headers;
  std::string body;
  std::chrono::milliseconds timeout{0};
};

struct HTTPReply {
  int status = 0;
  std::string body;
};

// A transport failure. `timedOut` for the request's time-out; anything else is unreachable.
class TransportError : public std::runtime_error {
 public:
  TransportError(bool timedOut, std::string description) : std::runtime_error(description), timedOut_(timedOut) {}
  bool timedOut() const noexcept { return timedOut_; }

 private:
  bool timedOut_;
};

// One POST out, one reply back. Throws TransportError; a reply that is not HTTP is
// TransportError too (reported as an unreadable answer, below).
class ToolsTransport {
 public:
  virtual ~ToolsTransport() = default;
  virtual HTTPReply data(const HTTPRequest& request) = 0;
};

// Thrown by a transport for bytes that are not an HTTP response.
class NotHTTPError : public std::runtime_error {
 public:
  NotHTTPError() : std::runtime_error("不是 HTTP 响应") {}
};

class ToolsClient final : public ToolsService {
 public:
  // Longer than the service's own 150 s hold, so that the service's answer (its 504 included)
  // always reaches the client before the client gives up on its own.
  static constexpr std::chrono::seconds requestTimeout{160};

  ToolsClient(ToolsEnvironment environment, std::shared_ptr<ToolsTransport> transport,
              std::chrono::milliseconds timeout = requestTimeout);
  // The default transport: plain HTTP/1.1 over a TCP socket to the loopback address, no proxy,
  // no cookies, no cache, failing at once when nothing listens.
  static std::shared_ptr<ToolsTransport> makeSession();

  protocol::Artifact shareFile(const std::string& path, const std::optional<std::string>& title) override;
  protocol::Artifact shareLink(const std::string& url, const std::optional<std::string>& title) override;
  protocol::Artifact sharePreview(const SharePreviewRequest& request) override;
  void stopPreview(const std::string& id) override;
  std::vector<protocol::Artifact> listShares() override;

  HTTPRequest makeRequest(std::string_view route, std::string body) const;
  static std::string errorMessage(int status, const std::string& body);
  static std::string bodySnippet(const std::string& body);

 private:
  // Sends and judges one call; returns the 2xx body.
  std::string post(std::string_view route, std::string body);

  ToolsEnvironment environment_;
  std::shared_ptr<ToolsTransport> transport_;
  std::chrono::milliseconds timeout_;
};

}  // namespace mobrel::tools
