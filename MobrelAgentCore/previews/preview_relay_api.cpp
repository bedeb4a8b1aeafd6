#include "MobrelAgentCore/previews/preview_relay_api.hpp"

#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace mobrel::core {

namespace {

std::string errorText(const std::string& body) { return kit::decodeUTF8Lossy(std::string_view(body).substr(0, 512)); }

class WebSocketPreviewTunnelConnection final : public PreviewTunnelConnection {
 public:
  explicit WebSocketPreviewTunnelConnection(std::shared_ptr<kit::BeastWebSocketConnection> inner) : inner_(std::move(inner)) {}
  ~WebSocketPreviewTunnelConnection() override { inner_->close(); }

  kit::Awaitable<void> send(std::string bytes) override { return inner_->sendData(std::move(bytes)); }
  kit::Awaitable<std::string> receive() override { return inner_->receiveData(); }
  kit::Awaitable<void> ping() override { return inner_->ping(); }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<kit::BeastWebSocketConnection> inner_;
};

}  // namespace

bool isValidPreviewId(std::string_view id) noexcept {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id) {
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  }
  return true;
}

RelayPreviewAPI::RelayPreviewAPI(std::shared_ptr<RelayHTTPSession> session)
    : makeAPI_([session = std::move(session)](const std::string& relayURL) { return RelayAPI(relayURL, session); }) {}

RelayPreviewAPI::RelayPreviewAPI(std::function<RelayAPI(const std::string& relayURL)> makeAPI) : makeAPI_(std::move(makeAPI)) {}

kit::Awaitable<protocol::PreviewCreateResponse> RelayPreviewAPI::createPreview(std::optional<std::string> title,
                                                                               RelayCredentials credentials) {
  RelayAPI api = makeAPI_(credentials.relayURL);
  protocol::PreviewCreateRequest request{std::move(title)};
  std::vector<std::string> path{"agent", "previews"};
  auto raw = co_await performBounded(std::move(api), "POST", std::move(path), protocol::ProtocolJSON::encode(request.toJSON()),
                                     credentials.agentHeaders());
  if (raw.status != 201) throw RelayAPIError(raw.status, errorText(raw.body));
  auto reply = protocol::decodeRelayBody<protocol::PreviewCreateResponse>(raw.body);
  if (!isValidPreviewId(reply.previewId)) throw RelayAPIError(201, "invalid previewId");
  co_return reply;
}

kit::Awaitable<void> RelayPreviewAPI::deletePreview(std::string previewId, RelayCredentials credentials) {
  if (!isValidPreviewId(previewId)) co_return;
  RelayAPI api = makeAPI_(credentials.relayURL);
  std::vector<std::string> path{"agent", "previews", previewId};
  auto raw = co_await performBounded(std::move(api), "DELETE", std::move(path), std::nullopt, credentials.agentHeaders());
  if (raw.status == 200 || raw.status == 204 || raw.status == 404) co_return;
  throw RelayAPIError(raw.status, errorText(raw.body));
}

kit::Awaitable<RelayAPI::Raw> RelayPreviewAPI::performBounded(RelayAPI api, std::string method, std::vector<std::string> path,
                                                             std::optional<std::string> body, RelayAPI::Headers headers) const {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, requestTimeout);
  // A failed call counts as finished (`||` would otherwise wait for the timer on a throw).
  auto call = [](RelayAPI api, std::string method, std::vector<std::string> path, std::optional<std::string> body,
                 RelayAPI::Headers headers) -> kit::Awaitable<std::pair<RelayAPI::Raw, std::exception_ptr>> {
    try {
      co_return std::pair{co_await api.perform(std::move(method), std::move(path), {}, std::move(body), RelayAPI::jsonContentType,
                                               std::move(headers)),
                          std::exception_ptr()};
    } catch (...) {
      co_return std::pair{RelayAPI::Raw{}, std::current_exception()};
    }
  };
  auto outcome = co_await (call(std::move(api), std::move(method), std::move(path), std::move(body), std::move(headers)) ||
                           timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (outcome.index() != 0) throw RelayAPIError(0, "timed out");
  auto [raw, error] = std::get<0>(std::move(outcome));
  if (error) std::rethrow_exception(error);
  co_return raw;
}

PreviewTunnelEndpoint RelayPreviewAPI::tunnelEndpoint(const std::string& previewId, const RelayCredentials& credentials) {
  PreviewTunnelEndpoint endpoint;
  endpoint.headers = credentials.agentHeaders();
  auto parsed = boost::urls::parse_absolute_uri(credentials.relayURL);
  if (!parsed || !isValidPreviewId(previewId)) {
    // An address no socket can be opened to: the attempt fails and the tunnel retries.
    endpoint.url = "wss://invalid.invalid/";
    return endpoint;
  }
  boost::urls::url url(*parsed);
  const bool plain = url.scheme() == "http";
  url.set_scheme(plain ? "ws" : "wss");
  auto segments = url.segments();
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  for (std::string_view component : {std::string_view("agent"), std::string_view("previews"), std::string_view(previewId),
                                     std::string_view("tunnel")}) {
    segments.push_back(component);
  }
  url.set_path_absolute(true);
  url.remove_query();
  url.remove_fragment();
  endpoint.url = std::string(url.buffer());
  return endpoint;
}

WebSocketPreviewTunnelTransport::WebSocketPreviewTunnelTransport(std::shared_ptr<kit::WebSocketTransport> base)
    : base_(std::move(base)) {}

kit::Awaitable<std::shared_ptr<PreviewTunnelConnection>> WebSocketPreviewTunnelTransport::connect(
    std::string url, std::map<std::string, std::string> headers) {
  auto base = base_;
  auto connection = co_await base->connect(std::move(url), std::move(headers));
  auto beast = std::dynamic_pointer_cast<kit::BeastWebSocketConnection>(connection);
  if (!beast) {
    connection->close();
    throw kit::WebSocketHandshakeFailed(std::nullopt, nullptr);
  }
  beast->setMaximumMessageSize(PreviewTunnelFrame::maxMessageBytes);
  co_return std::make_shared<WebSocketPreviewTunnelConnection>(std::move(beast));
}

}  // namespace mobrel::core
