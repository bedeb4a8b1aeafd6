/*
 * Carries out the test controls of the relay and its phone on one shared state object. Most
 * controls take the state's mutex for the whole operation and call its ...Locked helpers under it;
 * the next... calls wait on queues instead, and stop() finishes those queues. Agents are mostly
 * looked up with `at`, so an unknown agent id throws rather than giving an empty answer. The phone
 * half holds the pair key, seals commands before the relay gets them and opens the sealed events
 * taken from the relay's queue.
 */
#include "testing/relay/test_relay_state.hpp"

namespace mobrel::testing {
using namespace relay_detail;

// ---- TestRelay ----

// The constructor that serves TLS as well is in test_relay_tls.cpp.
TestRelay::TestRelay(kit::Executor executor, Options options, PlainOnly)
    : impl_(std::make_shared<Impl>(std::move(executor), plainOnly(std::move(options)))) {
  impl_->acceptEach(&relay_detail::servePlainConnection);
}

// The state can outlive this object, because a suspended next... call holds a share of it;
// stopping here is what ends such a wait.
TestRelay::~TestRelay() { stop(); }

std::uint16_t TestRelay::port() const { return impl_->port; }

std::string TestRelay::baseURL() const {
  return std::string(impl_->options.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port) +
         impl_->options.basePath;
}

void TestRelay::stop() {
  // Links are taken out of the state under the lock and aborted after it is released. `stopped` is
  // set in the same locked step, so no other holder of the mutex sees the links gone but the relay
  // still running.
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    for (auto& [id, agent] : impl_->agents) {
      if (agent.link) links.push_back(std::exchange(agent.link, nullptr));
      for (auto& [serial, link] : agent.phoneLinks) links.push_back(link);
      agent.phoneLinks.clear();
    }
  }
  for (auto& link : links) link->abort();
  impl_->listener->close();
  // A finished queue gives a waiting next... call an empty pop, which popOrThrow turns into an
  // exception, so a test does not wait on a stopped relay.
  impl_->upgrades.finish();
  impl_->readies.finish();
  impl_->events.finish();
  impl_->acks.finish();
}

TestRelay::Registration TestRelay::registerAgent() { return impl_->registerAgent(); }

std::optional<TestRelay::Claim> TestRelay::claim(const std::string& code, std::optional<protocol::KeyEnvelope> keyEnvelope,
                                                 std::optional<protocol::Sealed> sealedName) {
  return impl_->claim(code, std::move(keyEnvelope), std::move(sealedName));
}

void TestRelay::putUpload(const std::string& agentId, const std::string& uploadId, std::string sealedBytes) {
  std::lock_guard lock(impl_->mutex);
  auto& agent = impl_->agents.at(agentId);
  // The blob is kept before the move below, which empties `sealedBytes`.
  impl_->keepBlobLocked(agent, "uploads", uploadId, sealedBytes);
  agent.uploads[uploadId] = std::move(sealedBytes);
}

// Returns a copy, so the bytes stay valid after the lock is released. Only an unknown artifact
// gives nullopt; an unknown agent throws.
std::optional<std::string> TestRelay::artifact(const std::string& agentId, const std::string& artifactId) const {
  std::lock_guard lock(impl_->mutex);
  const auto& artifacts = impl_->agents.at(agentId).artifacts;
  auto found = artifacts.find(artifactId);
  if (found == artifacts.end()) return std::nullopt;
  return found->second;
}

void TestRelay::addDevice(const std::string& agentId, protocol::AgentDevicesResponse::Device device) {
  std::lock_guard lock(impl_->mutex);
  impl_->agents.at(agentId).devices.push_back(std::move(device));
}

void TestRelay::revoke(const std::string& agentId) {
  std::lock_guard lock(impl_->mutex);
  impl_->revokeLocked(impl_->agents.at(agentId));
  impl_->persistLocked();
}

bool TestRelay::isRevoked(const std::string& agentId) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->isRevokedLocked(impl_->agents.at(agentId));
}

std::vector<std::string> TestRelay::clientIds(const std::string& agentId) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  const auto& agent = impl_->agents.at(agentId);
  // Clients belong to the pair, not the agent, so an agent without a pair has none to list.
  if (!agent.pairId) return out;
  for (const auto& client : impl_->pairs.at(*agent.pairId).clients) out.push_back(client.id);
  return out;
}

// Here an unknown agent gives false instead of throwing. False can also mean that the command is
// kept for a later link.
bool TestRelay::deliverCommand(const protocol::SealedCommand& command) {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->agents.find(command.agentId);
  if (found == impl_->agents.end()) return false;
  const bool delivered = impl_->deliverLocked(found->second, command);
  // Saved whatever `delivered` says, since a command that found no link must still be there for
  // the next one.
  impl_->persistLocked();
  return delivered;
}

std::size_t TestRelay::unacknowledged(const std::string& agentId) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->agents.at(agentId).unacknowledged.size();
}

