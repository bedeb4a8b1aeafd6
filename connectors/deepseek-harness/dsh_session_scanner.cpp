/*
 * Scans the harness home for recent sessions and builds a summary of each from its log's time, its
 * projection cache file and its header. scan lists the group folders, asks currentLog for each
 * session's log, keeps the newest candidates, fetches headers not yet known and passes each
 * candidate to summarize. Between scans the scanner remembers folder listings, decoded cache files
 * and headers, so unchanged sessions cost little more than a few stat calls. scan and cachedHeader
 * run their bodies on the scanner's strand, where this shared state is used. Folder names are
 * escaped forms of session ids, so the name on disk is used for paths and the unescaped id for
 * lookups.
 */
#include "connectors/deepseek-harness/dsh_session_scanner.hpp"

#include "connectors/deepseek-harness/dsh_session_log.hpp"
#include "platform/log.hpp"

#include "MobrelConnectorKit/runtime/regular_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

namespace mobrel::connectors::dsh {

namespace {

// A session's projection cache is a few KiB; a larger file is not read.
constexpr std::size_t kMaxProjectionCacheBytes = 16u << 20;

// UTF-8 to UTF-16 code units (ill-formed bytes as U+FFFD), and back (lone surrogates as U+FFFD).
std::u16string toUTF16(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // These defaults stand when no branch below matches: a stray continuation byte, or a lead byte
    // whose sequence would run past the end, yields one U+FFFD and advances one byte. The length
    // tests in the branches keep the reads inside the text.
    char32_t cp = 0xFFFD;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < text.size()) {
      // The lead byte gives the high bits and each following byte six more. For C3 A9 that is (3
      // << 6) | 0x29 = 0xE9.
      cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
      n = 2;
    } else if ((c >> 4) == 14 && i + 2 < text.size()) {
      cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      n = 3;
    } else if ((c >> 3) == 30 && i + 3 < text.size()) {
      cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F);
      n = 4;
    }
    i += n;
    if (cp >= 0x10000) {
      // Code points past 0xFFFF need two units. U+1F600 becomes 0xF600 after the subtraction; its
      // top bits 0x3D give D83D and its low ten bits 0x200 give DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Picks the shortest form for the code point. U+20AC falls in the three-byte range and gives E2 82
// AC. Surrogates must not be passed in; fromUTF16 replaces them first.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string fromUTF16(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // Joins a high and a low surrogate into one code point: D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600. The pair may come from two separate escapes in a folder name, which is
    // why unescaping works on UTF-16 units and converts at the end.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      appendUTF8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      appendUTF8(out, 0xFFFD);
    } else {
      appendUTF8(out, u);
    }
  }
  return out;
}

