#include "testing/relay/test_relay.hpp"

#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/secure_random.hpp"
#include "MobrelProtocol/key_envelope.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/protocol_version.hpp"
#include "MobrelProtocol/relay_frames.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "platform/atomic_file.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace mobrel::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using kit::Awaitable;
using Direction = TestRelay::Traffic::Direction;

namespace {

constexpr std::size_t kQueueCapacity = 1 << 16;
constexpr std::uint64_t kMaxRequestBody = std::uint64_t{16} << 20;
constexpr std::string_view kExpiry = "2099-01-01T00:00:00Z";
constexpr std::string_view kNow = "2026-01-01T00:00:00Z";
// Events kept per agent for phones that come back after losing their link.
constexpr std::size_t kEventLogCapacity = 4096;

std::string lowercased(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string randomToken() {
  std::array<std::uint8_t, 24> bytes{};
  protocol::secureRandomBytes(bytes);
  return protocol::Base64URL::encode(bytes);
}

// The link's side that the relay state holds: everything it does is posted onto the link's
// own strand.
class Link {
 public:
  virtual ~Link() = default;
  virtual void sendText(std::string text) = 0;
  virtual void close(int code, std::string reason) = 0;
  virtual void abort() = 0;
};

template <class Stream>
class AgentLink;

}  // namespace

struct TestRelay::Impl : std::enable_shared_from_this<Impl> {
  struct Client {
    std::string id;
    std::string token;
    std::optional<protocol::Sealed> sealedName;
    std::string addedAt;
  };
  struct Pair {
    std::string id;
    std::vector<Client> clients;
    bool revoked = false;
  };
  struct Agent {
    std::string id;
    std::string token;
    std::optional<std::string> pairId;
    std::optional<protocol::KeyEnvelope> keyEnvelope;
    std::deque<protocol::SealedCommand> unacknowledged;
    std::shared_ptr<Link> link;
    std::uint64_t linkSerial = 0;
    bool helloHeld = false;
    std::map<std::string, std::string> uploads;
    std::map<std::string, std::string> artifacts;
    std::vector<protocol::AgentDevicesResponse::Device> devices;
    std::optional<protocol::SealedSnapshot> snapshot;
    // The agent's events as forwarded to phones, oldest first, with their indices.
    std::deque<std::pair<std::int64_t, std::string>> eventLog;
    std::int64_t eventCount = 0;
    std::map<std::uint64_t, std::shared_ptr<Link>> phoneLinks;
  };

