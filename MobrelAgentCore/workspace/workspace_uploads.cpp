#include "MobrelAgentCore/workspace/workspace_uploads.hpp"

#include "MobrelAgentCore/workspace/workspace_files.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace mobrel::core {

namespace {

using protocol::WorkspaceError;
using Code = protocol::WorkspaceFailure::Code;

std::string lowerUUID() {
  static thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

std::string inFolder(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Whole characters cut from the end until the text fits `maxBytes`.
std::string cutToBytes(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::string out(text);
  while (!out.empty() && out.size() > maxBytes) {
    const auto count = protocol::unicode::characterCount(out);
    out = protocol::unicode::prefixCharacters(out, count == 0 ? 0 : count - 1);
  }
  return out;
}

}  // namespace

WorkspaceUploads::WorkspaceUploads(Now now, Schedule schedule, std::chrono::seconds sweepInterval)
    : now_(std::move(now)), schedule_(std::move(schedule)), sweepInterval_(sweepInterval) {}

void WorkspaceUploads::scheduleSweep() {
  if (!schedule_) return;
  {
    std::lock_guard lock(mutex_);
    if (sweepScheduled_ || uploads_.empty()) return;
    sweepScheduled_ = true;
  }
  std::weak_ptr<WorkspaceUploads> weak = weak_from_this();
  if (weak.expired()) return;  // not held by a shared_ptr: no timer
  schedule_(sweepInterval_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      self->sweepScheduled_ = false;
    }
    self->sweep();
    self->scheduleSweep();
  });
}

WorkspaceUploads::~WorkspaceUploads() {
  for (const auto& [id, upload] : uploads_) ::unlink(upload.temp.c_str());
}

void WorkspaceUploads::sweep() {
  std::vector<std::string> expired;
  {
    std::lock_guard lock(mutex_);
    const auto cutoff = now_() - idleLimit;
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      if (!it->second.busy && it->second.lastActive < cutoff) {
        expired.push_back(it->second.temp);
        it = uploads_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(committed_, [&](const auto& item) { return item.second.at < cutoff; });
  }
  for (const auto& temp : expired) ::unlink(temp.c_str());
}

std::string WorkspaceUploads::candidateName(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  const std::string suffix = " " + std::to_string(n);
  const auto dot = name.rfind('.');
  const bool hasExtension = dot != std::string_view::npos && dot > 0 && dot + 1 < name.size();
  const std::string_view stem = hasExtension ? name.substr(0, dot) : name;
  const std::string tail = hasExtension ? suffix + "." + std::string(name.substr(dot + 1)) : suffix;
  if (tail.size() <= maxNameBytes - 1) return cutToBytes(stem, maxNameBytes - tail.size()) + tail;
  return cutToBytes(name, maxNameBytes - suffix.size()) + suffix;
}

std::string WorkspaceUploads::begin(std::string_view rawDirectory, std::string_view name, std::int64_t size) {
  sweep();
  const std::string directory = WorkspaceFiles::normalizePath(rawDirectory);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.size() > maxNameBytes) {
    throw WorkspaceError(Code::invalid);
  }
  if (static_cast<std::uint64_t>(size) > static_cast<std::uint64_t>(protocol::WorkspaceLimits::maxUploadBytes)) {
    throw WorkspaceError(Code::tooLarge);
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (uploads_.size() + reserved_ > maxUploads - 1) throw WorkspaceError(Code::failed, "too many uploads");
    ++reserved_;
    generation = cancelGeneration_;
  }
  const std::string id = lowerUUID();
  const std::string temp = inFolder(directory, ".mobrel-upload-" + id);
  try {
    WorkspaceFiles::requireDirectory(directory);
    WorkspaceFiles::createExclusive(temp);
  } catch (...) {
    std::lock_guard lock(mutex_);
    --reserved_;
    throw;
  }
  Upload upload{.directory = directory, .name = std::string(name), .size = size, .temp = temp, .lastActive = now_()};
  bool registered = false;
  {
    std::lock_guard lock(mutex_);
    --reserved_;
    if (cancelGeneration_ == generation) {
      uploads_.emplace(id, std::move(upload));
      registered = true;
    }
  }
  if (registered) {
    scheduleSweep();
    return id;
  }
  ::unlink(temp.c_str());
  throw WorkspaceError(Code::uploadGone);
}

