// A frame sink for handler tests: keeps every frame sent, in order, and can be told to refuse.
#pragma once

#include "MobrelAgentCore/previews/preview_tunnel_handler.hpp"
#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace mobrel::core::previewtest {

class RecordingSink final : public PreviewFrameSink {
 public:
  kit::Awaitable<bool> send(PreviewTunnelFrame frame) override {
    std::shared_ptr<kit::AsyncEvent> gate;
    {
      std::lock_guard lock(mutex_);
      gate = gate_;
    }
    if (gate) co_await gate->wait();
    if (refusing) co_return false;
    // The encoder decides as the tunnel's sink does.
    if (std::holds_alternative<PreviewTunnelFrameError>(PreviewTunnelFrame::encode(frame))) co_return false;
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
    }
    queue_.tryPush(std::move(frame));
    co_return true;
  }

  // The next frame sent (for any id), within kTestTimeout.
  kit::Awaitable<PreviewTunnelFrame> next() {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, testing::kTestTimeout);
    auto outcome = co_await (queue_.pop() || timer.async_wait(boost::asio::use_awaitable));
    if (outcome.index() == 1 || !std::get<0>(outcome)) throw std::runtime_error("no frame in time");
    co_return std::move(*std::get<0>(outcome));
  }

  // Frames until (and with) the "end" or "error" of `id`; frames of other ids are skipped.
  kit::Awaitable<std::vector<PreviewTunnelFrame>> exchange(std::int64_t id) {
    std::vector<PreviewTunnelFrame> out;
    for (;;) {
      auto frame = co_await next();
      if (frame.id != id) continue;
      out.push_back(frame);
      if (frame.as<PreviewTunnelFrame::End>() || frame.as<PreviewTunnelFrame::Error>()) co_return out;
    }
  }

  std::vector<PreviewTunnelFrame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

  // A slow phone: sends wait from hold() until release().
  void hold() {
    std::lock_guard lock(mutex_);
    if (!gate_) gate_ = std::make_shared<kit::AsyncEvent>();
  }
  void release() {
    std::shared_ptr<kit::AsyncEvent> gate;
    {
      std::lock_guard lock(mutex_);
      gate = std::exchange(gate_, nullptr);
    }
    if (gate) gate->set();
  }

  std::atomic<bool> refusing{false};

 private:
  mutable std::mutex mutex_;
  std::vector<PreviewTunnelFrame> frames_;
  std::shared_ptr<kit::AsyncEvent> gate_;
  kit::AsyncQueue<PreviewTunnelFrame> queue_{1 << 20};
};

}  // namespace mobrel::core::previewtest
