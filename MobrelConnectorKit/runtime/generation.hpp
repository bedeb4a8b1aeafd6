// A generation counter: turns late callbacks of an older run into no-ops.
//
// The owner advances it when a run starts or stops and gives each run's callbacks the token
// of their run; a callback, once it is back on the owner's strand, acts only while
// isCurrent(token). Lock-free and safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace mobrel::kit {

class Generation {
 public:
  using Token = std::uint64_t;

  // Starts a new generation; every earlier token is stale from now on.
  Token advance() noexcept { return value_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  Token current() const noexcept { return value_.load(std::memory_order_acquire); }
  bool isCurrent(Token token) const noexcept { return token == current(); }

 private:
  std::atomic<Token> value_{0};
};

}  // namespace mobrel::kit
