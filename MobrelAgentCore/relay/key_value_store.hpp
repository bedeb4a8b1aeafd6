// String-keyed stores of property-list values: where the agent keeps its settings.
//
// KeyValueStore is the contract (shared by reference; AgentSettings holds a strong one).
// Three stores adopt it:
//   - UserDefaultsKeyValueStore: the platform's user defaults (the store the agent uses
//     unless handed another one); standard() is the process's one defaults file.
//   - JSONFileKeyValueStore: one JSON file at a path its creator gives.
//   - InMemoryKeyValueStore: nothing persisted.
//
// Every store is synchronous and safe from any thread; each operation holds the store's lock
// for its whole duration, so writes to one file never interleave. A write to the user
// defaults that cannot reach the disk throws KeyValueStoreError and changes nothing, in
// memory either. JSONFileKeyValueStore, offered to embedders, keeps its own rule: it never
// throws, keeps the value in memory and says on standard error what did not reach the disk.
//
// On disk (the JSON file and the user defaults alike) a date is the string "@date:" followed
// by its seconds since 2001-01-01T00:00:00Z, at every depth; every other value is the JSON it
// naturally is. A stored string that looks like a tagged date therefore reads back as a date.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace boost::json {
class value;
class object;
}  // namespace boost::json

namespace mobrel::platform {
class UserDefaults;
}

namespace mobrel::core {

// An instant as seconds since 2001-01-01T00:00:00Z, the form the stores keep, so that a date
// read back is exactly the double that was written.
struct PropertyListDate {
  // 2001-01-01T00:00:00Z in seconds since the Unix epoch.
  static constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;

  double secondsSinceReferenceDate = 0;

  static PropertyListDate fromTimePoint(std::chrono::system_clock::time_point moment);
  std::chrono::system_clock::time_point timePoint() const;

  bool operator==(const PropertyListDate&) const = default;
};

// A property-list value: text, boolean, integer, floating-point number, date, array or
// string-keyed map (and null, which only a hand-edited file can hold). 1 and 1.0 differ.
class PropertyListValue {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Array = std::vector<PropertyListValue>;
  using Dictionary = std::map<std::string, PropertyListValue, std::less<>>;

  PropertyListValue() = default;
  PropertyListValue(Null) {}
  PropertyListValue(bool value) : storage_(value) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  PropertyListValue(T value) : storage_(static_cast<std::int64_t>(value)) {}
  PropertyListValue(double value) : storage_(value) {}
  PropertyListValue(std::string value) : storage_(std::move(value)) {}
  PropertyListValue(std::string_view value) : storage_(std::string(value)) {}
  PropertyListValue(const char* value) : storage_(std::string(value)) {}
  PropertyListValue(PropertyListDate value) : storage_(value) {}
  PropertyListValue(Array value) : storage_(std::move(value)) {}
  PropertyListValue(Dictionary value) : storage_(std::move(value)) {}

  bool isNull() const noexcept { return std::holds_alternative<Null>(storage_); }
  // The value when it is of type T (bool, std::int64_t, double, std::string,
  // PropertyListDate, Array, Dictionary), else nullptr. No conversions.
  template <class T>
  const T* getIf() const noexcept {
    return std::get_if<T>(&storage_);
  }

  bool operator==(const PropertyListValue& other) const { return storage_ == other.storage_; }

 private:
  std::variant<Null, bool, std::int64_t, double, std::string, PropertyListDate, Array, Dictionary> storage_;
};

// A write that did not reach the disk: nothing was changed. The text names the file and why.
class KeyValueStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class KeyValueStore {
 public:
  using Changes = std::vector<std::pair<std::string, std::optional<PropertyListValue>>>;

  virtual ~KeyValueStore() = default;

  // The stored value, or nullopt when the key is absent.
  virtual std::optional<PropertyListValue> objectForKey(std::string_view key) const = 0;
  // Stores `value` under `key`; nullopt removes the key. Throws KeyValueStoreError.
  virtual void set(std::optional<PropertyListValue> value, std::string_view key) = 0;
  // Every change at once: a store with a file writes them in one replacement, so all of them
  // are saved or none is (the default sets them one by one). Throws KeyValueStoreError.
  virtual void setAll(const Changes& changes);

  // Typed reads: a value of another type reads as absent.
  std::optional<std::string> stringForKey(std::string_view key) const;
  // A double as it is, an integer converted; 0 for anything else and for an absent key.
  double doubleForKey(std::string_view key) const;
  std::optional<PropertyListValue::Dictionary> dictionaryForKey(std::string_view key) const;
  std::optional<PropertyListValue::Array> arrayForKey(std::string_view key) const;
};

// One JSON file: an object whose members are the keys. The file is read once, here; a missing
// or unreadable file is an empty store, and one that is not a JSON object is moved aside as
// "<name>.corrupt" (replacing an older one) and the store starts empty. Each write rewrites the
// whole file atomically (pretty-printed, keys sorted, mode 0600; a folder it creates is 0700).
// A write that fails prints "mobrel: cannot write <path>: <reason>" on standard error.
class JSONFileKeyValueStore final : public KeyValueStore {
 public:
  explicit JSONFileKeyValueStore(std::filesystem::path url);
  ~JSONFileKeyValueStore() override;

  const std::filesystem::path& url() const noexcept { return url_; }

  std::optional<PropertyListValue> objectForKey(std::string_view key) const override;
  void set(std::optional<PropertyListValue> value, std::string_view key) override;

  // The on-disk form of a value (dates as "@date:" strings) and back.
  static boost::json::value tag(const PropertyListValue& value);
  static PropertyListValue untag(const boost::json::value& value);

 private:
  void persist();  // with lock_ held

  const std::filesystem::path url_;
  mutable std::mutex lock_;
  std::unique_ptr<boost::json::object> values_;  // the tagged form
};

class InMemoryKeyValueStore final : public KeyValueStore {
 public:
  std::optional<PropertyListValue> objectForKey(std::string_view key) const override;
  void set(std::optional<PropertyListValue> value, std::string_view key) override;
  void setAll(const Changes& changes) override;

  // While set, every write throws KeyValueStoreError with this text and changes nothing (a
  // full disk, for tests).
  void failWrites(std::optional<std::string> reason);

 private:
  mutable std::mutex lock_;
  PropertyListValue::Dictionary values_;
  std::optional<std::string> failure_;
};

// The platform's user defaults as a KeyValueStore (dates tagged as in the JSON file).
class UserDefaultsKeyValueStore final : public KeyValueStore {
 public:
  explicit UserDefaultsKeyValueStore(std::shared_ptr<platform::UserDefaults> defaults);

  // The standard user defaults of this process ($XDG_CONFIG_HOME/mobrel/defaults.json).
  static std::shared_ptr<UserDefaultsKeyValueStore> standard();

  std::optional<PropertyListValue> objectForKey(std::string_view key) const override;
  void set(std::optional<PropertyListValue> value, std::string_view key) override;
  void setAll(const Changes& changes) override;
  // What the defaults found wrong with their file when they read it, if anything.
  std::optional<std::string> notice() const;

 private:
  std::shared_ptr<platform::UserDefaults> defaults_;
};

}  // namespace mobrel::core
