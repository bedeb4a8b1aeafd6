// Private, crash-safe files.
//
// writeFileAtomically replaces a file so that a reader (or a crash) only ever sees the old
// content or the complete new one: the bytes go to a temporary file in the same folder,
// created exclusively with the final mode (so a secret is never readable by others, not even
// while half written), flushed with fsync, renamed over the target, and the folder is synced
// so the rename itself survives a crash. On failure the temporary file is removed and the
// old file is untouched.
//
// All functions are synchronous and may block on the disk; call them from a blocking pool
// or a lock-guarded object, never from a strand in a hot path. They throw FileError.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mobrel::platform {

// A file-system call failed. `code` is the errno value (0 when the failure is not a call's).
class FileError : public std::runtime_error {
 public:
  FileError(std::string what, std::filesystem::path path, int code);
  const std::filesystem::path& path() const noexcept { return path_; }
  int code() const noexcept { return code_; }

 private:
  std::filesystem::path path_;
  int code_;
};

// What a write must survive: a crash of the whole system (the file and the rename synced to
// disk), or only a crash of this process (a reader still sees the old or the new content
// whole; for a record that a reboot makes useless anyway, written often enough for the
// syncs to cost).
enum class Durability { crashSafe, processCrashSafe };

// Atomically replaces `path` with `bytes`; the new file has exactly `mode` (the umask does
// not widen or narrow it). The folder must exist. A symlink at `path` is replaced, not
// followed.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600,
                         Durability durability = Durability::crashSafe);

// Removes what atomic writes left below `folder` when their process was killed between
// creating the temporary twin and the rename: each ".<name>.tmp.<pid>.<n>.<stamp>" file whose
// writing process is no longer running (one whose pid is running, or is this process's, is
// left). Only for a folder no other process writes to, such as one under the instance lock.
// Returns how many were removed; a folder that cannot be read removes nothing.
std::size_t removeLeftTemporaries(const std::filesystem::path& folder);

// Creates `path` and any missing parents with mode 0700. An existing final folder owned by
// this user is narrowed to 0700; one owned by someone else, or a non-folder, is refused.
// Parents that already exist are left as they are.
void ensurePrivateDirectory(const std::filesystem::path& path);

// Reads a whole file, or nullopt when it does not exist. Files larger than `maxBytes` are
// refused (FileError with EFBIG) so a damaged or hostile file cannot exhaust memory; what is
// not a regular file (a FIFO, a device, a folder) is refused (FileError with EINVAL) without
// waiting on it.
std::optional<std::string> readFileIfExists(const std::filesystem::path& path,
                                            std::size_t maxBytes = 16u << 20);

// Moves a damaged file aside as "<name>.corrupt" (replacing an older one) so that the next
// write does not destroy what might still be recovered by hand. Returns false when there was
// nothing to move; throws FileError when the rename fails.
bool setAsideCorruptFile(const std::filesystem::path& path);

// Moves a damaged file aside beside itself as "<name>.damaged", or "<name>.damaged.2", ".3",
// ... when that name is taken: never over an older set-aside file, so every damaged copy's
// bytes stay. Returns where it went, or nullopt when there was nothing to move; throws
// FileError when the rename fails.
std::optional<std::filesystem::path> setAsideDamagedFile(const std::filesystem::path& path);

// Creates the missing folders of `path` (parents included), each with mode 0700 whatever the
// umask; folders that exist are left as they are (a shared parent such as ~/.claude keeps its
// mode). A non-folder on the way is refused (FileError with ENOTDIR).
void createMissingPrivateFolders(const std::filesystem::path& path);

// The start's check of one of the agent's own folders that may exist from an earlier run (or
// from someone else): nothing to say when it is missing, or this user's and writable by nobody
// else; a note naming it when it was writable by its group or by others and has been narrowed
// to 0700. A symbolic link counts as the folder it names. Throws FileError naming it when it
// cannot be trusted: a non-folder in its place (ENOTDIR), another user's folder (EPERM), or a
// mode that cannot be narrowed.
std::optional<std::string> mendOwnFolder(const std::filesystem::path& path);

}  // namespace mobrel::platform
