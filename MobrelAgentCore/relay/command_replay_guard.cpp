/*
 * Decides whether a command may run, by remembering the digest of each command id and checking its
 * creation time against a window. record takes the decision in memory, queues journal lines and
 * hands out a ticket; flush, called directly by admit or on the writer through persist, puts
 * everything up to that ticket on disk. The disk state is a snapshot plus a journal of later
 * lines, and construction loads them in that order. mutex_ guards the memory state and is held by
 * callers of the Locked methods, while writeMutex_ serializes the file work and is taken first.
 */
#include "MobrelAgentCore/relay/command_replay_guard.hpp"

#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/bytes.hpp"
#include "MobrelProtocol/Sealing/digest.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace mobrel::core {
namespace json = boost::json;
using WallTime = kit::Clock::WallTime;

namespace {

std::shared_ptr<spdlog::logger> logger() { return platform::log("relayclient"); }

// The files never need more: capacity x about 90 bytes (the journal: twice that at most).
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;
constexpr std::size_t kMaxJournalBytes = std::size_t{8} << 20;
constexpr std::int64_t kFileVersion = 1;

// The files hold times as whole milliseconds since the epoch; momentOf is the way back.
std::int64_t millisecondsOf(WallTime moment) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
}

WallTime momentOf(std::int64_t milliseconds) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(milliseconds)));
}

// The digest gives every id a key of the same length, made of characters that need no JSON
// escaping. journalLineLocked relies on that when it builds its line by hand.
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
  // Without a file the guard works in memory only: no writer is created, and persist and flush
  // return at once.
  if (!file_) return;
  loadLocked();
  writer_ = std::make_shared<kit::BlockingPool>(kit::BlockingPool::Options{.threads = 1, .maxInFlight = 1});
}

CommandReplayGuard::~CommandReplayGuard() {
  // The writer goes first, because its jobs use this object and the journal's descriptor.
  if (writer_) writer_->stop();
  if (journal_ >= 0) ::close(journal_);
}

CommandReplayGuard::CommandReplayGuard(std::shared_ptr<kit::Clock> clock, std::chrono::seconds window,
                                       std::chrono::seconds skew)
    : CommandReplayGuard(Options{.clock = std::move(clock), .window = window, .skew = skew}) {}