  Impl(kit::Executor executor, Options options)
      : executor(executor),
        strand(kit::makeStrand(executor)),
        options(std::move(options)),
        acceptor(strand),
        tls(ssl::context::tls_server),
        upgrades(kQueueCapacity, kit::OverflowPolicy::dropOldest),
        readies(kQueueCapacity, kit::OverflowPolicy::dropOldest),
        events(kQueueCapacity, kit::OverflowPolicy::dropOldest),
        acks(kQueueCapacity, kit::OverflowPolicy::dropOldest) {
    protocolVersion = this->options.protocolVersion;
    if (this->options.tls) {
      tls.use_certificate_chain(asio::buffer(this->options.tls->serverCertificatePEM));
      tls.use_private_key(asio::buffer(this->options.tls->serverKeyPEM), ssl::context::pem);
    }
    std::uint16_t wanted = this->options.port;
    if (this->options.stateFile) wanted = restore(*this->options.stateFile).value_or(wanted);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), wanted);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    persistLocked();
  }

  // ---- the state file (agents, pairs, codes and the port; not queued commands or events) ----

  void persistLocked() const {
    if (!options.stateFile) return;
    json::array agentList;
    for (const auto& [id, agent] : agents) {
      json::object entry{{"id", agent.id}, {"token", agent.token}};
      if (agent.pairId) entry["pairId"] = *agent.pairId;
      if (agent.keyEnvelope) entry["keyEnvelope"] = agent.keyEnvelope->toJSON();
      agentList.push_back(std::move(entry));
    }
    json::array pairList;
    for (const auto& [id, pair] : pairs) {
      json::array clients;
      for (const auto& client : pair.clients) {
        json::object entry{{"id", client.id}, {"token", client.token}, {"addedAt", client.addedAt}};
        if (client.sealedName) entry["sealedName"] = client.sealedName->text;
        clients.push_back(std::move(entry));
      }
      pairList.push_back(json::object{{"id", pair.id}, {"revoked", pair.revoked}, {"clients", std::move(clients)}});
    }
    json::object codeList;
    for (const auto& [code, agentId] : codes) codeList[code] = agentId;
    json::object root{{"port", port},   {"serial", serial},        {"agents", std::move(agentList)},
                      {"pairs", std::move(pairList)}, {"codes", std::move(codeList)}};
    platform::ensurePrivateDirectory(options.stateFile->parent_path());
    platform::writeFileAtomically(*options.stateFile, protocol::ProtocolJSON::encode(json::value(std::move(root))), 0600);
  }

  // Reads a state file written by persistLocked; the port it listened on, if any.
  std::optional<std::uint16_t> restore(const std::filesystem::path& file) {
    auto text = platform::readFileIfExists(file);
    if (!text) return std::nullopt;
    const auto root = protocol::ProtocolJSON::parse(*text);
    const protocol::JSONReader reader(root);
    serial = static_cast<std::uint64_t>(reader.integer("serial"));
    reader.member("agents").forEach([&](const protocol::JSONReader& entry) {
      Agent agent;
      agent.id = entry.string("id");
      agent.token = entry.string("token");
      agent.pairId = entry.optionalString("pairId");
      agent.keyEnvelope = entry.optionalRecord<protocol::KeyEnvelope>("keyEnvelope");
      agents.emplace(agent.id, std::move(agent));
    });
    reader.member("pairs").forEach([&](const protocol::JSONReader& entry) {
      Pair pair;
      pair.id = entry.string("id");
      pair.revoked = entry.boolean("revoked");
      entry.member("clients").forEach([&](const protocol::JSONReader& client) {
        std::optional<protocol::Sealed> name;
        if (auto sealed = client.optionalString("sealedName")) name = protocol::Sealed{*sealed};
        pair.clients.push_back(Client{client.string("id"), client.string("token"), std::move(name), client.string("addedAt")});
      });
      pairs.emplace(pair.id, std::move(pair));
    });
    for (const auto& entry : reader.member("codes").object()) {
      codes[std::string(entry.key())] = std::string(entry.value().as_string());
    }
    return static_cast<std::uint16_t>(reader.integer("port"));
  }

  kit::Executor executor;
  kit::Strand strand;
  Options options;
  tcp::acceptor acceptor;
  ssl::context tls;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::map<std::string, Agent> agents;
  std::map<std::string, std::string> codes;  // code -> agent id
  std::map<std::string, Pair> pairs;
  std::deque<LinkPlan> plans;
  std::optional<std::string> protocolVersion;
  int failStatus = 0;
  int failCount = 0;
  std::string failPath;
  bool down = false;
  std::optional<std::string> downAfterAck;
  std::uint64_t serial = 0;
  std::size_t upgradeTotal = 0;
  std::vector<Request> requestLog;
  std::vector<Traffic> trafficLog;

  kit::AsyncQueue<Upgrade> upgrades;
  kit::AsyncQueue<std::string> readies;
  kit::AsyncQueue<protocol::SealedEvent> events;
  kit::AsyncQueue<std::vector<std::string>> acks;

  std::string nextId(std::string_view prefix) { return std::string(prefix) + std::to_string(++serial); }

  void recordLocked(Direction direction, std::string bytes) { trafficLog.push_back({direction, std::move(bytes)}); }
  void record(Direction direction, std::string bytes) {
    std::lock_guard lock(mutex);
    recordLocked(direction, std::move(bytes));
  }

  // ---- state operations (callers hold no lock) ----

  Registration registerAgent() {
    std::lock_guard lock(mutex);
    Agent agent;
    agent.id = nextId("agent-");
    agent.token = randomToken();
    const std::string code = nextId("CODE-");
    codes[code] = agent.id;
    Registration out{agent.id, agent.token, code};
    agents.emplace(agent.id, std::move(agent));
    persistLocked();
    return out;
  }

  std::optional<Claim> claim(const std::string& code, std::optional<protocol::KeyEnvelope> envelope,
                             std::optional<protocol::Sealed> sealedName) {
    std::lock_guard lock(mutex);
    auto claimed = claimLocked(code, std::move(envelope), std::move(sealedName));
    persistLocked();
    return claimed;
  }

  std::optional<Claim> claimLocked(const std::string& code, std::optional<protocol::KeyEnvelope> envelope,
                                   std::optional<protocol::Sealed> sealedName) {
    auto found = codes.find(code);
    if (found == codes.end()) return std::nullopt;
    Agent& agent = agents.at(found->second);
    codes.erase(found);
    if (!agent.pairId) {
      Pair pair;
      pair.id = nextId("pair-");
      agent.pairId = pair.id;
      pairs.emplace(pair.id, std::move(pair));
    }
    Pair& pair = pairs.at(*agent.pairId);
    Client client{nextId("client-"), randomToken(), std::move(sealedName), std::string(kNow)};
    pair.clients.push_back(client);
    if (envelope) agent.keyEnvelope = std::move(envelope);
    return Claim{pair.id, client.token};
  }

  // The agent that these headers authenticate, or nullptr. Caller holds the lock.
  Agent* agentFor(const std::map<std::string, std::string>& headers) {
    auto auth = headers.find("authorization");
    auto id = headers.find("x-agent-id");
    if (auth == headers.end() || id == headers.end()) return nullptr;
    auto found = agents.find(id->second);
    if (found == agents.end() || auth->second != "Bearer " + found->second.token) return nullptr;
    return &found->second;
  }

  Pair* pairFor(const std::map<std::string, std::string>& headers) {
    auto auth = headers.find("authorization");
    auto id = headers.find("x-pair-id");
    if (auth == headers.end() || id == headers.end()) return nullptr;
    auto found = pairs.find(id->second);
    if (found == pairs.end()) return nullptr;
    for (const auto& client : found->second.clients) {
      if (auth->second == "Bearer " + client.token) return &found->second;
    }
    return nullptr;
  }

  Agent* agentOfPair(const std::string& pairId) {
    for (auto& [id, agent] : agents) {
      if (agent.pairId == pairId) return &agent;
    }
    return nullptr;
  }

  void revokeLocked(Agent& agent) {
    if (agent.pairId) pairs.at(*agent.pairId).revoked = true;
    if (agent.link) agent.link->close(4001, "revoked");
  }

  bool isRevokedLocked(const Agent& agent) const { return agent.pairId && pairs.at(*agent.pairId).revoked; }

  // The status an upgrade (or a plain request to the link's path) of these headers gets.
  int linkStatusLocked(const std::map<std::string, std::string>& headers, Agent*& agentOut) {
    agentOut = agentFor(headers);
    if (!agentOut || isRevokedLocked(*agentOut)) return 401;
    auto version = headers.find("x-protocol-version");
    if (version == headers.end() || protocol::ProtocolVersion::isOlder(version->second, "3.0")) return 412;
    if (!agentOut->pairId) return 409;
    return 101;
  }

  std::string helloLocked(const Agent& agent) const {
    return protocol::ProtocolJSON::encode(protocol::RelayHelloFrame(agent.pairId.value_or(""), agent.keyEnvelope));
  }

  // ---- the agent link ----

  void onAgentFrame(const std::string& agentId, std::uint64_t linkSerial, const std::string& text, bool& helloSent,
                    bool holdHello) {
    std::shared_ptr<Link> link;
    std::vector<std::string> outgoing;
    {
      std::lock_guard lock(mutex);
      recordLocked(Direction::toRelay, text);
      auto found = agents.find(agentId);
      if (found == agents.end() || found->second.linkSerial != linkSerial) return;
      Agent& agent = found->second;
      link = agent.link;
      json::value root;
      try {
        root = protocol::ProtocolJSON::parse(text);
      } catch (const std::exception&) {
        return;
      }
      const auto* object = root.if_object();
      const auto* type = object ? object->if_contains("type") : nullptr;
      if (!type || !type->is_string()) return;
      if (*type == "ready") {
        readies.tryPush(text);
        if (!helloSent) {
          if (holdHello) {
            agent.helloHeld = true;
          } else {
            helloSent = true;
            outgoing.push_back(helloLocked(agent));
            for (const auto& command : agent.unacknowledged) {
              outgoing.push_back(protocol::ProtocolJSON::encode(protocol::RelayFrame(command)));
            }
          }
        }
      } else if (*type == "event") {
        try {
          auto frame = protocol::decodeRelayFrame<protocol::AgentFrame>(text);
          applyEventLocked(agent, frame.event);
          forwardToPhonesLocked(agent, frame.event);
          events.tryPush(std::move(frame.event));
        } catch (const std::exception&) {
        }
      } else if (*type == "ack") {
        try {
          auto frame = protocol::decodeRelayFrame<protocol::RelayAckFrame>(text);
          std::erase_if(agent.unacknowledged, [&](const protocol::SealedCommand& command) {
            return std::find(frame.commandIds.begin(), frame.commandIds.end(), command.id) != frame.commandIds.end();
          });
          if (downAfterAck && std::find(frame.commandIds.begin(), frame.commandIds.end(), *downAfterAck) !=
                                  frame.commandIds.end()) {
            downAfterAck.reset();
            goDownLocked();
          }
          acks.tryPush(std::move(frame.commandIds));
        } catch (const std::exception&) {
        }
      }
      for (const auto& text : outgoing) recordLocked(Direction::fromRelay, text);
    }
    for (auto& text : outgoing) link->sendText(std::move(text));
  }

  // The agent's event as a phone receives it: the agent's frame with its index added.
  static std::string phoneEventText(std::int64_t index, const protocol::SealedEvent& event) {
    json::object frame;
    frame["type"] = "event";
    frame["index"] = index;
    frame["event"] = event.toJSON();
    return protocol::ProtocolJSON::encode(json::value(std::move(frame)));
  }

  void forwardToPhonesLocked(Agent& agent, const protocol::SealedEvent& event) {
    const std::int64_t index = ++agent.eventCount;
    std::string text = phoneEventText(index, event);
    agent.eventLog.emplace_back(index, text);
    while (agent.eventLog.size() > kEventLogCapacity) agent.eventLog.pop_front();
    for (auto& [serial, link] : agent.phoneLinks) {
      recordLocked(Direction::fromRelay, text);
      link->sendText(text);
    }
  }

  // Keeps the phone's snapshot current from the agent's events.
  static void applyEventLocked(Agent& agent, const protocol::SealedEvent& event) {
    using Kind = protocol::Event::Kind;
    if (event.kind == Kind::snapshot && event.snapshot) {
      const auto seq = agent.snapshot ? agent.snapshot->seq + 1 : 1;
      agent.snapshot = *event.snapshot;
      agent.snapshot->seq = seq;
      return;
    }
    if (!agent.snapshot) return;
    auto& snapshot = *agent.snapshot;
    ++snapshot.seq;
    if (event.kind == Kind::taskUpdated && event.task) {
      std::erase_if(snapshot.tasks, [&](const auto& task) { return task.id == event.task->id; });
      snapshot.tasks.push_back(*event.task);
    } else if (event.kind == Kind::taskRemoved && event.taskId) {
      std::erase_if(snapshot.tasks, [&](const auto& task) { return task.id == *event.taskId; });
    } else if (event.kind == Kind::commandResult && event.commandResult) {
      snapshot.recentResults.push_back(*event.commandResult);
    }
  }

  // ---- serving ----

  static Awaitable<void> acceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(kit::makeStrand(self->executor),
                                                               asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      bool refused = false;
      {
        std::lock_guard lock(self->mutex);
        refused = self->down;
      }
      if (refused) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      // The executor is read before the stream moves into the coroutine (argument order is
      // unspecified).
      const auto executor = socket.get_executor();
      if (self->options.tls) {
        auto stream = beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), self->tls);
        asio::co_spawn(executor, serveTLS(self, std::move(stream)), asio::detached);
      } else {
        auto stream = beast::tcp_stream(std::move(socket));
        asio::co_spawn(executor, serve(self, std::move(stream)), asio::detached);
      }
    }
  }

  static Awaitable<void> serveTLS(std::shared_ptr<Impl> self, beast::ssl_stream<beast::tcp_stream> stream) {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve(self, std::move(stream));
  }

  struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };

  template <class Stream>
  static Awaitable<void> writeReply(std::shared_ptr<Impl> self, Stream& stream, unsigned version, Reply reply) {
    http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
    std::optional<std::string> announced;
    {
      std::lock_guard lock(self->mutex);
      announced = self->protocolVersion;
      self->recordLocked(Direction::fromRelay, reply.body);
    }
    if (announced) response.set(protocol::ProtocolVersion::header, *announced);
    // 204 and 304 carry no body, whatever the handler said.
    if (reply.status == 204 || reply.status == 304) reply.body.clear();
    if (!reply.body.empty()) response.set(http::field::content_type, reply.contentType);
    response.body() = std::move(reply.body);
    response.prepare_payload();
    response.keep_alive(false);
    co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  }

  template <class Stream>
  static Awaitable<void> serve(std::shared_ptr<Impl> self, Stream stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == http::error::body_limit) {
      Reply tooLarge{413, "{\"error\":\"body too large\"}"};
      co_await writeReply(self, stream, parser.get().version(), std::move(tooLarge));
      co_return;
    }
    if (ec) co_return;
    auto request = parser.release();
    Request entry;
    entry.method = std::string(request.method_string());
    entry.target = std::string(request.target());
    entry.upgrade = websocket::is_upgrade(request);
    entry.body = request.body();
    for (const auto& field : request) entry.headers[lowercased(field.name_string())] = std::string(field.value());
    {
      std::lock_guard lock(self->mutex);
      std::string head = entry.method + " " + entry.target + "\r\n";
      for (const auto& field : request) head += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
      self->recordLocked(Direction::toRelay, std::move(head));
      if (!entry.body.empty()) self->recordLocked(Direction::toRelay, entry.body);
      self->requestLog.push_back(entry);
    }

    std::string path = entry.target.substr(0, entry.target.find('?'));
    const auto& base = self->options.basePath;
    if (path.compare(0, base.size(), base) != 0) {
      Reply notFound{404, "not found"};  // named: g++ 12 destroys aggregate temporaries of a co_await twice
      co_await writeReply(self, stream, request.version(), std::move(notFound));
      co_return;
    }
    path = path.substr(base.size());

    if (path == "/client/ws" && entry.upgrade) {
      co_await serveClientUpgrade(self, std::move(stream), std::move(request), entry.headers, entry.target);
      co_return;
    }
    if (path == "/agent/ws") {
      if (entry.upgrade) {
        co_await serveUpgrade(self, std::move(stream), std::move(request), entry.headers);
      } else {
        // What a plain request to the link's address learns (the client's status probe).
        Agent* agent = nullptr;
        int status = 0;
        {
          std::lock_guard lock(self->mutex);
          status = self->linkStatusLocked(entry.headers, agent);
        }
        Reply answer{status == 101 ? 426 : status, "upgrade required"};
        co_await writeReply(self, stream, request.version(), std::move(answer));
      }
      co_return;
    }
    Reply reply = self->route(entry, path);
    co_await writeReply(self, stream, request.version(), std::move(reply));
  }

  // ---- REST ----

  static std::string text(const json::value& value) { return protocol::ProtocolJSON::encode(value); }

  Reply route(const Request& request, const std::string& path) {
    std::lock_guard lock(mutex);
    Reply reply = routeLocked(request, path);
    if (request.method != "GET") persistLocked();
    return reply;
  }

  Reply routeLocked(const Request& request, const std::string& path) {
    if (failCount > 0 && (failPath.empty() || failPath == path)) {
      --failCount;
      return Reply{failStatus, "injected failure"};
    }
    auto segments = splitPath(path);
    const auto& method = request.method;
    const auto& headers = request.headers;
    try {
      if (method == "POST" && segments == std::vector<std::string>{"agent", "register"}) {
        Agent agent;
        agent.id = nextId("agent-");
        agent.token = randomToken();
        const std::string code = nextId("CODE-");
        codes[code] = agent.id;
        protocol::AgentRegisterResponse body{agent.id, agent.token, code, std::string(kExpiry)};
        agents.emplace(agent.id, std::move(agent));
        return Reply{201, text(body.toJSON())};
      }
      if (segments.size() >= 2 && segments[0] == "agent") {
        Agent* agent = agentFor(headers);
        if (!agent || isRevokedLocked(*agent)) return Reply{401, "{\"error\":\"unauthorized\"}"};
        if (method == "POST" && segments.size() == 2 && segments[1] == "invite") {
          const std::string code = nextId("CODE-");
          codes[code] = agent->id;
          return Reply{201, text(protocol::AgentInviteResponse{code, std::string(kExpiry)}.toJSON())};
        }
        if (method == "GET" && segments.size() == 2 && segments[1] == "devices") {
          protocol::AgentDevicesResponse body;
          body.devices = agent->devices;
          if (agent->pairId) {
            for (const auto& client : pairs.at(*agent->pairId).clients) {
              body.clients.push_back({client.id, client.sealedName, client.addedAt});
            }
          }
          return Reply{200, text(body.toJSON())};
        }
        if (method == "GET" && segments.size() == 3 && segments[1] == "uploads") {
          auto found = agent->uploads.find(segments[2]);
          if (found == agent->uploads.end()) return Reply{404, "{\"error\":\"not found\"}"};
          return Reply{200, found->second, "application/octet-stream"};
        }
        if (method == "PUT" && segments.size() == 3 && segments[1] == "artifacts") {
          if (request.body.size() > options.artifactLimit) return Reply{413, "{\"error\":\"too large\"}"};
          agent->artifacts[segments[2]] = request.body;
          protocol::ArtifactUploadResponse body{segments[2], static_cast<std::int64_t>(request.body.size()),
                                                std::string(kExpiry)};
          return Reply{201, text(body.toJSON())};
        }
        return Reply{404, "not found"};
      }
      if (method == "DELETE" && segments.size() == 3 && segments[0] == "pair" && segments[1] == "clients") {
        Agent* agent = agentFor(headers);
        if (!agent || isRevokedLocked(*agent)) return Reply{401, "{\"error\":\"unauthorized\"}"};
        if (!agent->pairId) return Reply{404, "{\"error\":\"not paired\"}"};
        auto& clients = pairs.at(*agent->pairId).clients;
        const auto before = clients.size();
        std::erase_if(clients, [&](const Client& client) { return client.id == segments[2]; });
        return Reply{clients.size() < before ? 204 : 404, clients.size() < before ? "" : "{\"error\":\"no such client\"}"};
      }
      if (method == "POST" && segments == std::vector<std::string>{"pair", "revoke"}) {
        Agent* agent = agentFor(headers);
        if (!agent) {
          if (Pair* pair = pairFor(headers)) agent = agentOfPair(pair->id);
        }
        if (!agent) return Reply{401, "{\"error\":\"unauthorized\"}"};
        revokeLocked(*agent);
        return Reply{204, ""};
      }
      if (method == "POST" && segments == std::vector<std::string>{"pair", "claim"}) {
        auto body = protocol::decodeRelayBody<protocol::PairClaimRequest>(request.body);
        auto claimed = claimLocked(body.code, body.keyEnvelope, body.sealedName);
        if (!claimed) return Reply{404, "{\"error\":\"unknown code\"}"};
        const Agent* agent = agentOfPair(claimed->pairId);
        protocol::PairClaimResponse reply{claimed->pairId, claimed->clientToken, {}};
        if (agent) reply.agents.push_back(protocol::SealedAgent{agent->id, agent->link != nullptr, std::string(kNow), std::nullopt});
        return Reply{201, text(reply.toJSON())};
      }
      if (method == "POST" && segments == std::vector<std::string>{"pair", "agents"}) {
        Pair* pair = pairFor(headers);
        if (!pair) return Reply{401, "{\"error\":\"unauthorized\"}"};
        auto body = protocol::decodeRelayBody<protocol::PairClaimRequest>(request.body);
        auto found = codes.find(body.code);
        if (found == codes.end()) return Reply{404, "{\"error\":\"unknown code\"}"};
        Agent& agent = agents.at(found->second);
        codes.erase(found);
        agent.pairId = pair->id;
        if (body.keyEnvelope) agent.keyEnvelope = body.keyEnvelope;
        protocol::PairAgentsResponse reply{protocol::SealedAgent{agent.id, agent.link != nullptr, std::string(kNow), std::nullopt}};
        return Reply{201, text(reply.toJSON())};
      }
      if (segments.size() == 2 && segments[0] == "client") {
        Pair* pair = pairFor(headers);
        if (!pair || pair->revoked) return Reply{401, "{\"error\":\"unauthorized\"}"};
        Agent* agent = agentOfPair(pair->id);
        if (method == "GET" && segments[1] == "snapshot") {
          std::int64_t since = 0;
          if (auto query = request.target.find("?since="); query != std::string::npos) {
            since = std::stoll(request.target.substr(query + 7));
          }
          if (!agent || !agent->snapshot) return Reply{200, "null"};
          if (agent->snapshot->seq <= since) return Reply{304, ""};
          return Reply{200, text(agent->snapshot->toJSON())};
        }
        if (method == "POST" && segments[1] == "commands") {
          // As a real relay does: a command the computer would refuse is refused here, before
          // it is queued (and so delivered again on every link).
          if (request.body.size() > protocol::RelayFrameLimits::maxCommandBytes) {
            return Reply{413, "{\"error\":\"command too large\"}"};
          }
          auto command = protocol::decodeRelayBody<protocol::SealedCommand>(request.body);
          if (!agent) return Reply{404, "{\"error\":\"no agent\"}"};
          const bool delivered = deliverLocked(*agent, command);
          return Reply{202, text(protocol::CommandAccepted{command.id, delivered}.toJSON())};
        }
      }
    } catch (const std::exception&) {
      return Reply{400, std::string("{\"error\":\"bad request\"}")};
    }
    return Reply{404, "not found"};
  }

  static std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> out;
    auto parsed = boost::urls::parse_origin_form(path);
    if (!parsed) return out;
    for (auto segment : parsed->segments()) out.emplace_back(segment);
    return out;
  }

  bool deliverLocked(Agent& agent, const protocol::SealedCommand& command) {
    agent.unacknowledged.push_back(command);
    if (!agent.link) return false;
    std::string frame = protocol::ProtocolJSON::encode(protocol::RelayFrame(command));
    recordLocked(Direction::fromRelay, frame);
    agent.link->sendText(std::move(frame));
    return true;
  }

  template <class Stream>
  static Awaitable<void> serveUpgrade(std::shared_ptr<Impl> self, Stream stream, http::request<http::string_body> request,
                                      std::map<std::string, std::string> headers);
  template <class Stream>
  static Awaitable<void> serveClientUpgrade(std::shared_ptr<Impl> self, Stream stream,
                                            http::request<http::string_body> request,
                                            std::map<std::string, std::string> headers, std::string target);
  // Accepts a WebSocket upgrade, announcing the relay's protocol version; null when the accept fails.
  template <class Stream>
  static Awaitable<std::shared_ptr<AgentLink<Stream>>> acceptLink(std::shared_ptr<Impl> self, Stream stream,
                                                                  const http::request<http::string_body>& request);

  // Aborting only posts to each link's strand, so it is safe under the lock.
  void goDownLocked() {
    down = true;
    for (auto& [id, agent] : agents) {
      if (agent.link) std::exchange(agent.link, nullptr)->abort();
      for (auto& [serial, link] : agent.phoneLinks) link->abort();
      agent.phoneLinks.clear();
    }
  }
};

