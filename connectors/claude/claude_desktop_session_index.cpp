/*
 * Walks the folders below each given directory and indexes which session ids their records name,
 * in which account folder, and which are archived. load() passes each matching file with its
 * cached reading to readRecord(), which hands that reading back or parses the file. Results gather
 * in a local index and a local cache, and the caller's cache is assigned only after the whole
 * walk, so an early return leaves it untouched.
 */
#include "connectors/claude/claude_desktop_session_index.hpp"
#include "connectors/claude/claude_support.hpp"

#include "MobrelConnectorKit/runtime/json_value.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

namespace mobrel::connectors::claude {

namespace fs = std::filesystem;

namespace {

// A modification time of 12.5 s and 300 bytes give "12.5|300". The shortest form of a double fits
// easily in 64 bytes, so the conversion's error code needs no check.
std::string stampOf(const struct stat& info) {
  const double seconds = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  return std::string(buffer, written.ptr) + "|" + std::to_string(info.st_size);
}

}  // namespace

std::optional<ClaudeDesktopSessionIndex::Record> ClaudeDesktopSessionIndex::readRecord(
    const fs::path& file, const std::optional<Record>& cached) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. The type is then checked on the
  // open descriptor, so it belongs to the very file that is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  Record record;
  record.stamp = stampOf(info);
  if (cached && cached->stamp == record.stamp) return cached;
  if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > maxRecordBytes) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  // pread may return fewer bytes than asked. A file that shrank since fstat ends the loop at 0,
  // and the resize below drops the unread tail.
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  kit::JSONValue value;
  try {
    value = kit::JSONValue::parse(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (value.objectValue() == nullptr) return std::nullopt;
  if (const kit::JSONValue* id = value["cliSessionId"]; id != nullptr && id->stringValue() != nullptr &&
                                                        !id->stringValue()->empty()) {
    record.sessionID = *id->stringValue();
  }
  if (const kit::JSONValue* archived = value["isArchived"]; archived != nullptr && archived->boolValue()) {
    record.isArchived = *archived->boolValue();
  }
  return record;
}

std::optional<ClaudeDesktopSessionIndex> ClaudeDesktopSessionIndex::load(const std::vector<fs::path>& directories,
                                                                         Cache& cache) {
  ClaudeDesktopSessionIndex index;
  Cache fresh;
  for (const fs::path& directory : directories) {
    std::error_code error;
    const auto status = fs::status(directory, error);
    // Tested before `error`, because a missing path may set that as well.
    if (status.type() == fs::file_type::not_found) continue;
    if (error || !fs::is_directory(status)) return std::nullopt;
    auto groups = listDirectory(directory);
    if (!groups) return std::nullopt;
    for (const auto& group : *groups) {
      if (!isRealDirectory(group)) continue;
      auto accounts = listDirectory(group.path());
      if (!accounts) return std::nullopt;
      for (const auto& account : *accounts) {
        if (!isRealDirectory(account)) continue;
        auto records = listDirectory(account.path());
        if (!records) return std::nullopt;
        const std::string accountPath = account.path().string();
        index.accounts.insert(accountPath);
        for (const auto& file : *records) {
          const std::string name = file.path().filename().string();
          if (!name.starts_with("local_") || !name.ends_with(".json")) continue;
          const std::string path = file.path().string();
          const auto known = cache.find(path);
          auto record = readRecord(file.path(), known != cache.end() ? std::optional(known->second) : std::nullopt);
          if (!record) return std::nullopt;
          if (record->sessionID) {
            // When several records name one session, the last one walked gives the account, while
            // a single archived record is enough to mark it archived.
            index.recorded[*record->sessionID] = accountPath;
            if (record->isArchived) index.archived.insert(*record->sessionID);
          }
          // Only paths met in this walk enter `fresh`, so records of deleted files drop out of the
          // cache.
          fresh[path] = std::move(*record);
        }
      }
    }
  }
  cache = std::move(fresh);
  return index;
}

}  // namespace mobrel::connectors::claude
