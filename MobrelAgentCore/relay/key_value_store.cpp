/*
 * Reads and writes typed settings by key over three backends: a JSON file, a map in memory and the
 * platform's user defaults. The typed reads all go through objectForKey(), which each backend
 * supplies. The file and user defaults backends share tag() and untag(), which turn property list
 * values into JSON and back, with dates carried as prefixed strings. The file store loads
 * everything once in its constructor, answers reads from memory and rewrites the whole file on
 * each set(). Write failures differ: the file store prints them and carries on, while the other
 * two throw KeyValueStoreError.
 */
#include "MobrelAgentCore/relay/key_value_store.hpp"

#include "MobrelProtocol/protocol_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/user_defaults.hpp"

#include <boost/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace mobrel::core {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Marks a string as a date, since JSON has no date type. tag() and untag() must agree on it, and
// stored dates depend on it.
constexpr std::string_view kDatePrefix = "@date:";

// to_chars gives the shortest text that reads back as the same double, which fits well within 40
// characters. 100 becomes "100" and then "100.0"; 1e+30 already has an exponent and stays as it
// is.
std::string dateText(double seconds) {
  char buffer[40];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  (void)ec;
  std::string text(buffer, end);
  // Whole seconds keep a decimal point ("100.0"), so the text always reads as a fraction.
  if (std::isfinite(seconds) && text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::optional<double> parseDateSeconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars does not accept a leading plus, so one is removed here. The second check stops
  // "+-5" and "++5" from passing as numbers.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be used up: "12x" is refused, and so is "1e999", which is out of range for
  // a double.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return seconds;
}

// The compact text of ProtocolJSON (keys already sorted) laid out two spaces per level.
std::string prettyPrinted(std::string_view compact) {
  // Relies on well-formed input without whitespace: brackets are taken to balance, and depth
  // counts the open ones. {"a":[1]} puts "a" two spaces in, 1 four spaces in, and each closing
  // bracket level with the line that opened it.
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool inString = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (inString) {
      out += c;
      // Copies an escaped character along with its backslash, so the quote in \" does not end the
      // string and expose later commas or braces to the layout rules.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // An empty container stays on one line as {} or []; its closing bracket is consumed here,
        // so depth is left unchanged.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // Depth drops before the line break, so the bracket lines up with its opener's line rather
        // than with the members.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += " : ";
        break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

// Creates the missing folders of `folder`, each with mode 0700; folders that exist are left
// as they are (the store may live in a folder its creator chose and shares).
void createFolders(const fs::path& folder) {
  // Ends the recursion for a relative path: the parent of a bare file name is empty, meaning the
  // current folder.
  if (folder.empty()) return;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  createFolders(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int code = errno;
    // Another process may have created the folder since the check above; that counts as success,
    // and its mode is left alone.
    if (code == EEXIST && fs::is_directory(folder, ec)) return;
    throw platform::FileError("cannot create the folder: " + std::string(std::strerror(code)), folder, code);
  }
  // mkdir's mode passes through the umask; the folder holds settings, so 0700 exactly.
  ::chmod(folder.c_str(), 0700);
}

PropertyListValue fromJSONNumber(const json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    const auto n = value.get_uint64();
    // Values up to INT64_MAX stay integers. Larger ones, from 9223372036854775808 on, become
    // doubles and may lose their low digits.
    if (n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
    return static_cast<double>(n);
  }
  return value.get_double();
}

}  // namespace

// ---- PropertyListDate ----

PropertyListDate PropertyListDate::fromTimePoint(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  // Both clocks count seconds, so only the origin shifts; moments before the reference date come
  // out negative.
  const auto sinceEpoch = duration_cast<duration<double>>(moment.time_since_epoch()).count();
  return PropertyListDate{sinceEpoch - static_cast<double>(kReferenceDateUnixSeconds)};
}

std::chrono::system_clock::time_point PropertyListDate::timePoint() const {
  using namespace std::chrono;
  const duration<double> sinceEpoch(secondsSinceReferenceDate + static_cast<double>(kReferenceDateUnixSeconds));
  // NaN and both infinities give the Unix epoch. Finite values too large for the clock are clamped
  // below, because casting an out-of-range double to integer ticks is undefined behaviour.
  if (!std::isfinite(sinceEpoch.count())) return system_clock::time_point{};
  const auto limit = duration_cast<duration<double>>(system_clock::duration::max()).count();
  if (sinceEpoch.count() >= limit) return system_clock::time_point::max();
  if (sinceEpoch.count() <= -limit) return system_clock::time_point::min();
  return system_clock::time_point(duration_cast<system_clock::duration>(sinceEpoch));
}

void KeyValueStore::setAll(const Changes& changes) {
  // Applies the changes one at a time, so if set() throws midway the earlier ones remain. A store
  // whose set() forwards to setAll() must override this, or the two would call each other without
  // end.
  for (const auto& [key, value] : changes) set(value, key);
}

// ---- typed reads ----

std::optional<std::string> KeyValueStore::stringForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return std::nullopt;
  // A value of another type reads as absent; a stored number is not turned into text.
  if (const auto* text = value->getIf<std::string>()) return *text;
  return std::nullopt;
}

double KeyValueStore::doubleForKey(std::string_view key) const {
  auto value = objectForKey(key);
  // Missing keys and values that are not numbers give 0, so a caller cannot tell them from a
  // stored 0. Integers are accepted because a JSON number without a fraction may be held as one.
  if (!value) return 0;
  if (const auto* number = value->getIf<double>()) return *number;
  if (const auto* integer = value->getIf<std::int64_t>()) return static_cast<double>(*integer);
  return 0;
}

std::optional<PropertyListValue::Dictionary> KeyValueStore::dictionaryForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return std::nullopt;
  if (const auto* map = value->getIf<PropertyListValue::Dictionary>()) return *map;
  return std::nullopt;
}