namespace {

template <class Stream>
class AgentLink final : public Link, public std::enable_shared_from_this<AgentLink<Stream>> {
 public:
  explicit AgentLink(websocket::stream<Stream> ws) : ws_(std::move(ws)) {}

  void sendText(std::string text) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
      self->enqueue(Outgoing{std::move(text), std::nullopt});
    });
  }
  void close(int code, std::string reason) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
      self->enqueue(Outgoing{std::move(reason), code});
    });
  }
  void abort() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  websocket::stream<Stream>& ws() { return ws_; }

 private:
  struct Outgoing {
    std::string payload;
    std::optional<int> closeCode;
  };

  void enqueue(Outgoing item) {
    queue_.push_back(std::move(item));
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), writeLoop(this->shared_from_this()), asio::detached);
  }

  static Awaitable<void> writeLoop(std::shared_ptr<AgentLink> self) {
    while (!self->queue_.empty()) {
      Outgoing item = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (self->closed_) continue;
      if (item.closeCode) {
        self->closed_ = true;
        websocket::close_reason why;
        why.code = static_cast<std::uint16_t>(*item.closeCode);
        why.reason = item.payload;
        co_await self->ws_.async_close(why, asio::as_tuple(asio::use_awaitable));
      } else {
        self->ws_.text(true);
        auto [ec, n] = co_await self->ws_.async_write(asio::buffer(item.payload), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) self->closed_ = true;
      }
    }
    self->writing_ = false;
  }

  websocket::stream<Stream> ws_;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

