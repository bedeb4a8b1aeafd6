// Time as an injected dependency, so that time-dependent logic runs on virtual time in tests.
//
// Clock::now() is wall time (what goes on the wire and into files); steadyNow() is monotonic
// time for deadlines and intervals. sleep(d) suspends the awaiting coroutine for d and resumes
// it on its own executor (its strand); a duration of zero or less still yields once. A sleep
// whose coroutine is cancelled throws boost::system::system_error(operation_aborted).
// Implementations are safe from any thread.
//
// RealClock sleeps on an asio::steady_timer. ManualClock stands still until advance(d), which
// moves both times forward and wakes, earliest deadline first (ties in the order they began),
// every sleeper whose deadline has been reached; a sleeper that sleeps again during advance
// waits for the next one. waitForSleepers(n) lets a test wait until the code under test is
// asleep before advancing, so nothing depends on real time.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"

#include <chrono>
#include <cstddef>
#include <memory>

namespace mobrel::kit {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual SteadyTime steadyNow() const = 0;
  virtual Awaitable<void> sleep(Duration duration) = 0;

  Awaitable<void> sleepUntil(SteadyTime deadline) { return sleep(deadline - steadyNow()); }
};

class RealClock final : public Clock {
 public:
  // The process's one real clock.
  static std::shared_ptr<RealClock> shared();

  WallTime now() const override;
  SteadyTime steadyNow() const override;
  Awaitable<void> sleep(Duration duration) override;
};

class ManualClock final : public Clock {
 public:
  // Wall time starts at `start` (default 2026-01-01T00:00:00Z); steady time at a fixed point.
  explicit ManualClock(WallTime start = defaultStart());
  ~ManualClock() override;

  WallTime now() const override;
  SteadyTime steadyNow() const override;
  Awaitable<void> sleep(Duration duration) override;

  void advance(Duration by);
  // Sleepers now waiting.
  std::size_t sleepers() const;
  // Completes once at least `count` sleepers wait (at once if they already do).
  Awaitable<void> waitForSleepers(std::size_t count);

  static WallTime defaultStart();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mobrel::kit