std::optional<PropertyListValue::Array> KeyValueStore::arrayForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return std::nullopt;
  if (const auto* array = value->getIf<PropertyListValue::Array>()) return *array;
  return std::nullopt;
}

// ---- JSONFileKeyValueStore ----

json::value JSONFileKeyValueStore::tag(const PropertyListValue& value) {
  if (value.isNull()) return nullptr;
  if (const auto* b = value.getIf<bool>()) return *b;
  if (const auto* i = value.getIf<std::int64_t>()) return *i;
  if (const auto* d = value.getIf<double>()) return *d;
  if (const auto* s = value.getIf<std::string>()) return json::string(*s);
  if (const auto* date = value.getIf<PropertyListDate>()) {
    // A date 100 seconds after the reference is stored as "@date:100.0".
    return json::string(std::string(kDatePrefix) + dateText(date->secondsSinceReferenceDate));
  }
  if (const auto* array = value.getIf<PropertyListValue::Array>()) {
    json::array out;
    out.reserve(array->size());
    for (const auto& element : *array) out.push_back(tag(element));
    return out;
  }
  json::object out;
  // The dictionary is the one type left after the tests above, hence the dereference without a
  // check. A new value type needs its own branch before this point.
  for (const auto& [key, member] : *value.getIf<PropertyListValue::Dictionary>()) out[key] = tag(member);
  return out;
}

PropertyListValue JSONFileKeyValueStore::untag(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return PropertyListValue::Null{};
    case json::kind::bool_: return value.get_bool();
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return fromJSONNumber(value);
    case json::kind::string: {
      const std::string_view text(value.get_string().data(), value.get_string().size());
      // Text shorter than the prefix simply compares unequal. If what follows the prefix is not a
      // number, as in "@date:abc", the string is returned unchanged.
      if (text.substr(0, kDatePrefix.size()) == kDatePrefix) {
        if (auto seconds = parseDateSeconds(text.substr(kDatePrefix.size()))) return PropertyListDate{*seconds};
      }
      return text;
    }
    case json::kind::array: {
      PropertyListValue::Array out;
      out.reserve(value.get_array().size());
      for (const auto& element : value.get_array()) out.push_back(untag(element));
      return out;
    }
    case json::kind::object: {
      PropertyListValue::Dictionary out;
      for (const auto& member : value.get_object()) out.emplace(std::string(member.key()), untag(member.value()));
      return out;
    }
  }
  return PropertyListValue::Null{};
}

// Defined here, where json::object is a complete type, as destroying the unique_ptr to it
// requires.
JSONFileKeyValueStore::~JSONFileKeyValueStore() = default;

JSONFileKeyValueStore::JSONFileKeyValueStore(fs::path url)
    : url_(std::move(url)), values_(std::make_unique<json::object>()) {
  std::optional<std::string> text;
  try {
    text = platform::readFileIfExists(url_);
  } catch (const std::exception&) {
    return;  // unreadable: an empty store, and the file stays as it is
  }
  if (!text) return;
  try {
    json::value root = protocol::ProtocolJSON::parse(*text);
    // Valid JSON that is not an object, such as an array, falls through and is set aside just like
    // text that does not parse.
    if (root.is_object()) {
      *values_ = std::move(root.get_object());
      return;
    }
  } catch (const protocol::DecodingError&) {
  }
  // Keep what might still be recovered by hand, and start afresh.
  try {
    platform::setAsideCorruptFile(url_);
  } catch (const std::exception&) {
  }
}

