/*
 * A pairing link is parsed and claimed at the relay, which yields a PhonePairing that can be saved
 * to disk and loaded again, and a PhoneClient is built from that pairing. The client's relay calls
 * and its event link share the pairing's identity headers, and one sealer made from its key seals
 * what goes out and opens what comes in. The event link is held in link_, opened on demand by
 * connect() or nextEvent() and dropped by disconnect(). The pairing's lastEventIndex ties
 * successive links together: each received event can raise it, and the next link asks the relay to
 * resume after it. The client changes that index only in memory, so a caller that wants it to
 * outlast the process saves pairing() itself.
 */
#include "testing/phone/phone_client.hpp"

#include "MobrelConnectorKit/store/task_context_registry.hpp"

#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelConnectorKit/transports/http_client.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/secure_random.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/key_envelope.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/protocol_version.hpp"
#include "MobrelProtocol/relay_frames.hpp"
#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"
#include "testing/relay/test_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace mobrel::phone {
namespace json = boost::json;
namespace asio = boost::asio;
using kit::Awaitable;

namespace {

// The error names the missing key and never a value, since the file holds secrets. An empty string
// counts as present and passes.
std::string requiredString(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value || !value->is_string()) throw PhoneError("the pairing file has no " + std::string(key));
  return std::string(value->as_string());
}

// The relay address with "client", "ws" appended, the WebSocket scheme, and the replay point.
std::string eventLinkURL(const std::string& relayURL, std::int64_t after) {
  // Only an absolute address is accepted, because the scheme is needed to choose between the plain
  // and the TLS WebSocket.
  auto parsed = boost::urls::parse_absolute_uri(relayURL);
  if (!parsed) throw PhoneError("the relay address is not a URL");
  boost::urls::url url(*parsed);
  url.set_scheme(url.scheme() == "http" ? "ws" : "wss");
  // This is a view that edits url in place, so pushing segments changes the address itself. A path
  // of "/base/" with after 7 loses its empty last segment and ends as "/base/client/ws?after=7";
  // without the pop it would hold a double slash.
  auto segments = url.segments();
  // A trailing slash leaves an empty last segment behind.
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  segments.push_back("client");
  segments.push_back("ws");
  url.set_query("after=" + std::to_string(after));
  return std::string(url.buffer());
}

// Used by claim(), which runs before there is a client whose session_ could be shared.
core::RelayAPI apiFor(const kit::Executor& executor, const std::string& relayURL) {
  return core::RelayAPI(relayURL, std::make_shared<core::UncachedURLSession>(executor));
}

}  // namespace

// ---- PairingLink ----

PairingLink PairingLink::parse(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed || parsed->scheme() != "mobrel" || parsed->host() != "pair") {
    throw PhoneError("not a pairing link (mobrel://pair?...)");
  }
  PairingLink link;
  // Parameters may come in any order and unknown ones are ignored. When a name is repeated the
  // last value wins, and a name without "=" counts as absent.
  for (auto param : parsed->params()) {
    if (!param.has_value) continue;
    const std::string value(param.value);
    if (param.key == "relay") link.relay = value;
    else if (param.key == "code") link.code = value;
    else if (param.key == "key") link.key = value;
    else if (param.key == "agent") link.agent = value;
    else if (param.key == "pk") link.pk = value;
  }
  if (link.relay.empty() || link.code.empty()) throw PhoneError("the pairing link lacks relay or code");
  // Either the group key alone or agent and pk together is enough. A link with agent but no pk and
  // no key is refused here, and claim() relies on that when it dereferences both.
  if (!link.key && !(link.agent && link.pk)) {
    throw PhoneError("the pairing link carries neither a group key nor the computer's agent id and public key");
  }
  // Both keys are decoded here only to check them, so that a bad link fails before its code is
  // spent at the relay. claim() decodes them again and uses the results unchecked.
  if (link.key && !protocol::PairKey::decode(*link.key)) throw PhoneError("the pairing link's group key does not decode");
  if (link.pk && !protocol::KeyEnvelope::decodePublicKey(*link.pk)) {
    throw PhoneError("the pairing link's public key does not decode");
  }
  return link;
}

