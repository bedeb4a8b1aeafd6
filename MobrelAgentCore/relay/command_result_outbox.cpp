/*
 * Keeps unsent command results in a mutex-guarded list, in arrival order, and mirrors the list to
 * a JSON file through a one-thread pool. Each change after loading raises version_; persist()
 * notes the version it needs and hands flush() to the pool, which writes the whole list and
 * records in written_ how far the disk has got. Comparing the two counters lets one write serve
 * several waiting callers. Instances come from create(), which loads the old file before anyone
 * can add and gives persist() the shared ownership it needs.
 */
#include "MobrelAgentCore/relay/command_result_outbox.hpp"

#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/bytes.hpp"
#include "MobrelProtocol/Sealing/digest.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <iterator>
#include <map>

namespace mobrel::core {
namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return platform::log("relayclient"); }

// Fifty small results never come near it; a damaged or foreign file is refused before it
// is read into memory.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;
// load() treats a file with another number as damaged and sets it aside, so raising it drops the
// results still waiting in existing files.
constexpr std::int64_t kFileVersion = 1;

}  // namespace

std::shared_ptr<CommandResultOutbox> CommandResultOutbox::create(Options options) {
  std::shared_ptr<CommandResultOutbox> outbox(new CommandResultOutbox(std::move(options)));
  outbox->load();
  return outbox;
}

CommandResultOutbox::CommandResultOutbox(Options options) : file_(std::move(options.file)) {
  if (file_) writer_ = std::make_shared<kit::BlockingPool>(kit::BlockingPool::Options{.threads = 1, .maxInFlight = 1});
}

CommandResultOutbox::~CommandResultOutbox() {
  if (writer_) writer_->stop();
}

std::string CommandResultOutbox::pairingOf(const RelayCredentials& credentials) {
  // The newlines keep the parts apart: without them "ab" + "c" and "a" + "bc" would give one
  // digest. Saved entries are matched by this digest, so changing the recipe orphans them.
  const std::string identity = "relay-outbox\n" + credentials.relayURL + "\n" + credentials.agentId;
  return protocol::Base64URL::encode(protocol::sha256(protocol::asBytes(identity)));
}

std::vector<protocol::CommandResult> CommandResultOutbox::results(const std::string& pairing) const {
  std::lock_guard lock(mutex_);
  std::vector<protocol::CommandResult> out;
  for (const auto& entry : entries_) {
    if (entry.pairing == pairing) out.push_back(entry.result);
  }
  return out;
}

void CommandResultOutbox::add(const std::string& pairing, protocol::CommandResult result) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{pairing, std::move(result)});
  auto count = static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.pairing == pairing; }));
  // With 51 results of this pairing the loop steps over other pairings, erases the first match,
  // which is the oldest because new entries go to the back, and stops at 50.
  for (auto it = entries_.begin(); count > limit && it != entries_.end();) {
    if (it->pairing != pairing) {
      ++it;
      continue;
    }
    logger()->error("outbox 已满（上限 {}），丢弃最旧的 commandResult：{}", limit, it->result.commandId);
    it = entries_.erase(it);
    --count;
  }
  changedLocked();
}

void CommandResultOutbox::remove(const std::string& pairing, const std::string& commandId) {
  std::lock_guard lock(mutex_);
  // The first match is the oldest; a second result with the same id stays until another call.
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.pairing == pairing && e.result.commandId == commandId;
  });
  if (it == entries_.end()) return;
  entries_.erase(it);
  changedLocked();
}

void CommandResultOutbox::clear(const std::string& pairing) {
  std::lock_guard lock(mutex_);
  if (std::erase_if(entries_, [&](const Entry& e) { return e.pairing == pairing; }) > 0) changedLocked();
}

void CommandResultOutbox::keepOnly(const std::string& pairing) {
  std::lock_guard lock(mutex_);
  if (std::erase_if(entries_, [&](const Entry& e) { return e.pairing != pairing; }) > 0) changedLocked();
}

