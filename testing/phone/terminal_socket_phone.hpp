// The phone's half of one terminal socket over the preview tunnel: opens "/term/attach" for a
// session, accepts the sealed hello, seals what the phone sends and opens what the computer
// sends, collecting the output, the lock state, the exit and the close.
#pragma once

#include "MobrelAgentCore/previews/preview_tunnel_frame.hpp"
#include "MobrelProtocol/Sealing/pair_key.hpp"
#include "MobrelProtocol/terminal_cipher.hpp"
#include "testing/phone/preview_phone.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace mobrel::phone {

class TerminalSocketPhone {
 public:
  using Frame = core::PreviewTunnelFrame;

  // Opens the socket and accepts the hello. Throws std::runtime_error when either is refused.
  static kit::Awaitable<std::unique_ptr<TerminalSocketPhone>> open(std::shared_ptr<PreviewPhone> link,
                                                                   const protocol::PairKey& key, std::string agentId,
                                                                   std::string sessionId, std::chrono::milliseconds timeout) {
    const std::string nonce = protocol::TerminalCipher::makeToken();
    auto phone = std::unique_ptr<TerminalSocketPhone>(new TerminalSocketPhone(
        link, protocol::TerminalCipher(key.key(protocol::PairKey::Purpose::remoteControl), agentId, sessionId, nonce,
                                       protocol::TerminalCipher::Role::phone),
        link->newId(), timeout));
    co_await link->send(Frame::webSocketOpen(phone->socketId_, "/term/attach?id=" + sessionId + "&cn=" + nonce));
    if (!(co_await link->next(phone->socketId_, timeout)).as<Frame::WebSocketAccept>())
      throw std::runtime_error("the terminal socket was refused");
    const auto hello = co_await link->next(phone->socketId_, timeout);
    const auto* message = hello.as<Frame::WebSocketMessage>();
    if (!message) throw std::runtime_error("the terminal sent no hello");
    phone->cipher_.acceptHello(protocol::Bytes(message->payload.begin(), message->payload.end()));
    co_return phone;
  }

  kit::Awaitable<void> send(const protocol::TerminalMessage& message) {
    const auto sealed = cipher_.seal(message);
    co_await link_->send(Frame::webSocketMessage(socketId_, false, std::string(sealed.begin(), sealed.end())));
  }
  kit::Awaitable<void> type(std::string_view text) {
    co_await send({protocol::TerminalMessage::Input{protocol::Bytes(text.begin(), text.end())}});
  }

  // Reads frames until `done` holds or the socket closes; `onOutput` sees each output piece.
  kit::Awaitable<void> readUntil(std::function<bool()> done,
                                 std::function<void(const protocol::Bytes&)> onOutput = nullptr) {
    while (!done() && !closed) {
      const auto frame = co_await link_->next(socketId_, timeout_);
      if (const auto* close = frame.as<Frame::WebSocketClose>()) {
        closed = *close;
        break;
      }
      const auto* message = frame.as<Frame::WebSocketMessage>();
      if (!message) continue;
      const auto opened = cipher_.open(protocol::Bytes(message->payload.begin(), message->payload.end()));
      if (const auto* o = std::get_if<protocol::TerminalMessage::Output>(&opened.value)) {
        output.append(o->data.begin(), o->data.end());
        if (onOutput) onOutput(o->data);
      }
      if (const auto* l = std::get_if<protocol::TerminalMessage::Lock>(&opened.value)) armed = l->armed;
      if (const auto* e = std::get_if<protocol::TerminalMessage::Exit>(&opened.value)) exitCode = e->code;
    }
  }

  std::string output;
  std::optional<bool> armed;  // the last lock frame
  std::optional<std::int32_t> exitCode;
  std::optional<Frame::WebSocketClose> closed;

 private:
  TerminalSocketPhone(std::shared_ptr<PreviewPhone> link, protocol::TerminalCipher cipher, std::int64_t socketId,
                      std::chrono::milliseconds timeout)
      : link_(std::move(link)), cipher_(std::move(cipher)), socketId_(socketId), timeout_(timeout) {}

  std::shared_ptr<PreviewPhone> link_;
  protocol::TerminalCipher cipher_;
  std::int64_t socketId_;
  std::chrono::milliseconds timeout_;
};

}  // namespace mobrel::phone