// ---- PhonePairing ----

protocol::PairKey PhonePairing::key() const {
  // Decoded anew on each call, because the pairing keeps the key as text. The error leaves the
  // text out.
  auto key = protocol::PairKey::decode(pairKey);
  if (!key) throw PhoneError("the stored group key does not decode");
  return *key;
}

json::value PhonePairing::toJSON() const {
  json::object object;
  object["agentId"] = agentId;
  object["clientToken"] = clientToken;
  object["lastEventIndex"] = lastEventIndex;
  object["pairId"] = pairId;
  object["pairKey"] = pairKey;
  object["relayURL"] = relayURL;
  return object;
}

PhonePairing PhonePairing::fromJSON(const json::value& value) {
  const auto* object = value.if_object();
  if (!object) throw PhoneError("the pairing file is not a JSON object");
  PhonePairing out;
  out.relayURL = requiredString(*object, "relayURL");
  out.agentId = requiredString(*object, "agentId");
  out.pairId = requiredString(*object, "pairId");
  out.clientToken = requiredString(*object, "clientToken");
  out.pairKey = requiredString(*object, "pairKey");
  // The index is optional: without it, or when it is not an integer, the field stays 0 and the
  // first event link asks for events after 0.
  if (const auto* index = object->if_contains("lastEventIndex"); index && index->is_int64()) {
    out.lastEventIndex = index->as_int64();
  }
  out.key();  // a key that does not decode makes the file useless
  return out;
}

PhonePairing PhonePairing::load(const std::filesystem::path& file) {
  // The read is bounded at 1 MiB (1 << 20 bytes), far more than the six fields need.
  auto text = platform::readFileIfExists(file, std::size_t{1} << 20);
  if (!text) throw PhoneError("no pairing yet (" + file.string() + "): claim a pairing link first");
  try {
    // Only a decoding failure is reworded below. The PhoneErrors that fromJSON throws for a
    // missing field or a bad key pass through with their own text.
    return fromJSON(protocol::ProtocolJSON::parse(*text));
  } catch (const protocol::DecodingError&) {
    throw PhoneError("the pairing file is not JSON: " + file.string());
  }
}

void PhonePairing::save(const std::filesystem::path& file) const {
  // The folder has to exist before the write.
  platform::ensurePrivateDirectory(file.parent_path());
  platform::writeFileAtomically(file, protocol::ProtocolJSON::encode(toJSON()), 0600);
}

std::filesystem::path defaultStateFile() {
  // A variable that is set but empty is treated as unset.
  if (const char* explicitFile = std::getenv("MOBREL_PHONE_STATE"); explicitFile && *explicitFile) return explicitFile;
  std::filesystem::path base;
  // A relative XDG_STATE_HOME is ignored, as the XDG base directory rules ask, so the file's place
  // never depends on the working directory.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
    base = state;
  } else {
    base = platform::homeDirectory() / ".local" / "state";
  }
  return base / "mobrel-test-phone" / "pairing.json";
}

// ---- PhoneClient ----

