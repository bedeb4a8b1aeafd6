// Binds one tunnelled WebSocket ("/term/attach") to one terminal session: runs the sealed
// handshake, replays the terminal's recent output, relays output to the phone and input and
// resizes to the terminal, gates input on the workspace arm, bounds the output queued for the
// phone (1 MiB, then 4008 "slow consumer"), and ends the socket with one of the terminal close
// codes.
//
// A socket only takes one of the session's four places, and only receives the replay, once
// the phone has proved it holds the pairing's key: its first frame must open under the
// socket's cipher. Sockets opened by the relay alone can neither fill the places nor read
// anything but the sealed hello.
//
// All work runs in one task per socket that takes items from an inbox in arrival order; the
// socket callbacks and the session only put items in. `TerminalWorkspace` is the workspace
// endpoints' view of the terminals (list, create, close, attach).
#pragma once

#include "MobrelAgentCore/remote-control/remote_control_sealing.hpp"
#include "MobrelAgentCore/terminals/terminal_session.hpp"
#include "MobrelAgentCore/terminals/terminal_sessions.hpp"
#include "MobrelAgentCore/workspace/workspace_arm.hpp"
#include "MobrelAgentCore/workspace/workspace_routing.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelProtocol/terminal_cipher.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace mobrel::core {

// A computer-role cipher for the session and the phone's client nonce under the pairing's
// remote-control key, with the pairing generation it was made under; nothing without a
// pairing key or for tokens that are not well formed.
std::optional<std::pair<protocol::TerminalCipher, std::uint64_t>> makeTerminalCipher(
    const RemoteControlSealing& sealing, const std::string& sessionId, const std::string& clientNonce);

class TerminalAttachment : public WorkspaceSocketHandler,
                           public TerminalListener,
                           public std::enable_shared_from_this<TerminalAttachment> {
 public:
  static constexpr std::size_t defaultQueueLimit = 1'048'576;

  struct Parts {
    std::shared_ptr<WorkspaceSocket> socket;
    std::string sessionId;
    std::shared_ptr<TerminalSessions> terminals;
    std::shared_ptr<RemoteControlSealing> sealing;
    std::uint64_t generation = 0;
    std::shared_ptr<WorkspaceArm> arm;
    std::size_t maxQueuedBytes = defaultQueueLimit;
    WallClock now = [] { return std::chrono::system_clock::now(); };
  };

  // Makes the attachment and starts its run task on `executor`.
  static std::shared_ptr<TerminalAttachment> launch(kit::Executor executor, Parts parts, protocol::TerminalCipher cipher);

  // WorkspaceSocketHandler
  void start() override;
  void receive(protocol::Bytes message, bool text) override;
  void closed() override;
  // TerminalListener
  std::string listenerId() const override { return listenerId_; }
  void deliver(TerminalEvent event) override;
  void sessionEnded() override;

  explicit TerminalAttachment(Parts parts);

 private:
  struct Work {
    enum class Kind { incoming, event, start, ended, overflow, closedByRelay };
    Kind kind;
    protocol::Bytes bytes;
    bool text = false;
    TerminalEvent event;
  };
  struct RunState;

  kit::Awaitable<void> run(protocol::TerminalCipher cipher);
  // True when the loop goes on.
  kit::Awaitable<bool> handle(RunState& state, Work work);
  kit::Awaitable<bool> handleStart(RunState& state);
  kit::Awaitable<bool> handleIncoming(RunState& state, Work& work);
  kit::Awaitable<bool> admit(RunState& state);
  kit::Awaitable<void> detachThenClose(RunState& state, int code, std::string reason);
  kit::Awaitable<void> detach(RunState& state);
  kit::Awaitable<bool> sendSealed(RunState& state, const protocol::TerminalMessage& message);
  void put(Work work);

  std::string listenerId_;
  Parts parts_;
  kit::AsyncQueue<Work> inbox_;
  std::mutex lock_;
  std::size_t queuedBytes_ = 0;
  bool overflowed_ = false;
};

class TerminalWorkspace : public WorkspaceTerminals {
 public:
  TerminalWorkspace(kit::Executor executor, std::shared_ptr<TerminalSessions> sessions,
                    std::shared_ptr<RemoteControlSealing> sealing, std::shared_ptr<WorkspaceArm> arm,
                    std::size_t queueLimit = TerminalAttachment::defaultQueueLimit);

  kit::Awaitable<std::string> list() override;
  kit::Awaitable<std::string> create(std::string cwd, std::int64_t cols, std::int64_t rows) override;
  std::optional<bool> hasExited(const std::string& id) override;
  kit::Awaitable<void> close(std::string id) override;
  kit::Awaitable<void> closeAll() override;
  std::shared_ptr<WorkspaceSocketHandler> attach(const std::string& sessionId, const std::string& clientNonce,
                                                 std::shared_ptr<WorkspaceSocket> socket) override;

  const std::shared_ptr<TerminalSessions>& sessions() const noexcept { return sessions_; }
  // For a workspace that makes its sealing and arm itself: binds them once they exist. Until
  // then no socket gets an attachment.
  void bind(std::shared_ptr<RemoteControlSealing> sealing, std::shared_ptr<WorkspaceArm> arm);

 private:
  mutable std::mutex bindLock_;
  kit::Executor executor_;
  std::shared_ptr<TerminalSessions> sessions_;
  std::shared_ptr<RemoteControlSealing> sealing_;
  std::shared_ptr<WorkspaceArm> arm_;
  std::size_t queueLimit_;
};

}  // namespace mobrel::core
