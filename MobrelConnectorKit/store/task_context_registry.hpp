// The task tokens of the local tools API.
//
// An agent inside a phone task proves which task it belongs to with a bearer token it finds
// in its environment. The registry issues those tokens, binds each to its task once the
// connector knows the task id (for a new session, only after the agent reported it, which
// may be after the agent already called the tool service), and tells the tool service which
// task holds a token, waiting a little for a token that is known but not yet bound.
//
// An actor: every operation runs on the registry's strand and resumes the caller on the
// caller's own executor; only waitForTask suspends. At most 1000 tokens are known; issuing
// more forgets the oldest (their waiters get nothing). Nothing is kept on disk, and tokens
// are never logged.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace mobrel::kit {

namespace RandomID {
// `byteCount` bytes from the system's secure random source as base64url without padding
// (43 characters for 32 bytes). Throws std::runtime_error only when the random source fails.
std::string generate(std::size_t byteCount);
}  // namespace RandomID

class TaskContextRegistry : public std::enable_shared_from_this<TaskContextRegistry> {
 public:
  using Generate = std::function<std::string()>;
  using WaiterID = std::uint64_t;

  static constexpr std::chrono::seconds standardWait{5};
  static constexpr std::size_t capacity = 1000;
  static constexpr std::size_t tokenBytes = 32;

  // `generate` makes token candidates (by default RandomID::generate(32)); `clock` times the
  // waits (by default the real monotonic clock).
  static std::shared_ptr<TaskContextRegistry> make(Executor executor, Generate generate = defaultGenerate(),
                                                   std::shared_ptr<Clock> clock = nullptr);
  static Generate defaultGenerate();

  // A new token, known but bound to no task.
  Awaitable<std::string> makeToken();
  // The task's token, issuing and binding one when it has none. An empty task id gets a new
  // token that stays unbound.
  Awaitable<std::string> token(std::string taskId);
  // Binds a known token to a task and releases everyone waiting on the token. False for an
  // unknown (never issued or forgotten) token or an empty task id.
  Awaitable<bool> bind(std::string token, std::string taskId);
  Awaitable<std::optional<std::string>> existingToken(std::string taskId);
  // What the connector knows of the agent that holds the task's token: whether its writes are
  // limited to the task's folders and the temporary ones (a sandbox that says so). Kept only for
  // a task that has a token, as long as that token is known; false until told.
  Awaitable<void> noteWritesConfined(std::string taskId, bool confined);
  Awaitable<bool> writesConfined(std::string taskId);
  // The task bound to the token; nothing for an unknown or unbound token.
  Awaitable<std::optional<std::string>> task(std::string token);
  // The task bound to the token, waiting up to `timeout` for a known but unbound token to be
  // bound. Nothing for an unknown token, at the time-out, when the token is forgotten, or
  // when the caller is cancelled (no error is thrown for that).
  Awaitable<std::optional<std::string>> waitForTask(std::string token, Clock::Duration timeout);
  // Releases one waiter with nothing and forgets it.
  Awaitable<void> cancelWaiter(std::string token, WaiterID waiter);
  // Forgets one waiter without releasing it.
  Awaitable<void> removeWaiter(std::string token, WaiterID waiter);
  // Forgets the oldest tokens beyond the capacity.
  Awaitable<void> prune();
  Awaitable<std::size_t> tokenCount();
  // Waiters now parked (for tests and diagnostics).
  Awaitable<std::size_t> waiterCount();

 private:
  using Box = OneShotContinuation<std::optional<std::string>>;

  TaskContextRegistry(Executor executor, Generate generate, std::shared_ptr<Clock> clock);

  // The bodies, run on the strand.
  std::string makeTokenNow();
  void pruneNow();
  void cancelWaiterNow(const std::string& token, WaiterID waiter);
  void removeWaiterNow(const std::string& token, WaiterID waiter);

  Strand strand_;
  Generate generate_;
  std::shared_ptr<Clock> clock_;
  std::unordered_map<std::string, std::optional<std::string>> taskByToken_;
  std::unordered_map<std::string, std::string> tokenByTask_;
  std::unordered_map<std::string, bool> writesConfinedByTask_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, std::map<WaiterID, std::shared_ptr<Box>>> waiters_;
  WaiterID nextWaiter_ = 0;
};

}  // namespace mobrel::kit