Awaitable<PhonePairing> PhoneClient::claim(kit::Executor executor, PairingLink link, std::optional<std::string> name) {
  // The link must have come through PairingLink::parse, or satisfy the same checks, since its
  // optionals are dereferenced below. It is taken by value, so the coroutine owns it across the
  // awaits.
  auto api = apiFor(executor, link.relay);
  std::optional<protocol::PairKey> key;
  std::optional<protocol::KeyEnvelope> envelope;
  // A group key in the link takes precedence even when agent and pk are there too; no envelope is
  // sent then, as the computer already holds that key.
  if (link.key) {
    key = protocol::PairKey::decode(*link.key);
  } else {
    auto offer = testing::TestPhone::makeKeyOffer(*link.agent, *protocol::KeyEnvelope::decodePublicKey(*link.pk));
    key = offer.key;
    envelope = std::move(offer.envelope);
  }
  // The name is sealed under the key chosen above, so this step has to follow both branches.
  std::optional<protocol::Sealed> sealedName;
  if (name) {
    const protocol::PairSealer sealer(*key);
    sealedName = sealer.content().sealJSON(json::value(*name), protocol::SealingContext::client());
  }
  protocol::PairClaimRequest request{.code = link.code, .sealedName = std::move(sealedName), .keyEnvelope = std::move(envelope)};
  std::optional<protocol::PairClaimResponse> claimed;
  try {
    claimed = co_await api.claim(std::move(request));
  } catch (const core::RelayAPIError& error) {
    // The relay knows no such code: a phone claimed it already, or it expired.
    if (error.status() != 404) throw;
  }
  if (!claimed) {
    throw PhoneError(
        "this pairing link was used already or has expired: run `mobrel-agent pair` (or scripts/run) on the computer "
        "for a new one");
  }
  auto& reply = *claimed;
  PhonePairing pairing;
  pairing.relayURL = link.relay;
  pairing.pairId = reply.pairId;
  pairing.clientToken = reply.clientToken;
  pairing.pairKey = key->encode();
  // The link's own agent id is preferred. A join link may carry none, and then the first agent in
  // the relay's reply is taken; with neither, commands would have no computer to go to.
  if (link.agent) {
    pairing.agentId = *link.agent;
  } else if (!reply.agents.empty()) {
    pairing.agentId = reply.agents.front().agentId;
  } else {
    throw PhoneError("the relay named no computer for this pair");
  }
  co_return pairing;
}

// pairing_ must stay declared before sealer_, and executor_ before the transport and the session,
// because members are initialised in declaration order and these read the earlier ones. A pairing
// whose key does not decode makes the constructor throw PhoneError.
PhoneClient::PhoneClient(kit::Executor executor, PhonePairing pairing, Options options)
    : executor_(std::move(executor)),
      pairing_(std::move(pairing)),
      options_(options),
      sealer_(pairing_.key()),
      transport_(std::make_shared<kit::BeastWebSocketTransport>(executor_)),
      session_(std::make_shared<core::UncachedURLSession>(executor_)) {}

PhoneClient::~PhoneClient() { disconnect(); }

Awaitable<std::optional<protocol::Snapshot>> PhoneClient::snapshot(std::int64_t since) {
  core::RelayAPI api(pairing_.relayURL, session_);
  auto sealed = co_await api.snapshot(pairing_.pairId, pairing_.clientToken, since);
  if (!sealed) co_return std::nullopt;
  co_return sealer_.openSnapshot(*sealed);
}

// Builds the JSON form of a command, with the payload stored under a member named after the kind,
// and lets Command::fromJSON judge it. A kind "x" gives both "kind": "x" and "x": payload.
protocol::Command PhoneClient::command(std::string_view kind, const json::value& payload) const {
  json::object object;
  object["agentId"] = pairing_.agentId;
  object["createdAt"] = now();
  object["id"] = newCommandId();
  object["kind"] = kind;
  object[kind] = payload;
  const json::value value(std::move(object));
  return protocol::Command::fromJSON(protocol::JSONReader(value));
}

// The command is taken by reference, so it must stay alive until the coroutine has sealed it.
Awaitable<protocol::CommandAccepted> PhoneClient::send(const protocol::Command& command) {
  core::RelayAPI api(pairing_.relayURL, session_);
  auto sealed = sealer_.sealCommand(command);
  co_return co_await api.sendCommand(std::move(sealed), pairing_.pairId, pairing_.clientToken);
}

