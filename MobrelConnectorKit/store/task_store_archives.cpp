/*
 * Turns small in-memory collections keyed by task or project into JSON files and back. A load
 * reads the whole file, decodes it and drops entries that no longer count. A missing file gives an
 * empty result, while one that does not decode is moved aside and also gives an empty result. A
 * save builds the full document in memory and then replaces the file, so callers pass the complete
 * collection and not a change to it. Apart from the dismissals, whose save throws, a failed save
 * is logged and returned as false. No state is kept between calls; the path comes in each time.
 */
#include "MobrelConnectorKit/store/task_store_archives.hpp"

#include "MobrelProtocol/fixed_digits.hpp"

#include "MobrelProtocol/protocol_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace mobrel::kit {
namespace fs = std::filesystem;
using protocol::JSONReader;
using protocol::ProtocolJSON::encode;
using protocol::ProtocolJSON::parse;

namespace {

// The bytes of the file, or nullopt when it cannot be read (missing included).
std::optional<std::string> readArchive(const fs::path& url) {
  try {
    return platform::readFileIfExists(url);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Runs inside the catch blocks of the loads, so a failed move is swallowed here and the load can
// still return its empty result. The logger may be null, in which case the failure goes
// unreported.
void setAside(const fs::path& url, const std::shared_ptr<spdlog::logger>& logger) {
  try {
    platform::setAsideCorruptFile(url);
  } catch (const std::exception& error) {
    if (logger) logger->error("cannot move the unreadable {} aside: {}", url.filename().string(), error.what());
  }
}

// Lets exceptions through: the bool-returning saves catch them, DismissalArchive::save passes them
// on. The directory comes first because the write needs it to exist; mode 0600 limits the file to
// its owner.
void writeArchive(const fs::path& url, const std::string& bytes) {
  platform::ensurePrivateDirectory(url.parent_path());
  platform::writeFileAtomically(url, bytes, 0600);
}

// Shared shape of the hidden-task and phone-task files.
std::map<std::string, std::string> loadEntries(const fs::path& url, std::string_view valueKey,
                                               std::string_view fileName, std::string_view category) {
  auto bytes = readArchive(url);
  if (!bytes) return {};
  // Collected in a list first, so an exception on a later item discards the earlier ones too and
  // the result is never half a file.
  std::vector<std::pair<std::string, std::string>> entries;
  try {
    const auto root = parse(*bytes);
    const JSONReader reader(root);
    (void)reader.integer("version");
    reader.member("tasks").forEach([&](const JSONReader& item) {
      entries.emplace_back(item.string("taskId"), item.string(valueKey));
    });
  } catch (const std::exception& error) {
    auto logger = platform::log(category);
    logger->error("{} 解析失败，忽略：{}", fileName, error.what());
    setAside(url, logger);
    return {};
  }
  // Entries with an empty id are dropped, and when an id occurs twice the later one in the file
  // wins.
  std::map<std::string, std::string> out;
  for (auto& [id, value] : entries) {
    if (!id.empty()) out[id] = std::move(value);
  }
  return out;
}

// An empty map still writes a file, with an empty tasks array, which replaces whatever was stored
// before.
bool saveEntries(const std::map<std::string, std::string>& entries, const fs::path& url, std::string_view valueKey,
                 std::string_view fileName, std::string_view category) {
  try {
    boost::json::array tasks;
    tasks.reserve(entries.size());
    for (const auto& [id, value] : entries) {  // std::map: ascending task id
      boost::json::object entry;
      entry["taskId"] = id;
      entry[valueKey] = value;
      tasks.push_back(std::move(entry));
    }
    boost::json::object file{{"version", 1}, {"tasks", std::move(tasks)}};
    writeArchive(url, encode(boost::json::value(std::move(file))));
    return true;
  } catch (const std::exception& error) {
    platform::log(category)->error("写 {} 失败：{}", fileName, error.what());
    return false;
  }
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  return protocol::readFixedDigits(text, at, count, out);
}

// The limit is inclusive: an artifact expiring exactly at now is expired. Without an expiry, or
// with one parseInternetDateTime cannot read, it counts as live. An expiry in the year 2500 lies
// beyond the clock's range, so it falls in that second group.
bool isExpired(const protocol::Artifact& artifact, Clock::WallTime now) {
  if (!artifact.expiresAt) return false;
  auto at = parseInternetDateTime(*artifact.expiresAt);
  return at && *at <= now;
}

}  // namespace

// Accepts exactly YYYY-MM-DDTHH:MM:SS followed by Z or a ±HH:MM offset, with T and Z in either
// case. Fractional seconds are refused: ".5Z" matches neither zone form.
std::optional<Clock::WallTime> parseInternetDateTime(std::string_view t) {
  int year, month, day, hour, minute, second;
  // Nineteen characters of date and time plus at least one of zone. This check must stay first,
  // since the fixed indexes up to t[16] and substr(19) rely on it.
  if (t.size() < 20) return std::nullopt;
  if (!digits(t, 0, 4, year) || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' || !digits(t, 8, 2, day) ||
      (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) ||
      t[16] != ':' || !digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  long offset = 0;
  const std::string_view zone = t.substr(19);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // Positive means local time is ahead of UTC, hence the subtraction further down:
    // 12:00:00+02:00 has offset 7200 and becomes 10:00:00 UTC.
    offset = (oh * 3600L + om * 60L) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, whatever the local zone. It also normalises tm in place, which
  // the next check uses: 31 February 2023 comes back as 3 March, and 3 differs from 31.
  const time_t seconds = ::timegm(&tm);
  if (tm.tm_mday != day) return std::nullopt;  // 31 February and the like
  // The clock counts nanoseconds: it holds about 292 years either side of 1970. A time beyond
  // (a second short of the edge, so a fraction added later still fits) does not read.
  constexpr auto kHeld =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::WallTime::duration::max()).count() - 1;
  // Must come before from_time_t, where the conversion to the clock's finer unit would overflow.
  if (seconds - offset > kHeld || seconds - offset < -kHeld) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds - offset);
}

// Removes the entries with the smallest timestamps until limit remain. Timestamps are compared as
// text, so the order is chronological only when they share one format and zone; equal ones are
// ordered by id.
std::map<std::string, std::string> keepNewest(std::map<std::string, std::string> entries, std::size_t limit) {
  if (entries.size() <= limit) return entries;
  std::vector<std::pair<std::string_view, std::string_view>> order;  // (timestamp, id)
  order.reserve(entries.size());
  for (const auto& [id, at] : entries) order.emplace_back(at, id);
  const std::size_t excess = entries.size() - limit;
  // Only the split matters, so a full sort is not needed. With 5 entries and limit 2, excess is 3
  // and position 2 is settled, leaving the three oldest in positions 0 to 2. excess is at least 1
  // here, so the subtraction cannot wrap.
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess - 1), order.end());
  // The ids are copied because order holds views into the map's own strings, which erase destroys.
  std::vector<std::string> drop;
  drop.reserve(excess);
  for (std::size_t i = 0; i < excess; ++i) drop.emplace_back(order[i].second);
  for (const auto& id : drop) entries.erase(id);
  return entries;
}