template <class Stream>
Awaitable<std::shared_ptr<AgentLink<Stream>>> TestRelay::Impl::acceptLink(std::shared_ptr<Impl> self, Stream stream,
                                                                          const http::request<http::string_body>& request) {
  websocket::stream<Stream> ws(std::move(stream));
  std::optional<std::string> announced;
  {
    std::lock_guard lock(self->mutex);
    announced = self->protocolVersion;
  }
  ws.set_option(websocket::stream_base::decorator([announced](websocket::response_type& response) {
    if (announced) response.set(protocol::ProtocolVersion::header, *announced);
  }));
  ws.read_message_max(std::size_t{16} << 20);
  auto [acceptError] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (acceptError) co_return nullptr;
  co_return std::make_shared<AgentLink<Stream>>(std::move(ws));
}

template <class Stream>
Awaitable<void> TestRelay::Impl::serveUpgrade(std::shared_ptr<Impl> self, Stream stream,
                                              http::request<http::string_body> request,
                                              std::map<std::string, std::string> headers) {
  LinkPlan plan;
  Agent* agent = nullptr;
  int status = 0;
  std::string agentId;
  {
    std::lock_guard lock(self->mutex);
    ++self->upgradeTotal;
    if (!self->plans.empty()) {
      plan = self->plans.front();
      self->plans.pop_front();
    }
    status = self->linkStatusLocked(headers, agent);
    if (agent) agentId = agent->id;
  }
  if (plan.fault == LinkPlan::Fault::refuse) status = plan.status;
  if (plan.fault == LinkPlan::Fault::dropBeforeAnswer) {
    self->upgrades.tryPush(Upgrade{agentId, 0});
    co_return;  // the stream closes unanswered
  }
  if (status != 101) {
    self->upgrades.tryPush(Upgrade{agentId, status});
    Reply refusal{status, "{\"error\":\"refused\"}"};
    co_await writeReply(self, stream, request.version(), std::move(refusal));
    co_return;
  }

  auto link = co_await acceptLink(self, std::move(stream), request);
  if (!link) co_return;

  std::uint64_t serial = 0;
  {
    std::lock_guard lock(self->mutex);
    auto found = self->agents.find(agentId);
    if (found == self->agents.end()) co_return;
    Agent& current = found->second;
    if (current.link) current.link->close(4000, "replaced");
    current.link = link;
    current.linkSerial = serial = ++self->serial;
    current.helloHeld = false;
  }
  self->upgrades.tryPush(Upgrade{agentId, 101});
  if (plan.fault == LinkPlan::Fault::dropAfterUpgrade) link->abort();

  bool helloSent = false;
  int frames = 0;
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await link->ws().async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    self->onAgentFrame(agentId, serial, beast::buffers_to_string(buffer.data()), helloSent,
                       plan.fault == LinkPlan::Fault::withholdHello);
    if (plan.fault == LinkPlan::Fault::dropAfterFrames && ++frames >= plan.frames) link->abort();
  }
  std::lock_guard lock(self->mutex);
  auto found = self->agents.find(agentId);
  if (found != self->agents.end() && found->second.linkSerial == serial) found->second.link.reset();
}

