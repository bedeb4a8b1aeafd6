/*
 * Keeps settings as a JSON object in memory, backed by a file or by nothing. The file store loads
 * once in its constructor and ends up with loaded values, an empty store, or an empty store that
 * refuses writes. Single-key changes become a small object passed to setAll, which the file store
 * applies to a copy, writes out and only then adopts. Typed reads go through the virtual get, so
 * both stores convert values alike. Each store guards its values with its own mutex.
 */
#include "platform/user_defaults.hpp"

#include "MobrelProtocol/protocol_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

#include <boost/json.hpp>

#include <cerrno>

namespace mobrel::platform {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {
// 4 MiB, or 4,194,304 bytes. A larger file is reported as EFBIG and handled as damaged.
constexpr std::size_t kMaxFileBytes = 4u << 20;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  auto value = get(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
  auto value = get(key);
  if (!value || !value->is_bool()) return std::nullopt;
  return value->get_bool();
}

// Integers beyond 2^53 may be rounded, since a double cannot hold all of them.
std::optional<double> UserDefaults::number(std::string_view key) const {
  auto value = get(key);
  if (!value) return std::nullopt;
  if (value->is_double()) return value->get_double();
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  return std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
  auto value = get(key);
  if (!value) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  // Boost.JSON keeps unsigned values as a separate kind, so a stored 3u must be accepted here too.
  // A value of 2^63 or more does not fit and reads as absent.
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  return std::nullopt;
}

FileUserDefaults::FileUserDefaults() : FileUserDefaults(configDirectoryPath() / "defaults.json") {}

// A sound object and a missing file return early. Whatever sets `problem` without returning falls
// through to the damage handling at the end.
FileUserDefaults::FileUserDefaults(fs::path file) : file_(std::move(file)) {
  std::string problem;
  try {
    if (auto text = readFileIfExists(file_, kMaxFileBytes)) {
      json::value root = protocol::ProtocolJSON::parse(*text);
      if (root.is_object()) {
        values_ = std::move(root.get_object());
        return;
      }
      problem = "its top level is not a JSON object";
    } else {
      return;
    }
  } catch (const protocol::DecodingError& error) {
    problem = error.what();
  } catch (const FileError& error) {
    // Only an oversized file or one that is not a regular file counts as damaged; other errors say
    // nothing about the content.
    if (error.code() != EFBIG && error.code() != EINVAL) {
      // Unreadable, not damaged (its folder's or its own permissions): nothing is moved, and
      // no write may replace what could not even be read.
      unwritable_ = error.what();
      notice_ = "cannot read the settings file " + file_.string() + " (" + error.what() +
                "): the agent runs with its default settings, and no setting can be changed until it can be read";
      log("defaults")->error("cannot read the defaults file {}", privateText(error.what()));
      return;
    }
    problem = error.code() == EFBIG ? "it is larger than a settings file can be" : "it is not a regular file";
  }
  // Damaged: its bytes go aside, never over an older copy, and the settings start afresh.
  try {
    // The notice is set only when a new path comes back, as it has to name where the bytes went.
    if (const auto aside = setAsideDamagedFile(file_)) {
      notice_ = "the settings file " + file_.string() + " was damaged (" + problem + "): its bytes are kept in " +
                aside->string() + ", and the agent starts with its default settings";
    }
  } catch (const FileError& error) {
    // From here on persist refuses every write, which keeps the damaged bytes in place.
    unwritable_ = error.what();
    notice_ = "the settings file " + file_.string() + " is damaged (" + problem + ") and could not be moved aside (" +
              error.what() + "): move it away by hand; until then the agent runs with its default settings and no "
              "setting can be changed";
  }
  log("defaults")->info("damaged defaults file: {}", privateText(problem));
}

std::optional<json::value> FileUserDefaults::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // Hands out a copy, so the caller holds nothing that a later write could change once the lock is
  // released.
  if (auto found = values_.find(key); found != values_.end()) return found->value();
  return std::nullopt;
}

void UserDefaults::set(std::string_view key, json::value value) {
  json::object changes;
  // A null value is passed on as it is, and setAll takes it as a removal.
  changes[key] = std::move(value);
  setAll(changes);
}

void UserDefaults::remove(std::string_view key) {
  json::object changes;
  changes[key] = nullptr;
  setAll(changes);
}

void FileUserDefaults::setAll(const json::object& changes) {
  std::lock_guard lock(mutex_);
  // Edits a copy so that a failed write leaves values_ alone. With {a:1, b:2} stored, the changes
  // {a:null, c:3} give {b:2, c:3}.
  json::object values = values_;
  for (const auto& change : changes) {
    if (change.value().is_null()) {
      values.erase(change.key());
    } else {
      values[change.key()] = change.value();
    }
  }
  // Called with the lock still held, so no other change can slip in between the copy and its
  // adoption and be lost.
  persist(std::move(values));
}

std::optional<std::string> FileUserDefaults::notice() const {
  std::lock_guard lock(mutex_);
  return notice_;
}

void FileUserDefaults::persist(json::object values) {
  // Tested before anything on disk is touched.
  if (unwritable_) throw UserDefaultsError("cannot write " + file_.string() + ": " + *unwritable_);
  try {
    // Encodes a copy, leaving `values` whole for the move at the end. An encoding failure is
    // caught below like a file error.
    const std::string bytes = protocol::ProtocolJSON::encode(json::value(values));
    // The folder must exist before the file can be written into it.
    ensurePrivateDirectory(file_.parent_path());
    writeFileAtomically(file_, bytes, 0600);
  } catch (const std::exception& error) {
    // The caller answers for it (the phone's command, the command's status): not logged here.
    // FileError's text names the file already.
    const auto* fileError = dynamic_cast<const FileError*>(&error);
    throw UserDefaultsError(fileError ? std::string(error.what())
                                      : "cannot write " + file_.string() + ": " + error.what());
  }
  // Reached only when the write did not throw.
  values_ = std::move(values);
}

std::shared_ptr<UserDefaults> standardUserDefaults() {
  // Initialization of a local static is thread-safe, so simultaneous first calls still share one
  // store. Later changes to the environment do not move its file.
  static const std::shared_ptr<UserDefaults> shared = std::make_shared<FileUserDefaults>();
  return shared;
}

std::optional<json::value> InMemoryUserDefaults::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (auto found = values_.find(key); found != values_.end()) return found->value();
  return std::nullopt;
}

void InMemoryUserDefaults::setAll(const json::object& changes) {
  std::lock_guard lock(mutex_);
  // Tested before the loop, so a refused write leaves no change half applied.
  if (failure_) throw UserDefaultsError(*failure_);
  for (const auto& change : changes) {
    if (change.value().is_null()) {
      values_.erase(change.key());
    } else {
      values_[change.key()] = change.value();
    }
  }
}

void InMemoryUserDefaults::failWrites(std::optional<std::string> reason) {
  // An empty reason lets writes succeed again.
  std::lock_guard lock(mutex_);
  failure_ = std::move(reason);
}

json::object InMemoryUserDefaults::snapshot() const {
  std::lock_guard lock(mutex_);
  return values_;
}

}  // namespace mobrel::platform
