// Runs a plain action on a connector's strand once a delay has passed on the connector's clock
// (a cancelled or failed sleep still runs it). The Pi and Hermes connectors use it to let go of
// a finished task's live ownership a moment after the run ends, unless another run has begun.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

namespace mobrel::connectors::pihermes {

// `action` is called on `strand`; it should hold its connector weakly.
template <class Action>
void runOnStrandAfter(kit::Strand strand, std::shared_ptr<kit::Clock> clock, kit::Clock::Duration delay, Action action) {
  auto later = [strand, clock = std::move(clock), delay, action = std::move(action)]() mutable -> kit::Awaitable<void> {
    try {
      co_await clock->sleep(delay);
    } catch (const std::exception&) {
    }
    auto run = [action = std::move(action)]() mutable -> kit::Awaitable<void> {
      action();
      co_return;
    };
    co_await kit::onStrand(strand, std::move(run));
  };
  boost::asio::co_spawn(strand, std::move(later), boost::asio::detached);
}

}  // namespace mobrel::connectors::pihermes
