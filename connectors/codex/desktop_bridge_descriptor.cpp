/*
 * Writes, finds and removes the small JSON record that tells an agent how to reach a running
 * bridge. A bridge calls prepareDirectory() first, publish() once it can serve, and
 * removeIfOwned() at its end; the agent's side calls load(). Loading tests the directory, then the
 * file, then the decoded values, and turns any failure into "no bridge", while the preparing and
 * publishing side throws.
 */
#include "connectors/codex/desktop_bridge_descriptor.hpp"

#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

namespace mobrel::connectors::codex {

namespace {

using kit::JSONValue;

// A descriptor is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxDescriptorBytes = 64 * 1024;

// Uses lstat, so a symbolic link is judged as a link and fails the type test whatever it points
// to. The mask 077 covers the group and other bits: 0700 passes, 0750 leaves 050 and fails.
bool isPrivateEntry(const std::filesystem::path& path, mode_t type) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if ((info.st_mode & S_IFMT) != type) return false;
  if (info.st_uid != ::geteuid()) return false;
  return (info.st_mode & 077) == 0;
}

// Insists on the JSON integer kind, so a number in quotes is refused; both bounds are inclusive.
// The key goes into the error as its path.
std::int64_t integerMember(const JSONValue& object, std::string_view key, std::int64_t low, std::int64_t high) {
  const JSONValue* value = object[key];
  const std::optional<std::int64_t> number = value && value->kind() == JSONValue::Kind::integer ? value->int64Value()
                                                                                                 : std::nullopt;
  if (!number) throw protocol::DecodingError(std::string(key), "Expected an integer");
  if (*number < low || *number > high) throw protocol::DecodingError(std::string(key), "Integer out of range");
  return *number;
}

std::string stringMember(const JSONValue& object, std::string_view key) {
  const JSONValue* value = object[key];
  if (value == nullptr || value->stringValue() == nullptr) {
    throw protocol::DecodingError(std::string(key), "Expected a string");
  }
  return *value->stringValue();
}

}  // namespace

std::string CodexBridgeDescriptor::jsonText() const {
  return JSONValue::object({{"port", port}, {"token", token}, {"pid", pid}, {"parentPID", parentPID}, {"instance", instance}})
      .jsonText();
}

CodexBridgeDescriptor CodexBridgeDescriptor::decode(std::string_view text) {
  const JSONValue value = JSONValue::parse(text);
  if (value.objectValue() == nullptr) throw protocol::DecodingError("", "Expected an object");
  constexpr auto int32Low = std::numeric_limits<std::int32_t>::min();
  constexpr auto int32High = std::numeric_limits<std::int32_t>::max();
  CodexBridgeDescriptor descriptor;
  // Takes any 64-bit value here; the limit of 1 to 65535 is applied by load(), so decoding alone
  // does not prove the port usable.
  descriptor.port = integerMember(value, "port", std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max());
  descriptor.token = stringMember(value, "token");
  // The range passed in is what makes the narrowing cast lossless.
  descriptor.pid = static_cast<std::int32_t>(integerMember(value, "pid", int32Low, int32High));
  descriptor.parentPID = static_cast<std::int32_t>(integerMember(value, "parentPID", int32Low, int32High));
  descriptor.instance = stringMember(value, "instance");
  return descriptor;
}

std::filesystem::path CodexBridgeDescriptor::defaultDirectory() {
  return kit::LocalHookServer::defaultSupportDirectory() / std::string(defaultDirectoryName);
}

bool CodexBridgeDescriptor::isPrivateDirectory(const std::filesystem::path& path) { return isPrivateEntry(path, S_IFDIR); }

std::optional<CodexBridgeDescriptor> CodexBridgeDescriptor::load(const std::filesystem::path& directory) {
  try {
    // The directory is tested before anything in it, as whoever can write to it could swap the
    // file.
    if (!isPrivateDirectory(directory)) return std::nullopt;
    const std::filesystem::path file = directory / std::string(fileName);
    if (!isPrivateEntry(file, S_IFREG)) return std::nullopt;
    const std::optional<std::string> bytes = platform::readFileIfExists(file, kMaxDescriptorBytes);
    if (!bytes) return std::nullopt;
    CodexBridgeDescriptor descriptor = decode(*bytes);
    if (descriptor.port < 1 || descriptor.port > 65535) return std::nullopt;
    // Counts characters, not bytes. The host's token of two 36-character UUIDs has 72, well above
    // the minimum of 32.
    if (protocol::unicode::characterCount(descriptor.token) < kMinTokenCharacters) return std::nullopt;
    return descriptor;
  } catch (const std::exception&) {
    // Unparseable text, a wrong type or a read error all look like a missing descriptor to the
    // caller.
    return std::nullopt;
  }
}

void CodexBridgeDescriptor::prepareDirectory(const std::filesystem::path& directory) {
  // Missing parents are made private too: nothing of ours under them is meant for others.
  std::filesystem::path built;
  // Builds the path up part by part: "/a/b" tries "/", "/a" and "/a/b". Those that exist answer
  // EEXIST and keep their mode.
  for (const auto& part : directory) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      throw CodexBridgeDirectoryError("cannot create " + built.string() + ": " + std::strerror(errno));
    }
  }
  struct stat info {};
  // EEXIST also comes back for a file or a link of that name, so the result is examined
  // afterwards. This separate lstat gives an unreadable path its own errno text instead of the
  // "not private" message.
  if (::lstat(directory.c_str(), &info) != 0) {
    throw CodexBridgeDirectoryError("cannot read " + directory.string() + ": " + std::strerror(errno));
  }
  if (!isPrivateDirectory(directory)) {
    throw CodexBridgeDirectoryError(directory.string() + " is not a private directory of this user");
  }
}

// Does not check or create the directory: prepareDirectory() has to come first.
void CodexBridgeDescriptor::publish(const std::filesystem::path& directory) const {
  platform::writeFileAtomically(directory / std::string(fileName), jsonText(), 0600);
}

void CodexBridgeDescriptor::removeIfOwned(const std::filesystem::path& directory, std::string_view instance) {
  const std::optional<CodexBridgeDescriptor> current = load(directory);
  // A later run may have put its own descriptor in the same place; its instance differs, so that
  // file stays.
  if (!current || current->instance != instance) return;
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, which suits a caller that
  // is shutting down.
  std::filesystem::remove(directory / std::string(fileName), ignored);
}

}  // namespace mobrel::connectors::codex
