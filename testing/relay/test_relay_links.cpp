// The test relay's links and its agent and phone upgrades, built once for both stream types.
#include "testing/relay/test_relay_links.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace mobrel::testing::relay_detail {

namespace asio = boost::asio;
using Agent = Impl::Agent;
using Pair = Impl::Pair;
using LinkPlan = TestRelay::LinkPlan;
using Upgrade = TestRelay::Upgrade;

RelayLink::RelayLink(std::unique_ptr<ServerWebSocket> socket) : socket_(std::move(socket)) {}

void RelayLink::sendText(std::string text) { post(Outgoing{std::move(text), std::nullopt}); }

void RelayLink::sendBinary(std::string bytes) { post(Outgoing{std::move(bytes), std::nullopt, true}); }

void RelayLink::close(int code, std::string reason) { post(Outgoing{std::move(reason), code}); }

// Skips queue_, so items still waiting there do not hold it back the way they would a close().
void RelayLink::abort() {
  asio::post(socket_->executor(), [self = shared_from_this()] { self->socket_->abort(); });
}

Awaitable<std::optional<std::string>> RelayLink::read() { return socket_->read(); }

void RelayLink::setReadLimit(std::size_t bytes) { socket_->setReadLimit(bytes); }

// Callable from any thread, even with the relay's mutex held, since it only posts. queue_,
// writing_ and closed_ are touched on the strand alone and need no lock.
void RelayLink::post(Outgoing item) {
  asio::post(socket_->executor(),
             [self = shared_from_this(), item = std::move(item)]() mutable { self->enqueue(std::move(item)); });
}

void RelayLink::enqueue(Outgoing item) {
  queue_.push_back(std::move(item));
  // A running writeLoop checks the queue again after each write, so it picks this item up; a
  // second loop would overlap its writes.
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(socket_->executor(), writeLoop(shared_from_this()), asio::detached);
}

// Static, with the link as a parameter, so that the coroutine frame owns a reference while a write
// is suspended.
Awaitable<void> RelayLink::writeLoop(std::shared_ptr<RelayLink> self) {
  while (!self->queue_.empty()) {
    Outgoing item = std::move(self->queue_.front());
    self->queue_.pop_front();
    // After a close or a failed write the rest is drained unsent: with text A, a close and text B
    // queued, B is dropped.
    if (self->closed_) continue;
    if (item.closeCode) {
      self->closed_ = true;
      co_await self->socket_->close(*item.closeCode, std::move(item.payload));
    } else {
      const auto ec = co_await self->socket_->write(std::move(item.payload), item.binary);
      if (ec) self->closed_ = true;
    }
  }
  // Nothing suspends between the empty check and this line, so no enqueue can slip in and leave
  // its item unwritten.
  self->writing_ = false;
}

Awaitable<std::shared_ptr<RelayLink>> PendingUpgrade::answer(int status) {
  if (status == 101) co_return co_await accept();
  co_await refuse(Reply{status, "{\"error\":\"refused\"}"});
  co_return nullptr;
}