Awaitable<protocol::MessageAttachment> PhoneClient::uploadImage(protocol::Bytes image, std::string contentType) {
  core::RelayAPI api(pairing_.relayURL, session_);
  const auto id = kit::RandomID::generate(16);
  // The agent id and the upload's id go into the sealing context as well as the request path.
  // fetchArtifact() builds its context in the same way, so the two forms must change together.
  const auto sealed =
      sealer_.content().sealData(image, protocol::SealingContext::artifact(pairing_.agentId, id));
  const auto raw = co_await api.perform("PUT", {"client", "uploads", pairing_.agentId, id}, {},
                                        std::string(protocol::asText(sealed)), core::RelayAPI::uploadContentType,
                                        core::RelayAPI::pairHeaders(pairing_.pairId, pairing_.clientToken));
  // perform() hands back the raw status, so a refusal has to be turned into an exception here.
  if (raw.status != 201 && raw.status != 200) throw core::RelayAPIError(raw.status, raw.body);
  co_return protocol::MessageAttachment{id, std::move(contentType), static_cast<std::int64_t>(image.size()),
                                        std::nullopt, std::nullopt};
}

Awaitable<protocol::Bytes> PhoneClient::fetchArtifact(std::string artifactId) {
  core::RelayAPI api(pairing_.relayURL, session_);
  const auto raw = co_await api.perform("GET", {"client", "artifacts", pairing_.agentId, artifactId}, {}, std::nullopt,
                                        core::RelayAPI::jsonContentType,
                                        core::RelayAPI::pairHeaders(pairing_.pairId, pairing_.clientToken));
  // The status is checked before opening, as an error body is not sealed data and would otherwise
  // surface as a failure to open.
  if (raw.status != 200) throw core::RelayAPIError(raw.status, raw.body);
  co_return sealer_.content().openData(protocol::asBytes(raw.body),
                                       protocol::SealingContext::artifact(pairing_.agentId, artifactId));
}

Awaitable<std::shared_ptr<kit::WebSocketConnection>> PhoneClient::openLink() {
  std::map<std::string, std::string> headers;
  // Pair headers go in first and the protocol version headers second, so on an equal name the
  // version header would win.
  for (const auto& [name, value] : core::RelayAPI::pairHeaders(pairing_.pairId, pairing_.clientToken)) headers[name] = value;
  for (const auto& [name, value] : protocol::ProtocolVersion::requestHeaders) headers[std::string(name)] = std::string(value);
  // The index is read at each opening, which is what makes a reopened link continue after the last
  // event received.
  std::string url = eventLinkURL(pairing_.relayURL, pairing_.lastEventIndex);
  co_return co_await transport_->connect(std::move(url), std::move(headers));
}

Awaitable<void> PhoneClient::connect() {
  if (link_) co_return;
  std::exception_ptr failed;
  try {
    link_ = co_await openLink();
  } catch (const kit::WebSocketHandshakeFailed& error) {
    // With a status the relay did answer, and its refusal is passed on untouched. Without one the
    // failure is reworded below.
    if (error.status()) throw;
    failed = std::current_exception();
  }
  if (failed) std::rethrow_exception(oneLineLinkFailure(failed));
}

