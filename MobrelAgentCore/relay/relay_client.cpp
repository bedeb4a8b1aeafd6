/*
 * Keeps one agent linked to a relay over a WebSocket: a loop connects, sends a ready frame,
 * obtains the group key if it has none, sends a snapshot, then reads commands until the link ends,
 * and waits before it tries again. Outgoing events are sealed in sendEvent(); they queue while the
 * first snapshot is under way, and without a link just the command results survive, in the outbox.
 * Incoming commands pass a replay guard, whose record must be persisted before they run or are
 * acknowledged. Public calls hop onto one strand, which guards the shared members. A client runs
 * once: after stop(), start() does nothing.
 */
#include "MobrelAgentCore/relay/relay_client.hpp"

#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "MobrelConnectorKit/transports/loopback_peer.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/relay_frames.hpp"
#include "platform/log.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace mobrel::core {
namespace asio = boost::asio;
using protocol::Event;
using protocol::ProtocolIncompatibility;

namespace {

std::shared_ptr<spdlog::logger> logger() { return platform::log("relayclient"); }

// An exception_ptr can't be inspected directly, so it is rethrown to reach its text. A null
// pointer and an exception not derived from std::exception both give "unknown error".
std::string describe(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

std::string_view kindName(const Event& event) { return protocol::toRawValue(event.kind); }

// The cast truncates toward zero: a fraction finer than the clock's tick is lost.
kit::Clock::Duration toDuration(RelayClient::Seconds seconds) {
  return std::chrono::duration_cast<kit::Clock::Duration>(seconds);
}

}  // namespace

// ---- state ----

std::string RelayConnectionState::description() const {
  switch (kind_) {
    case Kind::incompatible:
      // An incompatible state that carries no reason reads as appOutdated, the same default that
      // run() uses.
      return "incompatible(" + std::string(protocol::toRawValue(reason_.value_or(ProtocolIncompatibility::appOutdated))) + ")";
    case Kind::disconnected: return "disconnected";
    case Kind::connecting: return "connecting";
    case Kind::connected: return "connected";
    case Kind::awaitingClaim: return "awaitingClaim";
    case Kind::replaced: return "replaced";
    case Kind::revoked: return "revoked";
  }
  return "unknown";
}

// ---- client ----

std::shared_ptr<RelayClient> RelayClient::create(Options options) {
  // Checked before the object exists, because the two bounds go to options_.random on each
  // back-off and the number drawn multiplies the wait. Equal bounds are allowed: {1, 1} gives
  // waits without jitter.
  const auto [low, high] = options.backoffJitter;
  if (!std::isfinite(low) || !std::isfinite(high) || low > high || low < 0) {
    throw std::invalid_argument("the back-off jitter must be a finite, ordered, non-negative range");
  }
  // These three are called later without a test for null; the observers, the event source, the
  // clock, the replay guard, the outbox and the random source may be left out.
  if (!options.transport || !options.snapshotProvider || !options.commandHandler) {
    throw std::invalid_argument("a relay client needs a transport, a snapshot provider and a command handler");
  }
  // A shared_ptr has to own the object, since the methods call shared_from_this() to stay alive
  // across their awaits.
  return std::shared_ptr<RelayClient>(new RelayClient(std::move(options)));
}

// The parameter is moved into options_, so the initialisers after it read options_ instead.
// Members are initialised in the order of their declaration, so strand_ has to be declared before
// options_, and options_ before the ones that read it.
RelayClient::RelayClient(Options options)
    : strand_(kit::makeStrand(options.executor)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : kit::RealClock::shared()),
      credentials_(options_.credentials),
      outbox_(options_.resultOutbox ? options_.resultOutbox : CommandResultOutbox::create({})),
      pairing_(CommandResultOutbox::pairingOf(options_.credentials)) {
  // A guard made here shares the client's clock, so a clock passed in the options also governs the
  // age check of commands.
  if (!options_.replayGuard) options_.replayGuard = std::make_shared<CommandReplayGuard>(clock_);
  if (!options_.random) {
    // The engine sits behind a shared_ptr because copying a std::function copies its target:
    // copies that each held an engine would draw the same numbers again.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    options_.random = [engine](double low, double high) {
      // uniform_real_distribution leaves out its upper bound. Moving that bound to the next double
      // makes high itself reachable and keeps the range non-empty when low equals high.
      return std::uniform_real_distribution<double>(low, std::nextafter(high, high + 1))(*engine);
    };
  }
  // The phones of another pairing can no longer be reached, and those of this one never sent
  // what another pairing's phones asked.
  outbox_->keepOnly(pairing_);
  for (auto& result : options_.outbox) outbox_->add(pairing_, std::move(result));
  options_.outbox.clear();
  // From here on outbox_ is the reference the client works with, and options_ keeps neither the
  // outbox nor the results handed over.
  options_.resultOutbox.reset();
}

RelayClient::~RelayClient() = default;

