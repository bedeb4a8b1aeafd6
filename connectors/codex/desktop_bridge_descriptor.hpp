// The record through which the agent finds a running desktop bridge: "connection.json" in a
// private bridge directory, naming the endpoint's loopback port, its bearer token and the
// identity of the bridge run.
//
// The directory must be a real directory (not a symbolic link) owned by this user with no
// group or other permission bit; the file a regular file with the same ownership and mode
// test. Readers refuse anything else, so another user cannot plant or read a descriptor.
// All functions are synchronous (small file-system calls) and safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mobrel::connectors::codex {

// The bridge directory could not be made or is not private.
class CodexBridgeDirectoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CodexBridgeDescriptor {
  static constexpr std::string_view fileName = "connection.json";
  static constexpr std::string_view defaultDirectoryName = "codex-desktop-bridge";
  static constexpr std::size_t kMinTokenCharacters = 32;

  std::int64_t port = 0;
  std::string token;
  std::int32_t pid = 0;
  std::int32_t parentPID = 0;
  std::string instance;

  friend bool operator==(const CodexBridgeDescriptor&, const CodexBridgeDescriptor&) = default;

  // One compact JSON object, no trailing newline.
  std::string jsonText() const;
  // Throws protocol::DecodingError when a key is missing or mistyped.
  static CodexBridgeDescriptor decode(std::string_view text);

  // The agent state directory's "codex-desktop-bridge".
  static std::filesystem::path defaultDirectory();
  // The descriptor in `directory`, or nullopt for any problem (no file, a directory or file
  // that is not private, undecodable content, a port outside 1...65535, a short token).
  static std::optional<CodexBridgeDescriptor> load(const std::filesystem::path& directory);
  static std::optional<CodexBridgeDescriptor> read(const std::filesystem::path& directory) { return load(directory); }

  // Whether `path` is a directory (not a link) owned by this user without group or other bits.
  static bool isPrivateDirectory(const std::filesystem::path& path);
  // Creates `directory` (and missing parents) with mode 0700 and checks it is private; an
  // existing directory keeps its mode. Throws CodexBridgeDirectoryError.
  static void prepareDirectory(const std::filesystem::path& directory);
  // Writes the descriptor atomically with mode 0600 from the first byte. Throws on failure.
  void publish(const std::filesystem::path& directory) const;
  // Deletes the directory's descriptor when it is this run's (same instance); never fails.
  static void removeIfOwned(const std::filesystem::path& directory, std::string_view instance);
};

}  // namespace mobrel::connectors::codex
