// Shows the user's Codex threads on the phone without talking to Codex: every few seconds it
// asks whether Codex's databases are there, reads the threads of the last seven days and the
// recent projects on the blocking pool, makes them the Codex tasks and projects of the task
// store, and reports a short status (text, tasks waiting for the user, failures in a row).
// A failed read leaves the store's tasks; one that failed on the history alone
// (CodexHistoryUnreadable) adds the state database's threads the store lacks. A failure is
// logged once for as long as its reason stays the same.
//
// An actor on a strand of its own: every operation runs there and resumes the caller on its
// own executor. The availability check and the status observer are called on that strand;
// the interval closure is awaited from the loop's task.
//
// The loop runs one cycle, then waits the interval current at that moment, so a slow read
// delays the next cycle instead of overlapping it. The interval is held to [0.5 s, 3600 s]
// (not a number: 2 s), so a bad setting can neither spin the loop nor stall it forever. The
// loop holds the observer weakly between cycles: dropping the last reference ends it.
// stop() ends the loop; a cycle under way (its read included) still finishes, and stop()
// returns after it.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "connectors/codex/codex_thread_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::kit {
class BlockingPool;
class TaskStore;
}  // namespace mobrel::kit

namespace mobrel::connectors::codex {

class CodexObserver : public std::enable_shared_from_this<CodexObserver> {
 public:
  static constexpr int failureThreshold = 3;
  static constexpr double defaultInterval = 2.0;
  static constexpr double minimumInterval = 0.5;
  static constexpr double maximumInterval = 3600.0;
  static constexpr std::string_view initialText = "尚未读取 Codex";

  struct Status {
    std::string text;
    std::int64_t pendingCount = 0;
    int consecutiveFailures = 0;
    bool operator==(const Status&) const = default;
    std::size_t hashValue() const;
  };

  // Ready with a source to read, or unavailable with a text for the user.
  struct Availability {
    std::shared_ptr<CodexThreadSource> source;  // null when unavailable
    std::string text;
    static Availability ready(std::shared_ptr<CodexThreadSource> source) { return {std::move(source), {}}; }
    static Availability unavailable(std::string text) { return {nullptr, std::move(text)}; }
    bool isReady() const noexcept { return source != nullptr; }
  };

  using AvailabilityCheck = std::function<Availability()>;
  // Seconds until the next cycle.
  using Interval = std::function<kit::Awaitable<double>()>;
  using StatusObserver = std::function<void(const Status&)>;

  struct Options {
    std::shared_ptr<kit::TaskStore> store;
    AvailabilityCheck availability;
    Interval interval;  // absent: defaultInterval
    StatusObserver statusObserver;
    std::shared_ptr<kit::Clock> clock;           // default: the real clock
    std::shared_ptr<kit::BlockingPool> blocking;  // default: a private pool of one thread
    kit::Executor executor;
  };

  // Throws std::invalid_argument without a store or an availability check.
  static std::shared_ptr<CodexObserver> create(Options options);
  ~CodexObserver();
  CodexObserver(const CodexObserver&) = delete;
  CodexObserver& operator=(const CodexObserver&) = delete;

  kit::Awaitable<Status> status();
  kit::Awaitable<bool> isRunning();
  // Starts the loop unless it runs; its first cycle begins at once.
  kit::Awaitable<void> start();
  // Ends the loop (no further cycle starts) and waits for a cycle under way; the status
  // stays as it was.
  kit::Awaitable<void> stop();
  // One cycle now, returning when it is done.
  kit::Awaitable<void> refresh();
  // One read of a ready source and its publication.
  kit::Awaitable<void> poll(std::shared_ptr<CodexThreadSource> source);

  // The wait for an interval setting of `seconds`.
  static kit::Clock::Duration clampedInterval(double seconds);

 private:
  explicit CodexObserver(Options options);
  kit::Awaitable<void> cycle();
  void publish(Status status);
  void logFailure(const std::exception_ptr& cause) const;
  static kit::Awaitable<void> run(std::weak_ptr<CodexObserver> weak, std::shared_ptr<kit::Clock> clock);

  const std::shared_ptr<kit::TaskStore> store_;
  const AvailabilityCheck availability_;
  const Interval interval_;
  const StatusObserver statusObserver_;
  const std::shared_ptr<kit::Clock> clock_;
  const std::shared_ptr<kit::BlockingPool> blocking_;
  const kit::Executor executor_;
  kit::Strand strand_;

  // On the strand.
  Status status_{std::string(initialText), 0, 0};
  int consecutiveFailures_ = 0;
  // The reason of the failure last logged, until a read succeeds.
  std::optional<std::string> loggedFailure_;
  kit::SpawnedTask<void> loop_;
  // The loop's cycle under way; stop() waits for it.
  kit::SpawnedTask<void> loopCycle_;
};

}  // namespace mobrel::connectors::codex

template <>
struct std::hash<mobrel::connectors::codex::CodexObserver::Status> {
  std::size_t operator()(const mobrel::connectors::codex::CodexObserver::Status& status) const {
    return status.hashValue();
  }
};
