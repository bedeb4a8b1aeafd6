// The agent's one persistent link to the relay: a WebSocket over which the relay delivers
// the phones' sealed commands and this computer sends its sealed events.
//
// One attempt: open the WebSocket with the agent headers, (with a minimum phone protocol)
// check the relay is new enough, send `ready`, wait for `hello` while the group key is
// missing, report `connected`, send a full snapshot, the outbox of command results and the
// events queued meanwhile, then read frames until the link ends. How it ends decides the next
// step (RelayConnectionState and the wait before the next attempt):
//
//   incompatible   412 / failed version check    retry after maxBackoff x jitter
//   awaitingClaim  409                           retry after the claim interval, back-off reset
//   revoked        401 / close 4001 / bad hello  final; the pairing's results are dropped
//   replaced       close 4000                    final
//   dropped        an adopted link ends          retry after initialBackoff x jitter
//   failed         any other connect error       retry after back-off x jitter, back-off doubles
//
// Two guards the bare loop lacks: a link that ends sooner than `stableLinkDuration` after it
// was adopted counts as failed for the back-off (a relay that accepts and closes at once is
// not hit every second forever), and a relay that does not send its hello within
// `helloTimeout` ends the attempt as failed.
//
// Commands: a command frame is opened with the group key's content key. Every command frame
// is acknowledged once its fate is settled, so that the relay does not deliver it again on
// every link: one larger than the command limit is answered with a failed result under its
// outer id and not opened; one that does not open under the key is dropped (its outer id is
// unauthenticated, so nothing is answered under it); an opened one runs only when the replay
// guard admits it (one created outside the window gets a failed result, a repeated id
// nothing). An opened command is acknowledged only once the replay guard has its id on the
// disk: an agent stopped in between gets it again from the relay and decides again, instead
// of losing a command that the relay no longer holds. Only without any group key is a
// command left unacknowledged: a later link that has the key may still open it, and a client
// that does not run commands (`runsCommands` off, for a run that only pairs or unpairs)
// leaves every command frame unopened and unacknowledged, for the relay to deliver to the run
// that will carry it out. A result goes back as a sealed `commandResult` event, or into the
// outbox (at most 50, oldest dropped) while no connection can take it. The outbox is a
// CommandResultOutbox shared with the later clients of the run and, with its file, with the
// next run: a client sends the results of its own pairing only, drops those of any other,
// and stop() returns once the outbox is on the disk.
//
// An actor: every operation runs on the client's strand; awaitables resume on the caller's
// executor. The observers are called synchronously on the strand. A stopped client never
// starts again. Nothing here logs a token or a key.
#pragma once

#include "MobrelAgentCore/relay/command_replay_guard.hpp"
#include "MobrelAgentCore/relay/command_result_outbox.hpp"
#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelProtocol/command.hpp"
#include "MobrelProtocol/event.hpp"
#include "MobrelProtocol/pair_sealer.hpp"
#include "MobrelProtocol/protocol_version.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mobrel::kit {
class WebSocketConnection;
class WebSocketTransport;
class TaskStore;
}  // namespace mobrel::kit

namespace mobrel::core {

class RelayConnectionState {
 public:
  enum class Kind { incompatible, disconnected, connecting, connected, awaitingClaim, replaced, revoked };

  RelayConnectionState() : kind_(Kind::disconnected) {}

  static RelayConnectionState incompatible(protocol::ProtocolIncompatibility reason) {
    return RelayConnectionState(Kind::incompatible, reason);
  }
  static RelayConnectionState disconnected() { return RelayConnectionState(Kind::disconnected); }
  static RelayConnectionState connecting() { return RelayConnectionState(Kind::connecting); }
  static RelayConnectionState connected() { return RelayConnectionState(Kind::connected); }
  static RelayConnectionState awaitingClaim() { return RelayConnectionState(Kind::awaitingClaim); }
  static RelayConnectionState replaced() { return RelayConnectionState(Kind::replaced); }
  static RelayConnectionState revoked() { return RelayConnectionState(Kind::revoked); }

  Kind kind() const noexcept { return kind_; }
  // Only for `incompatible`.
  std::optional<protocol::ProtocolIncompatibility> reason() const noexcept { return reason_; }
  // "connected", "incompatible(appOutdated)", ...
  std::string description() const;

  bool operator==(const RelayConnectionState&) const = default;

 private:
  explicit RelayConnectionState(Kind kind, std::optional<protocol::ProtocolIncompatibility> reason = std::nullopt)
      : kind_(kind), reason_(reason) {}
  Kind kind_;
  std::optional<protocol::ProtocolIncompatibility> reason_;
};

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  // The next event of a subscription, nullopt once the stream ended. Must honour cancellation
  // (stop() cancels a waiting call).
  using EventStream = std::function<kit::Awaitable<std::optional<protocol::Event>>()>;
  using Seconds = std::chrono::duration<double>;

  static constexpr int replacedCloseCode = 4000;
  static constexpr int revokedCloseCode = 4001;
  static constexpr std::size_t outboxLimit = CommandResultOutbox::limit;

