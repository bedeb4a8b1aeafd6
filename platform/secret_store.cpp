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
constexpr std::size_t kMaxFileBytes = 1u << 20;
std::string describe(const std::exception& error) { return error.what(); }

}  // namespace

FileSecretStore::FileSecretStore() : FileSecretStore(configDirectoryPath() / "keychain.json") {}

FileSecretStore::FileSecretStore(fs::path file) : file_(std::move(file)) {}

std::optional<FileSecretStore::Items> FileSecretStore::load() const {
  std::optional<std::string> text;
  try {
    text = readFileIfExists(file_, kMaxFileBytes);
  } catch (const FileError& error) {
    if (error.code() == EFBIG) return std::nullopt;
    throw SecretStoreError("cannot read the keychain file: " + describe(error));
  }
  Items items;
  if (!text) return items;
  try {
    const json::value root = protocol::ProtocolJSON::parse(*text);
    const protocol::JSONReader reader(root);
    if (reader.integer("version") != kFileVersion) reader.failAt("version", "unknown keychain file version");
    reader.member("items").forEach([&](const protocol::JSONReader& item) {
      auto bytes = protocol::Base64URL::decode(item.member("data").stringView());
      if (!bytes) item.failAt("data", "not base64url");
      items.insert_or_assign({item.string("service"), item.string("account")},
                             std::string(protocol::asText(*bytes)));
    });
  } catch (const protocol::DecodingError&) {
    return std::nullopt;
  }
  return items;
}

void FileSecretStore::store(const Items& items) const {
  json::array list;
  for (const auto& [name, bytes] : items) {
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
  if (!items) throw SecretStoreError("the keychain file is damaged");
  auto found = items->find({std::string(service), std::string(account)});
  if (found == items->end()) return std::nullopt;
  return found->second;
}

namespace {

// Makes room for a fresh file when the current one is damaged, keeping the old bytes aside.
void setAsideDamaged(const fs::path& file) {
  try {
    setAsideCorruptFile(file);
  } catch (const FileError& error) {
    throw SecretStoreError("cannot set aside the damaged keychain file: " + describe(error));
  }
  log("keychain")->warn("damaged keychain file {} set aside; starting a new one", privateText(file.string()));
}

}  // namespace

void FileSecretStore::set(std::string_view service, std::string_view account, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  auto items = load();
  if (!items) {
    setAsideDamaged(file_);
    items.emplace();
  }
  items->insert_or_assign({std::string(service), std::string(account)}, std::string(bytes));
  store(*items);
}

void FileSecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  auto items = load();
  if (!items) {
    setAsideDamaged(file_);
    return;
  }
  if (items->erase({std::string(service), std::string(account)}) == 0) return;
  store(*items);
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

void InMemorySecretStore::setUnreadable(bool unreadable) {
  std::lock_guard lock(mutex_);
  unreadable_ = unreadable;
}

std::size_t InMemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace mobrel::platform