// Reads a date, a time, an optional fraction and a mandatory offset.
// "2024-05-01T10:00:00.25+02:00" yields 08:00:00.25 UTC. Anything else gives nullopt, which record
// treats as stale.
std::optional<kit::Clock::WallTime> CommandReplayGuard::parseTimestamp(std::string_view text) {
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    // Fields that reach beyond the end of the text are refused here, so the callers need no length
    // check of their own.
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
  // The seconds were read from positions 17 and 18, so at least 19 characters exist and these
  // indexes are within the text.
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Second 60 is accepted for leap seconds; the sum below carries it into the next minute. ok()
  // refuses days such as 30 February.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::int64_t scale = 100'000'000, value = 0;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // ".25" gives 2 x 100,000,000 + 5 x 10,000,000 nanoseconds. After nine digits the scale is
      // 0, and further digits are consumed without counting.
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
    // Both digit pairs must be present before the colon between them is looked at; the test order
    // keeps that index inside the text.
    if (!oh || !om || text[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // The offset is subtracted, since local time is UTC plus the offset.
  const auto moment = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                      std::chrono::seconds(*second) + fraction - offset;
  return std::chrono::time_point_cast<kit::Clock::WallTime::duration>(moment);
}

CommandReplayGuard::Admission CommandReplayGuard::record(const std::string& commandId, std::string_view createdAt) {
  const auto now = clock_->now();
  const auto created = parseTimestamp(createdAt);
  const std::string key = digestOf(commandId);
  std::lock_guard lock(mutex_);
  // Expired ids go first, so the lookup below meets only ids that still count.
  pruneLocked(now);
  if (entries_.contains(key)) return {Verdict::duplicate, recorded_};
  // With a window of 600 s, a skew of 60 s and now at 10000, creation times from 9340 to 10060
  // pass. The floor additionally refuses anything as old as an id that was dropped for lack of
  // room.
  const bool stale = !created || *created < now - window_ - skew_ || *created > now + skew_ ||
                     (floor_ && *created <= *floor_);
  if (stale) {
    // Remembered only so that a repeat stays silent; it carries no safety of its own.
    rememberLocked(key, now + window_, std::nullopt);
  } else {
    // Kept for as long as the creation time could still pass the check above. Created at 10060 and
    // recorded at 10000 with those numbers, the id stays until 10720, not just 10600; after that
    // the window refuses it.
    rememberLocked(key, std::max(now + window_, *created + window_ + skew_), created);
  }
  const auto floorBefore = floor_;
  boundLocked();
  if (file_) {
    // Taken after pruning, floorBefore differs only if boundLocked raised the floor, so floor_ has
    // a value here.
    if (floor_ != floorBefore) pending_ += "{\"floor\":" + std::to_string(millisecondsOf(*floor_)) + "}\n";
    // The new id can itself be the one boundLocked dropped, for instance a stale id when all the
    // others ran.
    if (entries_.contains(key)) pending_ += journalLineLocked(key);
  }
  // Each new id takes the next ticket. A duplicate gets the current number instead, which covers
  // the record of its first arrival.
  return {stale ? Verdict::stale : Verdict::run, ++recorded_};
}

CommandReplayGuard::Verdict CommandReplayGuard::admit(const std::string& commandId, std::string_view createdAt) {
  const auto admission = record(commandId, createdAt);
  // A duplicate does not run, so there is nothing to put on disk before answering. For the others
  // this blocks the calling thread on the file work.
  if (admission.verdict != Verdict::duplicate) flush(admission.ticket);
  return admission.verdict;
}

kit::Awaitable<void> CommandReplayGuard::persist(std::uint64_t ticket) {
  if (!writer_) co_return;
  // Read without writeMutex_, to spare the writer a job when another flush has already covered the
  // ticket.
  if (flushed_.load() >= ticket) co_return;
  try {
    co_await writer_->run([this, ticket] { flush(ticket); });
  } catch (const kit::BlockingPoolStopped&) {
    // Only while the guard goes away: nothing is left to run the command.
  }
}

std::size_t CommandReplayGuard::remembered() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void CommandReplayGuard::rememberLocked(const std::string& key, WallTime expiry, std::optional<WallTime> created) {
  auto [at, inserted] = entries_.try_emplace(key);
  // An id that is already known moves to its new place; its old position has to go first, or
  // order_ would hold it twice.
  if (!inserted) order_.erase(at->second.place);
  at->second.expiry = expiry;
  at->second.created = created;
  // The order sorts by ran-or-not and then by expiry, with false first. It points at the key
  // inside entries_, so a position must not outlive its entry.
  at->second.place = order_.emplace(std::pair{created.has_value(), expiry}, &at->first);
}

void CommandReplayGuard::forgetLocked(Order::iterator place) {
  // The entry is looked up while the position still exists, since the key is reached through it.
  const auto entry = entries_.find(*place->second);
  order_.erase(place);
  entries_.erase(entry);
}

void CommandReplayGuard::pruneLocked(WallTime now) {
  // Each group (stale ids, then those that ran) in the order they expire: only what goes is
  // visited.
  for (const bool ran : {false, true}) {
    // The earliest possible time leads to the start of the group, and the loop stops at the first
    // id that has not expired.
    auto at = order_.lower_bound(std::pair{ran, WallTime::min()});
    while (at != order_.end() && at->first.first == ran && at->first.second < now) {
      // Fetched before forgetting, which invalidates the current iterator.
      const auto next = std::next(at);
      forgetLocked(at);
      at = next;
    }
  }
  // Once the window has passed it, the floor refuses nothing the window would admit.
  if (floor_ && *floor_ < now - window_ - skew_) floor_.reset();
}

void CommandReplayGuard::boundLocked() {
  while (entries_.size() > capacity_) {
    // The id that would be forgotten first goes; a stale one carries no safety, so those go
    // before any that ran (the order's first group).
    const auto victim = order_.begin();
    const Entry& entry = entries_.at(*victim->second);
    // Dropping an id created at 500 raises the floor to at least 500, so its repeat is refused as
    // stale even though the id is gone. The maximum matters because ids leave by expiry, not by
    // creation time.
    if (entry.created) floor_ = std::max(floor_.value_or(*entry.created), *entry.created);
    forgetLocked(victim);
  }
}

void CommandReplayGuard::loadLocked() {
  // The snapshot comes first and the journal on top. Lines the snapshot already contains do no
  // harm: an id is overwritten and the floor only rises. Pruning and bounding wait until both are
  // in.
  loadSnapshotLocked();
  std::optional<std::string> journal;
  try {
    journal = platform::readFileIfExists(file_->parent_path() / journalName, kMaxJournalBytes);
  } catch (const std::exception& error) {
    logger()->error("读不了命令记录 {}：{}", (file_->parent_path() / journalName).string(), error.what());
  }
  if (journal) replayJournalLocked(*journal);
  pruneLocked(clock_->now());
  boundLocked();
}

void CommandReplayGuard::loadSnapshotLocked() {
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
    // An unknown version takes the same path as damaged content: the file is set aside and the
    // snapshot contributes nothing.
    if (object.at("version").as_int64() != kFileVersion) throw std::runtime_error("unknown version");
    if (const auto* floor = object.if_contains("floor"); floor && !floor->is_null()) floor_ = momentOf(floor->as_int64());
    for (const auto& item : object.at("ids").as_array()) {
      const json::object& entry = item.as_object();
      std::optional<WallTime> created;
      if (const auto* moment = entry.if_contains("created"); moment && !moment->is_null()) {
        created = momentOf(moment->as_int64());
      }
      rememberLocked(std::string(entry.at("id").as_string()), momentOf(entry.at("until").as_int64()), created);
    }
  } catch (const std::exception& error) {
    logger()->error("命令记录 {} 已损坏（{}），另存后从空记录开始", file_->string(), error.what());
    // The failure may come halfway through the ids, so what was already read is discarded too. The
    // journal is still replayed afterwards.
    entries_.clear();
    order_.clear();
    floor_.reset();
    try {
      platform::setAsideCorruptFile(*file_);
    } catch (const std::exception&) {
    }
    return;
  }
}

std::string CommandReplayGuard::journalLineLocked(const std::string& key) const {
  const Entry& entry = entries_.at(key);
  std::string line = "{\"id\":\"" + key + "\",\"until\":" + std::to_string(millisecondsOf(entry.expiry));
  if (entry.created) line += ",\"created\":" + std::to_string(millisecondsOf(*entry.created));
  return line + "}\n";
}

// Never returns an empty string, which lets flush use an empty snapshot to mean that lines are to
// be appended.
std::string CommandReplayGuard::snapshotLocked() const {
  json::array ids;
  ids.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) {
    json::object item{{"id", key}, {"until", millisecondsOf(entry.expiry)}};
    if (entry.created) item["created"] = millisecondsOf(*entry.created);
    ids.emplace_back(std::move(item));
  }
  json::object root{{"version", kFileVersion}, {"ids", std::move(ids)}};
  if (floor_) root["floor"] = millisecondsOf(*floor_);
  return protocol::ProtocolJSON::encode(json::value(std::move(root)));
}