template <class Stream>
Awaitable<void> TestRelay::Impl::serveClientUpgrade(std::shared_ptr<Impl> self, Stream stream,
                                                    http::request<http::string_body> request,
                                                    std::map<std::string, std::string> headers, std::string target) {
  std::int64_t after = 0;
  if (auto query = target.find("?after="); query != std::string::npos) {
    try {
      after = std::stoll(target.substr(query + 7));
    } catch (const std::exception&) {
      after = -1;
    }
  }
  std::string agentId;
  int status = 101;
  {
    std::lock_guard lock(self->mutex);
    Pair* pair = self->pairFor(headers);
    Agent* agent = pair && !pair->revoked ? self->agentOfPair(pair->id) : nullptr;
    if (!pair || pair->revoked) {
      status = 401;
    } else if (!agent) {
      status = 404;
    } else if (after < 0) {
      status = 400;
    } else {
      agentId = agent->id;
    }
  }
  if (status != 101) {
    Reply refusal{status, "{\"error\":\"refused\"}"};
    co_await writeReply(self, stream, request.version(), std::move(refusal));
    co_return;
  }
  auto link = co_await acceptLink(self, std::move(stream), request);
  if (!link) co_return;
  std::uint64_t serial = 0;
  {
    // Under the lock, so that nothing forwarded meanwhile overtakes the replay.
    std::lock_guard lock(self->mutex);
    auto found = self->agents.find(agentId);
    if (found == self->agents.end() || self->down) co_return;
    Agent& agent = found->second;
    serial = ++self->serial;
    agent.phoneLinks.emplace(serial, link);
    if (agent.snapshot) {
      std::string text = protocol::ProtocolJSON::encode(protocol::ClientFrame::makeSnapshot(*agent.snapshot).toJSON());
      self->recordLocked(Direction::fromRelay, text);
      link->sendText(std::move(text));
    }
    for (const auto& [index, text] : agent.eventLog) {
      if (index <= after) continue;
      self->recordLocked(Direction::fromRelay, text);
      link->sendText(text);
    }
  }
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await link->ws().async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
  }
  std::lock_guard lock(self->mutex);
  auto found = self->agents.find(agentId);
  if (found != self->agents.end()) found->second.phoneLinks.erase(serial);
}

