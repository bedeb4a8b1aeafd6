// What this system knows of the local OpenClaw installation: the gateway's loopback port, the
// credentials to present to it and OpenClaw's default workspace, read from "openclaw.json" in
// OpenClaw's state folder (relaxed JSON) and three environment variables.
//
// Pure values and functions; safe from any thread. Reading never throws: a missing file gives
// the defaults silently, and a file that exists but cannot be read or understood gives the
// defaults plus `fileProblem`, a short text the connector shows with its health.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::connectors::openclaw {

using Environment = std::map<std::string, std::string>;

struct OpenClawPaths {
  // "~/.openclaw".
  static std::filesystem::path defaultStateDirectory();
};

struct OpenClawConfig {
  static constexpr int defaultPort = 18789;

  int port = defaultPort;
  std::optional<std::string> token;
  std::optional<std::string> password;
  std::string workspaceDirectory;
  // Why the file's settings were not used (it exists but is unreadable or not understood).
  std::optional<std::string> fileProblem;

  // "ws://127.0.0.1:<port>".
  std::string gatewayURL() const;
  // "127.0.0.1:<port>".
  std::string address() const;
  // "<state directory>/workspace".
  static std::string defaultWorkspace(const std::filesystem::path& stateDirectory);

  // Reads "openclaw.json" in `stateDirectory`; never fails.
  static OpenClawConfig load(const std::filesystem::path& stateDirectory, const Environment& environment);
  // The parse of a text already in hand.
  static OpenClawConfig parse(std::string_view text, const std::filesystem::path& stateDirectory,
                              const Environment& environment);
  // Relaxed JSON (comments, single quotes, bare keys, trailing commas, hexadecimal integers,
  // a leading "+") rewritten as strict JSON.
  static std::string normalizeJSON5(std::string_view text);

  // The process environment as a map.
  static Environment processEnvironment();

  // Never shows the credentials.
  std::string description() const;

  bool operator==(const OpenClawConfig&) const = default;
};

}  // namespace mobrel::connectors::openclaw
