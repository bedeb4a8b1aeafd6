#include "MobrelAgentCore/terminals/terminal_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace mobrel::core {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kScanWindow = 4096;
constexpr auto kExitGrace = std::chrono::seconds(1);
constexpr auto kExitPoll = std::chrono::milliseconds(50);

bool isContinuation(std::uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// Sleeps; a cancelled or failed wait just returns.
asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}
}  // namespace

void TerminalReplayBuffer::append(const TerminalBytes& bytes) {
  storage_.insert(storage_.end(), bytes.begin(), bytes.end());
  if (storage_.size() > 2 * capacity_) {
    storage_ = TerminalBytes(storage_.end() - static_cast<std::ptrdiff_t>(capacity_), storage_.end());
    trimmed_ = true;
  }
}

TerminalBytes TerminalReplayBuffer::contents() const {
  if (!trimmed_ && storage_.size() <= capacity_) return storage_;
  const auto tail = storage_.end() - static_cast<std::ptrdiff_t>(std::min(capacity_, storage_.size()));
  const auto window = tail + static_cast<std::ptrdiff_t>(std::min<std::size_t>(kScanWindow, storage_.end() - tail));
  auto start = tail;
  if (const auto lf = std::find(tail, window, 0x0A); lf != window) {
    start = lf + 1;
  } else if (const auto esc = std::find(tail, window, 0x1B); esc != window) {
    start = esc;
  } else {
    for (int skipped = 0; skipped < 3 && start != storage_.end() && isContinuation(*start); ++skipped) ++start;
  }
  return TerminalBytes(start, storage_.end());
}

TerminalSession::TerminalSession(kit::Executor executor, std::string id, protocol::TerminalSessionInfo info,
                                 std::shared_ptr<PseudoTerminal> pty, std::size_t replayCapacity,
                                 std::chrono::milliseconds coalesce, WallClock now)
    : strand_(kit::makeStrand(executor)),
      id_(std::move(id)),
      info_(std::move(info)),
      pty_(std::move(pty)),
      replay_(replayCapacity),
      coalesce_(coalesce),
      now_(std::move(now)) {
  idleSince_ = now_();
}

std::shared_ptr<TerminalSession> TerminalSession::make(kit::Executor executor, std::string id,
                                                       protocol::TerminalSessionInfo info,
                                                       std::shared_ptr<PseudoTerminal> pty, std::size_t replayCapacity,
                                                       std::chrono::milliseconds coalesce, WallClock now) {
  return std::make_shared<TerminalSession>(std::move(executor), std::move(id), std::move(info), std::move(pty),
                                           replayCapacity, coalesce, std::move(now));
}

kit::Awaitable<void> TerminalSession::start(std::function<kit::Awaitable<void>()> onEnd) {
  auto self = shared_from_this();
  auto body = [self, onEnd = std::move(onEnd)]() mutable -> kit::Awaitable<void> {
    std::weak_ptr<TerminalSession> weak = self;
    asio::co_spawn(self->strand_, pump(weak, self->pty_), asio::detached);
    asio::co_spawn(self->strand_, exitWatcher(weak, self->pty_, std::move(onEnd)), asio::detached);
    co_return;
  };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<void> TerminalSession::pump(std::weak_ptr<TerminalSession> weak, std::shared_ptr<PseudoTerminal> pty) {
  while (auto chunk = co_await pty->output().pop()) {
    if (auto self = weak.lock()) self->onOutput(std::move(*chunk));
  }
  if (auto self = weak.lock()) self->outputEnded_ = true;
}

void TerminalSession::onOutput(TerminalBytes chunk) {
  replay_.append(chunk);
  pending_.insert(pending_.end(), chunk.begin(), chunk.end());
  if (pending_.size() >= protocol::TerminalLimits::outputChunk) {
    flushNow();
    return;
  }
  if (flushTimer_) return;
  flushTimer_ = std::make_shared<asio::steady_timer>(strand_, coalesce_);
  asio::co_spawn(strand_, timer(weak_from_this(), flushTimer_, ++timerGeneration_), asio::detached);
}

kit::Awaitable<void> TerminalSession::timer(std::weak_ptr<TerminalSession> weak,
                                            std::shared_ptr<asio::steady_timer> t, std::uint64_t generation) {
  co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
  auto self = weak.lock();
  if (!self || self->timerGeneration_ != generation || !self->flushTimer_) co_return;
  self->flushTimer_.reset();
  self->flushNow();
}

kit::Awaitable<void> TerminalSession::exitWatcher(std::weak_ptr<TerminalSession> weak,
                                                  std::shared_ptr<PseudoTerminal> pty,
                                                  std::function<kit::Awaitable<void>()> onEnd) {
  const std::int32_t code = co_await pty->waitExit();
  if (auto self = weak.lock()) co_await self->handleExit(code);
  if (onEnd) co_await onEnd();
}

kit::Awaitable<void> TerminalSession::handleExit(std::int32_t code) {
  // The exit and the end of the output are seen by two threads: give the last output a moment.
  const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  while (!outputEnded_ && std::chrono::steady_clock::now() < deadline) co_await sleepFor(kExitPoll);
  flushNow();
  info_.exited = protocol::TerminalSessionInfo::Exit{code};
  for (const auto& [id, listener] : listeners_) listener->deliver(TerminalEvent::exit(code));
  // Ends an output still held open and sweeps the background jobs left in the session.
  pty_->hangUp();
}

void TerminalSession::flushNow() {
  if (flushTimer_) {
    flushTimer_->cancel();
    flushTimer_.reset();
    ++timerGeneration_;
  }
  if (pending_.empty()) return;
  TerminalBytes all = std::move(pending_);
  pending_.clear();
  std::vector<TerminalBytes> pieces;
  for (std::size_t at = 0; at < all.size(); at += protocol::TerminalLimits::outputChunk) {
    const auto end = std::min(all.size(), at + protocol::TerminalLimits::outputChunk);
    pieces.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(end));
  }
  for (const auto& [id, listener] : listeners_)
    for (const auto& piece : pieces) listener->deliver(TerminalEvent::output(piece));
}

