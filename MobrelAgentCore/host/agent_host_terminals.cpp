// The host's phone terminals: the registry made from the terminal factory, the live count
// mirrored in terminalSessionCount, and closing them all (also when the pairing ends).
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/terminals/terminal_registry.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"

namespace mobrel::core {

void AgentHost::constructTerminals() {
  if (!dependencies_.terminalFactory) return;
  terminals_ = makeHostTerminalSessions(runtime_.executor, dependencies_.terminalFactory);
  std::weak_ptr<AgentHost> weak = weak_from_this();
  // The observer runs on the registry's actor; the count is stored on the main actor.
  auto observer = [weak](int count) {
    auto host = weak.lock();
    if (!host) return;
    host->spawnOnMain([weak, count]() -> kit::Awaitable<void> {
      if (auto self = weak.lock()) self->assign(self->terminalSessionCount_, std::int64_t{count}, Property::terminalSessionCount);
      co_return;
    });
  };
  spawnOnMain([terminals = terminals_, observer]() -> kit::Awaitable<void> { co_await terminals->setObserver(observer); });
}

kit::Awaitable<void> AgentHost::refreshTerminalCount() {
  const std::int64_t count = terminals_ ? co_await terminals_->liveCount() : 0;
  assign(terminalSessionCount_, count, Property::terminalSessionCount);
}

void AgentHost::closeAllTerminals() {
  if (!terminals_) return;
  spawnOnMain([terminals = terminals_]() -> kit::Awaitable<void> { co_await terminals->closeAll(); });
}

kit::Awaitable<void> AgentHost::closeTerminals() {
  return kit::MainActor::run([self = shared_from_this()]() -> kit::Awaitable<void> {
    if (self->terminals_) co_await self->terminals_->closeAll();
    co_await self->refreshTerminalCount();
  });
}

}  // namespace mobrel::core
