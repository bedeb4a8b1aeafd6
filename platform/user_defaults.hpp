// The user-defaults layer: the agent's settings as JSON values by string key.
//
// Synchronous and safe from any thread; a write holds the store's lock while it rewrites the
// file, so writes never interleave. A write that cannot reach the disk throws
// UserDefaultsError and changes nothing, in memory either: a setting is either saved or as it
// was, and whoever asked for it learns which.
//
// FileUserDefaults reads its file ($XDG_CONFIG_HOME/mobrel/defaults.json by default) once,
// when constructed; a missing file is an empty store and is created by the first write (the
// folder 0700, the file 0600 from its first byte, replaced atomically). A file that is not a
// JSON object is moved aside at once, beside itself ("defaults.json.damaged", never over an
// older one), the store starts empty, and notice() says so, naming both files. One that
// cannot be moved aside stays as it is and every write is refused, so its bytes are never
// overwritten.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mobrel::platform {

// A write that did not reach the disk; nothing was changed. The text names the file and why.
class UserDefaultsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  virtual std::optional<boost::json::value> get(std::string_view key) const = 0;
  // Stores `value` under `key`; a null value removes the key. Throws UserDefaultsError.
  void set(std::string_view key, boost::json::value value);
  void remove(std::string_view key);
  // Every member of `changes` at once, in one write (a null member removes its key): all of
  // them are saved or none is. Throws UserDefaultsError.
  virtual void setAll(const boost::json::object& changes) = 0;
  // What the store found wrong with its file when it was read (and did about it), once per
  // process; nothing when the file was sound or missing.
  virtual std::optional<std::string> notice() const { return std::nullopt; }

  // Typed reads: a value of another type reads as absent.
  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  // A floating-point or an integer value, as a double.
  std::optional<double> number(std::string_view key) const;
  // An integer value (a floating-point one reads as absent).
  std::optional<std::int64_t> integer(std::string_view key) const;
};

class FileUserDefaults final : public UserDefaults {
 public:
  // The default file in the configuration folder (the environment is read now).
  FileUserDefaults();
  explicit FileUserDefaults(std::filesystem::path file);

  const std::filesystem::path& file() const noexcept { return file_; }

  std::optional<boost::json::value> get(std::string_view key) const override;
  void setAll(const boost::json::object& changes) override;
  std::optional<std::string> notice() const override;

 private:
  // Writes `values` (with mutex_ held); values_ becomes them only once they are on disk.
  void persist(boost::json::object values);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  boost::json::object values_;
  // A damaged file that could not be moved aside: writing would destroy it.
  std::optional<std::string> unwritable_;
  std::optional<std::string> notice_;
};

// The process's one FileUserDefaults over the default file, made on first use (the
// environment is read then). Everything that reads or writes the standard defaults shares it,
// so the file has a single writer.
std::shared_ptr<UserDefaults> standardUserDefaults();

class InMemoryUserDefaults final : public UserDefaults {
 public:
  std::optional<boost::json::value> get(std::string_view key) const override;
  void setAll(const boost::json::object& changes) override;

  // Every key and value, for assertions.
  boost::json::object snapshot() const;
  // While set, every write throws UserDefaultsError with this text and changes nothing (a
  // full disk, for tests).
  void failWrites(std::optional<std::string> reason);

 private:
  mutable std::mutex mutex_;
  boost::json::object values_;
  std::optional<std::string> failure_;
};

}  // namespace mobrel::platform