kit::Awaitable<void> CommandResultOutbox::persist() {
  if (!writer_) co_return;
  std::uint64_t upTo = 0;
  {
    std::lock_guard lock(mutex_);
    upTo = version_;
  }
  if (written_.load() >= upTo) co_return;
  auto self = shared_from_this();
  try {
    // The job holds its own reference, so the outbox outlives a caller that goes away while the
    // write is queued.
    co_await writer_->run([self, upTo] { self->flush(upTo); });
  } catch (const kit::BlockingPoolStopped&) {
    // Only while the outbox goes away.
  }
}

void CommandResultOutbox::flush(std::uint64_t upTo) {
  std::lock_guard writing(writeMutex_);
  if (written_ >= upTo) return;  // an earlier write took it along
  std::string text;
  std::uint64_t version = 0;
  {
    // Version and entries are read under one lock, so they describe the same state. The lock is
    // released before the disk is touched, so add() does not wait for a write.
    std::lock_guard lock(mutex_);
    version = version_;
    json::array results;
    results.reserve(entries_.size());
    for (const auto& entry : entries_) {
      results.emplace_back(json::object{{"pairing", entry.pairing}, {"result", entry.result.toJSON()}});
    }
    text = protocol::ProtocolJSON::encode(
        json::value(json::object{{"version", kFileVersion}, {"results", std::move(results)}}));
  }
  try {
    platform::ensurePrivateDirectory(file_->parent_path());
    platform::writeFileAtomically(*file_, text, 0600);
    // Records the version actually written, not upTo: if a caller asked for 5 and the list had
    // reached 7, a queued flush(6) then returns at once.
    written_ = version;
    if (writeFailing_) logger()->info("未送达的命令结果又能写了：{}", file_->string());
    writeFailing_ = false;
  } catch (const std::exception& error) {
    // Logged once per run of failures; the next persist tries again.
    if (!writeFailing_) {
      logger()->error("写不了未送达的命令结果 {}：{}（电脑重启的话，手机收不到这些结果）", file_->string(), error.what());
    }
    writeFailing_ = true;
  }
}

// Leaves version_ at 0, so loading alone causes no write; skipped or surplus entries leave the
// file with the next change that is persisted.
void CommandResultOutbox::load() {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  std::optional<std::string> text;
  try {
    text = platform::readFileIfExists(*file_, kMaxFileBytes);
  } catch (const std::exception& error) {
    logger()->error("读不了未送达的命令结果 {}：{}", file_->string(), error.what());
  }
  if (!text) return;
  std::size_t skipped = 0;
  try {
    const json::value root = protocol::ProtocolJSON::parse(*text);
    const protocol::JSONReader reader(root);
    if (reader.integer("version") != kFileVersion) throw std::runtime_error("unknown version");
    reader.member("results").forEach([&](const protocol::JSONReader& item) {
      try {
        entries_.push_back(Entry{item.string("pairing"), item.record<protocol::CommandResult>("result")});
      } catch (const std::exception&) {
        ++skipped;  // one result that does not read does not cost the others
      }
    });
  } catch (const std::exception& error) {
    logger()->error("未送达的命令结果 {} 已损坏（{}），另存后从空开始", file_->string(), error.what());
    // Results read before the damage showed go too, so nothing is kept from a file that is set
    // aside.
    entries_.clear();
    try {
      platform::setAsideCorruptFile(*file_);
    } catch (const std::exception&) {
    }
    return;
  }
  if (skipped > 0) logger()->error("未送达的命令结果 {} 有 {} 条读不懂，已跳过", file_->string(), skipped);
  // A file written by hand may hold more than the outbox keeps: the newest of each pairing stay.
  std::map<std::string, std::size_t> kept;
  std::vector<Entry> newest;
  // Walks from newest to oldest, counting per pairing: of 53 results the last 50 are taken.
  // Reversing again below restores the oldest-first order that add() and remove() rely on.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (++kept[it->pairing] <= limit) newest.push_back(std::move(*it));
  }
  entries_.assign(std::make_move_iterator(newest.rbegin()), std::make_move_iterator(newest.rend()));
}

}  // namespace mobrel::core
