/*
 * Keeps tokens and tasks mapped to each other and parks callers until a token is bound. Each
 * public operation wraps its work in a coroutine that onStrand runs, so the maps need no lock; the
 * helpers ending in Now must already be on the strand. order_ lists tokens oldest first and
 * decides which are forgotten, along with their bindings and waiters. waitForTask registers a
 * one-shot box on the strand, awaits it in the caller's coroutine and goes back to the strand to
 * remove it. Binding, pruning, the timer and the caller's cancellation can each release that box.
 */
#include "MobrelConnectorKit/store/task_context_registry.hpp"

#include "MobrelConnectorKit/runtime/spawned_task.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/this_coro.hpp>

#include <stdexcept>
#include <utility>
#include <vector>

namespace mobrel::kit {
namespace asio = boost::asio;

namespace RandomID {

std::string generate(std::size_t byteCount) {
  std::vector<unsigned char> bytes(byteCount);
  // Zero bytes skip the random source and give an empty string.
  if (byteCount > 0 && RAND_bytes(bytes.data(), static_cast<int>(byteCount)) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a terminating
  // NUL: 32 bytes need 4 * 11 + 1 = 45.
  std::string encoded(4 * ((byteCount + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes.data(),
                                     static_cast<int>(byteCount));
  // The returned length leaves out the NUL, so 32 bytes give 44 characters here.
  encoded.resize(static_cast<std::size_t>(length));
  std::string out;
  out.reserve(encoded.size());
  for (char c : encoded) {
    // For 32 bytes one "=" is dropped, leaving 43 characters. The two replacements below make the
    // text usable in URLs.
    if (c == '=') continue;
    out += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  // Wipes the raw bytes in a way the optimiser may not remove, unlike a plain memset before the
  // buffer is freed.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

}  // namespace RandomID

TaskContextRegistry::TaskContextRegistry(Executor executor, Generate generate, std::shared_ptr<Clock> clock)
    : strand_(makeStrand(executor)), generate_(std::move(generate)), clock_(std::move(clock)) {}

std::shared_ptr<TaskContextRegistry> TaskContextRegistry::make(Executor executor, Generate generate,
                                                               std::shared_ptr<Clock> clock) {
  // An empty generator or null clock passed explicitly also gets the default, so the registry
  // never holds an empty one.
  if (!generate) generate = defaultGenerate();
  if (!clock) clock = RealClock::shared();
  return std::shared_ptr<TaskContextRegistry>(
      new TaskContextRegistry(std::move(executor), std::move(generate), std::move(clock)));
}

TaskContextRegistry::Generate TaskContextRegistry::defaultGenerate() {
  return [] { return RandomID::generate(tokenBytes); };
}

std::string TaskContextRegistry::makeTokenNow() {
  // Candidates are drawn until one is not yet known, so a custom generator must sooner or later
  // return a new string.
  std::string candidate = generate_();
  while (taskByToken_.contains(candidate)) candidate = generate_();
  // The map and order_ gain and lose a token together; pruneNow() relies on order_ naming every
  // known token.
  taskByToken_.emplace(candidate, std::nullopt);
  order_.push_back(candidate);
  // Run after the new token is appended at the back: with 1001 tokens the front one goes and the
  // new one stays.
  pruneNow();
  return candidate;
}

void TaskContextRegistry::pruneNow() {
  while (order_.size() > capacity) {
    std::string oldest = std::move(order_.front());
    order_.pop_front();
    if (auto it = taskByToken_.find(oldest); it != taskByToken_.end()) {
      if (it->second) {
        // A task bound since to a newer token keeps that one.
        if (auto bound = tokenByTask_.find(*it->second); bound != tokenByTask_.end() && bound->second == oldest) {
          tokenByTask_.erase(bound);
          // The note about writes goes with the task's current token, so it cannot outlast the
          // binding it was made under.
          writesConfinedByTask_.erase(*it->second);
        }
      }
      taskByToken_.erase(it);
    }
    if (auto w = waiters_.find(oldest); w != waiters_.end()) {
      // The waiters are taken out of the map before they are released, so their later removal
      // finds no entry and does nothing.
      auto released = std::move(w->second);
      waiters_.erase(w);
      for (auto& [id, box] : released) box->resumeReturning(std::nullopt);
    }
  }
}

void TaskContextRegistry::cancelWaiterNow(const std::string& token, WaiterID waiter) {
  if (auto w = waiters_.find(token); w != waiters_.end()) {
    // A waiter already released by bind() or pruneNow() is no longer in the map, so a late timer
    // does nothing here.
    if (auto box = w->second.find(waiter); box != w->second.end()) box->second->resumeReturning(std::nullopt);
  }
  removeWaiterNow(token, waiter);
}

void TaskContextRegistry::removeWaiterNow(const std::string& token, WaiterID waiter) {
  auto w = waiters_.find(token);
  if (w == waiters_.end()) return;
  w->second.erase(waiter);
  // A token without waiters keeps no empty entry behind.
  if (w->second.empty()) waiters_.erase(w);
}

Awaitable<std::string> TaskContextRegistry::makeToken() {
  // The body holds this reference, so the registry stays alive until the strand has run it, even
  // if the caller drops its own. The other operations do the same.
  auto self = shared_from_this();
  auto body = [self]() -> Awaitable<std::string> { co_return self->makeTokenNow(); };
  co_return co_await onStrand(strand_, std::move(body));
}

Awaitable<std::string> TaskContextRegistry::token(std::string taskId) {
  auto self = shared_from_this();
  auto body = [self, taskId = std::move(taskId)]() -> Awaitable<std::string> {
    // Lookup and issue form one strand step without a suspension, so two simultaneous calls for
    // one task get the same token.
    if (auto it = self->tokenByTask_.find(taskId); it != self->tokenByTask_.end()) co_return it->second;
    std::string fresh = self->makeTokenNow();
    if (!taskId.empty()) {
      // No waiters need releasing here: the token has not been handed to anyone yet.
      self->taskByToken_[fresh] = taskId;
      self->tokenByTask_[taskId] = fresh;
    }
    co_return fresh;
  };
  co_return co_await onStrand(strand_, std::move(body));
}

Awaitable<bool> TaskContextRegistry::bind(std::string token, std::string taskId) {
  auto self = shared_from_this();
  auto body = [self, token = std::move(token), taskId = std::move(taskId)]() -> Awaitable<bool> {
    auto it = self->taskByToken_.find(token);
    if (it == self->taskByToken_.end() || taskId.empty()) co_return false;
    it->second = taskId;
    // The latest binding is what token() and existingToken() return. An earlier token of the same
    // task still leads to the task until it is pruned.
    self->tokenByTask_[taskId] = token;
    if (auto w = self->waiters_.find(token); w != self->waiters_.end()) {
      auto released = std::move(w->second);
      self->waiters_.erase(w);
      for (auto& [id, box] : released) box->resumeReturning(taskId);
    }
    co_return true;
  };
  co_return co_await onStrand(strand_, std::move(body));
}

Awaitable<std::optional<std::string>> TaskContextRegistry::existingToken(std::string taskId) {
  auto self = shared_from_this();
  auto body = [self, taskId = std::move(taskId)]() -> Awaitable<std::optional<std::string>> {
    if (auto it = self->tokenByTask_.find(taskId); it != self->tokenByTask_.end()) co_return it->second;
    co_return std::nullopt;
  };
  co_return co_await onStrand(strand_, std::move(body));
}

Awaitable<void> TaskContextRegistry::noteWritesConfined(std::string taskId, bool confined) {
  auto self = shared_from_this();
  auto body = [self, taskId = std::move(taskId), confined]() -> Awaitable<void> {
    // A note for a task without a token would never be removed, since pruneNow() erases notes only
    // along with a binding.
    if (self->tokenByTask_.contains(taskId)) self->writesConfinedByTask_[taskId] = confined;
    co_return;
  };
  co_await onStrand(strand_, std::move(body));
}

Awaitable<bool> TaskContextRegistry::writesConfined(std::string taskId) {
  auto self = shared_from_this();
  auto body = [self, taskId = std::move(taskId)]() -> Awaitable<bool> {
    const auto it = self->writesConfinedByTask_.find(taskId);
    co_return it != self->writesConfinedByTask_.end() && it->second;
  };
  co_return co_await onStrand(strand_, std::move(body));
}

Awaitable<std::optional<std::string>> TaskContextRegistry::task(std::string token) {
  auto self = shared_from_this();
  auto body = [self, token = std::move(token)]() -> Awaitable<std::optional<std::string>> {
    // The stored value is itself optional, so a known but unbound token gives the same empty
    // answer as an unknown one.
    if (auto it = self->taskByToken_.find(token); it != self->taskByToken_.end()) co_return it->second;
    co_return std::nullopt;
  };
  co_return co_await onStrand(strand_, std::move(body));
}

Awaitable<std::optional<std::string>> TaskContextRegistry::waitForTask(std::string token, Clock::Duration timeout) {
  auto self = shared_from_this();
  // What the strand step hands back. Without a box the answer is final, even when empty; with one,
  // the caller must wait and then clean up.
  struct Registered {
    std::optional<std::string> answer;  // known at once: no wait
    WaiterID id = 0;
    std::shared_ptr<Box> box;
    SpawnedTask<void> timer;
  };
  auto enter = [self, token, timeout]() -> Awaitable<Registered> {
    Registered out;
    auto it = self->taskByToken_.find(token);
    // An unknown token, a bound one or a time-out of zero or less is answered at once, just as
    // task() would. Checking and registering in the same strand step means no bind() can slip in
    // between and be missed.
    if (it == self->taskByToken_.end() || it->second || timeout <= Clock::Duration::zero()) {
      if (it != self->taskByToken_.end()) out.answer = it->second;
      co_return out;
    }
    out.id = ++self->nextWaiter_;
    out.box = Box::make();
    self->waiters_[token].emplace(out.id, out.box);
    // The timer holds the registry weakly, so a sleeping timer alone does not keep it alive.
    std::weak_ptr<TaskContextRegistry> weak = self;
    auto clock = self->clock_;
    const WaiterID id = out.id;
    auto expire = [weak, clock, token, id, timeout]() -> Awaitable<void> {
      co_await clock->sleep(timeout);  // throws when the wait ended first and cancelled it
      if (auto registry = weak.lock()) co_await registry->cancelWaiter(token, id);
    };
    out.timer = spawnTask(self->strand_, std::move(expire));
    co_return out;
  };
  Registered registered = co_await onStrand(strand_, std::move(enter));
  if (!registered.box) co_return registered.answer;

  // The caller's own cancellation is seen here, in the caller's coroutine (it does not reach
  // work spawned on the strand): a cancelled caller gets nothing at once instead of waiting
  // out the time-out.
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    // The handler owns a share of the box, so it does not depend on this coroutine's locals.
    slot.assign([box = registered.box](asio::cancellation_type) { box->resumeReturning(std::nullopt); });
  }
  std::optional<std::string> result;
  try {
    result = co_await registered.box->value();
  } catch (const std::exception&) {
    // Only a cancellation that arrived before the wait began lands here: nothing.
  }
  // The handler is taken off once the wait is over, so a later cancellation no longer reaches the
  // box.
  if (slot.is_connected()) slot.clear();
  // Without this the timer would sleep out its full time after an early answer.
  registered.timer.cancel();
  // A cancelled caller still takes its waiter out; the cancellation must not fail that step.
  co_await asio::this_coro::reset_cancellation_state();
  // Needed mainly after the caller's cancellation, which releases the box but leaves it in the
  // map. After a bind, a time-out or pruning the entry is already gone.
  auto leave = [self, token = std::move(token), id = registered.id]() -> Awaitable<void> {
    self->removeWaiterNow(token, id);
    co_return;
  };
  co_await onStrand(strand_, std::move(leave));
  co_return result;
}

Awaitable<void> TaskContextRegistry::cancelWaiter(std::string token, WaiterID waiter) {
  auto self = shared_from_this();
  auto body = [self, token = std::move(token), waiter]() -> Awaitable<void> {
    self->cancelWaiterNow(token, waiter);
    co_return;
  };
  co_await onStrand(strand_, std::move(body));
}

Awaitable<void> TaskContextRegistry::removeWaiter(std::string token, WaiterID waiter) {
  auto self = shared_from_this();
  auto body = [self, token = std::move(token), waiter]() -> Awaitable<void> {
    // Does not resume the box, so anyone still awaiting it must be released some other way.
    self->removeWaiterNow(token, waiter);
    co_return;
  };
  co_await onStrand(strand_, std::move(body));
}

Awaitable<void> TaskContextRegistry::prune() {
  auto self = shared_from_this();
  auto body = [self]() -> Awaitable<void> {
    // Issuing a token prunes by itself, so the capacity holds without calls to this.
    self->pruneNow();
    co_return;
  };
  co_await onStrand(strand_, std::move(body));
}

Awaitable<std::size_t> TaskContextRegistry::tokenCount() {
  auto self = shared_from_this();
  // Counts bound and unbound tokens alike.
  auto body = [self]() -> Awaitable<std::size_t> { co_return self->taskByToken_.size(); };
  co_return co_await onStrand(strand_, std::move(body));
}

Awaitable<std::size_t> TaskContextRegistry::waiterCount() {
  auto self = shared_from_this();
  auto body = [self]() -> Awaitable<std::size_t> {
    std::size_t n = 0;
    // Adds up waiters, not tokens: two on one token and one on another give 3.
    for (const auto& [token, boxes] : self->waiters_) n += boxes.size();
    co_return n;
  };
  co_return co_await onStrand(strand_, std::move(body));
}

}  // namespace mobrel::kit
