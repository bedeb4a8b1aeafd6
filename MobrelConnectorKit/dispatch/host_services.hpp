// The host services the command dispatcher reaches through narrow contracts: image upload
// for transcripts, the inbox for phone images, file fetch, working changes, worktrees,
// remote control and connector restarts. The real services live in the agent core; every
// one is optional for the dispatcher.
//
// Every operation is awaited from the dispatcher's strand and must resume the caller on its
// own executor (as any Asio awaitable does). Each service owns and serialises its state;
// several calls into one service may be in flight at once. Operations documented as not
// failing must answer in every state.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/agents/transcript_entry.hpp"
#include "MobrelProtocol/artifact.hpp"
#include "MobrelProtocol/connector_kind.hpp"
#include "MobrelProtocol/message.hpp"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mobrel::protocol {
class JSONReader;
}

namespace mobrel::kit {

// Messages for transcript entries, in the entries' order: pending[i] is true when entry i
// has an image that is queued for upload and therefore left out of messages[i].
struct ResolvedAttachments {
  std::vector<protocol::Message> messages;
  std::vector<bool> pending;
  bool operator==(const ResolvedAttachments&) const = default;
};

// A git worktree the host made for a task started from the phone.
struct ManagedWorktree {
  std::string path;        // absolute; the task's working directory
  std::string repository;  // the repository it belongs to
  std::string branch;      // the task's branch
  std::string baseBranch;  // made from and merged back into
  std::string baseCommit;
  // After a merge that kept the worktree, filled in by the manager: the worktree's head that
  // merge brought over, and the base branch's commit that holds it. Not in toJSON.
  std::optional<std::string> mergedHead;
  std::optional<std::string> mergedInto;

  // Exactly the keys "path", "repository", "branch", "baseBranch", "baseCommit"; decoding
  // fails when one is missing.
  boost::json::value toJSON() const;
  static ManagedWorktree fromJSON(const protocol::JSONReader& reader);
  bool operator==(const ManagedWorktree&) const = default;
  std::size_t hashValue() const;
};

struct WorktreeCreation {
  std::string workingDirectory;  // the project's folder inside the new worktree
  ManagedWorktree worktree;
  bool operator==(const WorktreeCreation&) const = default;
};

// How a merge ended. It compares equal to its kind, so `outcome == WorktreeMergeOutcome::merged`
// reads as for a plain enumeration.
struct WorktreeMergeOutcome {
  enum Kind {
    merged,         // merged and the worktree removed
    mergedButKept,  // merged, but the worktree was kept (new changes, or what a removal would lose)
  };
  Kind kind = merged;
  // With mergedButKept: why, for the phone after "已经合并到 <branch>，但 "; empty for new changes.
  std::string keptReason;
  // With merged: what the phone is told besides, whole (what went to the trash with the
  // worktree that no commit holds); empty when there is nothing to say.
  std::string note;

  WorktreeMergeOutcome(Kind kind = merged, std::string keptReason = {})  // NOLINT: a kind converts
      : kind(kind), keptReason(std::move(keptReason)) {}
  bool operator==(Kind other) const noexcept { return kind == other; }
};

// The restarter could not act.
class ConnectorControlRefusal : public std::runtime_error {
 public:
  enum class Reason { busy, unavailable };
  explicit ConnectorControlRefusal(Reason reason);
  Reason reason() const noexcept { return reason_; }
  bool operator==(const ConnectorControlRefusal& other) const noexcept { return reason_ == other.reason_; }

 private:
  Reason reason_;
};

// A file opened once, read-only, as a regular file whose last component was not a link:
// what was checked is what is read. Owns the descriptor (closed on destruction); move-only.
class OpenedFile {
 public:
  // Opens `path` with O_NOFOLLOW and keeps it only when it is a regular file whose real path
  // (as the kernel names the open descriptor) is exactly `path`; nullopt otherwise.
  static std::optional<OpenedFile> openRegular(const std::string& path);

  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();

  int descriptor() const noexcept { return fd_; }
  // The checked real path; for naming and remembering the upload, not for reopening.
  const std::string& path() const noexcept { return path_; }
  std::int64_t size() const noexcept { return size_; }
  // Hands the descriptor over; the caller closes it.
  int release() noexcept;