void CommandReplayGuard::replayJournalLocked(const std::string& text) {
  std::size_t at = 0, skipped = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a torn last line: the append never finished
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    try {
      const json::value value = protocol::ProtocolJSON::parse(line, 4);
      const json::object& object = value.as_object();
      if (const auto* floor = object.if_contains("floor")) {
        const auto moment = momentOf(floor->as_int64());
        // Takes the maximum, so an older line cannot lower a floor that the snapshot or an earlier
        // line set.
        floor_ = std::max(floor_.value_or(moment), moment);
        continue;
      }
      const auto until = momentOf(object.at("until").as_int64());
      std::optional<WallTime> created;
      if (const auto* moment = object.if_contains("created")) created = momentOf(moment->as_int64());
      rememberLocked(std::string(object.at("id").as_string()), until, created);
    } catch (const std::exception&) {
      // A bad line costs only itself, unlike a bad snapshot, because each line can be read on its
      // own.
      ++skipped;
    }
  }
  if (skipped > 0) logger()->error("命令记录 {} 有 {} 行读不懂，已跳过", file_->string(), skipped);
}

// Failures are logged and not thrown, so callers continue whether or not the write succeeded.
void CommandReplayGuard::flush(std::uint64_t ticket) {
  if (!file_) return;
  std::lock_guard writing(writeMutex_);
  if (flushed_ >= ticket) return;  // an earlier flush took it along
  std::string lines, snapshot;
  std::uint64_t upTo = 0;
  const auto journalPath = file_->parent_path() / journalName;
  {
    // Lines, ticket number and snapshot are taken under one lock and therefore describe the same
    // moment. The file work happens after its release, so record does not wait for the disk.
    std::lock_guard lock(mutex_);
    lines.swap(pending_);
    upTo = recorded_;
    const std::size_t count = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
    // The journal is limited to capacity_ lines: with a capacity of 1000 and 999 lines written, a
    // floor line plus an id line makes 1001, and a snapshot is written instead.
    if (journalSuspect_ || journal_ < 0 || journalLines_ + count > capacity_) snapshot = snapshotLocked();
    else journalLines_ += count;
  }
  try {
    if (!snapshot.empty()) {
      // Everything recorded so far is in the snapshot: the journal starts again empty.
      platform::ensurePrivateDirectory(file_->parent_path());
      // The snapshot must be in place before the journal is emptied. In the reverse order, a crash
      // in between would lose the ids that only the journal held.
      platform::writeFileAtomically(*file_, snapshot, 0600);
      if (journal_ < 0) {
        // With O_APPEND, the first write after the truncation lands at the start of the file
        // rather than at the old offset. O_NOFOLLOW makes the open fail if the path is a symbolic
        // link.
        journal_ = ::open(journalPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (journal_ < 0) throw platform::FileError("cannot open the journal", journalPath, errno);
      }
      if (::ftruncate(journal_, 0) != 0 || ::fdatasync(journal_) != 0) {
        throw platform::FileError("cannot empty the journal", journalPath, errno);
      }
      journalLines_ = 0;
      journalSuspect_ = false;
    } else {
      std::size_t written = 0;
      while (written < lines.size()) {
        // A write may take only part of the data, so the loop continues from where it stopped; an
        // interrupted call is repeated.
        const ssize_t n = ::write(journal_, lines.data() + written, lines.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw platform::FileError("cannot append to the journal", journalPath, n < 0 ? errno : EIO);
        written += static_cast<std::size_t>(n);
      }
      if (::fdatasync(journal_) != 0) throw platform::FileError("cannot flush the journal", journalPath, errno);
    }
    reportWrite(nullptr);
  } catch (const std::exception& error) {
    // The append may have left half a line, and the lines taken from pending_ are gone. The next
    // flush that does work therefore writes a full snapshot from memory and empties the journal.
    journalSuspect_ = true;
    reportWrite(&error);
  }
  // Set after a failure as well. If tickets 5, 6 and 7 were recorded before flush(5) took the
  // lines, this becomes 7, and the flushes for 6 and 7 return at once.
  flushed_ = upTo;
}

// Called by flush with writeMutex_ held, which guards saveFailing_. A null failure means the write
// succeeded.
void CommandReplayGuard::reportWrite(const std::exception* failure) {
  if (!failure) {
    if (saveFailing_) logger()->info("命令记录又能写了：{}", file_->string());
    saveFailing_ = false;
    return;
  }
  // Logged once per run of failures: every command would repeat it.
  if (!saveFailing_) logger()->error("写不了命令记录 {}：{}（重启后重放的命令可能再次执行）", file_->string(), failure->what());
  saveFailing_ = true;
}

}  // namespace mobrel::core