// Launches the event forwarding and the connection loop and returns without waiting for a link. A
// second call does nothing, nor does one after stop() or after the relay replaced or revoked this
// agent.
kit::Awaitable<void> RelayClient::start() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<void> {
    if (self->started_ || self->finished_) co_return;
    self->started_ = true;
    self->startEventForwarding();
    // The loop holds a strong reference, so giving up the outer pointers does not end a running
    // client; stop() does.
    auto loop = [self]() -> kit::Awaitable<void> { co_await self->run(); };
    self->runTask_ = kit::spawnTask(self->strand_, std::move(loop));
  };
  co_await kit::onStrand(strand_, std::move(body));
}

// Ends both tasks, closes the link and writes the outbox before it returns. It may be called
// again, or without a start().
kit::Awaitable<void> RelayClient::stop() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<void> {
    // finished_ bars a later start(), while stopping_ is what the loop looks at after its awaits.
    // Both are set before anything is cancelled, so that a woken task already sees them.
    self->finished_ = true;
    self->stopping_ = true;
    // Taken out of the members before the first await, so a second stop() running meanwhile finds
    // empty tasks and does not wait on the same ones.
    auto run = std::exchange(self->runTask_, {});
    auto forward = std::exchange(self->forwardTask_, {});
    run.cancel();
    forward.cancel();
    self->dropConnection();
    // Replaced and revoked are final answers from the relay and stay visible; the other states
    // turn into disconnected.
    const auto kind = self->state_.kind();
    if (kind != RelayConnectionState::Kind::disconnected && kind != RelayConnectionState::Kind::replaced &&
        kind != RelayConnectionState::Kind::revoked) {
      self->setState(RelayConnectionState::disconnected());
    }
    // Both tasks are awaited before the outbox is written, because a send that the cancellation
    // cuts short still puts its result there on the way out.
    co_await run.stop();
    co_await forward.stop();
    // What did not reach the relay must be there for the next client, also after a restart.
    co_await self->outbox_->persist();
  };
  co_await kit::onStrand(strand_, std::move(body));
}

// Forgetting comes first: it also makes addToOutbox() refuse what the stop would otherwise rescue
// from the queue, so no result of the pairing being left gets written.
kit::Awaitable<void> RelayClient::leave() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<void> {
    self->forgetPairingResults();
    co_return;
  };
  co_await kit::onStrand(strand_, std::move(body));
  // The stop writes the outbox as it now is.
  co_await stop();
}

// Returns a copy read on the strand; the state may have moved on by the time the caller looks at
// it.
kit::Awaitable<RelayConnectionState> RelayClient::state() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<RelayConnectionState> { co_return self->state_; };
  co_return co_await kit::onStrand(strand_, std::move(body));
}

// Lists the undelivered results of this client's own pairing. Events still queued behind a
// snapshot are not among them.
kit::Awaitable<std::vector<protocol::CommandResult>> RelayClient::outbox() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<std::vector<protocol::CommandResult>> {
    co_return self->outbox_->results(self->pairing_);
  };
  co_return co_await kit::onStrand(strand_, std::move(body));
}

// These can differ from the credentials in the options, as a hello may have brought a new pair id
// or the group key.
kit::Awaitable<RelayCredentials> RelayClient::credentials() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<RelayCredentials> { co_return self->credentials_; };
  co_return co_await kit::onStrand(strand_, std::move(body));
}

// Returns once the event is sent, queued, kept in the outbox or dropped, so its return is no proof
// of delivery.
kit::Awaitable<void> RelayClient::send(Event event) {
  auto body = [self = shared_from_this(), event = std::move(event)]() mutable -> kit::Awaitable<void> {
    co_await self->route(std::move(event));
  };
  co_await kit::onStrand(strand_, std::move(body));
}

// The observer runs on the strand, inside the change, with state_ already updated. Setting an
// equal state reports nothing.
void RelayClient::setState(const RelayConnectionState& state) {
  if (state == state_) return;
  state_ = state;
  if (options_.stateObserver) options_.stateObserver(state_);
}

kit::Awaitable<void> RelayClient::pause(Seconds duration) {
  try {
    co_await clock_->sleep(toDuration(std::max(Seconds(0), duration)));
  } catch (...) {
    // An interrupted sleep counts as finished; a stop is seen by the caller's next check.
  }
}

// ---- the reconnect loop ----

