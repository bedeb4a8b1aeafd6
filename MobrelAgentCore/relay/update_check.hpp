// The update manifest of the desktop application and the checks a published release must
// pass before it is offered to the user.
//
// AppUpdate is pure functions and constants: check() takes the manifest's bytes and the
// running version and build, validates the published release strictly and answers whether
// it is newer, not newer, or not published. Fetching the manifest and the image is
// AppUpdateClient's business (update_check_client.hpp). Everything here is safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class object;
}
namespace boost::urls {
class url;
class url_view;
}  // namespace boost::urls

namespace mobrel::core {

// A published release, every field exactly as the manifest gives it (not trimmed).
struct AppRelease {
  std::string version;
  std::string build;
  std::string fileName;
  std::string size;
  std::string sha256;
  std::string publishedAt;

  bool operator==(const AppRelease&) const = default;
};

struct UpdateCheckResult {
  enum class Kind { upToDate, available, notPublished };

  Kind kind = Kind::notPublished;
  // upToDate: the published release (not newer than the running build); available: the
  // newer one; notPublished: none.
  std::optional<AppRelease> release;
  // notPublished only: the manifest's message, trimmed, when it has one.
  std::optional<std::string> message;

  static UpdateCheckResult upToDate(AppRelease latest) { return {Kind::upToDate, std::move(latest), std::nullopt}; }
  static UpdateCheckResult available(AppRelease release) { return {Kind::available, std::move(release), std::nullopt}; }
  static UpdateCheckResult notPublished(std::optional<std::string> message) {
    return {Kind::notPublished, std::nullopt, std::move(message)};
  }

  bool operator==(const UpdateCheckResult&) const = default;
};

// The manifest is not a JSON object.
class AppUpdateError : public std::runtime_error {
 public:
  enum class Kind { malformedManifest };

  explicit AppUpdateError(Kind kind = Kind::malformedManifest);
  Kind kind() const noexcept { return kind_; }
  bool operator==(const AppUpdateError& other) const noexcept { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

namespace AppUpdate {

inline constexpr std::string_view fileNamePattern = R"(^Mobrel-Mac-(\d+(?:\.\d+)+)-(\d+)\.(?:dmg|zip)$)";
inline constexpr std::string_view sizePattern = R"(^(\d+(?:\.\d{1,2})?) (?:B|KB|MB|GB|KiB|MiB|GiB)$)";
inline constexpr std::string_view digestPattern = "^[0-9a-f]{64}$";
inline constexpr std::string_view timePattern = R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.\d+)?Z$)";
// A stable link to the newest image, relative to the download site. It carries no digest of
// its own: whatever it serves is checked against a manifest's release before use.
inline constexpr std::string_view latestDownloadPath = "downloads/Mobrel-latest.dmg";

// Throws AppUpdateError when the bytes are not JSON or not an object.
UpdateCheckResult check(std::string_view manifest, std::string_view runningVersion, std::string_view runningBuild);

// The published release of a decoded manifest, or nullopt when any check fails.
std::optional<AppRelease> release(const boost::json::object& manifest);

bool isNewer(const AppRelease& release, std::string_view runningVersion, std::string_view runningBuild);

// `base` with the path components "downloads" and the release's file name appended.
boost::urls::url downloadURL(const AppRelease& release, boost::urls::url_view base);

// Pieces between dots (empty ones dropped) as decimal integers, 0 for a piece that is not one.
std::vector<std::int64_t> versionComponents(std::string_view version);

// An ISO 8601 UTC time ("Z") naming a real moment: no 30 February, hour 24 or second 60.
bool isValidPublishedAt(std::string_view text);

// The groups of the first match of `pattern` over `text` (each group that took part, in
// order), or nullopt for no match or a pattern that does not compile.
std::optional<std::vector<std::string>> captures(std::string_view pattern, std::string_view text);

}  // namespace AppUpdate

}  // namespace mobrel::core