Awaitable<void> serveUpgrade(std::shared_ptr<Impl> self, std::unique_ptr<PendingUpgrade> upgrade,
                             std::map<std::string, std::string> headers) {
  LinkPlan plan;
  Agent* agent = nullptr;
  int status = 0;
  std::string agentId;
  {
    std::lock_guard lock(self->mutex);
    ++self->upgradeTotal;
    // Each upgrade uses up one plan, even when its headers authenticate nobody.
    if (!self->plans.empty()) {
      plan = self->plans.front();
      self->plans.pop_front();
    }
    status = self->linkStatusLocked(headers, agent);
    // Copied because the pointer is good only under the lock, which is released before the
    // handshake.
    if (agent) agentId = agent->id;
  }
  if (plan.fault == LinkPlan::Fault::refuse) status = plan.status;
  if (plan.fault == LinkPlan::Fault::dropBeforeAnswer) {
    self->upgrades.tryPush(Upgrade{agentId, 0});
    co_return;  // the connection closes unanswered
  }
  // Refusals are reported before they are sent, but a 101 only once the link is stored, so whoever
  // takes it from the queue can already send to the agent.
  if (status != 101) self->upgrades.tryPush(Upgrade{agentId, status});
  auto link = co_await upgrade->answer(status);
  if (!link) co_return;

  std::uint64_t serial = 0;
  {
    std::lock_guard lock(self->mutex);
    auto found = self->agents.find(agentId);
    if (found == self->agents.end()) co_return;
    Agent& current = found->second;
    if (current.link) current.link->close(4000, "replaced");
    current.link = link;
    // The serial tells this link from its successor: if link 7 is replaced by link 8, onAgentFrame
    // ignores late frames from 7, and the cleanup below leaves 8 in place.
    current.linkSerial = serial = ++self->serial;
    current.helloHeld = false;
  }
  self->upgrades.tryPush(Upgrade{agentId, 101});
  if (plan.fault == LinkPlan::Fault::dropAfterUpgrade) link->abort();

  bool helloSent = false;
  int frames = 0;
  for (;;) {
    auto message = co_await link->read();
    if (!message) break;
    self->onAgentFrame(agentId, serial, *message, helloSent, plan.fault == LinkPlan::Fault::withholdHello);
    // The frame that reaches the limit is still handled: with frames = 3, the third is processed
    // and then the link aborts. The loop ends when read() returns nothing.
    if (plan.fault == LinkPlan::Fault::dropAfterFrames && ++frames >= plan.frames) link->abort();
  }
  std::lock_guard lock(self->mutex);
  auto found = self->agents.find(agentId);
  if (found != self->agents.end() && found->second.linkSerial == serial) found->second.link.reset();
}

Awaitable<void> serveClientUpgrade(std::shared_ptr<Impl> self, std::unique_ptr<PendingUpgrade> upgrade,
                                   std::map<std::string, std::string> headers, std::string target) {
  std::int64_t after = 0;
  if (auto query = target.find("?after="); query != std::string::npos) {
    try {
      // Skips the 7 characters of "?after=", so "/client/ws?after=42" gives 42. Without the query,
      // after stays 0 and every kept event is replayed; text that is no number becomes -1,
      // answered with 400.
      after = std::stoll(target.substr(query + 7));
    } catch (const std::exception&) {
      after = -1;
    }
  }
  std::string agentId;
  int status = 101;
  {
    std::lock_guard lock(self->mutex);
    Pair* pair = self->pairFor(headers);
    Agent* agent = pair && !pair->revoked ? self->agentOfPair(pair->id) : nullptr;
    if (!pair || pair->revoked) {
      status = 401;
    } else if (!agent) {
      status = 404;
    } else if (after < 0) {
      status = 400;
    } else {
      agentId = agent->id;
    }
  }
  auto link = co_await upgrade->answer(status);
  if (!link) co_return;
  std::uint64_t serial = 0;
  {
    // Under the lock, so that nothing forwarded meanwhile overtakes the replay.
    std::lock_guard lock(self->mutex);
    auto found = self->agents.find(agentId);
    // The relay may have gone down during the handshake; goDownLocked has then already cleared
    // phoneLinks, and a link added now would outlast the outage.
    if (found == self->agents.end() || self->down) co_return;
    Agent& agent = found->second;
    serial = ++self->serial;
    agent.phoneLinks.emplace(serial, link);
    if (agent.snapshot) {
      std::string text = protocol::ProtocolJSON::encode(protocol::ClientFrame::makeSnapshot(*agent.snapshot).toJSON());
      self->recordLocked(Direction::fromRelay, text);
      link->sendText(std::move(text));
    }
    for (const auto& [index, text] : agent.eventLog) {
      // after is the last index the phone has: 5 replays from 6 on, as far back as the log still
      // reaches.
      if (index <= after) continue;
      self->recordLocked(Direction::fromRelay, text);
      link->sendText(text);
    }
  }
  // What a phone sends here is discarded; reading only serves to notice the link's end.
  while (co_await link->read()) {
  }
  std::lock_guard lock(self->mutex);
  auto found = self->agents.find(agentId);
  if (found != self->agents.end()) found->second.phoneLinks.erase(serial);
}

}  // namespace mobrel::testing::relay_detail
