// A regular file opened once, read-only, non-blocking and close-on-exec, and read only through
// that descriptor: what was checked is what is read, and a FIFO, socket or device is refused
// before anything is read (opening a FIFO that nobody writes would otherwise wait forever, and
// reading one would wait for a writer). Every read is bounded.
//
// For every reader of files that another program keeps (agents' transcripts, session logs,
// configuration and databases) and for the artifact services.
#pragma once

#include "MobrelProtocol/Sealing/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace mobrel::kit {

class RegularFileError : public std::runtime_error {
 public:
  enum class Reason {
    missing,     // nothing at the path
    link,        // the last component is a symbolic link (and links are not followed)
    notRegular,  // a folder, FIFO, socket or device
    system,      // another failure; `code` is the errno value
  };
  RegularFileError(Reason reason, int code);
  Reason reason() const noexcept { return reason_; }
  int code() const noexcept { return code_; }

 private:
  Reason reason_;
  int code_;
};

// Whether a symbolic link in the last component is followed: a configuration file may be a
// link into a dotfiles folder; a file inside an agent's own session folder never is.
enum class FinalLink { refuse, follow };

class RegularFile {
 public:
  // Opens `path` read-only, non-blocking, close-on-exec (without following a final link unless
  // asked). Throws RegularFileError.
  static std::shared_ptr<const RegularFile> open(const std::string& path, FinalLink link = FinalLink::refuse);
  // Takes over an open descriptor (closed when the last reference goes); throws
  // RegularFileError (notRegular) when it is not a regular file.
  static std::shared_ptr<const RegularFile> adopt(int descriptor, std::string path);

  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  int descriptor() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }
  // The last path component.
  std::string name() const;
  std::int64_t size() const noexcept { return size_; }
  // Modification time in whole milliseconds since 1970 (rounded to nearest).
  std::int64_t modifiedMilliseconds() const noexcept { return modifiedMs_; }

  // From the start, at most `limit` + 1 bytes (so a caller sees that the file is larger than
  // its limit), through the descriptor only. Retries interrupted reads; throws
  // RegularFileError (system) for another read error.
  protocol::Bytes readUpTo(std::size_t limit) const;
  // At most `length` bytes from `offset` (fewer at the end of the file), as text. Throws
  // RegularFileError (system) for a read error.
  std::string readText(std::int64_t offset, std::size_t length) const;

 private:
  RegularFile(int fd, std::string path, std::int64_t size, std::int64_t modifiedMs)
      : fd_(fd), path_(std::move(path)), size_(size), modifiedMs_(modifiedMs) {}
  int fd_;
  std::string path_;
  std::int64_t size_;
  std::int64_t modifiedMs_;
};

// The whole text of the regular file at `path` when it holds at most `limit` bytes; nothing
// when there is no such regular file, it cannot be read, or it is larger.
std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t limit,
                                           FinalLink link = FinalLink::refuse);

// Whether `path` names a regular file (a final link followed): for files that a library opens
// itself (a SQLite database), checked just before it does. Nothing at the path is false.
bool isRegularFile(const std::filesystem::path& path);

}  // namespace mobrel::kit
