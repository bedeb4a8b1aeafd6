// The test relay's state, shared by its parts: the state and REST routing (test_relay.cpp),
// its WebSocket links and upgrades, built once for both stream types (test_relay_links.cpp,
// test_relay_previews.cpp), and the serving of connections, one file per stream type
// (test_relay_plain.cpp, test_relay_tls.cpp). No Beast here.
#pragma once

#include "testing/relay/test_relay.hpp"

#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/secure_random.hpp"
#include "MobrelProtocol/key_envelope.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/protocol_version.hpp"
#include "MobrelProtocol/relay_frames.hpp"
#include "platform/atomic_file.hpp"
#include "testing/loopback_server.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace mobrel::testing {

namespace relay_detail {

namespace json = boost::json;
using kit::Awaitable;
using Direction = TestRelay::Traffic::Direction;

inline constexpr std::size_t kQueueCapacity = 1 << 16;
inline constexpr std::uint64_t kMaxRequestBody = std::uint64_t{16} << 20;
inline constexpr std::string_view kExpiry = "2099-01-01T00:00:00Z";
inline constexpr std::string_view kNow = "2026-01-01T00:00:00Z";
// Events kept per agent for phones that come back after losing their link.
inline constexpr std::size_t kEventLogCapacity = 4096;
// Command results the snapshot kept for phones holds, the newest (the agent's own outbox of
// results holds as many).
inline constexpr std::size_t kRecentResultsCapacity = 50;
// What the observation queues of a relay that nobody inspects hold (they are never read).
inline constexpr std::size_t kUninspectedQueueCapacity = 1;
// The event journal is rewritten from what is kept once this many lines were appended to it.
inline constexpr std::size_t kJournalCompactionLines = kEventLogCapacity;
// A journal (or record) larger than this is not read back.
inline constexpr std::size_t kMaxJournalBytes = std::size_t{512} << 20;

// The options of a relay made without the TLS serving.
inline TestRelay::Options plainOnly(TestRelay::Options options) {
  if (options.tls) throw std::invalid_argument("this test relay serves plain connections only");
  return options;
}

// Opens `path` for appending (created 0600), or throws platform::FileError.
inline int openForAppending(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw platform::FileError("cannot open for appending", path, errno);
  return fd;
}

// Writes all of `bytes` at the end of the file; a failure is thrown (the caller's state is
// then ahead of its file, which only a restart could show).
inline void appendAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw platform::FileError("cannot append", path, errno);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

inline std::string randomToken() {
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
  // One binary message (preview tunnel frames).
  virtual void sendBinary(std::string bytes) = 0;
  virtual void close(int code, std::string reason) = 0;
  virtual void abort() = 0;
};

}  // namespace relay_detail

