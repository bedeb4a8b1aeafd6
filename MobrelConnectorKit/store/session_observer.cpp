/*
 * Reads one agent's sessions on demand and on a timer, and turns each result into a store update
 * or a failure count, plus a status text. The loop of start() and refresh() both go through
 * schedulePoll(), which chains every new poll behind the task kept in tail_. poll() then reads on
 * a separate thread and sorts the outcome. The mutex covers the status text, the failure count and
 * the two task handles, and is released before anything is awaited. The free functions at the top
 * build names and project lists from task data.
 */
#include "MobrelConnectorKit/store/session_observer.hpp"

#include "MobrelConnectorKit/runtime/pending_op.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <thread>
#include <unordered_map>
#include <variant>

namespace mobrel::kit {

using protocol::Project;
using protocol::TaskRecord;
using protocol::TaskSource;

std::string SessionFormatting::clipped(std::string_view text, std::size_t limit) {
  // Trimming comes first, so leading blanks use up none of the limit. The cut can still leave a
  // blank at the end: "ab cd" with a limit of 3 gives "ab ".
  return protocol::unicode::prefixCharacters(protocol::unicode::trimmed(text), limit);
}

std::string SessionFormatting::projectName(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // A path made only of slashes has been stripped to nothing by now and has no name.
  if (path.empty()) return std::string();
  const auto slash = path.rfind('/');
  // "/Users/me/app//" arrives here as "/Users/me/app" and gives "app"; a path without a slash is
  // its own name.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<Project> SessionFormatting::projects(const std::vector<TaskRecord>& tasks, const std::string& agentId) {
  std::unordered_map<std::string, std::string> latest;
  for (const auto& task : tasks) {
    if (task.projectPath.empty()) continue;
    auto [it, inserted] = latest.try_emplace(task.projectPath, task.updatedAt);
    // Times are compared as text, here and in the sort, so "newest" holds only as far as the text
    // of updatedAt sorts by time.
    if (!inserted && it->second < task.updatedAt) it->second = task.updatedAt;
  }
  std::vector<std::pair<std::string, std::string>> ordered(latest.begin(), latest.end());
  // Equal times fall back to the path. The map's iteration order is unspecified, so without this
  // the list could change order between polls with the same data.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<Project> out;
  out.reserve(ordered.size());
  for (auto& [path, at] : ordered) {
    out.push_back(Project{.agentId = agentId,
                          .path = path,
                          .name = projectName(path),
                          .lastUsedAt = at,
                          .pinned = false,
                          .autoApprove = std::nullopt});
  }
  return out;
}

std::string_view sessionSourceDisplayName(TaskSource source) {
  switch (source) {
    case TaskSource::codex: return "Codex";
    case TaskSource::claude: return "Claude";
    case TaskSource::hermes: return "Hermes";
    case TaskSource::pi: return "Pi";
    case TaskSource::openclaw: return "OpenClaw";
    case TaskSource::acp: return "Agent";
    case TaskSource::dsh: return "DeepSeek Harness";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, which lets
  // compilers warn when a new source lacks a case.
  return "Agent";
}

SessionObserver::SessionObserver(Options options)
    : source_(options.source),
      store_(std::move(options.store)),
      provider_(std::move(options.provider)),
      interval_(std::move(options.interval)),
      statusObserver_(std::move(options.statusObserver)),
      clock_(std::move(options.clock)),
      executor_(std::move(options.executor)),
      statusText_("尚未读取 " + std::string(sessionSourceDisplayName(source_))) {}

std::shared_ptr<SessionObserver> SessionObserver::create(Options options) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required:
  // start() and schedulePoll() use weak_from_this().
  return std::shared_ptr<SessionObserver>(new SessionObserver(std::move(options)));
}

SessionObserver::~SessionObserver() {
  // No lock is needed, since no other owner is left. The cancel also wakes a loop that is asleep,
  // which would otherwise wait out its pause before noticing.
  if (loop_) loop_->cancel();
}

std::string SessionObserver::statusText() const {
  std::lock_guard lock(mutex_);
  return statusText_;
}

int SessionObserver::consecutiveFailures() const {
  std::lock_guard lock(mutex_);
  return consecutiveFailures_;
}

// Tells whether a loop handle is held, that is, whether start() was called without a later stop().
bool SessionObserver::isRunning() const {
  std::lock_guard lock(mutex_);
  return loop_.has_value();
}

void SessionObserver::start() {
  std::lock_guard lock(mutex_);
  if (loop_) return;
  loop_ = spawnTask(executor_, [weak = weak_from_this(), clock = clock_]() -> Awaitable<void> {
    // Never start inline in the spawner, which may hold a lock this body takes.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    for (;;) {
      Clock::Duration pause{};
      {
        // The strong reference lives only in this block. During the sleep the loop holds just the
        // clock, so it does not keep the observer alive.
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->schedulePoll();
        // Asked anew after each poll, so a changed interval applies from the next pause.
        pause = co_await self->interval_();
      }
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
      co_await clock->sleep(pause);  // a cancelled sleep throws and ends the loop
    }
  });
}

void SessionObserver::stop() {
  std::lock_guard lock(mutex_);
  if (loop_) loop_->cancel();
  // Clearing the handle lets start() begin a new loop. tail_ stays, so the first poll of that loop
  // still queues behind one that is running.
  loop_.reset();
}

Awaitable<void> SessionObserver::refresh() { co_await schedulePoll(); }