// ---- TestRelay ----

TestRelay::TestRelay(kit::Executor executor, Options options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {
  asio::co_spawn(impl_->strand, Impl::acceptLoop(impl_), asio::detached);
}

TestRelay::~TestRelay() { stop(); }

std::uint16_t TestRelay::port() const { return impl_->port; }

std::string TestRelay::baseURL() const {
  return std::string(impl_->options.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port) +
         impl_->options.basePath;
}

void TestRelay::stop() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [id, agent] : impl_->agents) {
      if (agent.link) links.push_back(std::exchange(agent.link, nullptr));
      for (auto& [serial, link] : agent.phoneLinks) links.push_back(link);
      agent.phoneLinks.clear();
    }
  }
  for (auto& link : links) link->abort();
  asio::post(impl_->strand, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->upgrades.finish();
  impl_->readies.finish();
  impl_->events.finish();
  impl_->acks.finish();
}

TestRelay::Registration TestRelay::registerAgent() { return impl_->registerAgent(); }

std::optional<TestRelay::Claim> TestRelay::claim(const std::string& code, std::optional<protocol::KeyEnvelope> keyEnvelope,
                                                 std::optional<protocol::Sealed> sealedName) {
  return impl_->claim(code, std::move(keyEnvelope), std::move(sealedName));
}