struct TestRelay::Impl : std::enable_shared_from_this<Impl> {
  using Link = relay_detail::Link;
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
  // The limit is on what was sealed: a blob is its plaintext plus a version byte, the nonce and
  // the tag, so a file of exactly the limit still passes.
  static constexpr std::size_t kSealedBlobOverhead = 1 + 12 + 16;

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
    std::size_t eventLogBytes = 0;  // the texts' sizes in eventLog
    std::int64_t eventCount = 0;
    std::map<std::uint64_t, std::shared_ptr<Link>> phoneLinks;
  };
  // One preview: the agent's tunnel and the phones' links to it (frames pass through as they
  // are, both ways).
  struct Preview {
    std::string id;
    std::string agentId;
    std::optional<std::string> title;
    std::string expiresAt;
    std::shared_ptr<Link> tunnel;
    std::uint64_t tunnelSerial = 0;
    std::size_t tunnelCount = 0;
    std::map<std::uint64_t, std::shared_ptr<Link>> phones;
  };

  Impl(kit::Executor executor, Options options)
      : executor(executor),
        strand(kit::makeStrand(executor)),
        options(std::move(options)),
        upgrades(queueCapacity(), kit::OverflowPolicy::dropOldest),
        readies(queueCapacity(), kit::OverflowPolicy::dropOldest),
        events(queueCapacity(), kit::OverflowPolicy::dropOldest),
        acks(queueCapacity(), kit::OverflowPolicy::dropOldest) {
    protocolVersion = this->options.protocolVersion;
    if (this->options.recordFile) {
      if (const auto folder = this->options.recordFile->parent_path(); !folder.empty()) platform::ensurePrivateDirectory(folder);
      recordFd = relay_detail::openForAppending(*this->options.recordFile);
    }
    std::uint16_t wanted = this->options.port;
    if (this->options.stateFile) {
      wanted = restore(*this->options.stateFile).value_or(wanted);
      restoreJournal();
      compactJournalLocked();
      restoreBlobs();
    }
    listener.emplace(executor, LoopbackListener::Options{.port = wanted, .tls = this->options.tls});
    port = listener->port();
    persistLocked();
  }

  // Hands each accepted connection to `serve` while the relay lives.
  void acceptEach(void (*serve)(std::shared_ptr<Impl>, boost::asio::ip::tcp::socket)) {
    listener->acceptEach([impl = weak_from_this(), serve](boost::asio::ip::tcp::socket socket) {
      if (auto self = impl.lock()) serve(std::move(self), std::move(socket));
    });
  }

  std::size_t queueCapacity() const {
    return options.inspectable ? relay_detail::kQueueCapacity : relay_detail::kUninspectedQueueCapacity;
  }

  ~Impl() {
    if (recordFd >= 0) ::close(recordFd);
    if (journalFd >= 0) ::close(journalFd);
  }

  // ---- the state file (agents, pairs, codes, the port and the commands not yet acknowledged) ----

  void persistLocked() const {
    if (!options.stateFile) return;
    boost::json::array agentList;
    for (const auto& [id, agent] : agents) {
      boost::json::object entry{{"id", agent.id}, {"token", agent.token}};
      if (agent.pairId) entry["pairId"] = *agent.pairId;
      if (agent.keyEnvelope) entry["keyEnvelope"] = agent.keyEnvelope->toJSON();
      boost::json::array queued;
      for (const auto& command : agent.unacknowledged) queued.push_back(command.toJSON());
      if (!queued.empty()) entry["unacknowledged"] = std::move(queued);
      agentList.push_back(std::move(entry));
    }
    boost::json::array pairList;
    for (const auto& [id, pair] : pairs) {
      boost::json::array clients;
      for (const auto& client : pair.clients) {
        boost::json::object entry{{"id", client.id}, {"token", client.token}, {"addedAt", client.addedAt}};
        if (client.sealedName) entry["sealedName"] = client.sealedName->text;
        clients.push_back(std::move(entry));
      }
      pairList.push_back(boost::json::object{{"id", pair.id}, {"revoked", pair.revoked}, {"clients", std::move(clients)}});
    }
    boost::json::object codeList;
    for (const auto& [code, entry] : codes) {
      codeList[code] = boost::json::object{{"agentId", entry.agentId}, {"expires", entry.expires}};
    }
    boost::json::object root{{"port", port},   {"serial", serial},        {"agents", std::move(agentList)},
                      {"pairs", std::move(pairList)}, {"codes", std::move(codeList)}};
    platform::ensurePrivateDirectory(options.stateFile->parent_path());
    platform::writeFileAtomically(*options.stateFile, protocol::ProtocolJSON::encode(boost::json::value(std::move(root))), 0600);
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
      if (auto queued = entry.optionalRecords<protocol::SealedCommand>("unacknowledged")) {
        agent.unacknowledged.assign(queued->begin(), queued->end());
      }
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
    // A file of a relay whose codes never expired (its values only the agent id) gives those
    // codes a lifetime from now.
    const auto now = nowSeconds();
    for (const auto& entry : reader.member("codes").object()) {
      if (const auto* agentId = entry.value().if_string()) {
        codes[std::string(entry.key())] = Code{std::string(*agentId), now + options.codeLifetime.count()};
      } else {
        const protocol::JSONReader code(entry.value());
        codes[std::string(entry.key())] = Code{code.string("agentId"), code.integer("expires")};
      }
    }
    std::erase_if(codes, [&](const auto& entry) { return entry.second.expires <= now; });
    return static_cast<std::uint16_t>(reader.integer("port"));
  }

  // ---- the event journal beside the state file ----
  //
  // One JSON line per event the agent sent: {"agentId", "index", "event"}; a compacted journal
  // ends each agent's events with {"agentId", "eventCount", "snapshot"}, the snapshot as the
  // relay had folded it (so that the events before it are not folded in twice).

  std::filesystem::path journalPath() const { return options.stateFile->string() + ".events"; }

  void restoreJournal() {
    auto text = platform::readFileIfExists(journalPath(), relay_detail::kMaxJournalBytes);
    if (!text) return;
    std::size_t start = 0;
    while (start < text->size()) {
      const auto end = text->find('\n', start);
      // A line without its newline was cut short by a kill: it never counted as taken in.
      if (end == std::string::npos) break;
      const std::string_view line(text->data() + start, end - start);
      start = end + 1;
      try {
        const auto root = protocol::ProtocolJSON::parse(line);
        const protocol::JSONReader reader(root);
        auto found = agents.find(reader.string("agentId"));
        if (found == agents.end()) continue;
        Agent& agent = found->second;
        if (reader.has("snapshot")) {
          agent.snapshot = reader.record<protocol::SealedSnapshot>("snapshot");
          agent.eventCount = std::max(agent.eventCount, reader.integer("eventCount"));
          continue;
        }
        const auto index = reader.integer("index");
        const auto event = reader.record<protocol::SealedEvent>("event");
        applyEventLocked(agent, event);
        keepEventLocked(agent, index, phoneEventText(index, event));
        agent.eventCount = std::max(agent.eventCount, index);
      } catch (const std::exception&) {
        // A damaged line is skipped; the lines after it still count.
      }
    }
  }

  // Rewrites the journal (atomically) from what is kept now, and appends to the new one.
  void compactJournalLocked() {
    std::string lines;
    for (const auto& [id, agent] : agents) {
      for (const auto& [index, text] : agent.eventLog) {
        const auto frame = protocol::ProtocolJSON::parse(text);
        lines += protocol::ProtocolJSON::encode(
            boost::json::value(boost::json::object{{"agentId", id}, {"index", index}, {"event", frame.at("event")}}));
        lines += '\n';
      }
      if (agent.snapshot) {
        lines += protocol::ProtocolJSON::encode(boost::json::value(
            boost::json::object{{"agentId", id}, {"eventCount", agent.eventCount}, {"snapshot", agent.snapshot->toJSON()}}));
        lines += '\n';
      }
    }
    platform::ensurePrivateDirectory(options.stateFile->parent_path());
    platform::writeFileAtomically(journalPath(), lines, 0600);
    if (journalFd >= 0) ::close(journalFd);
    journalFd = relay_detail::openForAppending(journalPath());
    journalLines = 0;
    journalBytes = 0;
  }

  // ---- stored blobs (the agent's artifacts, the phones' uploads) beside the state file ----
  //
  // One file each, "<stateFile>.blobs/<agent id>/<artifacts|uploads>/<id>", written
  // atomically. An id that is not a plain file name (it came from a request's path) is kept
  // in memory only.

  static bool isPlainFileName(std::string_view name) {
    if (name.empty() || name.size() > 200 || name.front() == '.') return false;
    return name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.") == std::string_view::npos;
  }

  std::filesystem::path blobFolder() const { return options.stateFile->string() + ".blobs"; }

  void keepBlobLocked(const Agent& agent, std::string_view kind, const std::string& id, std::string_view bytes) const {
    if (!options.stateFile || !isPlainFileName(agent.id) || !isPlainFileName(id)) return;
    const auto folder = blobFolder() / agent.id / std::string(kind);
    platform::ensurePrivateDirectory(folder);
    platform::writeFileAtomically(folder / id, bytes, 0600);
  }

  void restoreBlobs() {
    std::error_code error;
    if (!std::filesystem::is_directory(blobFolder(), error)) return;
    for (auto& [id, agent] : agents) {
      for (auto [kind, blobs] : {std::pair{"artifacts", &agent.artifacts}, std::pair{"uploads", &agent.uploads}}) {
        const auto folder = blobFolder() / id / kind;
        if (!std::filesystem::is_directory(folder, error)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
          const auto name = entry.path().filename().string();
          // A temporary file a kill left behind (".<name>.tmp.*") is not a stored blob.
          if (!entry.is_regular_file() || !isPlainFileName(name)) continue;
          if (auto bytes = platform::readFileIfExists(entry.path(), options.artifactLimit + kSealedBlobOverhead)) {
            (*blobs)[name] = std::move(*bytes);
          }
        }
      }
    }
  }

  void journalEventLocked(const Agent& agent, std::int64_t index, const protocol::SealedEvent& event) {
    if (journalFd < 0) return;
    std::string line = protocol::ProtocolJSON::encode(
        boost::json::value(boost::json::object{{"agentId", agent.id}, {"index", index}, {"event", event.toJSON()}}));
    line += '\n';
    relay_detail::appendAll(journalFd, line, journalPath());
    journalBytes += line.size();
    // By size as well: 4096 lines of large results would pass the size the journal is read
    // back at.
    if (++journalLines >= relay_detail::kJournalCompactionLines || journalBytes >= options.eventLogBytes) {
      compactJournalLocked();
    }
  }

  kit::Executor executor;
  kit::Strand strand;
  Options options;
  std::optional<LoopbackListener> listener;
  std::uint16_t port = 0;
  int recordFd = -1;
  int journalFd = -1;
  std::size_t journalLines = 0;
  std::size_t journalBytes = 0;  // appended since the last compaction

  mutable std::mutex mutex;
  std::map<std::string, Agent> agents;
  // A code that a phone can claim: whose it is, and until when (seconds since 1970).
  struct Code {
    std::string agentId;
    std::int64_t expires = 0;
  };
  std::map<std::string, Code> codes;
  std::map<std::string, Pair> pairs;
  std::deque<LinkPlan> plans;
  std::optional<std::string> protocolVersion;
  int failStatus = 0;
  int failCount = 0;
  std::string failPath;
  bool down = false;
  bool stopped = false;
  std::optional<std::string> downAfterAck;
  std::uint64_t serial = 0;
  std::size_t upgradeTotal = 0;
  std::vector<Request> requestLog;
  std::vector<Traffic> trafficLog;
  std::map<std::string, Preview> previews;
  std::string previewExpiry = std::string(relay_detail::kExpiry);
  std::deque<int> previewTunnelRefusals;  // statuses for the coming tunnel upgrades

  kit::AsyncQueue<Upgrade> upgrades;
  kit::AsyncQueue<std::string> readies;
  kit::AsyncQueue<protocol::SealedEvent> events;
  kit::AsyncQueue<std::vector<std::string>> acks;

  std::string nextId(std::string_view prefix) { return std::string(prefix) + std::to_string(++serial); }

  std::int64_t nowSeconds() const {
    const auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  }

  // A new code for the agent, and its expiry as the relay's answer gives it. The agent's
  // earlier codes go: it shows only its newest link, and one it gave up must not pair a phone
  // later. Expired codes of every agent go with them.
  std::pair<std::string, std::string> issueCodeLocked(const std::string& agentId) {
    const auto now = nowSeconds();
    std::erase_if(codes, [&](const auto& entry) { return entry.second.agentId == agentId || entry.second.expires <= now; });
    const std::string code = nextId("CODE-");
    const auto expires = now + options.codeLifetime.count();
    codes[code] = Code{agentId, expires};
    return {code, protocol::ProtocolJSON::timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(expires)))};
  }

  // The agent whose code this is, the code spent; nothing for a code unknown or expired.
  std::optional<std::string> takeCodeLocked(const std::string& code) {
    auto found = codes.find(code);
    if (found == codes.end()) return std::nullopt;
    auto entry = std::move(found->second);
    codes.erase(found);
    if (entry.expires <= nowSeconds()) return std::nullopt;
    return std::move(entry.agentId);
  }

  // A record entry: "to <length>\n" or "from <length>\n", the bytes, "\n".
  void recordLocked(relay_detail::Direction direction, std::string bytes) {
    if (recordFd >= 0) {
      std::string entry = (direction == relay_detail::Direction::toRelay ? "to " : "from ") + std::to_string(bytes.size()) + "\n";
      entry += bytes;
      entry += '\n';
      relay_detail::appendAll(recordFd, entry, *options.recordFile);
    }
    if (options.inspectable) trafficLog.push_back({direction, std::move(bytes)});
  }
  void record(relay_detail::Direction direction, std::string bytes) {
    std::lock_guard lock(mutex);
    recordLocked(direction, std::move(bytes));
  }

  // ---- state operations (callers hold no lock) ----

  Registration registerAgent() {
    std::lock_guard lock(mutex);
    Agent agent;
    agent.id = nextId("agent-");
    agent.token = relay_detail::randomToken();
    const std::string code = issueCodeLocked(agent.id).first;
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
    const auto agentId = takeCodeLocked(code);
    if (!agentId) return std::nullopt;
    Agent& agent = agents.at(*agentId);
    if (!agent.pairId) {
      Pair pair;
      pair.id = nextId("pair-");
      agent.pairId = pair.id;
      pairs.emplace(pair.id, std::move(pair));
    }
    Pair& pair = pairs.at(*agent.pairId);
    Client client{nextId("client-"), relay_detail::randomToken(), std::move(sealedName), std::string(relay_detail::kNow)};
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
      recordLocked(relay_detail::Direction::toRelay, text);
      auto found = agents.find(agentId);
      if (found == agents.end() || found->second.linkSerial != linkSerial) return;
      Agent& agent = found->second;
      link = agent.link;
      boost::json::value root;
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
          journalEventLocked(agent, agent.eventCount, frame.event);
          events.tryPush(std::move(frame.event));
        } catch (const std::exception&) {
        }
      } else if (*type == "ack") {
        try {
          auto frame = protocol::decodeRelayFrame<protocol::RelayAckFrame>(text);
          std::erase_if(agent.unacknowledged, [&](const protocol::SealedCommand& command) {
            return std::find(frame.commandIds.begin(), frame.commandIds.end(), command.id) != frame.commandIds.end();
          });
          persistLocked();
          if (downAfterAck && std::find(frame.commandIds.begin(), frame.commandIds.end(), *downAfterAck) !=
                                  frame.commandIds.end()) {
            downAfterAck.reset();
            goDownLocked();
          }
          acks.tryPush(std::move(frame.commandIds));
        } catch (const std::exception&) {
        }
      }
      for (const auto& text : outgoing) recordLocked(relay_detail::Direction::fromRelay, text);
    }
    for (auto& text : outgoing) link->sendText(std::move(text));
  }

  // The agent's event as a phone receives it: the agent's frame with its index added.
  static std::string phoneEventText(std::int64_t index, const protocol::SealedEvent& event) {
    boost::json::object frame;
    frame["type"] = "event";
    frame["index"] = index;
    frame["event"] = event.toJSON();
    return protocol::ProtocolJSON::encode(boost::json::value(std::move(frame)));
  }

  void forwardToPhonesLocked(Agent& agent, const protocol::SealedEvent& event) {
    const std::int64_t index = ++agent.eventCount;
    std::string text = phoneEventText(index, event);
    keepEventLocked(agent, index, text);
    for (auto& [serial, link] : agent.phoneLinks) {
      recordLocked(relay_detail::Direction::fromRelay, text);
      link->sendText(text);
    }
  }

  // Keeps the event for phones that come back, within the count and the size the relay holds
  // per agent (oldest dropped first, the newest always kept).
  void keepEventLocked(Agent& agent, std::int64_t index, std::string text) {
    agent.eventLogBytes += text.size();
    agent.eventLog.emplace_back(index, std::move(text));
    while (agent.eventLog.size() > 1 && (agent.eventLog.size() > relay_detail::kEventLogCapacity ||
                                         agent.eventLogBytes > options.eventLogBytes)) {
      agent.eventLogBytes -= agent.eventLog.front().second.size();
      agent.eventLog.pop_front();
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
      if (snapshot.recentResults.size() > relay_detail::kRecentResultsCapacity) {
        snapshot.recentResults.erase(snapshot.recentResults.begin(),
                                     snapshot.recentResults.end() - relay_detail::kRecentResultsCapacity);
      }
    }
  }

  struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };

  // ---- REST ----

  static std::string text(const boost::json::value& value) { return protocol::ProtocolJSON::encode(value); }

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
        agent.token = relay_detail::randomToken();
        auto [code, expiresAt] = issueCodeLocked(agent.id);
        protocol::AgentRegisterResponse body{agent.id, agent.token, std::move(code), std::move(expiresAt)};
        agents.emplace(agent.id, std::move(agent));
        return Reply{201, text(body.toJSON())};
      }
      if (segments.size() >= 2 && segments[0] == "agent") {
        Agent* agent = agentFor(headers);
        if (!agent || isRevokedLocked(*agent)) return Reply{401, "{\"error\":\"unauthorized\"}"};
        if (method == "POST" && segments.size() == 2 && segments[1] == "invite") {
          auto [code, expiresAt] = issueCodeLocked(agent->id);
          return Reply{201, text(protocol::AgentInviteResponse{std::move(code), std::move(expiresAt)}.toJSON())};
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
        if (method == "POST" && segments.size() == 2 && segments[1] == "previews") {
          auto body = protocol::decodeRelayBody<protocol::PreviewCreateRequest>(request.body.empty() ? "{}" : request.body);
          Preview preview;
          preview.id = nextId("pv-");
          preview.agentId = agent->id;
          preview.title = body.title;
          preview.expiresAt = previewExpiry;
          protocol::PreviewCreateResponse reply{preview.id, preview.expiresAt};
          previews.emplace(preview.id, std::move(preview));
          return Reply{201, text(reply.toJSON())};
        }
        if (method == "DELETE" && segments.size() == 3 && segments[1] == "previews") {
          auto found = previews.find(segments[2]);
          if (found == previews.end() || found->second.agentId != agent->id) return Reply{404, "{\"error\":\"no such preview\"}"};
          endPreviewLocked(found->second);
          previews.erase(found);
          return Reply{204, ""};
        }
        if (method == "PUT" && segments.size() == 3 && segments[1] == "artifacts") {
          if (request.body.size() > options.artifactLimit + kSealedBlobOverhead) return Reply{413, "{\"error\":\"too large\"}"};
          agent->artifacts[segments[2]] = request.body;
          keepBlobLocked(*agent, "artifacts", segments[2], request.body);
          protocol::ArtifactUploadResponse body{segments[2], static_cast<std::int64_t>(request.body.size()),
                                                std::string(relay_detail::kExpiry)};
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
        if (agent) reply.agents.push_back(protocol::SealedAgent{agent->id, agent->link != nullptr, std::string(relay_detail::kNow), std::nullopt});
        return Reply{201, text(reply.toJSON())};
      }
      if (method == "POST" && segments == std::vector<std::string>{"pair", "agents"}) {
        Pair* pair = pairFor(headers);
        if (!pair) return Reply{401, "{\"error\":\"unauthorized\"}"};
        auto body = protocol::decodeRelayBody<protocol::PairClaimRequest>(request.body);
        const auto agentId = takeCodeLocked(body.code);
        if (!agentId) return Reply{404, "{\"error\":\"unknown code\"}"};
        Agent& agent = agents.at(*agentId);
        agent.pairId = pair->id;
        if (body.keyEnvelope) agent.keyEnvelope = body.keyEnvelope;
        protocol::PairAgentsResponse reply{protocol::SealedAgent{agent.id, agent.link != nullptr, std::string(relay_detail::kNow), std::nullopt}};
        return Reply{201, text(reply.toJSON())};
      }
      // The phone's own uploads (the images it sends) and its reads of the agent's
      // artifacts, both sealed end to end: <base>/client/uploads|artifacts/<agent>/<id>.
      if (segments.size() == 4 && segments[0] == "client" && (segments[1] == "uploads" || segments[1] == "artifacts")) {
        Pair* pair = pairFor(headers);
        if (!pair || pair->revoked) return Reply{401, "{\"error\":\"unauthorized\"}"};
        auto found = agents.find(segments[2]);
        if (found == agents.end() || found->second.pairId != pair->id) return Reply{404, "{\"error\":\"no agent\"}"};
        Agent& agent = found->second;
        if (method == "PUT" && segments[1] == "uploads") {
          if (request.body.size() > options.artifactLimit + kSealedBlobOverhead) return Reply{413, "{\"error\":\"too large\"}"};
          agent.uploads[segments[3]] = request.body;
          keepBlobLocked(agent, "uploads", segments[3], request.body);
          protocol::ArtifactUploadResponse body{segments[3], static_cast<std::int64_t>(request.body.size()),
                                                std::string(relay_detail::kExpiry)};
          return Reply{201, text(body.toJSON())};
        }
        if (method == "GET" && segments[1] == "artifacts") {
          auto artifact = agent.artifacts.find(segments[3]);
          if (artifact == agent.artifacts.end()) return Reply{404, "{\"error\":\"not found\"}"};
          return Reply{200, artifact->second, "application/octet-stream"};
        }
        return Reply{404, "not found"};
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
    recordLocked(relay_detail::Direction::fromRelay, frame);
    agent.link->sendText(std::move(frame));
    return true;
  }


  // Closes the preview's tunnel and its phones' links (only posts, so safe under the lock).
  void endPreviewLocked(Preview& preview) {
    if (preview.tunnel) std::exchange(preview.tunnel, nullptr)->close(1000, "deleted");
    for (auto& [serial, link] : preview.phones) link->close(1000, "deleted");
    preview.phones.clear();
  }

  // Aborting only posts to each link's strand, so it is safe under the lock.
  void goDownLocked() {
    down = true;
    for (auto& [id, agent] : agents) {
      if (agent.link) std::exchange(agent.link, nullptr)->abort();
      for (auto& [serial, link] : agent.phoneLinks) link->abort();
      agent.phoneLinks.clear();
    }
    for (auto& [id, preview] : previews) {
      if (preview.tunnel) std::exchange(preview.tunnel, nullptr)->abort();
      for (auto& [serial, link] : preview.phones) link->abort();
      preview.phones.clear();
    }
  }
};

namespace relay_detail {

// Serves one accepted connection (its REST requests, kept alive, or its upgrade). Defined
// once per stream type, in test_relay_plain.cpp and test_relay_tls.cpp.
void servePlainConnection(std::shared_ptr<TestRelay::Impl> self, boost::asio::ip::tcp::socket socket);
void serveSecureConnection(std::shared_ptr<TestRelay::Impl> self, boost::asio::ip::tcp::socket socket);

}  // namespace relay_detail

}  // namespace mobrel::testing
