// The keychain layer: small secrets (relay credentials, the group key) stored as items named
// by a service and an account, each holding arbitrary bytes.
//
// Every operation is synchronous and may block on the disk; a caller on a strand runs it in
// the blocking pool. Implementations are safe to call from any thread. Values and errors never
// contain a secret, and nothing here logs one.
//
// FileSecretStore keeps all items in one JSON file ($XDG_CONFIG_HOME/mobrel/keychain.json by
// default) inside a 0700 folder; the file is created 0600 from its first byte and replaced
// atomically on every change. A file that is there but is no keychain file (empty, not JSON,
// cut short, of an unknown version) is damaged: the first call that meets it moves it aside
// beside itself ("keychain.json.damaged", never over an older one, so its bytes stay for
// whoever wants them) and goes on with an empty store, and notice() says so from then on. A
// damaged file that cannot be moved aside, and a file that cannot be read at all (its
// permissions), make every call throw, and the file stays as it is.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace mobrel::platform {

class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The item's bytes, or nullopt when no such item exists. Throws SecretStoreError when the
  // store cannot be read.
  virtual std::optional<std::string> get(std::string_view service, std::string_view account) = 0;
  // Adds or replaces the item. Throws SecretStoreError when it cannot be stored.
  virtual void set(std::string_view service, std::string_view account, std::string_view bytes) = 0;
  // Removes the item; removing a missing item does nothing. Throws SecretStoreError when the
  // store cannot be changed.
  virtual void remove(std::string_view service, std::string_view account) = 0;
  // What the store found damaged and set aside in this process, naming both files; nothing
  // when it found nothing wrong.
  virtual std::optional<std::string> notice() const { return std::nullopt; }
  // Where the items live, for texts that tell a person what to look at ("" when nowhere).
  virtual std::string location() const { return {}; }
};

class FileSecretStore final : public SecretStore {
 public:
  // The default file in the configuration folder (the environment is read now).
  FileSecretStore();
  explicit FileSecretStore(std::filesystem::path file);

  const std::filesystem::path& file() const noexcept { return file_; }

  std::optional<std::string> get(std::string_view service, std::string_view account) override;
  void set(std::string_view service, std::string_view account, std::string_view bytes) override;
  void remove(std::string_view service, std::string_view account) override;
  std::optional<std::string> notice() const override;
  std::string location() const override { return file_.string(); }

 private:
  using Items = std::map<std::pair<std::string, std::string>, std::string>;
  // The items; a damaged file is set aside first (with mutex_ held).
  Items load();
  void store(const Items& items) const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::optional<std::string> notice_;
};

// A fake for tests: items in memory. setUnreadable(true) makes every call fail as a damaged
// store would.
class InMemorySecretStore final : public SecretStore {
 public:
  std::optional<std::string> get(std::string_view service, std::string_view account) override;
  void set(std::string_view service, std::string_view account, std::string_view bytes) override;
  void remove(std::string_view service, std::string_view account) override;

  void setUnreadable(bool unreadable);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  bool unreadable_ = false;
};

}  // namespace mobrel::platform