// The value key has to match the one in save, or stored entries would not be found again.
std::map<std::string, std::string> HiddenTaskArchive::load(const fs::path& url) {
  return loadEntries(url, "hiddenAt", "hidden-tasks.json", "hidden-tasks");
}

bool HiddenTaskArchive::save(const std::map<std::string, std::string>& hidden, const fs::path& url) {
  return saveEntries(hidden, url, "hiddenAt", "hidden-tasks.json", "hidden-tasks");
}

// Same file shape as the hidden tasks, with the value under firstSeenAt.
std::map<std::string, std::string> PhoneTaskArchive::load(const fs::path& url) {
  return loadEntries(url, "firstSeenAt", "phone-tasks.json", "phone-tasks");
}

bool PhoneTaskArchive::save(const std::map<std::string, std::string>& phoneStarted, const fs::path& url) {
  return saveEntries(phoneStarted, url, "firstSeenAt", "phone-tasks.json", "phone-tasks");
}

std::map<std::string, TurnsInFlightArchive::Entry> TurnsInFlightArchive::load(const fs::path& url) {
  auto bytes = readArchive(url);
  if (!bytes) return {};
  std::map<std::string, Entry> out;
  try {
    const auto root = parse(*bytes);
    const JSONReader reader(root);
    (void)reader.integer("version");
    reader.member("tasks").forEach([&](const JSONReader& item) {
      auto id = item.string("taskId");
      Entry entry{.startedAt = item.string("startedAt"), .ownUntil = item.optionalString("ownUntil")};
      // A repeated id keeps its last entry. Whatever was gathered before an exception is thrown
      // away by the empty return in the catch block.
      if (!id.empty()) out[std::move(id)] = std::move(entry);
    });
  } catch (const std::exception& error) {
    auto logger = platform::log("turns-in-flight");
    logger->error("turns-in-flight.json 解析失败，忽略：{}", error.what());
    setAside(url, logger);
    return {};
  }
  return out;
}