std::int64_t WorkspaceUploads::chunk(const std::string& id, std::int64_t offset, std::string_view bytes) {
  if (offset < 0) throw WorkspaceError(Code::invalid, "negative offset");
  if (static_cast<std::int64_t>(bytes.size()) > protocol::WorkspaceLimits::maxChunkBytes) {
    throw WorkspaceError(Code::tooLarge);
  }
  const auto length = static_cast<std::int64_t>(bytes.size());
  // The end of the chunk must be a file offset: past the largest one it cannot be written.
  if (offset > std::numeric_limits<std::int64_t>::max() - length) throw WorkspaceError(Code::invalid, "offset too large");
  sweep();
  std::string temp;
  {
    std::lock_guard lock(mutex_);
    const auto it = uploads_.find(id);
    if (it == uploads_.end()) throw WorkspaceError(Code::uploadGone);
    auto& upload = it->second;
    if (offset + length <= upload.received) return upload.received;
    if (upload.busy) throw WorkspaceError(Code::timeout, "busy");
    if (offset != upload.received) {
      throw WorkspaceError(Code::invalid,
                           "offset " + std::to_string(offset) + " != received " + std::to_string(upload.received));
    }
    if (offset + length > upload.size) throw WorkspaceError(Code::tooLarge);
    upload.busy = true;
    temp = upload.temp;
  }
  if (writeChunkHook) writeChunkHook();
  std::optional<WorkspaceError> failure;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    failure = errno == ENOENT ? WorkspaceError(Code::uploadGone) : WorkspaceFiles::mapped(errno);
  } else {
    int error = WorkspaceFiles::writeAll(fd, bytes, offset);
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) failure = WorkspaceFiles::mapped(error);
  }
  {
    std::lock_guard lock(mutex_);
    const auto it = uploads_.find(id);
    if (it == uploads_.end() || it->second.temp != temp) throw WorkspaceError(Code::uploadGone);
    if (!failure) {
      it->second.received += length;
      it->second.lastActive = now_();
      it->second.busy = false;
      return it->second.received;
    }
    uploads_.erase(it);
  }
  ::unlink(temp.c_str());
  throw *failure;
}

std::string WorkspaceUploads::commit(const std::string& id) {
  sweep();
  Upload upload;
  {
    std::lock_guard lock(mutex_);
    if (const auto done = committed_.find(id); done != committed_.end()) return done->second.path;
    const auto it = uploads_.find(id);
    if (it == uploads_.end()) throw WorkspaceError(Code::uploadGone);
    if (it->second.busy) throw WorkspaceError(Code::timeout, "busy");
    if (it->second.received != it->second.size) throw WorkspaceError(Code::invalid, "incomplete");
    it->second.busy = true;
    upload = it->second;
  }
  const auto unbusy = [&] {
    std::lock_guard lock(mutex_);
    if (const auto it = uploads_.find(id); it != uploads_.end()) it->second.busy = false;
  };
  try {
    for (int n = 1; n <= maxCandidates; ++n) {
      const std::string target = inFolder(upload.directory, candidateName(upload.name, n));
      if (!WorkspaceFiles::moveNoReplace(upload.temp, target)) continue;
      std::lock_guard lock(mutex_);
      uploads_.erase(id);
      committed_[id] = Committed{.path = target, .at = now_()};
      return target;
    }
  } catch (...) {
    unbusy();
    throw;
  }
  unbusy();
  throw WorkspaceError(Code::exists, "too many name collisions");
}

void WorkspaceUploads::cancelAll() {
  std::vector<std::string> temps;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, upload] : uploads_) temps.push_back(upload.temp);
    uploads_.clear();
    committed_.clear();
    ++cancelGeneration_;
  }
  for (const auto& temp : temps) ::unlink(temp.c_str());
}

}  // namespace mobrel::core
