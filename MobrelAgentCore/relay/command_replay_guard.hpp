// Decides whether an opened phone command runs. Whoever can deliver frames (the relay, or
// anyone holding a live client token) can deliver a sealed command again, at any time and to
// any later relay client of this computer:
//
//   - an id this guard answered within the window is a duplicate: acknowledged, never run
//     again, no second result;
//   - a command created outside the window (older than `window` + `skew`, or more than `skew`
//     ahead of this computer's clock) is stale: never run, answered with a failed result so a
//     phone with a wrong clock learns why nothing happens.
//
// Ids are remembered for as long as the window could still admit them, and, with a file,
// across restarts: the memory reaches the disk before a command is let through, so an agent
// stopped or killed right after admitting a command does not run it again when the relay
// delivers it to the next run. Ids are kept as SHA-256 digests (a fixed size, and no
// phone-chosen text on disk). The memory holds at most `capacity` ids; when a flood of fresh
// ids pushes one out, every command created up to that one's time counts as stale from then
// on, so forgetting never lets a replay through.
//
// On disk: a snapshot ("recent-commands.json", replaced atomically) and a journal beside it
// ("recent-commands.log", one line per id, appended and flushed with fdatasync). A flush
// appends what was recorded since the last one, so commands admitted together share one
// flush; once the journal holds more lines than the memory's capacity, the next flush writes
// a fresh snapshot and empties the journal. A torn last line (a crash mid-append) is ignored.
//
// One guard serves every relay client of one run. Safe from any thread. record() never
// touches the disk; persist() flushes on the guard's own writer thread; admit() is both, and
// blocks on the disk.
#pragma once

#include "MobrelConnectorKit/runtime/clock.hpp"

#include "MobrelConnectorKit/runtime/actor.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::kit {
class BlockingPool;
}

namespace mobrel::core {

class CommandReplayGuard {
 public:
  enum class Verdict { run, duplicate, stale };

  static constexpr std::chrono::seconds defaultWindow{600};
  static constexpr std::chrono::seconds defaultSkew{300};
  static constexpr std::size_t defaultCapacity = 4096;
  // The file's name in the state folder.
  static constexpr std::string_view fileName = "recent-commands.json";
  // The journal's name, beside it.
  static constexpr std::string_view journalName = "recent-commands.log";
  // What a stale command's failed result says.
  static constexpr std::string_view staleText = "命令的时间超出了可接受的范围（手机的时钟可能不准），没有执行";

  struct Options {
    std::shared_ptr<kit::Clock> clock;  // default: the real clock
    // Where the memory survives restarts; absent: memory only. Its folder is created 0700.
    std::optional<std::filesystem::path> file;
    std::chrono::seconds window = defaultWindow;
    std::chrono::seconds skew = defaultSkew;
    std::size_t capacity = defaultCapacity;
  };

  // Reads the file when there is one; a damaged file is set aside (logged) and the memory
  // starts empty.
  explicit CommandReplayGuard(Options options);
  // Memory only.
  explicit CommandReplayGuard(std::shared_ptr<kit::Clock> clock, std::chrono::seconds window = defaultWindow,
                              std::chrono::seconds skew = defaultSkew);
  ~CommandReplayGuard();
  CommandReplayGuard(const CommandReplayGuard&) = delete;
  CommandReplayGuard& operator=(const CommandReplayGuard&) = delete;

  struct Admission {
    Verdict verdict;
    std::uint64_t ticket;  // what persist() waits for
  };

  // The verdict, decided and remembered in memory only (a repeat is a duplicate from now on).
  // A `run` command must not run before persist(ticket) has returned.
  Admission record(const std::string& commandId, std::string_view createdAt);
  // Returns once everything recorded up to `ticket` is on the disk (at once without a file).
  // The flush runs on the guard's writer thread; the caller resumes on its own executor. A
  // write that fails is logged and does not throw: refusing every command while the disk is
  // full would be worse.
  kit::Awaitable<void> persist(std::uint64_t ticket);

  // record() and a blocking flush of it, before returning.
  Verdict admit(const std::string& commandId, std::string_view createdAt);
  std::size_t remembered() const;

  // ISO 8601 in UTC or with an offset, with or without a fraction of a second.
  static std::optional<kit::Clock::WallTime> parseTimestamp(std::string_view text);

 private:
  // The ids in the order they are given up: stale ones (false) before those that ran, each
  // group by expiry; each points at its key in entries_.
  using Order = std::multimap<std::pair<bool, kit::Clock::WallTime>, const std::string*>;
  struct Entry {
    kit::Clock::WallTime expiry;                   // when it may be forgotten
    std::optional<kit::Clock::WallTime> created;  // set for a command that ran
    Order::iterator place;                         // its place in order_
  };

  // Remembers `key` (again), in both entries_ and order_.
  void rememberLocked(const std::string& key, kit::Clock::WallTime expiry, std::optional<kit::Clock::WallTime> created);
  void forgetLocked(Order::iterator place);
  void pruneLocked(kit::Clock::WallTime now);
  void boundLocked();
  void loadLocked();
  void loadSnapshotLocked();
  void replayJournalLocked(const std::string& text);
  std::string snapshotLocked() const;
  std::string journalLineLocked(const std::string& key) const;
  // Writes what was recorded up to `ticket`, unless an earlier flush already did.
  void flush(std::uint64_t ticket);
  void reportWrite(const std::exception* failure);

  std::shared_ptr<kit::Clock> clock_;
  std::optional<std::filesystem::path> file_;
  std::chrono::seconds window_;
  std::chrono::seconds skew_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // digest of the id -> entry
  Order order_;
  // Commands created at or before this are refused: the memory let go of one of them.
  std::optional<kit::Clock::WallTime> floor_;

  // Journal lines recorded but not yet written, and the ticket of the last one recorded.
  std::string pending_;
  std::uint64_t recorded_ = 0;

  // The writer's side, under writeMutex_ (taken before mutex_, never the other way).
  std::mutex writeMutex_;
  // Read without the writer's lock: a caller of persist() must never wait on a flush's disk
  // write on its own thread (the event loop's), only on the writer's.
  std::atomic<std::uint64_t> flushed_{0};
  std::size_t journalLines_ = 0;
  bool journalSuspect_ = false;  // a failed append may have left half a line: snapshot next
  int journal_ = -1;
  bool saveFailing_ = false;
  std::shared_ptr<kit::BlockingPool> writer_;
};

}  // namespace mobrel::core
