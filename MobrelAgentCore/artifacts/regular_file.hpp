// A regular file opened once, read-only, without following a link in its last component, and
// read only through that descriptor: what was checked is what is read, a FIFO or a device is
// refused before anything is read, and every read is bounded. Shared by the artifact service,
// the video preparer and the file fetch service.
//
// Also the small gate those services share: at most N holders at once, first come first
// served (a video encode slot, the fetch service's one-at-a-time video preparation).
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelProtocol/Sealing/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace mobrel::core {

class RegularFileError : public std::runtime_error {
 public:
  enum class Reason {
    missing,     // nothing at the path
    link,        // the last component is a symbolic link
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

class RegularFile {
 public:
  // Opens `path` read-only, non-blocking, close-on-exec, without following a final link.
  // Throws RegularFileError.
  static std::shared_ptr<const RegularFile> open(const std::string& path);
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

 private:
  RegularFile(int fd, std::string path, std::int64_t size, std::int64_t modifiedMs)
      : fd_(fd), path_(std::move(path)), size_(size), modifiedMs_(modifiedMs) {}
  int fd_;
  std::string path_;
  std::int64_t size_;
  std::int64_t modifiedMs_;
};

// At most `holders` at once; waiters are admitted in the order they came. Waiting is not cut
// short by cancellation. Safe from any thread.
class CountingGate {
 public:
  explicit CountingGate(std::size_t holders) : slots_(holders) {}
  kit::Awaitable<void> acquire() {
    while (true) {
      try {
        co_await slots_.push(true);
        co_return;
      } catch (const boost::system::system_error&) {
        // A cancelled wait keeps waiting: the caller's work must not run beside another.
      }
    }
  }
  void release() { (void)slots_.tryPop(); }
  // Runs `body` while holding the gate (released on every path out).
  template <class Body>
  auto with(Body body) -> decltype(body()) {
    co_await acquire();
    struct Release {
      CountingGate* gate;
      ~Release() { gate->release(); }
    } release{this};
    co_return co_await body();
  }

 private:
  kit::AsyncQueue<bool> slots_;
};

}  // namespace mobrel::core