void TestRelay::putUpload(const std::string& agentId, const std::string& uploadId, std::string sealedBytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->agents.at(agentId).uploads[uploadId] = std::move(sealedBytes);
}

std::optional<std::string> TestRelay::artifact(const std::string& agentId, const std::string& artifactId) const {
  std::lock_guard lock(impl_->mutex);
  const auto& artifacts = impl_->agents.at(agentId).artifacts;
  auto found = artifacts.find(artifactId);
  if (found == artifacts.end()) return std::nullopt;
  return found->second;
}

void TestRelay::addDevice(const std::string& agentId, protocol::AgentDevicesResponse::Device device) {
  std::lock_guard lock(impl_->mutex);
  impl_->agents.at(agentId).devices.push_back(std::move(device));
}

void TestRelay::revoke(const std::string& agentId) {
  std::lock_guard lock(impl_->mutex);
  impl_->revokeLocked(impl_->agents.at(agentId));
  impl_->persistLocked();
}

bool TestRelay::isRevoked(const std::string& agentId) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->isRevokedLocked(impl_->agents.at(agentId));
}

std::vector<std::string> TestRelay::clientIds(const std::string& agentId) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  const auto& agent = impl_->agents.at(agentId);
  if (!agent.pairId) return out;
  for (const auto& client : impl_->pairs.at(*agent.pairId).clients) out.push_back(client.id);
  return out;
}

bool TestRelay::deliverCommand(const protocol::SealedCommand& command) {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->agents.find(command.agentId);
  if (found == impl_->agents.end()) return false;
  return impl_->deliverLocked(found->second, command);
}

