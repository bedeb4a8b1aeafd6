// The agent side of the tool service's wire: the five routes and one value type per body.
// Requests are written by ToolsClient and replies read by it; both directions work.
#pragma once

#include "MobrelProtocol/artifact.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::tools {

namespace ToolsAPIPath {
inline constexpr std::string_view shareFile = "/v1/share/file";
inline constexpr std::string_view shareLink = "/v1/share/link";
inline constexpr std::string_view sharePreview = "/v1/share/preview";
inline constexpr std::string_view stopShare = "/v1/share/stop";
inline constexpr std::string_view listShares = "/v1/share/list";
}  // namespace ToolsAPIPath

// Each body: toJSONText() writes the shared compact form; fromJSONText() throws
// std::runtime_error (protocol::DecodingError) when the text is not the body.
struct ShareFileRequest {
  std::string path;
  std::optional<std::string> title;
  std::string toJSONText() const;
  static ShareFileRequest fromJSONText(std::string_view text);
  bool operator==(const ShareFileRequest&) const = default;
};

struct ShareLinkRequest {
  std::string url;
  std::optional<std::string> title;
  std::string toJSONText() const;
  static ShareLinkRequest fromJSONText(std::string_view text);
  bool operator==(const ShareLinkRequest&) const = default;
};

struct PreviewCommandEnvironment {
  std::optional<std::string> path;  // written under the key "PATH"
  bool operator==(const PreviewCommandEnvironment&) const = default;
};

struct SharePreviewRequest {
  std::optional<std::int64_t> port;
  std::optional<std::string> directory;
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<PreviewCommandEnvironment> env;
  std::optional<std::string> title;
  std::string toJSONText() const;
  static SharePreviewRequest fromJSONText(std::string_view text);
  bool operator==(const SharePreviewRequest&) const = default;
};

struct StopShareRequest {
  std::string id;
  std::string toJSONText() const;
  static StopShareRequest fromJSONText(std::string_view text);
  bool operator==(const StopShareRequest&) const = default;
};

struct ListSharesRequest {
  std::string toJSONText() const { return "{}"; }
  // Accepts any JSON text.
  static ListSharesRequest fromJSONText(std::string_view text);
  bool operator==(const ListSharesRequest&) const = default;
};

struct EmptyResponse {
  std::string toJSONText() const { return "{}"; }
  static EmptyResponse fromJSONText(std::string_view text);
  bool operator==(const EmptyResponse&) const = default;
};

struct ArtifactResponse {
  protocol::Artifact artifact;
  std::string toJSONText() const;
  static ArtifactResponse fromJSONText(std::string_view text);
  bool operator==(const ArtifactResponse&) const = default;
};

struct ArtifactListResponse {
  std::vector<protocol::Artifact> artifacts;
  std::string toJSONText() const;
  static ArtifactListResponse fromJSONText(std::string_view text);
  bool operator==(const ArtifactListResponse&) const = default;
};

struct ToolsErrorResponse {
  std::string error;
  std::string toJSONText() const;
  static ToolsErrorResponse fromJSONText(std::string_view text);
  bool operator==(const ToolsErrorResponse&) const = default;
};

// The JSON text of an artifact or a list of them; "null" when it cannot be written.
std::string artifactJSONText(const protocol::Artifact& artifact);
std::string artifactsJSONText(const std::vector<protocol::Artifact>& artifacts);

}  // namespace mobrel::tools
