// The file-system side of the phone's file browser: list a folder, open a file for
// streaming, write a file atomically, make a folder or an empty file, rename, move to the
// trash. Paths are absolute paths anywhere the user can reach; there is no root folder.
// Nothing is ever replaced by a rename or a create; a file is replaced only through a
// temporary ".mobrel-write-<UUID>" file in its own folder and an atomic rename, keeping the
// old file's permission bits and extended attributes (its ACLs among them).
//
// Every operation blocks (run them on the WorkspaceBlockingExecutor) and fails with
// protocol::WorkspaceError. The value holds only the trasher and may be copied and used from
// any thread.
#pragma once

#include "MobrelProtocol/workspace_records.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mobrel::core {

// One open, regular file; closes its descriptor when released.
class WorkspaceOpenFile {
 public:
  explicit WorkspaceOpenFile(int fd) noexcept : fd_(fd) {}
  ~WorkspaceOpenFile();
  WorkspaceOpenFile(const WorkspaceOpenFile&) = delete;
  WorkspaceOpenFile& operator=(const WorkspaceOpenFile&) = delete;
  // Up to `maximum` bytes from the current position; empty at the end. Throws WorkspaceError.
  std::string read(std::size_t maximum);
  void close() noexcept;

 private:
  int fd_;
};

struct WorkspaceOpenedRead {
  std::shared_ptr<WorkspaceOpenFile> file;
  protocol::WorkspaceFileHeader header;
};

class WorkspaceFiles {
 public:
  // Moves one item (by its normalised path) to the trash; throws WorkspaceError.
  using Trasher = std::function<void(const std::string& path)>;

  explicit WorkspaceFiles(Trasher trasher) : trasher_(std::move(trasher)) {}

  protocol::WorkspaceListing list(std::string_view path, bool hidden) const;
  WorkspaceOpenedRead openForRead(std::string_view path) const;
  protocol::WorkspaceFileStamp write(std::string_view path, std::string_view content,
                                     const std::optional<protocol::WorkspaceFileStamp>& expect) const;
  void makeDirectory(std::string_view path) const;
  void createFile(std::string_view path) const;
  void rename(std::string_view from, std::string_view to) const;
  void trash(std::string_view path) const;
  protocol::WorkspaceFileStamp stamp(std::string_view path) const;

  // ---- shared path and error functions ----
  // "/" and the kept names; "." skipped, ".." drops the previous name (textually). Empty,
  // relative or NUL-holding text fails with invalid.
  static std::string normalizePath(std::string_view path);
  static void requireDirectory(const std::string& path);
  // The failure of an errno, or nothing for one outside the table.
  static std::optional<protocol::WorkspaceFailure> failureForErrno(int error);
  // failureForErrno, else failed "errno <n>".
  static protocol::WorkspaceError mapped(int error);
  // Writes everything at `offset` (or sequentially); the errno of the failing write, or 0.
  static int writeAll(int fd, std::string_view bytes, std::optional<std::int64_t> offset);
  // Creates a new file (never opens an existing one), 0644 before the umask.
  static void createExclusive(const std::string& path);
  // Renames without ever replacing: true when moved, false when the target exists.
  static bool moveNoReplace(const std::string& from, const std::string& to);
  static std::int64_t millisecondsOf(std::int64_t seconds, std::int64_t nanoseconds) noexcept;

  // The freedesktop.org trash of `dataHome` ("<dataHome>/Trash" with files/ and info/): items on
  // another file system than the trash fail with noTrash "feature unsupported".
  static Trasher xdgTrasher(std::string dataHome);

 private:
  Trasher trasher_;
};

// The content type of a file name, by its extension.
std::string workspaceContentType(std::string_view path);

}  // namespace mobrel::core