kit::Awaitable<void> RelayClient::run() {
  using Kind = RelayConnectionState::Kind;
  // The wait for the next retry, before jitter. With an initial 1 s and a maximum of 5 s, attempts
  // that keep failing wait 1, 2, 4, 5 and 5 s.
  Seconds backoff = options_.initialBackoff;
  try {
    for (;;) {
      if (stopping_) co_return;
      const auto kind = state_.kind();
      // Awaiting a claim and incompatible are left out: those states stay visible during a retry,
      // so an observer does not see them flicker to connecting and back on each attempt.
      if (kind == Kind::disconnected || kind == Kind::connected || kind == Kind::replaced || kind == Kind::revoked) {
        setState(RelayConnectionState::connecting());
      }
      const AttemptResult attempt = co_await runConnection();
      if (stopping_) co_return;
      const auto adoptedAt = adoptedAt_;
      // Runs for every outcome that gets here, also when no link was adopted. Results still queued
      // reach the outbox before the wait begins.
      dropConnection();

      Seconds base = backoff;
      switch (attempt.outcome) {
        case Outcome::incompatible:
          setState(RelayConnectionState::incompatible(attempt.reason.value_or(ProtocolIncompatibility::appOutdated)));
          // Starts from the longest wait at once. Since the doubling below is capped, it stays
          // there while the versions do not match.
          base = options_.maxBackoff;
          break;
        case Outcome::dropped:
          // Only a link that stayed up for a while resets the back-off; one that the relay
          // ends at once is treated as a failed attempt.
          if (adoptedAt && clock_->steadyNow() - *adoptedAt >= toDuration(options_.stableLinkDuration)) {
            // Example: with a stable duration of 30 s and an initial 1 s, a link of 40 s is
            // followed by a wait based on 1 s, but one of 5 s by the base already reached.
            base = options_.initialBackoff;
          }
          break;
        case Outcome::failed:
          break;
        // Waits a fixed interval without jitter and skips the common wait below, so the state
        // stays awaitingClaim. Later failures count from the initial back-off again.
        case Outcome::awaitingClaim: {
          setState(RelayConnectionState::awaitingClaim());
          if (stopping_) co_return;
          if (options_.waitObserver) options_.waitObserver(options_.awaitingClaimRetryInterval);
          co_await pause(options_.awaitingClaimRetryInterval);
          if (stopping_) co_return;
          backoff = options_.initialBackoff;
          continue;
        }
        case Outcome::replaced:
          setState(RelayConnectionState::replaced());
          // Reconnecting would compete with whoever took this agent's place, so the loop ends
          // here. The outbox keeps its results.
          finished_ = true;
          co_return;
        case Outcome::revoked:
          setState(RelayConnectionState::revoked());
          finished_ = true;
          // dropConnection() above may just have moved queued results into the outbox, so they are
          // cleared after it, and the emptied outbox is then written.
          forgetPairingResults();
          persistOutbox();
          co_return;
      }

      if (stopping_) co_return;
      const auto now = state_.kind();
      // Incompatible is missing here on purpose: it stays visible during the wait. An
      // awaitingClaim left from an earlier attempt does change when the present one failed for
      // another reason.
      if (now == Kind::connecting || now == Kind::connected || now == Kind::awaitingClaim || now == Kind::replaced ||
          now == Kind::revoked) {
        setState(RelayConnectionState::disconnected());
      }
      const double factor = options_.random(options_.backoffJitter.first, options_.backoffJitter.second);
      // The maximum limits the base, not the product: a base of 60 s with a jitter range of 0.8 to
      // 1.2 waits between 48 and 72 s.
      const Seconds wait = std::max(Seconds(0), base * factor);
      if (options_.waitObserver) options_.waitObserver(wait);
      co_await pause(wait);
      if (stopping_) co_return;
      // Doubles base rather than the old backoff, so a reset or a jump to the maximum above
      // carries over to the next round.
      backoff = std::min(options_.maxBackoff, base * 2);
    }
  } catch (const std::exception& error) {
    // A stop cancels the loop at its next wait; anything else is a fault worth a line.
    if (!stopping_) logger()->error("relay 连接循环意外结束：{}", error.what());
  }
}

