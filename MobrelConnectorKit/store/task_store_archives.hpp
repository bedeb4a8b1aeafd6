// The task store's small JSON archives in the state directory.
//
// Every save creates the folder (0700), encodes with the shared writer (keys sorted, "/" not
// escaped) and replaces the file atomically with mode 0600; a failed save is logged and not
// thrown. A load gives an empty value silently for a missing or unreadable file; a file that
// does not decode is logged and moved aside as "<name>.corrupt", so that the next save cannot
// overwrite what the user may still want back. Synchronous; the store calls them under its
// lock.
#pragma once

#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelProtocol/artifact.hpp"
#include "MobrelProtocol/list_dismissals.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mobrel::kit {

// An artifact with the identity key of the preview origin that produced it.
struct StoredArtifact {
  protocol::Artifact artifact;
  std::optional<std::string> origin;
  bool operator==(const StoredArtifact&) const = default;
};

// Trims a map from task id to timestamp text to its `limit` newest entries: the oldest
// timestamps go first, among equal timestamps the smaller ids.
std::map<std::string, std::string> keepNewest(std::map<std::string, std::string> entries, std::size_t limit);

// "hidden-tasks.json": {"tasks":[{"hiddenAt","taskId"}],"version":1}.
struct HiddenTaskArchive {
  static std::map<std::string, std::string> load(const std::filesystem::path& url);
  static bool save(const std::map<std::string, std::string>& hidden, const std::filesystem::path& url);
};

// "phone-tasks.json": {"tasks":[{"firstSeenAt","taskId"}],"version":1}.
struct PhoneTaskArchive {
  static std::map<std::string, std::string> load(const std::filesystem::path& url);
  static bool save(const std::map<std::string, std::string>& phoneStarted, const std::filesystem::path& url);
};

// "turns-in-flight.json": {"tasks":[{"ownUntil"?,"startedAt","taskId"}],"version":1}: the
// turns this agent started and has not seen end. `ownUntil` is a time by which the run that
// noted the turn had ended (its last writes of the session came no later); a file written
// before it was kept has entries without it.
struct TurnsInFlightArchive {
  struct Entry {
    std::string startedAt;
    std::optional<std::string> ownUntil;
    bool operator==(const Entry&) const = default;
  };
  static std::map<std::string, Entry> load(const std::filesystem::path& url);
  static bool save(const std::map<std::string, Entry>& turns, const std::filesystem::path& url);
};

// "auto-approve.json": {"projects":[...],"version":1}.
struct AutoApproveArchive {
  static std::set<std::string> load(const std::filesystem::path& url);
  static bool save(const std::set<std::string>& projects, const std::filesystem::path& url);
};

// "artifacts.json": {"tasks":[{"artifacts":[{"artifact","origin"?}],"taskId"}],"version":1}.
struct ArtifactArchive {
  // Previews and artifacts expired at `now` are dropped, at most 10 per entry are kept, and a
  // single artifact that does not decode is skipped.
  static std::map<std::string, std::vector<StoredArtifact>> load(const std::filesystem::path& url,
                                                                 Clock::WallTime now);
  static bool save(const std::map<std::string, std::vector<StoredArtifact>>& artifacts,
                   const std::filesystem::path& url);
};

// "removed-projects.json": a bare ListDismissals. A file that does not decode is ignored
// without a log (and moved aside).
struct DismissalArchive {
  static std::optional<protocol::ListDismissals> load(const std::filesystem::path& url);
  // Throws platform::FileError or protocol::EncodingError.
  static void save(const protocol::ListDismissals& dismissals, const std::filesystem::path& url);
};

// An ISO 8601 internet date-time ("2025-03-01T08:15:30Z", "...+02:00"); fractional seconds
// are not accepted.
std::optional<Clock::WallTime> parseInternetDateTime(std::string_view text);

}  // namespace mobrel::kit