bool TurnsInFlightArchive::save(const std::map<std::string, Entry>& turns, const fs::path& url) {
  try {
    boost::json::array tasks;
    tasks.reserve(turns.size());
    for (const auto& [id, turn] : turns) {
      boost::json::object entry;
      entry["taskId"] = id;
      entry["startedAt"] = turn.startedAt;
      // The key is left out, not written as null, when there is no value.
      if (turn.ownUntil) entry["ownUntil"] = *turn.ownUntil;
      tasks.push_back(std::move(entry));
    }
    boost::json::object file{{"version", 1}, {"tasks", std::move(tasks)}};
    writeArchive(url, encode(boost::json::value(std::move(file))));
    return true;
  } catch (const std::exception& error) {
    platform::log("turns-in-flight")->error("写 turns-in-flight.json 失败：{}", error.what());
    return false;
  }
}

std::set<std::string> AutoApproveArchive::load(const fs::path& url) {
  auto bytes = readArchive(url);
  if (!bytes) return {};
  std::vector<std::string> projects;
  try {
    const auto root = parse(*bytes);
    const JSONReader reader(root);
    (void)reader.integer("version");
    projects = reader.strings("projects");
  } catch (const std::exception& error) {
    auto logger = platform::log("auto-approve");
    logger->error("auto-approve.json 解析失败，忽略：{}", error.what());
    setAside(url, logger);
    return {};
  }
  // The set merges duplicate projects, and empty names are skipped.
  std::set<std::string> out;
  for (auto& p : projects) {
    if (!p.empty()) out.insert(std::move(p));
  }
  return out;
}

bool AutoApproveArchive::save(const std::set<std::string>& projects, const fs::path& url) {
  try {
    boost::json::array list;
    for (const auto& p : projects) list.emplace_back(p);  // std::set: ascending
    boost::json::object file{{"version", 1}, {"projects", std::move(list)}};
    writeArchive(url, encode(boost::json::value(std::move(file))));
    return true;
  } catch (const std::exception& error) {
    platform::log("auto-approve")->error("写 auto-approve.json 失败：{}", error.what());
    return false;
  }
}

