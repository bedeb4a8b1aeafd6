// Stands in front of the handler of every tunnel connection (the tunnel wraps each handler it
// makes in one), so that whatever serves a preview (a local port, the workspace and the
// origins it passes traffic to, an origin added later) holds no more than this for the relay.
//
// Frames are not sealed, so the relay alone can open requests and never end them. A request
// whose body is still arriving (from its "req" to its "end" or "abort"; one that expects no
// body, LocalHTTPForwarder::expectsNoBody, is never pending) counts against kMaxPendingRequests,
// and the bytes of all such bodies together against kMaxPendingBodyBytes. A request past either
// bound is answered 503 "too many pending requests"; one that gets no frame for
// kPendingStallTimeout is answered 408 "request body stalled". Either way the inner handler is
// handed an "abort" for it, so it lets go of what it holds, and later frames of it go nowhere.
// A body that grows past kMaxBodyBytes is left to the inner handler, which refuses it with its
// own answer. "data" frames of a request that is not pending are dropped here.
//
// The inner handler is called one frame at a time, as the tunnel promises, also for the aborts
// of stalled requests that the watch sends between the tunnel's frames. Never throws.
#pragma once

#include "MobrelAgentCore/previews/preview_tunnel_handler.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace mobrel::core {

class BoundedTunnelHandler final : public PreviewTunnelHandler, public std::enable_shared_from_this<BoundedTunnelHandler> {
 public:
  static constexpr std::size_t kMaxPendingRequests = 16;
  static constexpr std::size_t kMaxPendingBodyBytes = 64 * 1024 * 1024;
  static constexpr std::chrono::seconds kPendingStallTimeout{30};
  // What every handler refuses as one body (413, or an error frame).
  static constexpr std::size_t kMaxBodyBytes = 16'777'216;

  // `clock`: none is the real clock.
  static std::shared_ptr<BoundedTunnelHandler> make(kit::Executor executor, std::shared_ptr<PreviewTunnelHandler> inner,
                                                    std::shared_ptr<PreviewFrameSink> sink,
                                                    std::shared_ptr<kit::Clock> clock = nullptr);
  ~BoundedTunnelHandler() override;

  kit::Awaitable<void> handle(PreviewTunnelFrame frame) override;
  kit::Awaitable<void> shutDown() override;

  struct Turn;

 private:
  BoundedTunnelHandler(kit::Executor executor, std::shared_ptr<PreviewTunnelHandler> inner, std::shared_ptr<PreviewFrameSink> sink,
                       std::shared_ptr<kit::Clock> clock);
  struct Pending {
    std::size_t bytes = 0;
    kit::Clock::SteadyTime lastFrame;
  };

  // Hands `frame` to the inner handler in its turn.
  kit::Awaitable<void> pass(PreviewTunnelFrame frame);
  void answerApart(std::int64_t id, int status, std::string message);
  // Under mutex_.
  void erasePending(std::map<std::int64_t, Pending>::iterator it);
  void watchStalls();
  static kit::Awaitable<void> dropStalled(std::weak_ptr<BoundedTunnelHandler> weak, std::shared_ptr<kit::Clock> clock);

  kit::Executor executor_;
  std::shared_ptr<PreviewTunnelHandler> inner_;
  std::shared_ptr<PreviewFrameSink> sink_;
  std::shared_ptr<kit::Clock> clock_;
  std::shared_ptr<Turn> turn_;  // one call into inner_ at a time
  std::mutex mutex_;
  std::map<std::int64_t, Pending> pending_;
  std::size_t pendingBytes_ = 0;
  std::set<std::int64_t> aborting_;  // stalled, their abort not yet handed to inner_
  bool watching_ = false;
  bool isShutDown_ = false;
};

}  // namespace mobrel::core