std::optional<PropertyListValue> JSONFileKeyValueStore::objectForKey(std::string_view key) const {
  std::lock_guard guard(lock_);
  // A stored null comes back as a Null value, while a missing key gives nullopt.
  if (auto found = values_->find(key); found != values_->end()) return untag(found->value());
  return std::nullopt;
}

void JSONFileKeyValueStore::set(std::optional<PropertyListValue> value, std::string_view key) {
  // The lock is held through persist(), so files are written in the order of the changes; readers
  // wait for the disk meanwhile.
  std::lock_guard guard(lock_);
  if (value) {
    (*values_)[key] = tag(*value);
  } else {
    values_->erase(key);
  }
  persist();
}

// Expects lock_ to be held. After a failure the new value stays in memory, and the next set()
// tries again with the whole content.
void JSONFileKeyValueStore::persist() {
  try {
    const std::string bytes = prettyPrinted(protocol::ProtocolJSON::encode(json::value(*values_)));
    createFolders(url_.parent_path());
    platform::writeFileAtomically(url_, bytes, 0600);
    // A failure here is reported like a failed write, although the new content is already in
    // place.
    if (::chmod(url_.c_str(), 0600) != 0) {
      const int code = errno;
      throw platform::FileError("cannot set the permissions: " + std::string(std::strerror(code)), url_, code);
    }
  } catch (const std::exception& error) {
    // The caller is never told; standard error is where a user can still see it.
    std::fprintf(stderr, "mobrel: cannot write %s: %s\n", url_.c_str(), error.what());
    std::fflush(stderr);
  }
}

// ---- InMemoryKeyValueStore ----

std::optional<PropertyListValue> InMemoryKeyValueStore::objectForKey(std::string_view key) const {
  std::lock_guard guard(lock_);
  if (auto found = values_.find(key); found != values_.end()) return found->second;
  return std::nullopt;
}

void InMemoryKeyValueStore::set(std::optional<PropertyListValue> value, std::string_view key) {
  // Goes through setAll() so that the check for a forced failure sits in one place.
  setAll({{std::string(key), std::move(value)}});
}

void InMemoryKeyValueStore::setAll(const Changes& changes) {
  std::lock_guard guard(lock_);
  // Checked before the first change, so a refused batch leaves the values untouched.
  if (failure_) throw KeyValueStoreError(*failure_);
  for (const auto& [key, value] : changes) {
    if (value) {
      values_.insert_or_assign(key, *value);
    } else if (auto found = values_.find(key); found != values_.end()) {
      values_.erase(found);
    }
  }
}

void InMemoryKeyValueStore::failWrites(std::optional<std::string> reason) {
  std::lock_guard guard(lock_);
  // Writes throw with this reason until nullopt is passed; reads keep working.
  failure_ = std::move(reason);
}

// ---- UserDefaultsKeyValueStore ----

UserDefaultsKeyValueStore::UserDefaultsKeyValueStore(std::shared_ptr<platform::UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

std::shared_ptr<UserDefaultsKeyValueStore> UserDefaultsKeyValueStore::standard() {
  // Created on first use, which C++ makes thread-safe for a local static, and then shared by every
  // caller.
  static const auto shared = std::make_shared<UserDefaultsKeyValueStore>(platform::standardUserDefaults());
  return shared;
}

std::optional<PropertyListValue> UserDefaultsKeyValueStore::objectForKey(std::string_view key) const {
  auto value = defaults_->get(key);
  if (!value) return std::nullopt;
  return JSONFileKeyValueStore::untag(*value);
}

void UserDefaultsKeyValueStore::set(std::optional<PropertyListValue> value, std::string_view key) {
  setAll({{std::string(key), std::move(value)}});
}

void UserDefaultsKeyValueStore::setAll(const Changes& changes) {
  // The batch is gathered into one object so that the defaults receive it in a single call. A
  // removal is passed on as null, which is also what tag() gives for a Null value, so the two look
  // alike from here on.
  json::object tagged;
  for (const auto& [key, value] : changes) {
    if (value) {
      tagged[key] = JSONFileKeyValueStore::tag(*value);
    } else {
      tagged[key] = nullptr;
    }
  }
  try {
    defaults_->setAll(tagged);
  } catch (const platform::UserDefaultsError& error) {
    // Translated so that callers handle the same error type as with the in-memory store; other
    // exceptions pass through unchanged.
    throw KeyValueStoreError(error.what());
  }
}

std::optional<std::string> UserDefaultsKeyValueStore::notice() const { return defaults_->notice(); }

}  // namespace mobrel::core
