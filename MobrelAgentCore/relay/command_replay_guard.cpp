#include "MobrelAgentCore/relay/command_replay_guard.hpp"

#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/bytes.hpp"
#include "MobrelProtocol/Sealing/digest.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace mobrel::core {
namespace json = boost::json;
using WallTime = kit::Clock::WallTime;

namespace {

std::shared_ptr<spdlog::logger> logger() { return platform::log("relayclient"); }

// The file never needs more: capacity x about 90 bytes.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;
constexpr std::int64_t kFileVersion = 1;

std::int64_t millisecondsOf(WallTime moment) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
}

WallTime momentOf(std::int64_t milliseconds) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(milliseconds)));
}

std::string digestOf(const std::string& commandId) {
  return protocol::Base64URL::encode(protocol::sha256(protocol::asBytes(commandId)));
}

}  // namespace

CommandReplayGuard::CommandReplayGuard(Options options)
    : clock_(options.clock ? std::move(options.clock) : kit::RealClock::shared()),
      file_(std::move(options.file)),
      window_(options.window),
      skew_(options.skew),
      capacity_(std::max<std::size_t>(options.capacity, 1)) {
  std::lock_guard lock(mutex_);
  if (file_) loadLocked();
}

CommandReplayGuard::CommandReplayGuard(std::shared_ptr<kit::Clock> clock, std::chrono::seconds window,
                                       std::chrono::seconds skew)
    : CommandReplayGuard(Options{.clock = std::move(clock), .window = window, .skew = skew}) {}

std::optional<kit::Clock::WallTime> CommandReplayGuard::parseTimestamp(std::string_view text) {
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::int64_t scale = 100'000'000, value = 0;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (scale > 0) value += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
    fraction = std::chrono::nanoseconds(value);
  }
  std::chrono::minutes offset{0};
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || text[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const auto moment = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                      std::chrono::seconds(*second) + fraction - offset;
  return std::chrono::time_point_cast<kit::Clock::WallTime::duration>(moment);
}

CommandReplayGuard::Verdict CommandReplayGuard::admit(const std::string& commandId, std::string_view createdAt) {
  const auto now = clock_->now();
  const auto created = parseTimestamp(createdAt);
  const std::string key = digestOf(commandId);
  std::lock_guard lock(mutex_);
  pruneLocked(now);
  if (entries_.contains(key)) return Verdict::duplicate;
  const bool stale = !created || *created < now - window_ - skew_ || *created > now + skew_ ||
                     (floor_ && *created <= *floor_);
  if (stale) {
    // Remembered only so that a repeat stays silent; it carries no safety of its own.
    entries_.insert_or_assign(key, Entry{.expiry = now + window_, .created = std::nullopt});
  } else {
    entries_.insert_or_assign(key, Entry{.expiry = std::max(now + window_, *created + window_ + skew_), .created = created});
  }
  boundLocked();
  saveLocked();
  return stale ? Verdict::stale : Verdict::run;
}

std::size_t CommandReplayGuard::remembered() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void CommandReplayGuard::pruneLocked(WallTime now) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.expiry < now; });
  // Once the window has passed it, the floor refuses nothing the window would admit.
  if (floor_ && *floor_ < now - window_ - skew_) floor_.reset();
}

void CommandReplayGuard::boundLocked() {
  while (entries_.size() > capacity_) {
    // The id that would be forgotten first goes; a stale one carries no safety, so those go
    // before any that ran.
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (victim == entries_.end()) {
        victim = it;
        continue;
      }
      const bool itRan = it->second.created.has_value(), victimRan = victim->second.created.has_value();
      if (itRan != victimRan ? !itRan : it->second.expiry < victim->second.expiry) victim = it;
    }
    if (victim->second.created) floor_ = std::max(floor_.value_or(*victim->second.created), *victim->second.created);
    entries_.erase(victim);
  }
}

void CommandReplayGuard::loadLocked() {
  std::optional<std::string> text;
  try {
    text = platform::readFileIfExists(*file_, kMaxFileBytes);
  } catch (const std::exception& error) {
    logger()->error("读不了命令记录 {}：{}", file_->string(), error.what());
  }
  if (!text) return;
  try {
    const json::value root = protocol::ProtocolJSON::parse(*text, 8);
    const json::object& object = root.as_object();
    if (object.at("version").as_int64() != kFileVersion) throw std::runtime_error("unknown version");
    if (const auto* floor = object.if_contains("floor"); floor && !floor->is_null()) floor_ = momentOf(floor->as_int64());
    for (const auto& item : object.at("ids").as_array()) {
      const json::object& entry = item.as_object();
      Entry value{.expiry = momentOf(entry.at("until").as_int64()), .created = std::nullopt};
      if (const auto* created = entry.if_contains("created"); created && !created->is_null()) {
        value.created = momentOf(created->as_int64());
      }
      entries_.insert_or_assign(std::string(entry.at("id").as_string()), value);
    }
  } catch (const std::exception& error) {
    logger()->error("命令记录 {} 已损坏（{}），另存后从空记录开始", file_->string(), error.what());
    entries_.clear();
    floor_.reset();
    try {
      platform::setAsideCorruptFile(*file_);
    } catch (const std::exception&) {
    }
    return;
  }
  pruneLocked(clock_->now());
  boundLocked();
}

void CommandReplayGuard::saveLocked() {
  if (!file_) return;
  json::array ids;
  ids.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) {
    json::object item{{"id", key}, {"until", millisecondsOf(entry.expiry)}};
    if (entry.created) item["created"] = millisecondsOf(*entry.created);
    ids.emplace_back(std::move(item));
  }
  json::object root{{"version", kFileVersion}, {"ids", std::move(ids)}};
  if (floor_) root["floor"] = millisecondsOf(*floor_);
  try {
    platform::ensurePrivateDirectory(file_->parent_path());
    platform::writeFileAtomically(*file_, protocol::ProtocolJSON::encode(json::value(std::move(root))), 0600);
    if (saveFailing_) logger()->info("命令记录又能写了：{}", file_->string());
    saveFailing_ = false;
  } catch (const std::exception& error) {
    // Logged once per run of failures: every command would repeat it.
    if (!saveFailing_) logger()->error("写不了命令记录 {}：{}（重启后重放的命令可能再次执行）", file_->string(), error.what());
    saveFailing_ = true;
  }
}

}  // namespace mobrel::core