// Makes one attempt, from the connect to the end of the link, and tells run() how it ended. A stop
// can run during each await, hence the repeated checks of stopping_ and connection_.
kit::Awaitable<RelayClient::AttemptResult> RelayClient::runConnection() {
  adoptedAt_.reset();
  const auto url = credentials_.webSocketURL();
  if (!url) {
    logger()->error("relay 地址无法组成 WebSocket 地址");
    co_return AttemptResult{Outcome::failed, std::nullopt};
  }
  // A wss address goes on, and so does ws to a loopback host; ws to another host needs developer
  // mode.
  if (auto parsed = boost::urls::parse_uri(*url); parsed && parsed->scheme() == "ws" &&
                                                 !kit::LocalHookServer::isLoopbackHost(parsed->host_address())) {
    // The bearer token would cross the network in the clear.
    if (!platform::developerMode()) {
      logger()->error("relay 地址是明文 http，只允许本机地址");
      co_return AttemptResult{Outcome::failed, std::nullopt};
    }
    logger()->warn("developer mode: relay link over plain ws to {}", parsed->encoded_host());
  }

  Connection connection;
  std::exception_ptr failure;
  try {
    connection = co_await options_.transport->connect(*url, credentials_.agentHeaders());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return mapFailure(failure);
  // A stop during the connect could not close this link, because connection_ does not hold it yet;
  // it has to be closed here.
  if (stopping_) {
    connection->close();
    co_return AttemptResult{Outcome::dropped, std::nullopt};
  }

  // The relay's version matters here just when this agent demands a minimum client protocol. A
  // relay that states no version is passed on as nullopt for incompatibility() to judge. The link
  // is not adopted yet, so this branch closes it itself.
  if (options_.minClientProtocol) {
    const auto version = connection->relayProtocolVersion();
    if (auto problem = protocol::ProtocolVersion::incompatibility(
            101, version ? std::optional<std::string_view>(*version) : std::nullopt,
            protocol::ProtocolVersion::minimumRelayForClientCheck)) {
      logger()->error("Relay 太旧：要求手机版本的电脑需要 Relay ≥ {}", protocol::ProtocolVersion::minimumRelayForClientCheck);
      connection->close();
      co_return AttemptResult{Outcome::incompatible, *problem};
    }
  }

  // Adopts the link. There is no await between these assignments, so route() can't see the
  // connection without the flag that makes events queue, and nothing overtakes the ready frame.
  // From here dropConnection() does the closing.
  connection_ = connection;
  awaitingSnapshot_ = true;
  adoptedAt_ = clock_->steadyNow();
  // Started before the hello and the snapshot, so the link is also pinged while those are under
  // way.
  startPing(connection);

  bool sent = true;
  try {
    co_await connection->send(readyFrame());
  } catch (...) {
    sent = false;
  }
  if (!sent) co_return AttemptResult{Outcome::dropped, std::nullopt};

  // With a group key at hand no hello is awaited; one that still arrives is read by
  // handleMessage(), which takes the pair id from it.
  if (!credentials_.groupKey()) {
    switch (co_await receiveHello(connection)) {
      case HelloResult::keyReady: break;
      // A hello without a usable key ends the loop for good, just as a revocation does; retrying
      // would not produce a key.
      case HelloResult::noKey: co_return AttemptResult{Outcome::revoked, std::nullopt};
      case HelloResult::dropped: co_return AttemptResult{Outcome::dropped, std::nullopt};
      case HelloResult::timedOut: co_return AttemptResult{Outcome::failed, std::nullopt};
    }
  }
  if (stopping_ || connection_ != connection) co_return AttemptResult{Outcome::dropped, std::nullopt};

  // Once connected, the warning about a foreign port may appear again if that port is lost later.
  foreignPortWarned_.reset();
  setState(RelayConnectionState::connected());

  std::optional<protocol::Snapshot> snapshot;
  try {
    // Read after the link was adopted, so a change made meanwhile is in the snapshot, in the queue
    // or in both, and is not lost between them.
    snapshot = co_await options_.snapshotProvider();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger()->error("快照读取失败：{}", describe(failure));
    co_return AttemptResult{Outcome::dropped, std::nullopt};
  }
  if (stopping_ || connection_ != connection) co_return AttemptResult{Outcome::dropped, std::nullopt};

  // The order on the link is the snapshot, then results left from earlier, then events queued
  // meanwhile. New events keep queuing until all three are through, so they can't overtake.
  co_await sendEvent(Event::makeSnapshot(std::move(*snapshot)), connection);
  co_await flushOutbox(connection);
  // The queue is tested again after each send because route() may append during the await. The
  // event being sent has left the queue, so this loop has to rescue it; dropConnection() rescues
  // the ones still queued.
  while (!pendingEvents_.empty()) {
    Event event = std::move(pendingEvents_.front());
    pendingEvents_.pop_front();
    bool sent = false;
    try {
      sent = co_await sendEvent(event, connection);
    } catch (...) {
      rememberCommandResult(event);  // a stop cut the send short
      throw;
    }
    if (!sent) rememberCommandResult(event);
  }
  // No await lies between the last test of the queue and this line, so no event can be queued
  // after the loop and left behind.
  awaitingSnapshot_ = false;
  // The snapshot's record, its text and its sealed form (some MiB with a thousand tasks) are
  // freed now; the allocator keeps such pages for good unless asked, and an idle agent
  // should not carry them.
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif

  for (;;) {
    if (stopping_) co_return AttemptResult{Outcome::dropped, std::nullopt};
    std::string text;
    try {
      text = co_await connection->receive();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return mapClose(failure);
    // Returns without waiting: commands and answers go to tasks of their own, so a slow command
    // does not hold up the reading.
    handleMessage(text);
  }
}

kit::Awaitable<RelayClient::HelloResult> RelayClient::receiveHello(Connection connection) {
  // The relay owes the hello right after ready; without a limit a silent relay would keep
  // the agent "connecting" forever.
  auto timedOut = std::make_shared<bool>(false);
  // The watchdog copies what it needs and does not touch the client. It sets the flag and then
  // closes the link, which makes the pending receive() fail; the flag tells that case from a link
  // lost by itself.
  auto clock = clock_;
  const auto limit = toDuration(options_.helloTimeout);
  auto watchdog = [clock, limit, connection, timedOut]() -> kit::Awaitable<void> {
    co_await clock->sleep(limit);
    *timedOut = true;
    connection->close();
  };
  auto timer = kit::spawnTask(strand_, std::move(watchdog));
  // The destructor cancels the timer on each way out, exceptions included. A timer left running
  // would close a good link once the limit has passed.
  struct CancelTimer {
    kit::SpawnedTask<void>& timer;
    ~CancelTimer() { timer.cancel(); }
  } cancelTimer{timer};

  for (;;) {
    if (stopping_) co_return HelloResult::dropped;
    std::string text;
    bool received = true;
    try {
      text = co_await connection->receive();
    } catch (...) {
      received = false;
    }
    if (!received) {
      if (*timedOut) {
        logger()->error("relay 在 {} 秒内没有发来 hello，放弃这次连接", options_.helloTimeout.count());
        co_return HelloResult::timedOut;
      }
      co_return HelloResult::dropped;
    }
    std::optional<protocol::RelayHelloFrame> hello;
    try {
      hello = protocol::decodeRelayFrame<protocol::RelayHelloFrame>(text);
    } catch (const std::exception&) {
      continue;  // anything before the hello, commands included, is neither run nor acknowledged
    }
    // Taken before the key is tried, so a new pair id is kept even when the hello brings no usable
    // key.
    updatePairId(hello->pairId);
    if (hello->keyEnvelope) {
      // A missing envelope, a missing offer key and an envelope that does not open all leave this
      // block without a key and end as noKey.
      if (auto offer = credentials_.offerPrivateKey()) {
        std::optional<protocol::PairKey> key;
        try {
          key = hello->keyEnvelope->open(*offer, credentials_.agentId);
        } catch (const std::exception&) {
        }
        if (key) {
          // The key stays in credentials_, so the next attempt of this client skips the wait for a
          // hello.
          credentials_ = credentials_.withPairKey(*key);
          if (options_.pairKeyObserver) options_.pairKeyObserver(*key);
          co_return HelloResult::keyReady;
        }
      }
    }
    logger()->error("hello 里没有能解开的组密钥：这份配对是 3.0 之前的，需要重新配对");
    co_return HelloResult::noKey;
  }
}

// Sorts a connect that failed by what the retry loop should do: HTTP status 412 means
// incompatible, 409 awaiting a claim, 401 revoked. Everything not recognised is failed and tried
// again with back-off.
RelayClient::AttemptResult RelayClient::mapFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const kit::WebSocketHandshakeFailed& failed) {
    if (failed.status() == 412) return {Outcome::incompatible, ProtocolIncompatibility::appOutdated};
    if (failed.status() == 409) return {Outcome::awaitingClaim, std::nullopt};
    if (failed.status() == 401) return {Outcome::revoked, std::nullopt};
    try {
      // The foreign peer arrives wrapped inside the handshake failure, so it is rethrown to be
      // told apart; another cause falls through to the general log line.
      if (failed.underlying()) std::rethrow_exception(failed.underlying());
    } catch (const kit::ForeignLoopbackPeer& foreign) {
      // The user must see this one: someone else holds the relay's port on this computer.
      if (foreignPortWarned_ != foreign.port()) {
        foreignPortWarned_ = foreign.port();
        logger()->warn("relay 的本机端口 {} 不属于当前用户{}，没有发送凭据；端口回到 relay 手里之前不会连接",
                       foreign.port(), foreign.owner() ? "（uid " + std::to_string(*foreign.owner()) + "）" : "");
      }
      return {Outcome::failed, std::nullopt};
    } catch (...) {
    }
    logger()->info("relay 连接失败：{}", failed.what());
  } catch (const protocol::ProtocolIncompatibilityError& incompatible) {
    return {Outcome::incompatible, incompatible.reason()};
  } catch (const std::exception& other) {
    logger()->info("relay 连接失败：{}", other.what());
  } catch (...) {
  }
  return {Outcome::failed, std::nullopt};
}

