// Something an agent or the computer shares with the phone inside a task: an image, a file,
// a video, a web preview or a link. The record carries what the phone needs to list, show
// and fetch it; the bytes themselves travel through the relay.
#pragma once

#include "MobrelProtocol/raw_value.hpp"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mobrel::protocol {

class JSONReader;
class Hasher;

enum class ArtifactKind { image, file, video, preview, link };

template <>
struct RawValueTraits<ArtifactKind> {
  static constexpr std::string_view typeName = "ArtifactKind";
  static constexpr std::array cases{
      RawCase<ArtifactKind>{ArtifactKind::image, "image"},     RawCase<ArtifactKind>{ArtifactKind::file, "file"},
      RawCase<ArtifactKind>{ArtifactKind::video, "video"},     RawCase<ArtifactKind>{ArtifactKind::preview, "preview"},
      RawCase<ArtifactKind>{ArtifactKind::link, "link"},
  };
};

// Which optional fields a producer fills depends on the kind (image and file: contentType,
// size, expiresAt; video: those plus posterId and duration when known; preview: expiresAt,
// port when it serves a local port, remoteControl on the remote-control page; link: url).
// The decoder accepts any combination and checks nothing beyond JSON types.
struct Artifact {
  // Producers cut longer titles to their first 80 characters (no ellipsis).
  static constexpr std::size_t maxTitleLength = 80;

  std::string id;
  ArtifactKind kind;
  std::string title;
  std::string createdAt;
  std::optional<std::string> contentType;
  std::optional<std::int64_t> size;
  std::optional<std::string> url;
  std::optional<std::int64_t> port;
  std::optional<std::string> expiresAt;
  std::optional<std::string> posterId;
  // Seconds. A non-finite duration makes encoding fail with EncodingError at "duration";
  // a NaN never compares equal, so a record holding one never equals another.
  std::optional<double> duration;
  std::optional<bool> remoteControl;

  boost::json::value toJSON() const;
  static Artifact fromJSON(const JSONReader& reader);
  bool operator==(const Artifact&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

}  // namespace mobrel::protocol