Awaitable<void> SessionObserver::schedulePoll() {
  SpawnedTask<void> task;
  {
    std::lock_guard lock(mutex_);
    // Taking the old tail and storing the new one under a single lock fixes the order: two callers
    // can never queue behind the same poll.
    std::optional<SpawnedTask<void>> previous = tail_;
    task = spawnTask(executor_, [weak = weak_from_this(), previous]() -> Awaitable<void> {
    // Never start inline in the spawner, which may hold a lock this body takes.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      if (previous) {
        // A failed or cancelled predecessor must not stop this poll; its error belongs to whoever
        // waited for it.
        try {
          co_await previous->wait();
        } catch (...) {
        }
      }
      if (auto self = weak.lock()) co_await self->poll();
    });
    tail_ = task;
  }
  // Waited for without the lock, because the poll takes the same mutex to record its result.
  co_await task.wait();
}

void SessionObserver::setStatus(std::string text) {
  {
    std::lock_guard lock(mutex_);
    statusText_ = text;
  }
  // Called after the lock is released, so the callback may call statusText() without deadlocking.
  if (statusObserver_) statusObserver_(text);
}

namespace {

using Outcome = std::variant<SessionSnapshotSource::Sessions, std::exception_ptr>;

// A read's wait for its answer. The answer comes from the read's own thread, and belongs to
// the poll's execution context: once that context has shut down, an answer that comes later
// touches nothing of it (the read may outlive whoever waited for it).
struct ReadWait {
  explicit ReadWait(detail::PendingOpPtr<std::optional<Outcome>> pending) : op(std::move(pending)) {}
  detail::ContextBoundOp<std::optional<Outcome>> op;
  void cancelWaiter(std::uint64_t) { op.complete(detail::operationAborted(), std::nullopt); }
};

// Reads `source` on a thread of its own: files and databases may be slow, and no strand waits.
Awaitable<Outcome> readOnAThreadOfItsOwn(std::shared_ptr<SessionSnapshotSource> source, std::string agentId) {
  auto start = [&source, &agentId](detail::PendingOpPtr<std::optional<Outcome>> op,
                                   boost::asio::cancellation_slot slot) {
    // Shared by the reading thread and the cancel handler, as either may finish last.
    auto wait = std::make_shared<ReadWait>(std::move(op));
    detail::onCancel(slot, wait, 0);
    try {
      std::thread([wait, source = std::move(source), agentId = std::move(agentId)] {
        std::optional<Outcome> outcome;
        // An exception leaving a thread's function would terminate the process, so it travels to
        // the poll as a value.
        try {
          outcome.emplace(source->readSnapshot(agentId));
        } catch (...) {
          outcome.emplace(std::current_exception());
        }
        wait->op.complete(nullptr, std::move(outcome));
      }).detach();
    } catch (...) {
      // std::thread throws when no thread can be started. Completing the wait here turns that into
      // a failed read instead of a wait without end.
      wait->op.complete(nullptr, Outcome(std::current_exception()));
    }
  };
  co_return std::move(*co_await detail::suspend<std::optional<Outcome>>(std::move(start)));
}

}  // namespace

Awaitable<void> SessionObserver::poll() {
  const std::string agentId = store_->identity().agentId();
  const std::string name(sessionSourceDisplayName(source_));
  std::optional<Outcome> outcome;
  try {
    std::shared_ptr<SessionSnapshotSource> source = provider_ ? provider_() : nullptr;
    // A missing provider and a provider that returns null both count as an ordinary failed read.
    if (!source) throw std::runtime_error("no session source");
    outcome = co_await readOnAThreadOfItsOwn(std::move(source), agentId);
  } catch (const boost::system::system_error& error) {
    // Cancellation of the poll passes through: it changes neither the failure count nor the
    // status. Errors thrown by the read itself arrive inside the outcome instead.
    if (error.code() == boost::asio::error::operation_aborted) throw;
    outcome = Outcome(std::current_exception());
  } catch (...) {
    outcome = Outcome(std::current_exception());
  }
  if (auto* sessions = std::get_if<SessionSnapshotSource::Sessions>(&*outcome)) {
    // Counted before the move below, which leaves the vector's contents unspecified.
    const std::size_t count = sessions->tasks.size();
    store_->replaceTasks(source_, std::move(sessions->tasks), std::move(sessions->projects));
    {
      std::lock_guard lock(mutex_);
      consecutiveFailures_ = 0;
    }
    setStatus(name + "：" + std::to_string(count) + " 个任务（7 天内）");
    co_return;
  }
  try {
    // Rethrown only to sort the error by type. An unavailable source ends the run of failures and
    // shows its message at once; other errors are counted.
    std::rethrow_exception(std::get<std::exception_ptr>(*outcome));
  } catch (const SessionSourceUnavailable& unavailable) {
    {
      std::lock_guard lock(mutex_);
      consecutiveFailures_ = 0;
    }
    setStatus(unavailable.message());
  } catch (const std::exception& error) {
    int failures;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock, so the log line and the threshold test use the same number.
      failures = ++consecutiveFailures_;
    }
    platform::log("sessionobserver")
        ->error("{} poll failed ({}): {}", name, failures, platform::privateText(error.what()));
    // With a threshold of 3, the first two failures in a row leave the previous status standing;
    // the third and later ones show the error.
    if (failures >= failureThreshold) setStatus("读取 " + name + " 失败：" + error.what());
  } catch (...) {
    int failures;
    {
      std::lock_guard lock(mutex_);
      failures = ++consecutiveFailures_;
    }
    platform::log("sessionobserver")->error("{} poll failed ({}): {}", name, failures, "unknown error");
    if (failures >= failureThreshold) setStatus("读取 " + name + " 失败：unknown error");
  }
}

}  // namespace mobrel::kit
