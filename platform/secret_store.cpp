/*
 * Keeps secrets by service and account, either in one JSON file or in memory. The file store holds
 * no copy between calls: each get, set and remove loads the whole file under the mutex, and a
 * change writes all of it back. A damaged file is moved aside during the load, which then goes on
 * with no items and leaves a notice for the caller to fetch.
 */
#include "platform/secret_store.hpp"

#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

#include <boost/json.hpp>

#include <cerrno>
#include <cstdint>

namespace mobrel::platform {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::int64_t kFileVersion = 1;
// 1 MiB (1,048,576 bytes); a file refused with EFBIG is handled as damaged.
constexpr std::size_t kMaxFileBytes = 1u << 20;
std::string describe(const std::exception& error) { return error.what(); }

}  // namespace

// Uses the path alone, so constructing a store creates no folder; store() does that at the first
// write.
FileSecretStore::FileSecretStore() : FileSecretStore(configDirectoryPath() / "keychain.json") {}

FileSecretStore::FileSecretStore(fs::path file) : file_(std::move(file)) {}

// Call with mutex_ held: besides reading, this may move the file and set notice_, even on behalf
// of a get.
FileSecretStore::Items FileSecretStore::load() {
  std::optional<std::string> text;
  std::string damage;
  try {
    text = readFileIfExists(file_, kMaxFileBytes);
  } catch (const FileError& error) {
    if (error.code() == EFBIG) {
      damage = "larger than a keychain file can be";
    } else if (error.code() == EINVAL) {
      damage = "not a regular file";
    } else {
      // Any other read error says nothing about the contents, so it throws; returning no items
      // here would let the next set replace a file that may be intact.
      throw SecretStoreError("cannot read the keychain file: " + describe(error));
    }
  }
  Items items;
  if (damage.empty()) {
    // No file yet is a normal start: no items and no notice.
    if (!text) return items;
    try {
      const json::value root = protocol::ProtocolJSON::parse(*text);
      const protocol::JSONReader reader(root);
      if (reader.integer("version") != kFileVersion) reader.failAt("version", "unknown keychain file version");
      reader.member("items").forEach([&](const protocol::JSONReader& item) {
        auto bytes = protocol::Base64URL::decode(item.member("data").stringView());
        if (!bytes) item.failAt("data", "not base64url");
        // When a service and account pair appears twice, the later entry wins.
        items.insert_or_assign({item.string("service"), item.string("account")},
                               std::string(protocol::asText(*bytes)));
      });
      return items;
    } catch (const protocol::DecodingError& error) {
      damage = text->empty() ? std::string("empty") : std::string(error.what());
    }
  }
  // Damaged: what it holds goes aside, never over an older copy, and the store starts afresh.
  std::optional<fs::path> aside;
  // This has to succeed before an empty result is returned, because a following set would write
  // over the only copy of the damaged bytes.
  try {
    aside = setAsideDamagedFile(file_);
  } catch (const FileError& error) {
    throw SecretStoreError("the keychain file " + file_.string() + " is damaged (" + damage +
                           ") and could not be moved aside (" + describe(error) + "): move it away by hand");
  }
  if (aside) {
    notice_ = "the keychain file " + file_.string() + " was damaged (" + damage + "): its bytes are kept in " +
              aside->string();
    log("keychain")->info("damaged keychain file set aside: {}", privateText(*notice_));
  }
  return {};
}

void FileSecretStore::store(const Items& items) const {
  json::array list;
  for (const auto& [name, bytes] : items) {
    // Secrets are arbitrary bytes, which a JSON string cannot hold as they are, hence base64url;
    // load() decodes them again.
    list.push_back(json::object{{"service", name.first}, {"account", name.second}, {"data", protocol::Base64URL::encode(protocol::asBytes(bytes))}});
  }
  const json::value root = json::object{{"version", kFileVersion}, {"items", std::move(list)}};
  try {
    ensurePrivateDirectory(file_.parent_path());
    writeFileAtomically(file_, protocol::ProtocolJSON::encode(root), 0600);
  } catch (const FileError& error) {
    throw SecretStoreError("cannot write the keychain file: " + describe(error));
  }
}

std::optional<std::string> FileSecretStore::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  auto items = load();
  auto found = items.find({std::string(service), std::string(account)});
  if (found == items.end()) return std::nullopt;
  return found->second;
}

void FileSecretStore::set(std::string_view service, std::string_view account, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  // If the load throws, nothing is written and the file stays as it was.
  auto items = load();
  items.insert_or_assign({std::string(service), std::string(account)}, std::string(bytes));
  store(items);
}

void FileSecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  auto items = load();
  // Removing a name that is not there skips the write, so it neither rewrites the file nor creates
  // one.
  if (items.erase({std::string(service), std::string(account)}) == 0) return;
  store(items);
}

std::optional<std::string> FileSecretStore::notice() const {
  // Another thread's load may be assigning notice_, so it is copied out under the lock.
  std::lock_guard lock(mutex_);
  return notice_;
}

std::optional<std::string> InMemorySecretStore::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (unreadable_) throw SecretStoreError("the keychain file is damaged");
  auto found = items_.find({std::string(service), std::string(account)});
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

void InMemorySecretStore::set(std::string_view service, std::string_view account, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (unreadable_) throw SecretStoreError("cannot write the keychain file");
  items_.insert_or_assign({std::string(service), std::string(account)}, std::string(bytes));
}

void InMemorySecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (unreadable_) throw SecretStoreError("cannot write the keychain file");
  items_.erase({std::string(service), std::string(account)});
}

// While set, get, set and remove throw SecretStoreError as a failing file store would; the items
// are kept and can be read again once it is cleared.
void InMemorySecretStore::setUnreadable(bool unreadable) {
  std::lock_guard lock(mutex_);
  unreadable_ = unreadable;
}

std::size_t InMemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace mobrel::platform
