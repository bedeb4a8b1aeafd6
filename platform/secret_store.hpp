// The keychain layer: small secrets (relay credentials, the group key) stored as items named
// by a service and an account, each holding arbitrary bytes.
//
// Every operation is synchronous and may block on the disk; a caller on a strand runs it in
// the blocking pool. Implementations are safe to call from any thread. Values and errors never
// contain a secret, and nothing here logs one.
//
// FileSecretStore keeps all items in one JSON file ($XDG_CONFIG_HOME/mobrel/keychain.json by
// default) inside a 0700 folder; the file is created 0600 from its first byte and replaced
// atomically on every change. A file that cannot be read as a keychain file makes get() throw
// (so the caller can tell "unreadable" from "nothing stored") and is left as it is; the next
// set() or remove() moves it aside as "keychain.json.corrupt" (nothing is destroyed) and
// starts afresh.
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

 private:
  using Items = std::map<std::pair<std::string, std::string>, std::string>;
  // nullopt: the file exists but is not a keychain file.
  std::optional<Items> load() const;
  void store(const Items& items) const;

  std::filesystem::path file_;
  std::mutex mutex_;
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
