// One running phone terminal: it owns the pseudo-terminal, keeps the recent output for replay,
// gathers output that arrives in quick succession into fewer deliveries (at once from 64 KiB),
// hands output and the shell's exit to up to four listeners, records the exit, and keeps the
// idle mark the registry's reaper reads.
//
// An actor: every operation runs on the session's strand and the awaiting coroutine resumes on
// its own executor. The output pump, the exit watcher and the coalescing timer hold the
// session weakly: a dropped session's output is still read (the child never blocks on a full
// terminal) and discarded.
#pragma once

#include "MobrelAgentCore/terminals/pseudo_terminal.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelProtocol/terminal_records.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace mobrel::core {

class TerminalReplayBuffer {
 public:
  explicit TerminalReplayBuffer(std::size_t capacity) : capacity_(capacity) {}
  // Grows up to twice the capacity, then keeps a fresh copy of the last `capacity` bytes.
  void append(const TerminalBytes& bytes);
  // The last `capacity` bytes, started after a line feed, at an ESC, or past UTF-8
  // continuation bytes, so that the replay never begins inside a line's escape sequence or
  // character when older output was cut away.
  TerminalBytes contents() const;
  std::size_t stored() const noexcept { return storage_.size(); }
  bool trimmed() const noexcept { return trimmed_; }

 private:
  std::size_t capacity_;
  TerminalBytes storage_;
  bool trimmed_ = false;
};

struct TerminalEvent {
  enum class Kind { output, exit };
  Kind kind = Kind::output;
  TerminalBytes bytes;    // output
  std::int32_t code = 0;  // exit

  static TerminalEvent output(TerminalBytes bytes) { return {Kind::output, std::move(bytes), 0}; }
  static TerminalEvent exit(std::int32_t code) { return {Kind::exit, {}, code}; }
  bool operator==(const TerminalEvent&) const = default;
};

// Called on the session's strand; each call must return at once (only queue).
class TerminalListener {
 public:
  virtual ~TerminalListener() = default;
  virtual std::string listenerId() const = 0;
  virtual void deliver(TerminalEvent event) = 0;
  virtual void sessionEnded() = 0;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
 public:
  static constexpr std::size_t maxListeners = 4;

  struct Attached {
    TerminalBytes replay;
    std::optional<std::int32_t> exitCode;
  };

  static std::shared_ptr<TerminalSession> make(kit::Executor executor, std::string id, protocol::TerminalSessionInfo info,
                                               std::shared_ptr<PseudoTerminal> pty, std::size_t replayCapacity,
                                               std::chrono::milliseconds coalesce, WallClock now);

  const std::string& id() const noexcept { return id_; }

  // Starts the output pump and the exit watcher; `onEnd` runs once the exit is recorded.
  kit::Awaitable<void> start(std::function<kit::Awaitable<void>()> onEnd);
  // Nothing when four other listeners are attached; else flushes, registers the listener
  // (replacing one of the same id) and returns the replay and any recorded exit.
  kit::Awaitable<std::optional<Attached>> attach(std::shared_ptr<TerminalListener> listener);
  kit::Awaitable<void> markVerified(std::string listenerId);
  kit::Awaitable<void> detach(std::string listenerId);
  kit::Awaitable<void> flush();
  kit::Awaitable<void> close();

  // The attachment's input and resize: both do nothing once the shell has exited. The input
  // write answers false when the terminal refused the bytes (backlog full). Resizes are clamped
  // into the allowed dimension and recorded in the info.
  kit::Awaitable<bool> write(TerminalBytes bytes);
  kit::Awaitable<void> resize(std::int64_t cols, std::int64_t rows);

  kit::Awaitable<protocol::TerminalSessionInfo> info();
  // Output bytes waiting for the next delivery.
  kit::Awaitable<std::size_t> pendingOutput();
  kit::Awaitable<std::optional<std::chrono::system_clock::time_point>> idleSince();
  // The terminal, for the registry's sweeps.
  const std::shared_ptr<PseudoTerminal>& pty() const noexcept { return pty_; }

  TerminalSession(kit::Executor executor, std::string id, protocol::TerminalSessionInfo info,
                  std::shared_ptr<PseudoTerminal> pty, std::size_t replayCapacity, std::chrono::milliseconds coalesce,
                  WallClock now);

 private:
  static kit::Awaitable<void> pump(std::weak_ptr<TerminalSession> weak, std::shared_ptr<PseudoTerminal> pty);
  static kit::Awaitable<void> exitWatcher(std::weak_ptr<TerminalSession> weak, std::shared_ptr<PseudoTerminal> pty,
                                          std::function<kit::Awaitable<void>()> onEnd);
  static kit::Awaitable<void> timer(std::weak_ptr<TerminalSession> weak, std::shared_ptr<boost::asio::steady_timer> t,
                                    std::uint64_t generation);
  kit::Awaitable<void> handleExit(std::int32_t code);
  void flushNow();
  void onOutput(TerminalBytes chunk);

  kit::Strand strand_;
  std::string id_;
  protocol::TerminalSessionInfo info_;
  std::shared_ptr<PseudoTerminal> pty_;
  TerminalReplayBuffer replay_;
  TerminalBytes pending_;
  std::shared_ptr<boost::asio::steady_timer> flushTimer_;
  std::uint64_t timerGeneration_ = 0;
  std::map<std::string, std::shared_ptr<TerminalListener>> listeners_;
  std::set<std::string> verified_;
  bool outputEnded_ = false;
  std::optional<std::chrono::system_clock::time_point> idleSince_;
  std::chrono::milliseconds coalesce_;
  WallClock now_;
};

}  // namespace mobrel::core
