#include "MobrelAgentCore/terminals/terminal_attachment.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <limits>

namespace mobrel::core {

namespace asio = boost::asio;
using protocol::Bytes;
using protocol::TerminalCipher;
namespace TerminalCloseCode = protocol::TerminalCloseCode;
using protocol::TerminalMessage;

std::optional<std::pair<TerminalCipher, std::uint64_t>> makeTerminalCipher(const RemoteControlSealing& sealing,
                                                                           const std::string& sessionId,
                                                                           const std::string& clientNonce) {
  const auto keying = sealing.terminalKeying();
  if (!keying) return std::nullopt;
  const auto key = keying->key.key(protocol::PairKey::Purpose::remoteControl);
  try {
    return std::make_pair(TerminalCipher(key, keying->agentId, sessionId, clientNonce, TerminalCipher::Role::computer),
                          keying->generation);
  } catch (const protocol::TerminalWireError&) {
    return std::nullopt;
  }
}

struct TerminalAttachment::RunState {
  TerminalCipher cipher;
  std::shared_ptr<TerminalSession> found;     // looked up after the hello
  std::shared_ptr<TerminalSession> attached;  // registered as a listener
  bool helloSent = false;
  std::chrono::system_clock::time_point lastLockNotice = std::chrono::system_clock::time_point::min();
};

TerminalAttachment::TerminalAttachment(Parts parts)
    : listenerId_(TerminalCipher::makeToken()),
      parts_(std::move(parts)),
      inbox_(std::numeric_limits<std::size_t>::max()) {}

std::shared_ptr<TerminalAttachment> TerminalAttachment::launch(kit::Executor executor, Parts parts,
                                                               TerminalCipher cipher) {
  auto attachment = std::make_shared<TerminalAttachment>(std::move(parts));
  asio::co_spawn(executor, attachment->run(std::move(cipher)), asio::detached);
  return attachment;
}

void TerminalAttachment::put(Work work) { inbox_.tryPush(std::move(work)); }

void TerminalAttachment::start() { put({Work::Kind::start, {}, false, {}}); }

void TerminalAttachment::receive(Bytes message, bool text) {
  put({Work::Kind::incoming, std::move(message), text, {}});
}

void TerminalAttachment::closed() {
  parts_.socket->markClosed();
  put({Work::Kind::closedByRelay, {}, false, {}});
}

void TerminalAttachment::deliver(TerminalEvent event) {
  if (event.kind == TerminalEvent::Kind::exit) {
    put({Work::Kind::event, {}, false, std::move(event)});
    return;
  }
  bool justOverflowed = false;
  {
    std::lock_guard guard(lock_);
    if (overflowed_) return;
    queuedBytes_ += event.bytes.size();
    if (queuedBytes_ > parts_.maxQueuedBytes) overflowed_ = justOverflowed = true;
  }
  if (justOverflowed) put({Work::Kind::overflow, {}, false, {}});
  else put({Work::Kind::event, {}, false, std::move(event)});
}

void TerminalAttachment::sessionEnded() { put({Work::Kind::ended, {}, false, {}}); }

kit::Awaitable<void> TerminalAttachment::run(TerminalCipher cipher) {
  auto self = shared_from_this();
  RunState state{.cipher = std::move(cipher)};
  for (;;) {
    auto work = co_await inbox_.pop();
    if (!work) break;
    if (!co_await handle(state, std::move(*work))) break;
  }
  // Whatever ended the loop, this socket is no longer among the session's listeners.
  co_await detach(state);
  inbox_.finish();
  while (inbox_.tryPop()) {
  }
}

kit::Awaitable<void> TerminalAttachment::detach(RunState& state) {
  if (!state.attached) co_return;
  auto session = std::move(state.attached);
  state.attached.reset();
  co_await session->detach(listenerId_);
}

kit::Awaitable<void> TerminalAttachment::detachThenClose(RunState& state, int code, std::string reason) {
  co_await detach(state);
  co_await parts_.socket->close(code, std::move(reason));
}

kit::Awaitable<bool> TerminalAttachment::sendSealed(RunState& state, const TerminalMessage& message) {
  Bytes sealed;
  try {
    sealed = state.cipher.seal(message);
  } catch (const std::exception&) {
    co_return false;
  }
  co_return co_await parts_.socket->send(std::move(sealed));
}

kit::Awaitable<bool> TerminalAttachment::handle(RunState& state, Work work) {
  bool overflowed;
  {
    std::lock_guard guard(lock_);
    overflowed = overflowed_;
  }
  if (overflowed) {
    co_await detachThenClose(state, TerminalCloseCode::backpressure, "slow consumer");
    co_return false;
  }
  if (work.kind == Work::Kind::closedByRelay) {
    co_await detach(state);
    co_return false;
  }
  if (parts_.sealing->currentGeneration() != parts_.generation) {
    co_await detachThenClose(state, TerminalCloseCode::policyViolation, "rekeyed");
    co_return false;
  }
  switch (work.kind) {
    case Work::Kind::start: co_return co_await handleStart(state);
    case Work::Kind::incoming: co_return co_await handleIncoming(state, work);
    case Work::Kind::event:
      if (work.event.kind == TerminalEvent::Kind::output) {
        {
          std::lock_guard guard(lock_);
          queuedBytes_ -= work.event.bytes.size();
        }
        if (!co_await sendSealed(state, {TerminalMessage::Output{std::move(work.event.bytes)}})) {
          co_await detachThenClose(state, TerminalCloseCode::internalError, "send");
          co_return false;
        }
        co_return true;
      }
      co_await sendSealed(state, {TerminalMessage::Exit{work.event.code}});
      co_await detachThenClose(state, TerminalCloseCode::normal, "exited");
      co_return false;
    case Work::Kind::ended:
      co_await detachThenClose(state, TerminalCloseCode::notFound, "closed");
      co_return false;
    case Work::Kind::overflow:
      co_await detachThenClose(state, TerminalCloseCode::backpressure, "slow consumer");
      co_return false;
    case Work::Kind::closedByRelay: break;
  }
  co_return false;
}

kit::Awaitable<bool> TerminalAttachment::handleStart(RunState& state) {
  Bytes hello;
  bool sent = false;
  try {
    hello = state.cipher.makeHello();
    sent = !parts_.socket->isClosed() && co_await parts_.socket->send(std::move(hello));
  } catch (const std::exception&) {
    sent = false;
  }
  if (!sent) {
    co_await detachThenClose(state, TerminalCloseCode::internalError, "handshake");
    co_return false;
  }
  state.helloSent = true;
  state.found = co_await parts_.terminals->session(parts_.sessionId);
  if (!state.found) {
    co_await parts_.socket->close(TerminalCloseCode::notFound, "no such session");
    co_return false;
  }
  // The replay waits for the phone's first frame (admit).
  co_return true;
}

// The phone proved it holds the key: take a place among the session's listeners and send the
// replay, replayEnd and the lock state.
kit::Awaitable<bool> TerminalAttachment::admit(RunState& state) {
  // The terminal may have been closed while the phone was still to prove itself.
  if (co_await parts_.terminals->session(parts_.sessionId) != state.found) {
    co_await parts_.socket->close(TerminalCloseCode::notFound, "closed");
    co_return false;
  }
  auto attached = co_await state.found->attach(shared_from_this());
  if (!attached) {
    co_await parts_.socket->close(TerminalCloseCode::tooManyConnections, "too many connections");
    co_return false;
  }
  state.attached = state.found;
  co_await state.attached->markVerified(listenerId_);
  bool ok = true;
  const auto& replay = attached->replay;
  for (std::size_t at = 0; ok && at < replay.size(); at += protocol::TerminalLimits::outputChunk) {
    const auto end = std::min(replay.size(), at + protocol::TerminalLimits::outputChunk);
    ok = co_await sendSealed(state, {TerminalMessage::Output{Bytes(replay.begin() + static_cast<std::ptrdiff_t>(at),
                                                                   replay.begin() + static_cast<std::ptrdiff_t>(end))}});
  }
  ok = ok && co_await sendSealed(state, {TerminalMessage::ReplayEnd{}});
  ok = ok && co_await sendSealed(state, {TerminalMessage::Lock{parts_.arm->isArmed()}});
  if (!ok) {
    co_await detachThenClose(state, TerminalCloseCode::internalError, "send");
    co_return false;
  }
  if (attached->exitCode) {
    co_await sendSealed(state, {TerminalMessage::Exit{*attached->exitCode}});
    co_await detachThenClose(state, TerminalCloseCode::normal, "exited");
    co_return false;
  }
  co_return true;
}

kit::Awaitable<bool> TerminalAttachment::handleIncoming(RunState& state, Work& work) {
  if (work.text) {
    co_await detachThenClose(state, TerminalCloseCode::unsupportedData, "binary only");
    co_return false;
  }
  std::optional<TerminalMessage> message;
  try {
    message = state.cipher.open(work.bytes);
  } catch (const std::exception&) {
  }
  if (!message) {
    co_await detachThenClose(state, TerminalCloseCode::policyViolation, "rejected");
    co_return false;
  }
  if (!state.attached) {
    if (!state.found) {
      co_await detachThenClose(state, TerminalCloseCode::policyViolation, "rejected");
      co_return false;
    }
    if (!co_await admit(state)) co_return false;
  }
  if (const auto* resize = std::get_if<TerminalMessage::Resize>(&message->value)) {
    co_await state.attached->resize(resize->cols, resize->rows);
    co_return true;
  }
  if (auto* input = std::get_if<TerminalMessage::Input>(&message->value)) {
    if (parts_.arm->checkAndExtend()) {
      if (!co_await state.attached->write(std::move(input->data))) {
        co_await detachThenClose(state, TerminalCloseCode::backpressure, "input backlog");
        co_return false;
      }
      co_return true;
    }
    const auto now = parts_.now();
    if (state.lastLockNotice == std::chrono::system_clock::time_point::min() ||
        now - state.lastLockNotice >= std::chrono::seconds(1)) {
      state.lastLockNotice = now;
      if (!co_await sendSealed(state, {TerminalMessage::Lock{false}})) {
        co_await detachThenClose(state, TerminalCloseCode::internalError, "send");
        co_return false;
      }
    }
  }
  co_return true;
}

TerminalWorkspace::TerminalWorkspace(kit::Executor executor, std::shared_ptr<TerminalSessions> sessions,
                                     std::shared_ptr<RemoteControlSealing> sealing, std::shared_ptr<WorkspaceArm> arm,
                                     std::size_t queueLimit)
    : executor_(std::move(executor)),
      sessions_(std::move(sessions)),
      sealing_(std::move(sealing)),
      arm_(std::move(arm)),
      queueLimit_(queueLimit) {}

kit::Awaitable<std::string> TerminalWorkspace::list() {
  protocol::TerminalList list{co_await sessions_->list()};
  co_return protocol::ProtocolJSON::encode(list);
}

kit::Awaitable<std::string> TerminalWorkspace::create(std::string cwd, std::int64_t cols, std::int64_t rows) {
  co_return co_await sessions_->create(std::move(cwd), cols, rows);
}

std::optional<bool> TerminalWorkspace::hasExited(const std::string& id) { return sessions_->hasExited(id); }

kit::Awaitable<void> TerminalWorkspace::close(std::string id) { co_await sessions_->close(std::move(id)); }

kit::Awaitable<void> TerminalWorkspace::closeAll() { co_await sessions_->closeAll(); }

void TerminalWorkspace::bind(std::shared_ptr<RemoteControlSealing> sealing, std::shared_ptr<WorkspaceArm> arm) {
  std::lock_guard guard(bindLock_);
  sealing_ = std::move(sealing);
  arm_ = std::move(arm);
}

std::shared_ptr<WorkspaceSocketHandler> TerminalWorkspace::attach(const std::string& sessionId,
                                                                  const std::string& clientNonce,
                                                                  std::shared_ptr<WorkspaceSocket> socket) {
  std::shared_ptr<RemoteControlSealing> sealing;
  std::shared_ptr<WorkspaceArm> arm;
  {
    std::lock_guard guard(bindLock_);
    sealing = sealing_;
    arm = arm_;
  }
  if (!sealing || !arm) return nullptr;
  auto made = makeTerminalCipher(*sealing, sessionId, clientNonce);
  if (!made) return nullptr;
  return TerminalAttachment::launch(executor_,
                                    TerminalAttachment::Parts{.socket = std::move(socket),
                                                              .sessionId = sessionId,
                                                              .terminals = sessions_,
                                                              .sealing = std::move(sealing),
                                                              .generation = made->second,
                                                              .arm = std::move(arm),
                                                              .maxQueuedBytes = queueLimit_},
                                    std::move(made->first));
}

}  // namespace mobrel::core
