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
// across restarts: the memory is written (atomically, 0600) before a command is let through,
// so an agent stopped or killed right after admitting a command does not run it again when
// the relay delivers it to the next run. Ids are kept as SHA-256 digests (a fixed size, and no
// phone-chosen text on disk). The memory holds at most `capacity` ids; when a flood of fresh
// ids pushes one out, every command created up to that one's time counts as stale from then
// on, so forgetting never lets a replay through.
//
// One guard serves every relay client of one run. Safe from any thread; admit() may block
// briefly on the disk (one small file, written under the guard's lock).
#pragma once

#include "MobrelConnectorKit/runtime/clock.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::core {

class CommandReplayGuard {
 public:
  enum class Verdict { run, duplicate, stale };

  static constexpr std::chrono::seconds defaultWindow{600};
  static constexpr std::chrono::seconds defaultSkew{300};
  static constexpr std::size_t defaultCapacity = 4096;
  // The file's name in the state folder.
  static constexpr std::string_view fileName = "recent-commands.json";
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

  // Remembers the id when the verdict is `run` or `stale` (a repeat is then a duplicate) and
  // writes the memory before returning. A write that fails is logged and the command still
  // runs: refusing every command while the disk is full would be worse.
  Verdict admit(const std::string& commandId, std::string_view createdAt);
  std::size_t remembered() const;

  // ISO 8601 in UTC or with an offset, with or without a fraction of a second.
  static std::optional<kit::Clock::WallTime> parseTimestamp(std::string_view text);

 private:
  struct Entry {
    kit::Clock::WallTime expiry;                   // when it may be forgotten
    std::optional<kit::Clock::WallTime> created;  // set for a command that ran
  };

  void pruneLocked(kit::Clock::WallTime now);
  void boundLocked();
  void loadLocked();
  void saveLocked();

  std::shared_ptr<kit::Clock> clock_;
  std::optional<std::filesystem::path> file_;
  std::chrono::seconds window_;
  std::chrono::seconds skew_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // digest of the id -> entry
  // Commands created at or before this are refused: the memory let go of one of them.
  std::optional<kit::Clock::WallTime> floor_;
  bool saveFailing_ = false;
};

}  // namespace mobrel::core
