// Building block of the kit's own awaitables (events, queues, the manual clock, the blocking
// pool): a coroutine suspends by handing a PendingOp to whoever will complete it later, from
// any thread. Completion is always posted to the awaiting coroutine's own executor, never run
// inline, so the awaiter resumes where it was (on its strand). A cancelled awaiter (its
// cancellation slot fired) is completed with operation_aborted by the owner's cancel hook.
//
// Owners keep PendingOps under their own mutex; completing one only posts, so it may be done
// with that mutex held. A PendingOp destroyed uncompleted (only at teardown) destroys the
// suspended coroutine without resuming it.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace mobrel::kit::detail {

class PendingOpBase {
 public:
  virtual ~PendingOpBase() = default;
  // The execution context the awaiter resumes on.
  virtual boost::asio::execution_context& context() const noexcept = 0;
};

// One suspended await, completed at most once.
template <class... Args>
class PendingOp : public PendingOpBase {
 public:
  virtual void complete(std::exception_ptr error, Args... args) = 0;
};

template <class... Args>
using PendingOpPtr = std::unique_ptr<PendingOp<Args...>>;

template <class Handler, class... Args>
class PendingOpFor final : public PendingOp<Args...> {
 public:
  explicit PendingOpFor(Handler&& handler)
      : work_(boost::asio::make_work_guard(handler)), handler_(std::move(handler)) {}

  void complete(std::exception_ptr error, Args... args) override {
    auto executor = work_.get_executor();
    boost::asio::post(executor, boost::asio::append(std::move(handler_), std::move(error), std::move(args)...));
    work_.reset();
  }

  boost::asio::execution_context& context() const noexcept override {
    return boost::asio::query(work_.get_executor(), boost::asio::execution::context);
  }

 private:
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

inline std::exception_ptr operationAborted() {
  return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

// Suspends the calling coroutine. `start(PendingOpPtr<Args...>, cancellation_slot)` runs
// during the await, on the caller's thread: it either completes the op at once or stores it
// (and may assign a cancel hook to the slot). The await yields void, the one Arg, or a tuple.
template <class... Args, class Start>
auto suspend(Start start) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, Args...)>(
      [](auto handler, Start start) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        using Handler = std::decay_t<decltype(handler)>;
        PendingOpPtr<Args...> op = std::make_unique<PendingOpFor<Handler, Args...>>(std::move(handler));
        start(std::move(op), slot);
      },
      boost::asio::use_awaitable, std::move(start));
}

// The waits of one execution context that are completed from threads outside it.
struct ContextWaits {
  std::mutex mutex;
  bool open = true;  // false once the context has begun to shut down
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::unique_ptr<PendingOpBase>> ops;
};

class ContextWaitsService final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ContextWaitsService(boost::asio::execution_context& context)
      : service(context), waits_(std::make_shared<ContextWaits>()) {}
  const std::shared_ptr<ContextWaits>& waits() const noexcept { return waits_; }

 private:
  // The context is going: its waits are destroyed now, with the rest of its pending work,
  // and no later completion reaches it.
  void shutdown() override {
    std::map<std::uint64_t, std::unique_ptr<PendingOpBase>> taken;
    {
      std::lock_guard lock(waits_->mutex);
      waits_->open = false;
      taken.swap(waits_->ops);
    }
    taken.clear();  // outside the lock: a frame that goes may hold further waits
  }

  std::shared_ptr<ContextWaits> waits_;
};

// A wait that a thread outside the awaiter's execution context completes (a blocking job's
// worker). It belongs to that context: completing takes the context's lock, which its
// shutdown takes too, so a completion never races the context's end, and one that comes
// after it does nothing. Completion and destruction may happen on any thread.
template <class... Args>
class ContextBoundOp {
 public:
  explicit ContextBoundOp(PendingOpPtr<Args...> op)
      : waits_(boost::asio::use_service<ContextWaitsService>(op->context()).waits()) {
    std::lock_guard lock(waits_->mutex);
    if (!waits_->open) {
      orphan_ = std::move(op);  // the context is ending: dropped with this object
      return;
    }
    id_ = waits_->next++;
    waits_->ops.emplace(id_, std::move(op));
  }
  ContextBoundOp(const ContextBoundOp&) = delete;
  ContextBoundOp& operator=(const ContextBoundOp&) = delete;
  ~ContextBoundOp() {
    std::unique_ptr<PendingOpBase> left;
    {
      std::lock_guard lock(waits_->mutex);
      if (auto found = waits_->ops.find(id_); found != waits_->ops.end()) {
        left = std::move(found->second);
        waits_->ops.erase(found);
      }
    }
  }

  // Completes the wait unless it was completed already or its context has shut down;
  // true when this call completed it.
  bool complete(std::exception_ptr error, Args... args) {
    std::lock_guard lock(waits_->mutex);
    auto found = waits_->ops.find(id_);
    if (found == waits_->ops.end()) return false;
    std::unique_ptr<PendingOpBase> op = std::move(found->second);
    waits_->ops.erase(found);
    static_cast<PendingOp<Args...>&>(*op).complete(std::move(error), std::move(args)...);
    return true;
  }

 private:
  std::shared_ptr<ContextWaits> waits_;
  std::uint64_t id_ = 0;
  std::unique_ptr<PendingOpBase> orphan_;
};

// Suspended awaits in arrival order, by id. Not synchronised: the owner's mutex guards it.
template <class Entry>
class WaitList {
 public:
  std::uint64_t add(Entry entry) {
    const auto id = next_++;
    entries_.emplace(id, std::move(entry));
    return id;
  }
  std::optional<Entry> take(std::uint64_t id) {
    auto found = entries_.find(id);
    if (found == entries_.end()) return std::nullopt;
    Entry entry = std::move(found->second);
    entries_.erase(found);
    return entry;
  }
  std::optional<Entry> takeFirst() {
    if (entries_.empty()) return std::nullopt;
    return take(entries_.begin()->first);
  }
  std::vector<Entry> takeAll() {
    std::vector<Entry> out;
    out.reserve(entries_.size());
    for (auto& [id, entry] : entries_) out.push_back(std::move(entry));
    entries_.clear();
    return out;
  }
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  std::map<std::uint64_t, Entry>& entries() noexcept { return entries_; }

 private:
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Entry> entries_;
};

// Makes a fired cancellation slot call `cancel(*owner, id)` while the owner lives (by default
// `owner->cancelWaiter(id)`). The hook runs in the canceller's context and must only lock the
// owner's mutex and complete the op with operationAborted().
template <class Owner, class Cancel>
void onCancel(boost::asio::cancellation_slot& slot, const std::shared_ptr<Owner>& owner, std::uint64_t id,
              Cancel cancel) {
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<Owner>(owner), id, cancel](boost::asio::cancellation_type type) {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto strong = weak.lock()) cancel(*strong, id);
  });
}

template <class Owner>
void onCancel(boost::asio::cancellation_slot& slot, const std::shared_ptr<Owner>& owner, std::uint64_t id) {
  onCancel(slot, owner, id, [](Owner& o, std::uint64_t i) { o.cancelWaiter(i); });
}

}  // namespace mobrel::kit::detail