bool TestRelay::closeLink(const std::string& agentId, int code, std::string reason) {
  std::lock_guard lock(impl_->mutex);
  auto& agent = impl_->agents.at(agentId);
  if (!agent.link) return false;
  // The link is asked to close but is not taken out of the agent here, so linkUp may still be true
  // just after this returns.
  agent.link->close(code, std::move(reason));
  return true;
}

bool TestRelay::dropLink(const std::string& agentId) {
  std::lock_guard lock(impl_->mutex);
  auto& agent = impl_->agents.at(agentId);
  if (!agent.link) return false;
  agent.link->abort();
  return true;
}

bool TestRelay::linkUp(const std::string& agentId) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->agents.at(agentId).link != nullptr;
}

void TestRelay::releaseHello(const std::string& agentId) {
  std::lock_guard lock(impl_->mutex);
  auto& agent = impl_->agents.at(agentId);
  // Without a link, or when no hello is held back, this does nothing. Clearing the flag first
  // makes a second call send nothing.
  if (!agent.link || !agent.helloHeld) return;
  agent.helloHeld = false;
  std::string hello = impl_->helloLocked(agent);
  // Recorded before it is sent, because sendText takes the string by move.
  impl_->recordLocked(Direction::fromRelay, hello);
  agent.link->sendText(std::move(hello));
}

bool TestRelay::sendRaw(const std::string& agentId, std::string text) {
  std::lock_guard lock(impl_->mutex);
  auto& agent = impl_->agents.at(agentId);
  if (!agent.link) return false;
  impl_->recordLocked(Direction::fromRelay, text);
  agent.link->sendText(std::move(text));
  return true;
}

// Plans are added behind those still waiting, so several calls build up one sequence.
void TestRelay::planLinks(std::vector<LinkPlan> plans) {
  std::lock_guard lock(impl_->mutex);
  for (auto& plan : plans) impl_->plans.push_back(plan);
}

void TestRelay::goDown() {
  std::lock_guard lock(impl_->mutex);
  impl_->goDownLocked();
}

// Only one command id is remembered: a second call replaces the first.
void TestRelay::goDownAfterAck(std::string commandId) {
  std::lock_guard lock(impl_->mutex);
  impl_->downAfterAck = std::move(commandId);
}

// Only clears the flag. Links that the outage ended are not restored; agents and phones have to
// connect again.
void TestRelay::comeBack() {
  std::lock_guard lock(impl_->mutex);
  impl_->down = false;
}

bool TestRelay::isDown() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->down;
}

std::size_t TestRelay::phoneLinkCount(const std::string& agentId) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->agents.at(agentId).phoneLinks.size();
}

void TestRelay::setProtocolVersion(std::optional<std::string> version) {
  std::lock_guard lock(impl_->mutex);
  impl_->protocolVersion = std::move(version);
}

// Previews are keyed by their own id, so this goes through all of them and compares the agent. An
// unknown agent gives an empty list and does not throw.
std::vector<std::string> TestRelay::previewIds(const std::string& agentId) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [id, preview] : impl_->previews) {
    if (preview.agentId == agentId) out.push_back(id);
  }
  return out;
}

std::optional<std::string> TestRelay::previewTitle(const std::string& previewId) const {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->previews.find(previewId);
  if (found == impl_->previews.end()) return std::nullopt;
  return found->second.title;
}

bool TestRelay::previewTunnelUp(const std::string& previewId) const {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->previews.find(previewId);
  return found != impl_->previews.end() && found->second.tunnel != nullptr;
}

std::size_t TestRelay::previewTunnelCount(const std::string& previewId) const {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->previews.find(previewId);
  return found == impl_->previews.end() ? 0 : found->second.tunnelCount;
}

bool TestRelay::closePreviewTunnel(const std::string& previewId, int code, std::string reason) {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->previews.find(previewId);
  if (found == impl_->previews.end() || !found->second.tunnel) return false;
  // The tunnel leaves the preview before it is closed, so previewTunnelUp is false at once and a
  // second call returns false. The tunnel count stays as it was.
  std::exchange(found->second.tunnel, nullptr)->close(code, std::move(reason));
  return true;
}

void TestRelay::setPreviewExpiry(std::string expiresAt) {
  std::lock_guard lock(impl_->mutex);
  impl_->previewExpiry = std::move(expiresAt);
}

void TestRelay::refusePreviewTunnels(std::vector<int> statuses) {
  std::lock_guard lock(impl_->mutex);
  // Replaces the refusals not yet used, where planLinks adds to its plans; an empty list clears
  // them.
  impl_->previewTunnelRefusals.assign(statuses.begin(), statuses.end());
}

// One fault is held at a time: a new call overwrites status, count and path even if the earlier
// count is not used up.
void TestRelay::failRequests(int status, int count, std::string path) {
  std::lock_guard lock(impl_->mutex);
  impl_->failStatus = status;
  impl_->failCount = count;
  impl_->failPath = std::move(path);
}

std::vector<TestRelay::Request> TestRelay::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requestLog;
}

std::vector<TestRelay::Traffic> TestRelay::traffic() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->trafficLog;
}