kit::Awaitable<std::optional<TerminalSession::Attached>> TerminalSession::attach(std::shared_ptr<TerminalListener> listener) {
  auto body = [self = shared_from_this(), listener = std::move(listener)]() -> kit::Awaitable<std::optional<Attached>> {
    const std::string id = listener->listenerId();
    if (self->listeners_.size() >= maxListeners && !self->listeners_.count(id)) co_return std::nullopt;
    self->flushNow();
    self->listeners_[id] = listener;
    Attached attached{self->replay_.contents(), std::nullopt};
    if (self->info_.exited) attached.exitCode = self->info_.exited->code;
    co_return attached;
  };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<void> TerminalSession::markVerified(std::string listenerId) {
  auto body = [self = shared_from_this(), listenerId = std::move(listenerId)]() -> kit::Awaitable<void> {
    if (!self->listeners_.count(listenerId)) co_return;
    if (self->verified_.insert(listenerId).second) self->idleSince_.reset();
  };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<void> TerminalSession::detach(std::string listenerId) {
  auto body = [self = shared_from_this(), listenerId = std::move(listenerId)]() -> kit::Awaitable<void> {
    if (self->listeners_.erase(listenerId) == 0) co_return;
    if (self->verified_.erase(listenerId) > 0 && self->verified_.empty()) self->idleSince_ = self->now_();
  };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<void> TerminalSession::flush() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<void> {
    self->flushNow();
    co_return;
  };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<void> TerminalSession::close() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<void> {
    self->flushNow();
    self->pty_->hangUp();
    auto taken = std::move(self->listeners_);
    self->listeners_.clear();
    self->verified_.clear();
    for (const auto& [id, listener] : taken) listener->sessionEnded();
    co_return;
  };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<bool> TerminalSession::write(TerminalBytes bytes) {
  auto body = [self = shared_from_this(), bytes = std::move(bytes)]() -> kit::Awaitable<bool> {
    if (self->info_.exited) co_return true;
    co_return self->pty_->write(bytes);
  };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<void> TerminalSession::resize(std::int64_t cols, std::int64_t rows) {
  auto body = [self = shared_from_this(), cols, rows]() -> kit::Awaitable<void> {
    if (self->info_.exited) co_return;
    const auto clamp = [](std::int64_t v) {
      return std::clamp<std::int64_t>(v, protocol::TerminalLimits::minDimension, protocol::TerminalLimits::maxDimension);
    };
    self->info_.cols = clamp(cols);
    self->info_.rows = clamp(rows);
    self->pty_->resize(static_cast<std::uint16_t>(self->info_.cols), static_cast<std::uint16_t>(self->info_.rows));
    co_return;
  };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<protocol::TerminalSessionInfo> TerminalSession::info() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<protocol::TerminalSessionInfo> { co_return self->info_; };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<std::size_t> TerminalSession::pendingOutput() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<std::size_t> { co_return self->pending_.size(); };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<std::optional<std::chrono::system_clock::time_point>> TerminalSession::idleSince() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<std::optional<std::chrono::system_clock::time_point>> {
    co_return self->idleSince_;
  };
  return kit::onStrand(strand_, std::move(body));
}

}  // namespace mobrel::core
