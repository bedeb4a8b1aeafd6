// The results of phone commands that did not reach the relay yet, kept until they do, across
// relay clients and (with a file) across restarts of the agent. By the time a command runs
// the relay holds its acknowledgement and the replay guard its id: neither delivers nor runs
// it again, so this is the only road by which the phone can still learn how it ended.
//
// Each result belongs to the pairing whose phones sent the command (pairingOf: the relay and
// this computer's id there). A relay client sends only its own pairing's results; a client
// of a new pairing drops those of every other (keepOnly), since the phones of an old pairing
// can no longer be reached and those of a new one never sent them. At most `limit` results
// per pairing, the oldest dropped first.
//
// On disk: "relay-outbox.json" (0600, folder 0700), replaced atomically by the outbox's own
// writer thread; persist() waits for the state of its call to be written. A write that fails
// is logged and tried again with the next persist(). A file that does not read is moved
// aside and the outbox starts empty; a single result that does not decode is skipped.
//
// Safe from any thread: the changes are synchronous and never touch the disk.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelProtocol/snapshot.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::kit {
class BlockingPool;
}

namespace mobrel::core {

struct RelayCredentials;

class CommandResultOutbox : public std::enable_shared_from_this<CommandResultOutbox> {
 public:
  static constexpr std::size_t limit = 50;
  static constexpr std::string_view fileName = "relay-outbox.json";

  struct Options {
    // Where the results survive restarts; absent: memory only.
    std::optional<std::filesystem::path> file;
  };

  // Reads the file when there is one.
  static std::shared_ptr<CommandResultOutbox> create(Options options);
  ~CommandResultOutbox();
  CommandResultOutbox(const CommandResultOutbox&) = delete;
  CommandResultOutbox& operator=(const CommandResultOutbox&) = delete;

  // Who may be sent a result: the same relay and the same agent id there (a new registration
  // is a new agent id). A digest: the file names no account.
  static std::string pairingOf(const RelayCredentials& credentials);

  // The pairing's results, oldest first.
  std::vector<protocol::CommandResult> results(const std::string& pairing) const;
  // Appends; beyond `limit` the pairing's oldest goes (logged).
  void add(const std::string& pairing, protocol::CommandResult result);
  // Forgets the pairing's oldest result of that command (it was delivered); nothing when none.
  void remove(const std::string& pairing, const std::string& commandId);
  void clear(const std::string& pairing);
  // Forgets the results of every other pairing.
  void keepOnly(const std::string& pairing);
  // Returns once what was changed before the call is on the disk, or its write failed (logged);
  // at once without a file. Resumes on the caller's executor.
  kit::Awaitable<void> persist();

 private:
  struct Entry {
    std::string pairing;
    protocol::CommandResult result;
  };

  explicit CommandResultOutbox(Options options);
  void load();
  void changedLocked() { ++version_; }
  void flush(std::uint64_t upTo);

  const std::optional<std::filesystem::path> file_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
  std::uint64_t version_ = 0;   // counts changes

  std::mutex writeMutex_;  // taken before mutex_, never the other way
  // Read without the writer's lock, so that persist() never waits on a write in the caller's
  // thread.
  std::atomic<std::uint64_t> written_{0};
  bool writeFailing_ = false;
  std::shared_ptr<kit::BlockingPool> writer_;
};

}  // namespace mobrel::core
