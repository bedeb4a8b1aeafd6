// The phone's chunked uploads into a folder: begin (folder, name, declared size) gives an id;
// chunks (id, offset, bytes) land in a hidden ".mobrel-upload-<id>" file in that folder, in
// order; commit moves the finished file under its name, or "name 2.ext", "name 3.ext", ...
// when the name is taken (never replacing anything). At most 16 uploads at once; an upload
// idle for 600 s is forgotten and its file deleted; a commit is remembered for 600 s so that a
// repeated commit answers the same path.
//
// begin, chunk and commit block (run them on the WorkspaceBlockingExecutor), may run on
// several threads at once and throw protocol::WorkspaceError. One mutex guards the tables and
// is never held during file work.
#pragma once

#include "MobrelProtocol/workspace_records.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::core {

class WorkspaceUploads : public std::enable_shared_from_this<WorkspaceUploads> {
 public:
  using Clock = std::chrono::system_clock;
  using Now = std::function<Clock::time_point()>;
  // Runs `job` once after `delay`, on some thread; none: idle uploads go only at the next call.
  using Schedule = std::function<void(std::chrono::seconds delay, std::function<void()> job)>;
  static constexpr std::chrono::seconds defaultSweepInterval{60};
  static constexpr std::size_t maxUploads = 16;
  static constexpr std::chrono::seconds idleLimit{600};
  static constexpr std::size_t maxNameBytes = 255;
  static constexpr int maxCandidates = 1000;

  explicit WorkspaceUploads(Now now = [] { return Clock::now(); }, Schedule schedule = {},
                            std::chrono::seconds sweepInterval = defaultSweepInterval);
  ~WorkspaceUploads();
  WorkspaceUploads(const WorkspaceUploads&) = delete;
  WorkspaceUploads& operator=(const WorkspaceUploads&) = delete;

  std::string begin(std::string_view directory, std::string_view name, std::int64_t size);
  std::int64_t chunk(const std::string& uploadId, std::int64_t offset, std::string_view bytes);
  std::string commit(const std::string& uploadId);
  // Forgets every upload and deletes their temporary files; calls in progress end with
  // uploadGone.
  void cancelAll();

  // The name tried the n-th time (1: the name itself), within 255 UTF-8 bytes.
  static std::string candidateName(std::string_view name, int n);

  // Called before each chunk is written (tests hold a chunk there).
  std::function<void()> writeChunkHook;

 private:
  struct Upload {
    std::string directory;
    std::string name;
    std::int64_t size = 0;
    std::string temp;
    std::int64_t received = 0;
    Clock::time_point lastActive;
    bool busy = false;
  };
  struct Committed {
    std::string path;
    Clock::time_point at;
  };
  void sweep();
  // While uploads exist, a sweep runs every interval (the object held weakly).
  void scheduleSweep();

  Now now_;
  Schedule schedule_;
  std::chrono::seconds sweepInterval_;
  std::mutex mutex_;
  bool sweepScheduled_ = false;
  std::map<std::string, Upload, std::less<>> uploads_;
  std::size_t reserved_ = 0;
  std::map<std::string, Committed, std::less<>> committed_;
  std::uint64_t cancelGeneration_ = 0;
};

}  // namespace mobrel::core