// Counterpart of mapFailure() for a link that was up. Just the two special close codes are final;
// other closes and read errors count as dropped and lead to a reconnect.
RelayClient::AttemptResult RelayClient::mapClose(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const kit::WebSocketClosed& closed) {
    if (closed.code() == revokedCloseCode) return {Outcome::revoked, std::nullopt};
    if (closed.code() == replacedCloseCode) return {Outcome::replaced, std::nullopt};
    logger()->info("relay 连接被关闭：{} {}", closed.code(), closed.reason());
  } catch (const std::exception& other) {
    logger()->info("relay 连接断开：{}", other.what());
  } catch (...) {
  }
  return {Outcome::dropped, std::nullopt};
}

// An empty or unchanged id is ignored, so the observer hears of real changes and a repeated hello
// does nothing.
void RelayClient::updatePairId(const std::string& pairId) {
  if (pairId.empty() || credentials_.pairId == pairId) return;
  credentials_.pairId = pairId;
  if (options_.pairIdObserver) options_.pairIdObserver(pairId);
}

// Runs on the executor and not on the strand, so the body works on its own copies and uses no
// member of the client.
void RelayClient::startPing(Connection connection) {
  pingTask_.cancel();
  auto clock = clock_;
  const auto interval = toDuration(options_.pingInterval);
  auto body = [clock, interval, connection]() -> kit::Awaitable<void> {
    for (;;) {
      try {
        co_await clock->sleep(interval);
      } catch (const boost::system::system_error& error) {
        // A cancelled sleep ends the loop; another sleep error goes on to the check below.
        if (error.code() == asio::error::operation_aborted) co_return;
      }
      // Covers a cancellation that did not surface as an aborted sleep, for example one swallowed
      // by the catch around ping(); the coroutine's state still shows it.
      const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (cancelled != asio::cancellation_type::none) co_return;
      try {
        co_await connection->ping();
      } catch (...) {
        // The receive loop sees a link that the failed ping ended.
      }
    }
  };
  pingTask_ = kit::spawnTask(options_.executor, std::move(body));
}

