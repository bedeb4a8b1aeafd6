#include "platform/user_defaults.hpp"

#include "MobrelProtocol/protocol_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

#include <boost/json.hpp>

namespace mobrel::platform {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {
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
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  return std::nullopt;
}

FileUserDefaults::FileUserDefaults() : FileUserDefaults(configDirectoryPath() / "defaults.json") {}

FileUserDefaults::FileUserDefaults(fs::path file) : file_(std::move(file)) {
  std::string problem;
  try {
    if (auto text = readFileIfExists(file_, kMaxFileBytes)) {
      json::value root = protocol::ProtocolJSON::parse(*text);
      if (root.is_object()) {
        values_ = std::move(root.get_object());
        return;
      }
      problem = "the top level is not an object";
    } else {
      return;
    }
  } catch (const protocol::DecodingError& error) {
    problem = error.what();
  } catch (const FileError& error) {
    problem = error.what();
  }
  damaged_ = true;
  log("defaults")->error("cannot read the defaults file {} ({}); starting empty", privateText(file_.string()),
                         privateText(problem));
}

std::optional<json::value> FileUserDefaults::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (auto found = values_.find(key); found != values_.end()) return found->value();
  return std::nullopt;
}

void FileUserDefaults::set(std::string_view key, json::value value) {
  if (value.is_null()) return remove(key);
  std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
  persist();
}

void FileUserDefaults::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  values_.erase(key);
  persist();
}

void FileUserDefaults::persist() {
  try {
    const std::string bytes = protocol::ProtocolJSON::encode(json::value(values_));
    ensurePrivateDirectory(file_.parent_path());
    if (damaged_) {
      setAsideCorruptFile(file_);
      damaged_ = false;
    }
    writeFileAtomically(file_, bytes, 0600);
  } catch (const std::exception& error) {
    log("defaults")->error("cannot write the defaults file {}: {}", privateText(file_.string()),
                           privateText(error.what()));
  }
}

std::shared_ptr<UserDefaults> standardUserDefaults() {
  static const std::shared_ptr<UserDefaults> shared = std::make_shared<FileUserDefaults>();
  return shared;
}

std::optional<json::value> InMemoryUserDefaults::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (auto found = values_.find(key); found != values_.end()) return found->value();
  return std::nullopt;
}

void InMemoryUserDefaults::set(std::string_view key, json::value value) {
  std::lock_guard lock(mutex_);
  if (value.is_null()) {
    values_.erase(key);
  } else {
    values_[key] = std::move(value);
  }
}

void InMemoryUserDefaults::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  values_.erase(key);
}

json::object InMemoryUserDefaults::snapshot() const {
  std::lock_guard lock(mutex_);
  return values_;
}

}  // namespace mobrel::platform