// unescapeName relies on this test: its digit arithmetic is right only for characters accepted
// here.
bool isHex(char16_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The visible subfolders of a folder; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> subfolders(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  // Returns right after the failed opendir, so errno still holds its reason when collectLogFiles
  // builds its exception.
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> out;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    bool isDirectory = entry->d_type == DT_DIR;
    // Some file systems do not report an entry type, and a link reports only that it is a link.
    // Both are settled by stat, which follows links, so a link to a folder counts as a folder and
    // a dangling one does not.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat info {};
      isDirectory = ::stat((folder / entry->d_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    if (isDirectory) out.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return out;
}

std::optional<DshTime> modificationTime(const std::filesystem::path& file) {
  struct stat info {};
  // Any stat failure gives nullopt, which projectionCache takes as "no file to read".
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

// Uses the same conversion as modificationTime, so a log's time and a cache file's time can be
// compared directly. At present-day values a double resolves steps of about a quarter of a
// microsecond.
DshTime secondsOf(const struct timespec& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// The name of the current log in the session folder `name` under the open folder `parent`;
// nothing when the folder cannot be listed or holds no log.
std::optional<std::string> listCurrentLog(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  // A successful fdopendir takes over the descriptor, and closedir then closes it. Only on failure
  // does it still belong to this function.
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::optional<DshSessionFiles::LogName> best;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != 's') continue;
    auto parsed = DshSessionFiles::parseName(entry->d_name);
    if (!parsed) continue;
    // The same choice as in DshSessionFiles::scanDirectory: the higher generation first, and at
    // equal generation the compressed log.
    if (!best || parsed->generation > best->generation ||
        (parsed->generation == best->generation && parsed->compressed && !best->compressed))
      best = std::move(parsed);
  }
  ::closedir(dir);
  if (!best) return std::nullopt;
  return std::move(best->name);
}

// Strict: equal times are not before each other. currentLog depends on this to refuse a folder
// changed in the same tick as the scan's start.
bool isBefore(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

std::optional<std::int64_t> cacheInteger(const JSONValue* value) { return DshJSON::integer(value); }

std::shared_ptr<spdlog::logger> logger() { return platform::log("dsh"); }

}  // namespace

namespace DshSessionFiles {

std::string unescapeName(std::string_view name) {
  // Names without an escape are returned byte for byte, with no trip through UTF-16 that could
  // replace ill-formed bytes.
  if (name.find('~') == std::string_view::npos) return std::string(name);
  const auto units = toUTF16(name);
  std::u16string out;
  for (std::size_t i = 0; i < units.size();) {
    // Needs the tilde and four hex digits, five units in all. "a~002fb" becomes "a/b", while a
    // shorter or malformed escape such as "~12" is copied as it stands.
    if (units[i] == u'~' && units.size() - i >= 5 && isHex(units[i + 1]) && isHex(units[i + 2]) &&
        isHex(units[i + 3]) && isHex(units[i + 4])) {
      char16_t value = 0;
      for (int k = 1; k <= 4; ++k) {
        const char16_t c = units[i + k];
        // Setting bit 0x20 folds upper case to lower: "F" becomes "f", and "f" - "a" + 10 is 15.
        // Four digits reach at most 0xFFFF, so the value fits one unit.
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = static_cast<char16_t>(value * 16 + digit);
      }
      out += value;
      // Steps past the whole escape, and decoded units are not looked at again: "~007e0041" gives
      // the text "~0041", not "A".
      i += 5;
    } else {
      out += units[i];
      ++i;
    }
  }
  return fromUTF16(out);
}

// Returns unescaped ids, with an id found in two groups listed once. Failing to list the root or a
// group throws instead of giving a shorter set; a single session folder that cannot be listed is
// skipped, because scanDirectory reports it like one without a log.
std::set<std::string> collectLogFiles(const std::filesystem::path& sessions) {
  std::set<std::string> out;
  const auto groups = subfolders(sessions);
  if (!groups) throw std::filesystem::filesystem_error("cannot list", sessions, std::error_code(errno, std::generic_category()));
  for (const auto& group : *groups) {
    const auto folder = sessions / group;
    const auto entries = subfolders(folder);
    if (!entries) throw std::filesystem::filesystem_error("cannot list", folder, std::error_code(errno, std::generic_category()));
    for (const auto& name : *entries) {
      if (!scanDirectory(folder / name)) continue;
      auto id = unescapeName(name);
      if (isSafeSessionId(id)) out.insert(std::move(id));
    }
  }
  return out;
}

}  // namespace DshSessionFiles

std::optional<DshProjectionCache> DshProjectionCache::decode(const JSONValue& value) {
  const auto* record = value["record"];
  // The "record" object is the only required part. The fields below are read independently, so a
  // missing one does not spoil the others.
  if (record == nullptr || record->objectValue() == nullptr) return std::nullopt;
  DshProjectionCache cache;
  cache.cwd = DshJSON::nonEmptyString(record->lookup({"identity", "cwd"}));
  cache.createdAt = DshJSON::milliseconds(record->lookup({"identity", "createdAt"}));
  cache.title = DshJSON::nonEmptyString(record->lookup({"rows", "title", "val"}));
  cache.openTurnStartSeq = cacheInteger(record->lookup({"rows", "turnBoundary", "val", "openTurnStartSeq"}));
  cache.lastTurn = cacheInteger(record->lookup({"rows", "turnBoundary", "val", "lastTurn"}));
  // Three states matter: true, false and not given. Anything but a JSON boolean leaves the flag
  // unset, and summarize then judges blankness from the other fields.
  if (const auto* blank = record->lookup({"rows", "sessionListMetadata", "val", "blank"});
      blank != nullptr && blank->kind() == JSONValue::Kind::boolean)
    cache.listBlank = blank->boolValue();
  cache.lastPromptAt = DshJSON::milliseconds(record->lookup({"rows", "sessionListMetadata", "val", "lastPromptAt"}));
  return cache;
}

// Hands out a shared_ptr because scan and cachedHeader call shared_from_this, which needs the
// object to be owned by one.
std::shared_ptr<DshSessionScanner> DshSessionScanner::make(kit::Executor executor, std::filesystem::path home, Now now,
                                                           HeaderReader headers) {
  return std::shared_ptr<DshSessionScanner>(
      new DshSessionScanner(std::move(executor), std::move(home), std::move(now), std::move(headers)));
}

DshSessionScanner::DshSessionScanner(kit::Executor executor, std::filesystem::path home, Now now, HeaderReader headers)
    : strand_(kit::makeStrand(executor)), home_(std::move(home)), now_(std::move(now)), headers_(std::move(headers)) {}

kit::Awaitable<std::optional<DshSessionHeader>> DshSessionScanner::cachedHeader(std::string sessionId) {
  return kit::onStrand(strand_, [self = shared_from_this(), sessionId]() -> kit::Awaitable<std::optional<DshSessionHeader>> {
    const auto it = self->headerCache_.find(sessionId);
    // Reads no file. An empty result means either that no scan has fetched this header or that it
    // was fetched and could not be read.
    co_return it == self->headerCache_.end() ? std::nullopt : it->second;
  });
}

std::optional<DshProjectionCache> DshSessionScanner::projectionCache(const std::string& sessionId,
                                                                     const std::filesystem::path& file,
                                                                     std::optional<DshTime> modified) {
  // The memo holds for as long as the modification time is unchanged. It also keeps failures, so a
  // file that does not parse is not read again until it changes, and a missing file is remembered
  // under an empty time.
  if (const auto it = cacheMemo_.find(sessionId); it != cacheMemo_.end() && it->second.modified == modified)
    return it->second.cache;
  std::optional<DshProjectionCache> cache;
  if (modified) {
    ++cacheReads_;
    // Read non-blocking and only when it is a regular file: a FIFO here would hold the loop.
    if (const auto text = kit::readRegularFile(file, kMaxProjectionCacheBytes)) {
      try {
        cache = DshProjectionCache::decode(JSONValue::parse(*text));
      } catch (...) {
      }
    }
  }
  // The time was taken by the caller before the read. If the file changes in between, the newer
  // content is stored under the older time, and the next scan sees a different time and reads
  // again.
  cacheMemo_.insert_or_assign(sessionId, Memo{modified, cache});
  return cache;
}

void DshSessionScanner::noteUnsafeFolder(const std::string& folder) {
  // The key includes the group, so equal names in two groups are noted separately. Once the set is
  // full, further folders are passed over without a log line.
  if (unsafeFolders_.contains(folder)) return;
  // Bounded: a home full of such folders logs each of its first ones once.
  if (unsafeFolders_.size() >= maxUnsafeFoldersNoted) return;
  unsafeFolders_.insert(folder);
  logger()->info("dsh session folder {} names an id that cannot name a file here (\"/\", NUL, \".\" or \"..\"); "
                 "the session is left out",
                 platform::privateText(folder));
}

// Gives nothing for a session that should not be listed: a sub-agent's, a blank one, or one
// without a known working directory. It reads only the header already in headerCache_, so scan
// must fill that first.
std::optional<DshSessionSummary> DshSessionScanner::summarize(const Candidate& candidate) {
  std::optional<DshSessionHeader> header;
  if (const auto it = headerCache_.find(candidate.sessionId); it != headerCache_.end()) header = it->second;
  if (header && (header->origin == "subagent" || header->delegationDepth >= 1)) return std::nullopt;
  const auto cacheFile = home_ / "storages" / "session_projcache" / "sessions" / (candidate.sessionId + ".json");
  const auto cacheModified = modificationTime(cacheFile);
  const auto cache = projectionCache(candidate.sessionId, cacheFile, cacheModified);
  // Equal times count as fresh; only a cache strictly older than the log is stale.
  const bool stale = !cache || !cacheModified || *cacheModified < candidate.modified;
  if (cache) {
    if (cache->listBlank == true) return std::nullopt;
    // Applies when the blank flag is not given. Only a fresh cache with no title, no last turn and
    // no open turn is taken as blank; a stale one may lack a turn written to the log since, so the
    // session stays listed.
    if (!cache->listBlank && !stale && !cache->title && cache->lastTurn.value_or(0) == 0 && !cache->openTurnStartSeq)
      return std::nullopt;
  }
  // The cache's value wins and the header fills the gap, as for createdAt below. A session whose
  // cache file is missing can thus still be listed from its header.
  std::optional<std::string> cwd = cache && cache->cwd ? cache->cwd : (header ? header->cwd : std::nullopt);
  if (!cwd || cwd->empty()) return std::nullopt;
  DshSessionSummary summary;
  summary.sessionId = candidate.sessionId;
  summary.cwd = *cwd;
  summary.title = cache ? cache->title : std::nullopt;
  summary.createdAt = cache && cache->createdAt ? cache->createdAt : (header ? header->createdAt : std::nullopt);
  summary.updatedAt = candidate.modified;
  summary.lastPromptAt = cache ? cache->lastPromptAt : std::nullopt;
  // Comes from the cache and not from the log, so it has to be read together with cacheIsStale.
  summary.hasOpenTurn = cache && cache->openTurnStartSeq.has_value();
  summary.cacheIsStale = stale;
  summary.directory = candidate.directory;
  summary.logFile = candidate.logFile;
  return summary;
}

// The current log of the session folder `name` (relative to the open group folder, so no
// path is walked again per session) and its modification time. A folder's change time moves
// whenever an entry is added, removed or renamed in it, so while it stands still the log found
// by the last listing is still the current one. A listing is only remembered when the folder
// last changed before the scan began: a change within the same clock tick as the listing
// could otherwise leave the change time as it was.
std::optional<std::pair<std::string, DshTime>> DshSessionScanner::currentLog(int groupFd, const std::string& group,
                                                                             const std::string& name,
                                                                             const struct timespec& listedFrom) {
  struct stat folder {};
  // The folder is examined before it is listed. If it changes between the two, the memo carries
  // the older change time and the next scan lists it again.
  if (::fstatat(groupFd, name.c_str(), &folder, 0) != 0 || !S_ISDIR(folder.st_mode)) return std::nullopt;
  auto& memo = folderMemo_[group + "/" + name];
  // Marks the entry as seen; scan drops the entries that do not carry its number.
  memo.scan = scans_;
  // A negative changedSeconds means that no listing is remembered. Device and inode are compared
  // too, so a different folder put under the same name does not inherit the old result.
  const bool current = memo.changedSeconds >= 0 && memo.device == folder.st_dev && memo.inode == folder.st_ino &&
                       memo.changedSeconds == folder.st_ctim.tv_sec && memo.changedNanoseconds == folder.st_ctim.tv_nsec;
  if (!current) {
    ++folderListings_;
    memo.logName = listCurrentLog(groupFd, name.c_str());
    // With a scan begun at 100.500, a folder changed at 100.496 is remembered, while one changed
    // at 100.500 or later gets -1 and is listed again next time. The start comes from the coarse
    // clock because file times advance in the same ticks; a finer clock could run ahead and make a
    // change in the current tick look older than the scan.
    const bool settled = isBefore(folder.st_ctim, listedFrom);
    memo.device = settled ? folder.st_dev : 0;
    memo.inode = settled ? folder.st_ino : 0;
    memo.changedSeconds = settled ? folder.st_ctim.tv_sec : -1;
    memo.changedNanoseconds = settled ? folder.st_ctim.tv_nsec : -1;
  }
  // The absence of a log is remembered like a name, so an unchanged folder without one is not
  // listed again.
  if (!memo.logName) return std::nullopt;
  struct stat log {};
  // This stat is made on every scan, even with a remembered name: appending to a log moves the
  // log's modification time but not the folder's change time.
  if (::fstatat(groupFd, (name + "/" + *memo.logName).c_str(), &log, 0) != 0) return std::nullopt;
  return std::pair{*memo.logName, secondsOf(log.st_mtim)};
}

kit::Awaitable<std::vector<DshSessionSummary>> DshSessionScanner::scan() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<std::vector<DshSessionSummary>> {
    // The injected clock serves only the age limit; the folder memo uses the system clock read
    // below.
    const double now = std::chrono::duration<double>(self->now_().time_since_epoch()).count();
    // The file system's own clock (its times are not the injected one's).
    struct timespec listedFrom {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &listedFrom);
    ++self->scans_;
    std::vector<Candidate> candidates;
    const auto sessions = self->home_ / "sessions";
    // A sessions folder that cannot be listed gives an empty scan here, where collectLogFiles
    // throws.
    for (const auto& group : subfolders(sessions).value_or(std::vector<std::string>{})) {
      const auto groupFolder = sessions / group;
      const int groupFd = ::open(groupFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (groupFd < 0) continue;
      const auto entries = subfolders(groupFolder);
      if (entries) {
        for (const auto& name : *entries) {
          const auto log = self->currentLog(groupFd, group, name, listedFrom);
          // Age is checked before the name is unescaped, so old folders with unusable ids are not
          // logged. A log exactly maxAgeSeconds old is still kept.
          if (!log || log->second < now - maxAgeSeconds) continue;
          auto id = DshSessionFiles::unescapeName(name);
          // An id that unescapes to "/", NUL, "." or ".." could lead its cache path elsewhere.
          if (!DshSessionFiles::isSafeSessionId(id)) {
            self->noteUnsafeFolder(group + "/" + name);
            continue;
          }
          const auto directory = groupFolder / name;
          candidates.push_back({std::move(id), directory, directory / log->first, log->second});
        }
      }
      ::close(groupFd);
    }
    // Forgets folders not met in this scan, which keeps the memo from growing as sessions are
    // deleted.
    std::erase_if(self->folderMemo_, [&](const auto& entry) { return entry.second.scan != self->scans_; });
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      // Newest first; the path breaks ties so that equal times give the same order, and the same
      // cut below, at each scan.
      if (a.modified != b.modified) return a.modified > b.modified;
      return a.directory < b.directory;
    });
    // The cut comes before headers and cache files are read, which bounds that work. summarize may
    // still drop some candidates, so the result can be shorter than maxSessions even when older
    // sessions exist.
    if (candidates.size() > maxSessions) candidates.resize(maxSessions);
    std::set<std::string> kept;
    for (const auto& candidate : candidates) kept.insert(candidate.sessionId);
    std::erase_if(self->cacheMemo_, [&](const auto& entry) { return !kept.contains(entry.first); });
    if (self->headers_) {
      std::vector<const Candidate*> missing;
      for (const auto& candidate : candidates) {
        // Asks whether an entry exists, not whether it holds a header: a log recorded as
        // unreadable is not requested again. The pointers stay valid because candidates is not
        // resized after this.
        if (!self->headerCache_.contains(candidate.sessionId)) missing.push_back(&candidate);
      }
      if (!missing.empty()) {
        std::vector<std::filesystem::path> logs;
        for (const auto* candidate : missing) logs.push_back(candidate->logFile);
        // Stays empty when the run fails, which is different from an empty map, the answer of a
        // run that found no header.
        std::optional<std::map<std::filesystem::path, DshSessionHeader>> read;
        try {
          read = co_await self->headers_(std::move(logs));
        } catch (const std::exception& error) {
          // A failed run (a slow or broken node) says nothing about the logs: the batch is
          // asked for again at the next scan rather than recorded as unreadable for good.
          logger()->error("dsh session headers not read, retried at the next scan: {}", platform::privateText(error.what()));
        } catch (...) {
          logger()->error("dsh session headers not read, retried at the next scan");
        }
        for (const auto* candidate : missing) {
          if (!read) break;
          const auto it = read->find(candidate->logFile);
          // After a successful run, a log absent from the answer is recorded with an empty header,
          // and this is what stops it from being asked for at each scan.
          self->headerCache_[candidate->sessionId] =
              it == read->end() ? std::nullopt : std::optional<DshSessionHeader>(it->second);
        }
      }
    }
    std::vector<DshSessionSummary> out;
    for (const auto& candidate : candidates) {
      if (auto summary = self->summarize(candidate)) out.push_back(std::move(*summary));
    }
    co_return out;
  };
  return kit::onStrand(strand_, std::move(body));
}

}  // namespace mobrel::connectors::dsh