// Both stop() and run() call this, possibly one after the other; the second call finds nothing
// left to close or to rescue.
void RelayClient::dropConnection() {
  pingTask_.cancel();
  pingTask_ = {};
  if (connection_) {
    connection_->close();
    connection_.reset();
  }
  awaitingSnapshot_ = false;
  // A moved-from container is in an unspecified state, so it is cleared explicitly before it is
  // used again.
  auto pending = std::move(pendingEvents_);
  pendingEvents_.clear();
  for (const auto& event : pending) rememberCommandResult(event);
}

// ---- events ----

void RelayClient::startEventForwarding() {
  // One subscription serves all links of the client, so a reconnect does not subscribe again.
  if (!options_.events || forwardTask_) return;
  // Held weakly, so waiting for the next event does not keep the client alive; the strong
  // reference lasts for the routing of one event.
  std::weak_ptr<RelayClient> weak = weak_from_this();
  auto subscribe = options_.events;
  auto body = [weak, subscribe]() -> kit::Awaitable<void> {
    EventStream next = co_await subscribe();
    for (;;) {
      std::optional<Event> event = co_await next();
      if (!event) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      // This task runs on the client's strand, so it routes directly.
      co_await self->route(std::move(*event));
    }
  };
  forwardTask_ = kit::spawnTask(strand_, std::move(body));
}

// Picks one of three ways by the link's condition: send now, queue behind the snapshot, or keep
// just a command result.
kit::Awaitable<void> RelayClient::route(Event event) {
  if (connection_ && !awaitingSnapshot_) {
    // A local copy, because dropConnection() can reset connection_ while the send is awaited.
    auto connection = connection_;
    bool sent = false;
    try {
      // The event is passed as a copy: this one must still hold its result if the send fails or is
      // cut short.
      sent = co_await sendEvent(event, connection);
    } catch (...) {
      rememberCommandResult(event);  // a stop cut the send short
      throw;
    }
    if (!sent) rememberCommandResult(event);
  } else if (connection_) {
    pendingEvents_.push_back(std::move(event));
  } else {
    // The next connection starts with a full snapshot; only results must survive.
    rememberCommandResult(event);
  }
}

// Keeps one sealer and rebuilds it when the key changes. The pointer is valid until a call with
// another key, so callers use it up before their next await.
const protocol::PairSealer* RelayClient::sealerFor(const protocol::PairKey& key) {
  if (!sealer_ || !(sealer_->first == key)) sealer_.emplace(key, protocol::PairSealer(key));
  return &sealer_->second;
}

// False means the link did not take the event, and the caller should keep a result. True also
// covers events dropped for want of a key or because they can't be encoded: otherwise such a
// result would stay in the outbox and block the flush on every link.
kit::Awaitable<bool> RelayClient::sendEvent(Event event, Connection connection) {
  const auto key = credentials_.groupKey();
  if (!key) {
    logger()->error("没有组密钥，丢弃事件：{}", kindName(event));
    co_return true;
  }
  // Remembers the first agent's name from the last snapshot that had one, to fill in notifications
  // that come without a name.
  if (event.kind == Event::Kind::snapshot && event.snapshot && !event.snapshot->agents.empty() &&
      !event.snapshot->agents.front().name.empty()) {
    agentName_ = event.snapshot->agents.front().name;
  }
  if (event.kind == Event::Kind::notify && event.notify && !event.notify->agentName) {
    event.notify->agentName = agentName_;
  }
  std::string text;
  try {
    const protocol::PairSealer* sealer = sealerFor(*key);
    text = protocol::ProtocolJSON::encode(protocol::AgentFrame(sealer->sealEvent(event, credentials_.agentId)));
  } catch (const std::exception&) {
    logger()->error("事件编码失败，丢弃：{}", kindName(event));
    co_return true;
  }
  std::exception_ptr failure;
  try {
    co_await connection->send(std::move(text));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger()->info("发往 relay 失败（{}）：{}", kindName(event), describe(failure));
    co_return false;
  }
  co_return true;
}

kit::Awaitable<void> RelayClient::flushOutbox(Connection connection) {
  // Each result leaves the outbox only once it is sent, so a stop or a crash mid-flush keeps
  // the rest; those added meanwhile wait behind them, as they arrived.
  const auto pending = outbox_->results(pairing_);
  bool delivered = false;
  std::exception_ptr interrupted;
  try {
    for (const auto& result : pending) {
      // Stops at the first failure to keep the order. With five results and a failure at the
      // third, two are removed and three stay.
      if (!co_await sendEvent(Event::makeCommandResult(result), connection)) break;
      outbox_->remove(pairing_, result.commandId);
      delivered = true;
    }
  } catch (...) {
    interrupted = std::current_exception();  // a stop: keep what is not known to be sent
  }
  // One write covers the whole flush, and it is started before the interruption is passed on, so
  // results already sent are removed on the disk too.
  if (delivered) persistOutbox();
  if (interrupted) std::rethrow_exception(interrupted);
}