// Exceptions are rethrown and caught locally to learn their type, and the result is returned, not
// thrown, so nextEvent() can report it and carry on.
std::exception_ptr PhoneClient::oneLineLinkFailure(std::exception_ptr failure) const {
  // No answer at all to the upgrade: a relay that is down or not reached reads as the relay's
  // REST calls say it (named by its address), so that `send --wait` and `watch` say it in the
  // same line as `snapshot`; any other system error in one line too, without the source
  // location it carries. A refusal (a status) stays as it is.
  std::exception_ptr underlying;
  try {
    std::rethrow_exception(failure);
  } catch (const kit::WebSocketHandshakeFailed& error) {
    if (error.status()) return failure;
    underlying = error.underlying();
  } catch (const boost::system::system_error&) {
    underlying = failure;
  } catch (...) {
  }
  // Still null when the failure was of some other type, or a handshake failure that carries no
  // cause. It is then returned as it came.
  if (!underlying) return failure;
  try {
    std::rethrow_exception(underlying);
  } catch (const boost::system::system_error& error) {
    const auto kind = error.code() == asio::error::timed_out ? kit::HTTPClientError::Kind::timedOut
                                                             : kit::HTTPClientError::Kind::network;
    // Built first because isUnanswered() judges an HTTPClientError. If it says the relay gave no
    // answer, the shared wording replaces this one; otherwise this is the result.
    const kit::HTTPClientError plain(kind, error.code(), "the event link to the relay at " + pairing_.relayURL + " failed");
    if (core::RelayAPI::isUnanswered(plain)) {
      return std::make_exception_ptr(
          kit::HTTPClientError(kind, error.code(), "the relay at " + pairing_.relayURL + std::string(core::RelayAPI::unansweredText)));
    }
    return std::make_exception_ptr(plain);
  } catch (...) {
  }
  return failure;
}

namespace {

// How often a wait asks its condition to stop.
constexpr std::chrono::milliseconds kStopCheck{250};

// One nextEvent's bound: its deadline and its condition to stop; either drops the link, which
// ends a receive in flight (nothing here relies on cancelling an awaited operation).
struct EventWait {
  explicit EventWait(const kit::Executor& executor) : timer(executor) {}
  std::chrono::steady_clock::time_point deadline;
  std::function<bool()> stop;
  bool expired = false;
  bool stopped = false;
  bool over = false;  // the wait returned: a handler already queued must not ask `stop`
  std::shared_ptr<kit::WebSocketConnection> link;
  asio::steady_timer timer;
};

// Wakes at the deadline or, when there is a condition to ask, every 250 ms if that is sooner. With
// a 600 ms timeout and a stop function the wake-ups fall at about 250, 500 and 600 ms. The handler
// holds the shared state, so it stays valid even if it runs after nextEvent() has returned.
void armEventWait(const std::shared_ptr<EventWait>& wait) {
  auto next = wait->deadline;
  if (wait->stop) next = std::min(next, std::chrono::steady_clock::now() + kStopCheck);
  wait->timer.expires_at(next);
  wait->timer.async_wait([wait](const boost::system::error_code& error) {
    if (error || wait->over) return;
    // The deadline is tested first, so a wait that is both out of time and asked to stop ends as a
    // time-out, without asking stop.
    if (std::chrono::steady_clock::now() >= wait->deadline) {
      wait->expired = true;
    } else if (wait->stop && wait->stop()) {
      wait->stopped = true;
    } else {
      armEventWait(wait);
      return;
    }
    // Closing makes the pending receive() fail, which brings nextEvent() back to the top of its
    // loop, where the flags are read. With no receive under way link is null and the flags alone
    // do the work.
    if (wait->link) wait->link->close();
  });
}

}  // namespace