 private:
  OpenedFile(int fd, std::string path, std::int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  int fd_ = -1;
  std::string path_;
  std::int64_t size_ = 0;
};

class MessageAttachmentResolving {
 public:
  virtual ~MessageAttachmentResolving() = default;
  // One message and one flag per entry. Queues images that still need uploading; never
  // uploads inline. Does not fail.
  virtual Awaitable<ResolvedAttachments> resolveAttachments(std::vector<TranscriptEntry> entries,
                                                            std::string agentId) = 0;
  // Uploads everything queued (at most a few at a time) and returns once all have ended.
  // Does not fail.
  virtual Awaitable<void> drain() = 0;
};

class AttachmentReceiving {
 public:
  virtual ~AttachmentReceiving() = default;
  // Downloads and stores a command's images where the agent can read them; throws with a
  // text for the phone.
  virtual Awaitable<LocalImages> receive(std::string commandId, std::vector<protocol::MessageAttachment> attachments,
                                         std::string agentId) = 0;
};

class FileFetching {
 public:
  virtual ~FileFetching() = default;
  // Prepares and uploads the already opened file and remembers the upload under its path.
  // Reads through the descriptor only (never reopens the path). Throws with a text for the
  // phone.
  virtual Awaitable<void> fetchFile(OpenedFile file) = 0;
  // The artifact id of an earlier, still valid upload of that file. A lookup only; does
  // not fail.
  virtual Awaitable<std::optional<std::string>> cachedUpload(std::filesystem::path file) = 0;
};

class WorkingChangesUploading {
 public:
  virtual ~WorkingChangesUploading() = default;
  // Reads the git working changes of `directory` (a resolved real path), uploads them and
  // answers the artifact id; the empty text when there are no changes (nothing uploaded).
  // Throws with a text.
  virtual Awaitable<std::string> uploadChanges(std::string directory, std::optional<ManagedWorktree> worktree) = 0;
};

class WorktreeManaging {
 public:
  virtual ~WorktreeManaging() = default;
  // A fresh worktree on a new branch of the repository holding `projectPath`; nullopt,
  // without failing, when no git work tree holds it. Throws when making it fails.
  virtual Awaitable<std::optional<WorktreeCreation>> createWorktree(std::string projectPath) = 0;
  // Moves the worktree to the trash with its branch and record gone; what the phone is told
  // besides (where staged work no commit holds was kept), empty when nothing. Does not fail.
  virtual Awaitable<std::string> removeWorktree(ManagedWorktree worktree) = 0;
  // The worktree recorded for a folder (canonicalised first), or nullopt. Does not fail.
  virtual Awaitable<std::optional<ManagedWorktree>> managedWorktree(std::string folder) = 0;
  // Merges the worktree's branch into its base branch, then removes the worktree. `title`
  // is user content (the task's title): it reaches git as one argument of its own, never
  // through a shell. Throws with a text.
  virtual Awaitable<WorktreeMergeOutcome> mergeWorktree(ManagedWorktree worktree, std::string title) = 0;
};

class RemoteControlling {
 public:
  virtual ~RemoteControlling() = default;
  // Arms remote control and answers the artifact the phone opens. Throws with a text.
  virtual Awaitable<protocol::Artifact> startRemoteControl() = 0;
  // Does not fail.
  virtual Awaitable<void> stopRemoteControl() = 0;
};

class ConnectorRestarting {
 public:
  virtual ~ConnectorRestarting() = default;
  // `connectorId` names an ACP agent and is absent for other kinds. Throws
  // ConnectorControlRefusal when it cannot act; other errors pass through.
  virtual Awaitable<void> restartConnector(protocol::ConnectorKind kind, std::optional<std::string> connectorId) = 0;
  // A start or stop of that connector is in progress. Does not fail.
  virtual Awaitable<bool> isConnectorBusy(protocol::ConnectorKind kind, std::optional<std::string> connectorId) = 0;
};

}  // namespace mobrel::kit

template <>
struct std::hash<mobrel::kit::ManagedWorktree> {
  std::size_t operator()(const mobrel::kit::ManagedWorktree& value) const { return value.hashValue(); }
};
