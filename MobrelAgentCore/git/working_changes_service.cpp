/*
 * Turns one reading of a folder into an artifact id in two stages. The reading, its fingerprint
 * and its cache key are made on the calling coroutine; a second coroutine, sent to the strand,
 * then looks the key up, and encodes and uploads the reading when no cached entry can stand in for
 * it. Other calls may run at the awaits of that second stage, so cache state seen before one may
 * have changed after it.
 */
#include "MobrelAgentCore/git/working_changes_service.hpp"

#include "MobrelAgentCore/relay/command_replay_guard.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/secure_random.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <array>
#include <cstdio>
#include <utility>

namespace mobrel::core {

std::shared_ptr<WorkingChangesService> WorkingChangesService::create(Options options) {
  return std::shared_ptr<WorkingChangesService>(new WorkingChangesService(std::move(options)));
}

// The strand is made from options_.executor, not from the moved-from parameter, so options_ must
// stay declared before strand_.
WorkingChangesService::WorkingChangesService(Options options)
    : options_(std::move(options)), strand_(kit::makeStrand(options_.executor)) {}

std::string WorkingChangesService::randomId() {
  std::array<std::uint8_t, 16> bytes{};
  protocol::secureRandomBytes(bytes);
  return protocol::Base64URL::encode(protocol::ByteView(bytes.data(), bytes.size()));
}

std::string WorkingChangesService::binaryByteCount(std::size_t bytes) {
  static constexpr const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // 1,572,864 bytes are divided twice, to 1536 and then 1.5, and give "1.5 MiB"; the second
  // condition stops at the last unit, so larger values stay in TiB.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%zu bytes", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  }
  return text;
}

kit::Awaitable<std::string> WorkingChangesService::uploadChanges(std::string directory,
                                                                 std::optional<kit::ManagedWorktree> worktree) {
  // The shared pointer passed on lives in the coroutine's frame and keeps the service alive until
  // the upload ends.
  return upload(shared_from_this(), std::move(directory), std::move(worktree));
}

kit::Awaitable<std::string> WorkingChangesService::upload(std::shared_ptr<WorkingChangesService> service,
                                                          std::string directory,
                                                          std::optional<kit::ManagedWorktree> worktree) {
  // The reading runs on the caller; only the cache steps run on the strand.
  auto reading = co_await service->options_.reader.read(directory, worktree);
  if (reading.totalFiles < 1) co_return std::string();

  auto blank = reading;
  // The time of the reading is blanked in the copy, or two readings of the same changes would
  // never have equal fingerprints.
  blank.generatedAt.clear();
  std::string fingerprint = protocol::ProtocolJSON::encode(blank);
  std::string key = directory + "\n" + (worktree ? worktree->baseBranch : std::string());

  auto body = [self = service, reading = std::move(reading), fingerprint = std::move(fingerprint),
               key = std::move(key)]() mutable -> kit::Awaitable<std::string> {
    const auto& o = self->options_;
    const auto owner = co_await o.credentials();
    if (const auto found = self->cache_.find(key); found != self->cache_.end()) {
      const auto& cached = found->second;
      // An entry with exactly 600 s left is uploaded again; the id handed out must outlive the
      // phone's fetch of it.
      if (cached.owner == owner && cached.fingerprint == fingerprint && cached.expiresAt > o.now() + reuseMargin) {
        co_return cached.artifactId;
      }
    }
    std::string encoded = protocol::ProtocolJSON::encode(reading);
    // Exactly 10 MiB still passes. The size is taken here because encoded is moved into the
    // uploader below.
    if (encoded.size() > maxBodyBytes) {
      throw kit::ConnectorError("改动太多了（" + binaryByteCount(encoded.size()) + "），在电脑上看吧");
    }
    std::string id = o.makeId();
    const auto response = co_await o.uploader(id, std::move(encoded), std::string(protocol::WorkingChanges::contentType));
    const auto expiresAt =
        CommandReplayGuard::parseTimestamp(response.expiresAt).value_or(o.now() + defaultLifetime);
    const auto after = co_await o.credentials();
    // If the relay identity changed during the upload, the id is still returned but not cached, as
    // it could not be tied to one owner.
    if (after == owner) {
      self->cache_.insert_or_assign(key, Cached{.fingerprint = std::move(fingerprint),
                                                .artifactId = id,
                                                .expiresAt = expiresAt,
                                                .owner = owner});
    }
    co_return id;
  };
  co_return co_await kit::onStrand(service->strand_, std::move(body));
}

}  // namespace mobrel::core