void RelayClient::rememberCommandResult(const Event& event) {
  if (event.kind == Event::Kind::commandResult && event.commandResult) addToOutbox(*event.commandResult);
}

// After leave() or a revocation nothing more is stored, so a command that finishes late can't
// bring results of that pairing back.
void RelayClient::addToOutbox(protocol::CommandResult result) {
  if (pairingLeft_) return;
  outbox_->add(pairing_, std::move(result));
  persistOutbox();
}

void RelayClient::forgetPairingResults() {
  pairingLeft_ = true;
  outbox_->clear(pairing_);
}

// Not awaited by the caller. The task holds the outbox itself and not the client, so the write can
// finish after the client is gone.
void RelayClient::persistOutbox() {
  kit::spawnTask(options_.executor, [outbox = outbox_]() -> kit::Awaitable<void> { co_await outbox->persist(); });
}

// If the frame can't be encoded, a fixed text takes its place, so the link can still be opened.
std::string RelayClient::readyFrame() const {
  try {
    return protocol::ProtocolJSON::encode(protocol::AgentReadyFrame(options_.minClientProtocol));
  } catch (const std::exception&) {
    return std::string(protocol::AgentReadyFrame::fallbackText);
  }
}

// ---- commands ----

void RelayClient::handleMessage(const std::string& text) {
  // Tried as a command first and as a hello second; a text that is neither is ignored and the link
  // stays up.
  std::optional<protocol::RelayFrame> frame;
  try {
    frame = protocol::decodeRelayFrame<protocol::RelayFrame>(text);
  } catch (const std::exception&) {
  }
  if (frame) {
    handleCommand(frame->command, text.size());
    return;
  }
  try {
    const auto hello = protocol::decodeRelayFrame<protocol::RelayHelloFrame>(text);
    updatePairId(hello.pairId);  // a later hello's key envelope is not used
  } catch (const std::exception&) {
  }
}