// Expiry is judged against now at load time. save does no such filtering and writes previews and
// expired artifacts as given, so they disappear at the next load.
std::map<std::string, std::vector<StoredArtifact>> ArtifactArchive::load(const fs::path& url, Clock::WallTime now) {
  auto bytes = readArchive(url);
  if (!bytes) return {};
  std::vector<std::pair<std::string, std::vector<StoredArtifact>>> entries;
  try {
    const auto root = parse(*bytes);
    const JSONReader reader(root);
    (void)reader.integer("version");
    reader.member("tasks").forEach([&](const JSONReader& item) {
      std::string taskId = item.string("taskId");
      std::vector<StoredArtifact> artifacts;
      item.member("artifacts").forEach([&](const JSONReader& element) {
        // This inner try covers a single artifact. An exception outside it, such as one from
        // reading taskId, reaches the outer catch and sets the whole file aside.
        try {
          StoredArtifact stored{.artifact = element.record<protocol::Artifact>("artifact"),
                                .origin = element.optionalString("origin")};
          artifacts.push_back(std::move(stored));
        } catch (const std::exception&) {
          // one bad artifact does not cost the task its others
        }
      });
      entries.emplace_back(std::move(taskId), std::move(artifacts));
    });
  } catch (const std::exception& error) {
    auto logger = platform::log("artifacts");
    logger->error("artifacts.json 解析失败，忽略：{}", error.what());
    setAside(url, logger);
    return {};
  }
  std::map<std::string, std::vector<StoredArtifact>> out;
  for (auto& [taskId, artifacts] : entries) {
    if (taskId.empty()) continue;
    std::vector<StoredArtifact> kept;
    for (auto& a : artifacts) {
      if (a.artifact.kind == protocol::ArtifactKind::preview || isExpired(a.artifact, now)) continue;
      kept.push_back(std::move(a));
      // Counts survivors, not elements read: of 12 artifacts with 3 expired, the other 9 are kept;
      // of 15 live ones, the first 10 in file order.
      if (kept.size() == 10) break;
    }
    // Tested before out[taskId], which would otherwise create an empty list for the task.
    if (kept.empty()) continue;
    auto& list = out[taskId];
    // Appends, so entries repeating a task id are joined in file order instead of replacing one
    // another.
    for (auto& a : kept) list.push_back(std::move(a));
  }
  return out;
}

bool ArtifactArchive::save(const std::map<std::string, std::vector<StoredArtifact>>& artifacts, const fs::path& url) {
  try {
    boost::json::array tasks;
    for (const auto& [taskId, list] : artifacts) {
      // A task without artifacts gets no entry, matching load, which returns no empty lists.
      if (list.empty()) continue;
      boost::json::array items;
      for (const auto& stored : list) {
        boost::json::object item{{"artifact", stored.artifact.toJSON()}};
        if (stored.origin) item["origin"] = *stored.origin;
        items.push_back(std::move(item));
      }
      tasks.push_back(boost::json::object{{"taskId", taskId}, {"artifacts", std::move(items)}});
    }
    boost::json::object file{{"version", 1}, {"tasks", std::move(tasks)}};
    writeArchive(url, encode(boost::json::value(std::move(file))));
    return true;
  } catch (const std::exception& error) {
    platform::log("artifacts")->error("写 artifacts.json 失败：{}", error.what());
    return false;
  }
}

// Returns nullopt both when there is no readable file and when its content does not decode; the
// second case also moves the file aside, without logging.
std::optional<protocol::ListDismissals> DismissalArchive::load(const fs::path& url) {
  auto bytes = readArchive(url);
  if (!bytes) return std::nullopt;
  try {
    return protocol::ProtocolJSON::decode<protocol::ListDismissals>(*bytes);
  } catch (const std::exception&) {
    setAside(url, nullptr);
    return std::nullopt;
  }
}

// Reports failure by throwing, unlike the saves above, so the caller has to handle the exception.
void DismissalArchive::save(const protocol::ListDismissals& dismissals, const fs::path& url) {
  // The file is created with its final 0600 mode before it replaces the old one, so no
  // failure after the rename can leave a change on disk that the caller was told failed.
  writeArchive(url, protocol::ProtocolJSON::encode(dismissals));
}

}  // namespace mobrel::kit