Awaitable<protocol::Event> PhoneClient::nextEvent(std::chrono::milliseconds timeout, std::function<bool()> stop) {
  auto wait = std::make_shared<EventWait>(executor_);
  // A year or so is "no bound" to every caller; more would overflow the clock's arithmetic.
  wait->deadline = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(timeout, std::chrono::hours(24 * 3650));
  wait->stop = std::move(stop);
  armEventWait(wait);
  // Runs on every way out, exceptions included. Cancelling cannot recall a handler that is already
  // queued, hence the over flag, set first.
  struct CancelOnExit {
    std::shared_ptr<EventWait> wait;
    ~CancelOnExit() {
      wait->over = true;
      wait->timer.cancel();
    }
  } cancelOnExit{wait};

  for (;;) {
    // The one place where a wait gives up. Flags set during an opening or a pause are seen only
    // when that step finishes, so a wait can outlast its timeout by that much.
    if (wait->expired || wait->stopped) {
      disconnect();
      if (wait->stopped) throw PhoneWaitStopped();
      throw PhoneTimeout();
    }
    if (!link_) {
      std::exception_ptr failed;
      try {
        link_ = co_await openLink();
      } catch (const kit::WebSocketHandshakeFailed& failure) {
        // A refusal (wrong token, revoked pair) will not heal by itself; a relay that is
        // down or unreachable will.
        if (failure.status() && *failure.status() >= 400 && *failure.status() < 500) throw;
        failed = std::current_exception();
      } catch (const boost::system::system_error&) {
        failed = std::current_exception();
      }
      // Reached for successes and for failures that will be retried; a 4xx refusal has already
      // left the function. The exception pointer is valid only during the callback.
      if (options_.onLinkAttempt) {
        if (!failed) {
          options_.onLinkAttempt(nullptr);
        } else {
          try {
            std::rethrow_exception(oneLineLinkFailure(failed));
          } catch (const std::exception& failure) {
            options_.onLinkAttempt(&failure);
          }
        }
      }
      if (!link_) {
        asio::steady_timer pause(executor_, options_.reconnectDelay);
        // as_tuple returns the timer's error as a value, so the pause itself does not throw.
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
    }
    wait->link = link_;
    // The timer may have fired while the link was opening, when there was nothing for it to close.
    // Without this second look, receive() would start with no timer left to end it.
    if (wait->expired || wait->stopped) continue;
    std::string text;
    try {
      text = co_await link_->receive();
    } catch (const std::exception&) {
      // A receive that fails because the timer closed the link and one that fails because the link
      // dropped are treated alike: the loop's top decides between giving up and reopening.
      wait->link.reset();
      disconnect();
      continue;
    }
    wait->link.reset();
    // A client frame (the relay's snapshot) or the agent's event frame with its index.
    const auto root = protocol::ProtocolJSON::parse(text);
    const auto* object = root.if_object();
    const auto* type = object ? object->if_contains("type") : nullptr;
    if (type && type->is_string() && type->as_string() == "snapshot") {
      auto frame = protocol::decodeRelayFrame<protocol::ClientFrame>(text);
      co_return protocol::Event::makeSnapshot(sealer_.openSnapshot(*frame.snapshot()));
    }
    if (type && type->is_string() && type->as_string() == "event") {
      auto frame = protocol::decodeRelayFrame<protocol::AgentFrame>(text);
      if (const auto* index = object->if_contains("index"); index && index->is_int64()) {
        // The index never goes back: at 7, a replayed event 5 leaves it at 7. It moves before the
        // event is opened, so one that fails to open is not asked for again on the next link.
        pairing_.lastEventIndex = std::max(pairing_.lastEventIndex, index->as_int64());
      }
      co_return sealer_.openEvent(frame.event);
    }
    // Anything else is not for this phone.
  }
}

void PhoneClient::disconnect() {
  if (link_) link_->close();
  // Clearing the pointer is what lets connect() and nextEvent() open a new link, and makes a
  // second disconnect() do nothing.
  link_.reset();
}

std::string PhoneClient::now() { return protocol::ProtocolJSON::timestamp(std::chrono::system_clock::now()); }

bool PhoneClient::samePairing(const PhonePairing& a, const PhonePairing& b) noexcept {
  // lastEventIndex is left out, since it changes with each event while the identity stays the
  // same.
  return a.relayURL == b.relayURL && a.agentId == b.agentId && a.pairId == b.pairId && a.clientToken == b.clientToken &&
         a.pairKey == b.pairKey;
}

std::string PhoneClient::newCommandId() {
  // Twelve random bytes encode to 16 base64url characters with no padding, so an id is 20
  // characters long with its prefix.
  std::array<std::uint8_t, 12> bytes{};
  protocol::secureRandomBytes(bytes);
  return "cmd-" + protocol::Base64URL::encode(bytes);
}

std::string eventLine(const protocol::Event& event) { return protocol::ProtocolJSON::encode(event.toJSON()); }

}  // namespace mobrel::phone
