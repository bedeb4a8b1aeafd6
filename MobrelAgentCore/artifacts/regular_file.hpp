// The regular file that the artifact service, the video preparer and the file fetch service
// read (opened once, without following a final link, a FIFO or device refused: the kit's
// regular_file.hpp), and the small gate those services share: at most N holders at once,
// first come first served (a video encode slot, the fetch service's one-at-a-time video
// preparation).
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/runtime/regular_file.hpp"
#include "MobrelProtocol/Sealing/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace mobrel::core {

// The artifact services read what they share through the kit's regular-file reader.
using RegularFileError = kit::RegularFileError;
using RegularFile = kit::RegularFile;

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
