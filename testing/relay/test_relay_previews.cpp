// The test relay's preview WebSockets, built once for both stream types.
//
// The agent's tunnel (/agent/previews/<id>/tunnel, agent headers): 401 for a wrong token or a
// revoked pair, 404 for a preview the agent does not hold, a planned refusal status when one
// is queued; a second tunnel of the same preview replaces the first (close code 4000). A
// phone's link (/client/previews/<id>/tunnel, pair headers): 401 or 404 likewise. Every binary
// message from a phone goes to the preview's tunnel as it is, and every message from the
// tunnel to each phone link of the preview; messages while the other side is missing are
// dropped. All of it is recorded.
#include "testing/relay/test_relay_links.hpp"

namespace mobrel::testing::relay_detail {

using Agent = Impl::Agent;
using Pair = Impl::Pair;

Awaitable<void> servePreviewUpgrade(std::shared_ptr<Impl> self, std::unique_ptr<PendingUpgrade> upgrade,
                                    std::map<std::string, std::string> headers, std::vector<std::string> segments) {
  const bool fromAgent = segments[0] == "agent";
  const std::string previewId = segments[2];
  int status = 101;
  {
    std::lock_guard lock(self->mutex);
    auto found = self->previews.find(previewId);
    if (fromAgent) {
      Agent* agent = self->agentFor(headers);
      if (!agent || self->isRevokedLocked(*agent)) {
        status = 401;
      } else if (found == self->previews.end() || found->second.agentId != agent->id) {
        status = 404;
      } else if (!self->previewTunnelRefusals.empty()) {
        status = self->previewTunnelRefusals.front();
        self->previewTunnelRefusals.pop_front();
      }
    } else {
      Pair* pair = self->pairFor(headers);
      Agent* agent = pair && !pair->revoked ? self->agentOfPair(pair->id) : nullptr;
      if (!pair || pair->revoked) {
        status = 401;
      } else if (!agent || found == self->previews.end() || found->second.agentId != agent->id) {
        status = 404;
      }
    }
  }
  auto link = co_await upgrade->answer(status);
  if (!link) co_return;
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(self->mutex);
    auto found = self->previews.find(previewId);
    if (found == self->previews.end() || self->down) co_return;
    auto& preview = found->second;
    serial = ++self->serial;
    if (fromAgent) {
      if (preview.tunnel) preview.tunnel->close(4000, "replaced");
      preview.tunnel = link;
      preview.tunnelSerial = serial;
      ++preview.tunnelCount;
    } else {
      preview.phones.emplace(serial, link);
    }
  }
  link->setReadLimit(std::size_t{17} << 20);
  for (;;) {
    auto read = co_await link->read();
    if (!read) break;
    std::string message = std::move(*read);
    std::lock_guard lock(self->mutex);
    auto found = self->previews.find(previewId);
    if (found == self->previews.end()) break;
    auto& preview = found->second;
    self->recordLocked(Direction::toRelay, message);
    if (fromAgent) {
      if (preview.tunnelSerial != serial) continue;
      for (auto& [phoneSerial, phone] : preview.phones) {
        self->recordLocked(Direction::fromRelay, message);
        phone->sendBinary(message);
      }
    } else if (preview.tunnel) {
      self->recordLocked(Direction::fromRelay, message);
      preview.tunnel->sendBinary(std::move(message));
    }
  }
  std::lock_guard lock(self->mutex);
  auto found = self->previews.find(previewId);
  if (found == self->previews.end()) co_return;
  if (fromAgent) {
    if (found->second.tunnelSerial == serial) found->second.tunnel.reset();
  } else {
    found->second.phones.erase(serial);
  }
}

}  // namespace mobrel::testing::relay_detail