std::size_t TestRelay::unacknowledged(const std::string& agentId) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->agents.at(agentId).unacknowledged.size();
}

bool TestRelay::closeLink(const std::string& agentId, int code, std::string reason) {
  std::lock_guard lock(impl_->mutex);
  auto& agent = impl_->agents.at(agentId);
  if (!agent.link) return false;
  agent.link->close(code, std::move(reason));
  return true;
}

bool TestRelay::dropLink(const std::string& agentId) {
  std::lock_guard lock(impl_->mutex);
  auto& agent = impl_->agents.at(agentId);
  if (!agent.link) return false;
  agent.link->abort();
  return true;
}

bool TestRelay::linkUp(const std::string& agentId) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->agents.at(agentId).link != nullptr;
}

void TestRelay::releaseHello(const std::string& agentId) {
  std::lock_guard lock(impl_->mutex);
  auto& agent = impl_->agents.at(agentId);
  if (!agent.link || !agent.helloHeld) return;
  agent.helloHeld = false;
  std::string hello = impl_->helloLocked(agent);
  impl_->recordLocked(Direction::fromRelay, hello);
  agent.link->sendText(std::move(hello));
}

bool TestRelay::sendRaw(const std::string& agentId, std::string text) {
  std::lock_guard lock(impl_->mutex);
  auto& agent = impl_->agents.at(agentId);
  if (!agent.link) return false;
  impl_->recordLocked(Direction::fromRelay, text);
  agent.link->sendText(std::move(text));
  return true;
}

void TestRelay::planLinks(std::vector<LinkPlan> plans) {
  std::lock_guard lock(impl_->mutex);
  for (auto& plan : plans) impl_->plans.push_back(plan);
}

void TestRelay::goDown() {
  std::lock_guard lock(impl_->mutex);
  impl_->goDownLocked();
}

void TestRelay::goDownAfterAck(std::string commandId) {
  std::lock_guard lock(impl_->mutex);
  impl_->downAfterAck = std::move(commandId);
}

void TestRelay::comeBack() {
  std::lock_guard lock(impl_->mutex);
  impl_->down = false;
}

bool TestRelay::isDown() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->down;
}

std::size_t TestRelay::phoneLinkCount(const std::string& agentId) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->agents.at(agentId).phoneLinks.size();
}

void TestRelay::setProtocolVersion(std::optional<std::string> version) {
  std::lock_guard lock(impl_->mutex);
  impl_->protocolVersion = std::move(version);
}

void TestRelay::failRequests(int status, int count, std::string path) {
  std::lock_guard lock(impl_->mutex);
  impl_->failStatus = status;
  impl_->failCount = count;
  impl_->failPath = std::move(path);
}

std::vector<TestRelay::Request> TestRelay::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requestLog;
}

std::vector<TestRelay::Traffic> TestRelay::traffic() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->trafficLog;
}

std::size_t TestRelay::upgradeCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgradeTotal;
}

namespace {
template <class T>
Awaitable<T> popOrThrow(kit::AsyncQueue<T>& queue) {
  auto value = co_await queue.pop();
  if (!value) throw std::runtime_error("the test relay has stopped");
  co_return std::move(*value);
}
}  // namespace

Awaitable<TestRelay::Upgrade> TestRelay::nextUpgrade() {
  auto impl = impl_;
  co_return co_await popOrThrow(impl->upgrades);
}
Awaitable<std::string> TestRelay::nextReady() {
  auto impl = impl_;
  co_return co_await popOrThrow(impl->readies);
}
Awaitable<protocol::SealedEvent> TestRelay::nextEvent() {
  auto impl = impl_;
  co_return co_await popOrThrow(impl->events);
}
Awaitable<std::vector<std::string>> TestRelay::nextAck() {
  auto impl = impl_;
  co_return co_await popOrThrow(impl->acks);
}
std::size_t TestRelay::queuedEvents() const { return impl_->events.size(); }

// ---- TestPhone ----

TestPhone::KeyOffer TestPhone::makeKeyOffer(const std::string& agentId, const protocol::X25519PublicKey& agentOffer) {
  auto key = protocol::PairKey::generate();
  const auto ephemeral = protocol::X25519PrivateKey::generate();
  auto envelope = protocol::KeyEnvelope::seal(key.root(), agentOffer, agentId, ephemeral);
  return KeyOffer{std::move(key), std::move(envelope)};
}

TestPhone TestPhone::claim(TestRelay& relay, const std::string& code, const std::string& agentId,
                           const protocol::X25519PublicKey& agentOffer) {
  auto offer = makeKeyOffer(agentId, agentOffer);
  auto claimed = relay.claim(code, std::move(offer.envelope));
  if (!claimed) throw std::runtime_error("unknown pairing code");
  return TestPhone(relay, agentId, offer.key, *claimed);
}

TestPhone::TestPhone(TestRelay& relay, std::string agentId, protocol::PairKey key, TestRelay::Claim claim)
    : relay_(&relay), agentId_(std::move(agentId)), key_(key), claim_(std::move(claim)), sealer_(key_) {}

protocol::SealedCommand TestPhone::seal(const protocol::Command& command) const { return sealer_.sealCommand(command); }

bool TestPhone::send(const protocol::Command& command) { return relay_->deliverCommand(seal(command)); }

Awaitable<protocol::Event> TestPhone::nextEvent() {
  auto sealed = co_await relay_->nextEvent();
  co_return sealer_.openEvent(sealed);
}

}  // namespace mobrel::testing