// Each entry is a head line with direction and byte length, then the bytes and a newline. For "to
// 5\nhello\n" the head ends at 4, the bytes fill 5 to 9, the closing newline is at 10 and the next
// entry starts at 11. Because the length is given, the bytes may hold newlines themselves. The
// first malformed entry ends the reading, and the entries before it are returned.
std::vector<TestRelay::Traffic> TestRelay::readRecord(const std::filesystem::path& recordFile) {
  std::vector<Traffic> out;
  const auto text = platform::readFileIfExists(recordFile, kMaxJournalBytes);
  if (!text) return out;
  std::size_t at = 0;
  for (;;) {
    const auto headEnd = text->find('\n', at);
    if (headEnd == std::string::npos) break;
    const std::string_view head(text->data() + at, headEnd - at);
    const auto space = head.find(' ');
    if (space == std::string_view::npos) break;
    const auto direction = head.substr(0, space);
    std::size_t length = 0;
    // stoull throws when the length is not a number or is too large; that counts as a damaged
    // entry and is not passed on to the caller.
    try {
      length = std::stoull(std::string(head.substr(space + 1)));
    } catch (const std::exception&) {
      break;
    }
    // The bytes and their closing newline must both be there.
    if (headEnd + 1 + length >= text->size() || (*text)[headEnd + 1 + length] != '\n') break;
    if (direction != "to" && direction != "from") break;
    out.push_back({direction == "to" ? Direction::toRelay : Direction::fromRelay, text->substr(headEnd + 1, length)});
    at = headEnd + 1 + length + 1;
  }
  return out;
}

std::size_t TestRelay::upgradeCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgradeTotal;
}

namespace {
// An empty pop means the queue was finished, so the waiting test fails with a clear message
// instead of getting a made-up value.
template <class T>
Awaitable<T> popOrThrow(kit::AsyncQueue<T>& queue) {
  auto value = co_await queue.pop();
  if (!value) throw std::runtime_error("the test relay has stopped");
  co_return std::move(*value);
}
}  // namespace

Awaitable<TestRelay::Upgrade> TestRelay::nextUpgrade() {
  // The copy lives in the coroutine's frame and keeps the queue alive while this is suspended,
  // even if the TestRelay is destroyed meanwhile. The other next... calls do the same.
  auto impl = impl_;
  co_return co_await popOrThrow(impl->upgrades);
}
Awaitable<std::string> TestRelay::nextReady() {
  auto impl = impl_;
  co_return co_await popOrThrow(impl->readies);
}
Awaitable<protocol::SealedEvent> TestRelay::nextEvent() {
  auto impl = impl_;
  co_return co_await popOrThrow(impl->events);
}
Awaitable<std::vector<std::string>> TestRelay::nextAck() {
  auto impl = impl_;
  co_return co_await popOrThrow(impl->acks);
}
std::size_t TestRelay::queuedEvents() const { return impl_->events.size(); }

// ---- TestPhone ----

TestPhone::KeyOffer TestPhone::makeKeyOffer(const std::string& agentId, const protocol::X25519PublicKey& agentOffer) {
  auto key = protocol::PairKey::generate();
  const auto ephemeral = protocol::X25519PrivateKey::generate();
  // Sealing reads the root from `key`, so it has to come before `key` is moved into the offer. The
  // ephemeral private key is gone when this returns.
  auto envelope = protocol::KeyEnvelope::seal(key.root(), agentOffer, agentId, ephemeral);
  return KeyOffer{std::move(key), std::move(envelope)};
}

TestPhone TestPhone::claim(TestRelay& relay, const std::string& code, const std::string& agentId,
                           const protocol::X25519PublicKey& agentOffer) {
  auto offer = makeKeyOffer(agentId, agentOffer);
  // Only the envelope is moved out and given to the relay; `offer.key` stays whole for the phone
  // built below.
  auto claimed = relay.claim(code, std::move(offer.envelope));
  if (!claimed) throw std::runtime_error("unknown pairing code");
  return TestPhone(relay, agentId, offer.key, *claimed);
}

// Keeps a plain pointer, so the relay must outlive the phone. `sealer_` is built from `key_`,
// which works because `key_` is declared before it in the class.
TestPhone::TestPhone(TestRelay& relay, std::string agentId, protocol::PairKey key, TestRelay::Claim claim)
    : relay_(&relay), agentId_(std::move(agentId)), key_(key), claim_(std::move(claim)), sealer_(key_) {}

protocol::SealedCommand TestPhone::seal(const protocol::Command& command) const { return sealer_.sealCommand(command); }

bool TestPhone::send(const protocol::Command& command) { return relay_->deliverCommand(seal(command)); }

// The relay has one event queue for all its agents, and an event is taken from it once, so phones
// sharing a relay compete for events. The phone must stay alive until this completes, since its
// sealer is used after the wait.
Awaitable<protocol::Event> TestPhone::nextEvent() {
  auto sealed = co_await relay_->nextEvent();
  co_return sealer_.openEvent(sealed);
}

}  // namespace mobrel::testing