// Checks size, key, seal and replay in that order, without awaiting; the slow steps go to spawned
// tasks. Two exits leave a command unacknowledged for a later delivery: a run that carries out no
// commands, and a missing key.
void RelayClient::handleCommand(const protocol::SealedCommand& sealed, std::size_t frameBytes) {
  // Left for the relay to deliver again on the link of a run that carries commands out.
  if (!options_.runsCommands) return;
  std::weak_ptr<RelayClient> weak = weak_from_this();
  // With a ticket of the replay guard, the acknowledgement waits until the guard has the id
  // on the disk: once the relay has it, the relay never delivers the command again.
  auto acknowledge = [&](std::string id, std::optional<std::uint64_t> ticket = std::nullopt) {
    // The guard is held strongly and the client weakly: the record still gets to the disk when the
    // client goes away, and just the acknowledgement is skipped.
    auto ack = [weak, guard = options_.replayGuard, ticket, id = std::move(id)]() -> kit::Awaitable<void> {
      if (ticket) co_await guard->persist(*ticket);
      auto self = weak.lock();
      if (!self) co_return;
      co_await kit::onStrand(self->strand_, [self, id]() -> kit::Awaitable<void> { co_await self->sendAck(id); });
    };
    kit::spawnTask(strand_, std::move(ack));
  };
  // Reports a failure under the given id and acknowledges the command. The answer goes through
  // route(), so without a link it waits in the outbox.
  auto refuse = [&](std::string id, std::string text, std::optional<std::uint64_t> ticket = std::nullopt) {
    protocol::CommandResult result{.commandId = id,
                                   .ok = false,
                                   .error = std::move(text),
                                   .finishedAt = protocol::ProtocolJSON::timestamp(clock_->now())};
    auto answer = [weak, result = std::move(result)]() mutable -> kit::Awaitable<void> {
      if (auto self = weak.lock()) co_await self->route(Event::makeCommandResult(std::move(result)));
    };
    kit::spawnTask(strand_, std::move(answer));
    acknowledge(std::move(id), ticket);
  };

  // The frame holds the whole command, so only a frame over the limit needs the exact size.
  if (frameBytes > protocol::RelayFrameLimits::maxCommandBytes) {
    // With a limit of 100 bytes, a frame of 110 bytes whose command encodes to 95 passes, and one
    // whose command encodes to 105 is refused.
    const std::size_t size = protocol::ProtocolJSON::encode(sealed.toJSON()).size();
    if (size > protocol::RelayFrameLimits::maxCommandBytes) {
      // The relay should have refused it; answered and acknowledged, so that it neither runs
      // nor comes back on every link.
      logger()->error("命令太大（{} 字节），不执行：{}", size, sealed.id);
      refuse(sealed.id, "命令太大（" + std::to_string(size) + " 字节，上限 " +
                            std::to_string(protocol::RelayFrameLimits::maxCommandBytes) + " 字节），没有执行");
      return;
    }
  }

  const auto key = credentials_.groupKey();
  if (!key) {
    // Without the key nothing can be told about it; a later link that has the key may open it.
    logger()->error("命令解不开，丢弃：{}", sealed.id);
    return;
  }
  std::optional<protocol::Command> command;
  const protocol::PairSealer* sealer = sealerFor(*key);
  try {
    command = sealer->openCommand(sealed);
  } catch (const std::exception& error) {
    // Sealed under the pair's key for this id (the label binds it), but not a command this
    // agent reads: the phone is told, so that it does not wait for an answer that never comes.
    bool authentic = false;
    try {
      (void)sealer->content().open(sealed.sealed, protocol::SealingContext::command(sealed.agentId, sealed.id));
      authentic = true;
    } catch (const std::exception&) {
    }
    if (authentic) {
      logger()->error("命令内容读不懂，不执行：{}：{}", sealed.id, error.what());
      refuse(sealed.id, std::string("命令内容读不懂，没有执行：") + error.what());
      return;
    }
  }
  if (!command) {
    // Under this key it never opens: without an acknowledgement the relay would deliver it on
    // every link for good. Its outer id is unauthenticated, so nothing is answered under it.
    logger()->error("命令解不开，丢弃：{}", sealed.id);
    acknowledge(sealed.id);
    return;
  }

  // From here on the id inside the opened command counts, not the outer one that came with the
  // sealed frame.
  const auto admission = options_.replayGuard->record(command->id, command->createdAt);
  switch (admission.verdict) {
    case CommandReplayGuard::Verdict::run: {
      auto handler = options_.commandHandler;
      auto clock = clock_;
      auto guard = options_.replayGuard;
      // The task gets a copy of the command because acknowledge() below still reads its id, and it
      // holds the client weakly, so a long command does not keep it alive.
      auto task = [weak, handler, clock, guard, ticket = admission.ticket,
                   command = *command]() mutable -> kit::Awaitable<void> {
        if (weak.expired()) co_return;
        // Runs only once the record of it is on the disk, so that a crash from here on cannot
        // let the relay's next delivery run it again; the link goes on meanwhile.
        co_await guard->persist(ticket);
        if (weak.expired()) co_return;
        // Saved before the command is moved into the handler; the failure result in the catch
        // needs it.
        const std::string id = command.id;
        std::optional<protocol::CommandResult> result;
        try {
          result = co_await handler(std::move(command));
        } catch (const std::exception& error) {
          result = protocol::CommandResult{.commandId = id,
                                           .ok = false,
                                           .error = std::string(error.what()),
                                           .finishedAt = protocol::ProtocolJSON::timestamp(clock->now())};
        }
        auto self = weak.lock();
        if (!self) co_return;
        // This task is off the strand, so it goes through send(), which hops onto it, and not
        // through route() directly.
        co_await self->send(Event::makeCommandResult(std::move(*result)));
      };
      kit::spawnTask(options_.executor, std::move(task));
      // Waits for the guard's record but not for the handler, so a long command is acknowledged
      // while it still runs.
      acknowledge(command->id, admission.ticket);
      return;
    }
    case CommandReplayGuard::Verdict::stale:
      logger()->warn("命令创建时间超出有效期，不执行：{}", command->id);
      refuse(command->id, std::string(CommandReplayGuard::staleText), admission.ticket);
      return;
    case CommandReplayGuard::Verdict::duplicate:
      // The first delivery's record may still be on its way to the disk.
      acknowledge(command->id, admission.ticket);
      return;
  }
}

// Without a link, or when the send fails, the acknowledgement is simply lost: the relay delivers
// the command again, and the guard's duplicate verdict leads to a new one.
kit::Awaitable<void> RelayClient::sendAck(std::string commandId) {
  if (!connection_) co_return;
  auto connection = connection_;
  std::vector<std::string> ids;
  ids.push_back(std::move(commandId));
  std::string text = protocol::ProtocolJSON::encode(protocol::RelayAckFrame(std::move(ids)));
  try {
    co_await connection->send(std::move(text));
  } catch (...) {
  }
}

// ---- the task store's stream ----

std::function<kit::Awaitable<RelayClient::EventStream>()> RelayClient::taskStoreEvents(std::shared_ptr<kit::TaskStore> store) {
  // The returned function holds the store weakly, so a client that keeps it in its options does
  // not prolong the store's life.
  std::weak_ptr<kit::TaskStore> weak = store;
  return [weak]() -> kit::Awaitable<EventStream> {
    auto strong = weak.lock();
    // With the store gone, the stream ends at its first read, and the forwarding task ends with
    // it.
    if (!strong) co_return EventStream([]() -> kit::Awaitable<std::optional<Event>> { co_return std::nullopt; });
    std::shared_ptr<kit::TaskEventStream> stream = strong->events();
    // The lambda shares ownership of the stream, which therefore lives as long as the EventStream
    // that reads it.
    co_return EventStream([stream]() { return stream->next(); });
  };
}

}  // namespace mobrel::core
