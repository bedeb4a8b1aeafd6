/*
 * Races one inspection against a timer. The inspector runs as a task of its own and hands its
 * answer over through a one-slot queue, while the caller waits for the queue or the clock,
 * whichever is first. Both sides share ownership of the queue, so an inspector that ends late
 * still has a place for its answer after the caller has gone.
 */
#include "MobrelConnectorKit/dispatch/system_permission_inspection.hpp"

#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace mobrel::kit {

using protocol::SystemPermissionNotice;

Awaitable<std::optional<SystemPermissionNotice>> inspectSystemPermission(SystemPermissionInspector inspector,
                                                                         Clock::Duration limit,
                                                                         std::shared_ptr<Clock> clock,
                                                                         Executor executor) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto state = co_await boost::asio::this_coro::cancellation_state;
  // Checked before anything is spawned, so a cancelled caller or an empty inspector costs neither
  // a task nor a timer.
  if (state.cancelled() != boost::asio::cancellation_type::none || !inspector) co_return std::nullopt;
  if (limit < Clock::Duration::zero()) limit = Clock::Duration::zero();

  // Capacity one without overwriting: the first answer wins.
  auto box = std::make_shared<AsyncQueue<std::optional<SystemPermissionNotice>>>(1, OverflowPolicy::waitForRoom);
  auto look = spawnTask(executor, [inspector = std::move(inspector), box]() -> Awaitable<void> {
    std::optional<SystemPermissionNotice> notice;
    try {
      notice = co_await inspector();
    } catch (...) {
    }
    // Reached after a failed look too, with an empty notice, so the failure ends the wait at once
    // instead of using up the limit.
    box->tryPush(std::move(notice));
  });

  std::optional<SystemPermissionNotice> answer;
  try {
    auto outcome = co_await (box->pop() || clock->sleep(limit));
    if (outcome.index() == 0) {
      // Two layers of optional: the outer one is empty when the pop yielded nothing, the inner one
      // is the inspector's own answer and may be empty as well.
      if (auto value = std::get<0>(std::move(outcome))) answer = std::move(*value);
    }
  } catch (...) {
    answer.reset();
  }
  look.cancel();
  box->finish();
  co_return answer;
}

}  // namespace mobrel::kit