  struct Options {
    RelayCredentials credentials;
    std::shared_ptr<kit::WebSocketTransport> transport;
    std::function<kit::Awaitable<protocol::Snapshot>()> snapshotProvider;
    std::function<kit::Awaitable<protocol::CommandResult>(protocol::Command)> commandHandler;
    // Off: commands stay at the relay (neither opened, answered nor acknowledged).
    bool runsCommands = true;
    // Subscribes to the event stream; absent: nothing is forwarded.
    std::function<kit::Awaitable<EventStream>()> events;
    // Undelivered results of an earlier client, added to the outbox; the last 50 are kept.
    std::vector<protocol::CommandResult> outbox;
    // Shared by the clients of one run and kept across runs; a memory-only one per client
    // when absent. The results of other pairings in it are dropped when the client is made.
    std::shared_ptr<CommandResultOutbox> resultOutbox;
    std::function<void(const RelayConnectionState&)> stateObserver;
    std::function<void(const std::string&)> pairIdObserver;
    std::function<void(const protocol::PairKey&)> pairKeyObserver;
    Seconds pingInterval{30};
    Seconds initialBackoff{1};
    Seconds maxBackoff{60};
    std::pair<double, double> backoffJitter{0.5, 1.5};
    Seconds awaitingClaimRetryInterval{5};
    std::optional<std::string> minClientProtocol;
    Seconds helloTimeout{30};
    Seconds stableLinkDuration{30};
    // Shared by the clients of one run; a new one per client when absent.
    std::shared_ptr<CommandReplayGuard> replayGuard;
    std::shared_ptr<kit::Clock> clock;  // default: the real clock
    // A uniform draw from [low, high]; default: a seeded Mersenne Twister.
    std::function<double(double low, double high)> random;
    // Told each reconnect wait (after jitter) before it begins.
    std::function<void(Seconds)> waitObserver;
    kit::Executor executor;
  };

  // Throws std::invalid_argument for a jitter range that is not finite and ordered, or a
  // missing transport, snapshot provider or command handler.
  static std::shared_ptr<RelayClient> create(Options options);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Starts event forwarding and the reconnect loop; nothing when running or finished.
  kit::Awaitable<void> start();
  // Marks the client finished, ends its tasks and the connection, and reports
  // `disconnected` unless the state is disconnected, replaced or revoked. Waits for the loop
  // and the forwarding task to end. The outbox stays readable.
  kit::Awaitable<void> stop();
  // The stop of a pairing that is left (unpaired): its phones can no longer be reached, so
  // its undelivered results are dropped, those of commands that end later too, and the
  // outbox is on the disk without them when this returns.
  kit::Awaitable<void> leave();

  kit::Awaitable<RelayConnectionState> state();
  kit::Awaitable<std::vector<protocol::CommandResult>> outbox();
  kit::Awaitable<RelayCredentials> credentials();
  // Hands one event to the link: sent, queued behind the snapshot, kept in the outbox (a
  // command result without a connection) or dropped.
  kit::Awaitable<void> send(protocol::Event event);

  // Adapts the task store's event stream (asking again finishes the previous subscription).
  static std::function<kit::Awaitable<EventStream>()> taskStoreEvents(std::shared_ptr<kit::TaskStore> store);

 private:
  enum class Outcome { incompatible, dropped, failed, awaitingClaim, replaced, revoked };
  struct AttemptResult {
    Outcome outcome;
    std::optional<protocol::ProtocolIncompatibility> reason;
  };
  enum class HelloResult { keyReady, noKey, dropped, timedOut };
  using Connection = std::shared_ptr<kit::WebSocketConnection>;

  explicit RelayClient(Options options);

  kit::Awaitable<void> run();
  kit::Awaitable<AttemptResult> runConnection();
  kit::Awaitable<HelloResult> receiveHello(Connection connection);
  kit::Awaitable<bool> sendEvent(protocol::Event event, Connection connection);
  kit::Awaitable<void> route(protocol::Event event);
  kit::Awaitable<void> flushOutbox(Connection connection);
  kit::Awaitable<void> sendAck(std::string commandId);
  void handleMessage(const std::string& text);
  void handleCommand(const protocol::SealedCommand& sealed, std::size_t frameBytes);
  void updatePairId(const std::string& pairId);
  void startPing(Connection connection);
  void startEventForwarding();
  void dropConnection();
  void rememberCommandResult(const protocol::Event& event);
  void addToOutbox(protocol::CommandResult result);
  // Drops the pairing's results for good (see pairingLeft_).
  void forgetPairingResults();
  // Writes the outbox in the background (the disk never holds the strand).
  void persistOutbox();
  void setState(const RelayConnectionState& state);
  std::string readyFrame() const;
  const protocol::PairSealer* sealerFor(const protocol::PairKey& key);
  AttemptResult mapFailure(std::exception_ptr error);
  AttemptResult mapClose(std::exception_ptr error);
  kit::Awaitable<void> pause(Seconds duration);

  kit::Strand strand_;
  Options options_;
  std::shared_ptr<kit::Clock> clock_;
  RelayCredentials credentials_;
  RelayConnectionState state_ = RelayConnectionState::disconnected();
  Connection connection_;
  kit::SpawnedTask<void> runTask_;
  kit::SpawnedTask<void> pingTask_;
  kit::SpawnedTask<void> forwardTask_;
  bool started_ = false;
  bool finished_ = false;
  bool stopping_ = false;
  bool awaitingSnapshot_ = false;
  // The pairing was left or revoked: no result of it is kept any more.
  bool pairingLeft_ = false;
  std::optional<kit::Clock::SteadyTime> adoptedAt_;
  // The loopback relay port last found held by another user (warned once until it changes).
  std::optional<int> foreignPortWarned_;
  std::deque<protocol::Event> pendingEvents_;
  std::shared_ptr<CommandResultOutbox> outbox_;
  const std::string pairing_;  // whose results this client may send
  std::optional<std::string> agentName_;
  std::optional<std::pair<protocol::PairKey, protocol::PairSealer>> sealer_;
};

}  // namespace mobrel::core
