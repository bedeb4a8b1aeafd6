// The user-defaults layer: the agent's settings as JSON values by string key.
//
// Synchronous and safe from any thread; a write holds the store's lock while it rewrites the
// file, so writes never interleave. Writes never throw: a value that cannot be stored on disk
// is logged, kept in memory (later reads see it) and written by the next successful change.
//
// FileUserDefaults reads its file ($XDG_CONFIG_HOME/mobrel/defaults.json by default) once,
// when constructed; a missing file is an empty store and is created by the first write (the
// folder 0700, the file 0600 from its first byte, replaced atomically). A file that is not a
// JSON object is logged and read as empty, and stays untouched until the next set() or
// remove(), which moves it aside as "defaults.json.corrupt" before writing a new one.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::platform {

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  virtual std::optional<boost::json::value> get(std::string_view key) const = 0;
  // Stores `value` under `key`; a null value removes the key.
  virtual void set(std::string_view key, boost::json::value value) = 0;
  virtual void remove(std::string_view key) = 0;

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
  void set(std::string_view key, boost::json::value value) override;
  void remove(std::string_view key) override;

 private:
  void persist();  // with mutex_ held

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  boost::json::object values_;
  bool damaged_ = false;
};

// The process's one FileUserDefaults over the default file, made on first use (the
// environment is read then). Everything that reads or writes the standard defaults shares it,
// so the file has a single writer.
std::shared_ptr<UserDefaults> standardUserDefaults();

class InMemoryUserDefaults final : public UserDefaults {
 public:
  std::optional<boost::json::value> get(std::string_view key) const override;
  void set(std::string_view key, boost::json::value value) override;
  void remove(std::string_view key) override;

  // Every key and value, for assertions.
  boost::json::object snapshot() const;

 private:
  mutable std::mutex mutex_;
  boost::json::object values_;
};

}  // namespace mobrel::platform
