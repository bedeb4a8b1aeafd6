// A one-time event: set() once, and every wait(), before or after, completes.
//
// wait() resumes on the awaiting coroutine's own executor (its strand) and throws
// boost::system::system_error(operation_aborted) when that coroutine is cancelled while
// waiting. set() and isSet() may be called from any thread. Copies share one event.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"

#include <memory>

namespace mobrel::kit {

class AsyncEvent {
 public:
  AsyncEvent();

  void set() const;
  bool isSet() const;
  Awaitable<void> wait() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mobrel::kit
