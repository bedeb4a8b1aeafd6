// A project's uncommitted git changes as the phone reads them: one WorkingChanges record per
// reading, one ChangedFile per changed path. The computer uploads the encoded record as a
// JSON artifact; the phone decodes it.
#pragma once

#include "MobrelProtocol/raw_value.hpp"

#include <boost/json/fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::protocol {

class JSONReader;
class Hasher;

enum class ChangedFileStatus { modified, added, deleted, renamed, untracked, conflicted };

template <>
struct RawValueTraits<ChangedFileStatus> {
  static constexpr std::string_view typeName = "ChangedFile.Status";
  static constexpr std::array cases{
      RawCase<ChangedFileStatus>{ChangedFileStatus::modified, "modified"},
      RawCase<ChangedFileStatus>{ChangedFileStatus::added, "added"},
      RawCase<ChangedFileStatus>{ChangedFileStatus::deleted, "deleted"},
      RawCase<ChangedFileStatus>{ChangedFileStatus::renamed, "renamed"},
      RawCase<ChangedFileStatus>{ChangedFileStatus::untracked, "untracked"},
      RawCase<ChangedFileStatus>{ChangedFileStatus::conflicted, "conflicted"},
  };
};

// One changed file. Its identity is `path` (relative to the reading's directory).
struct ChangedFile {
  using Status = ChangedFileStatus;

  std::string path;
  std::optional<std::string> oldPath;  // the path before a rename
  Status status = Status::modified;
  std::optional<std::int64_t> added;
  std::optional<std::int64_t> removed;
  std::optional<bool> binary;
  std::optional<std::string> patch;  // unified diff hunks
  std::optional<bool> truncated;     // the patch was cut or left out to stay within the limits

  // Required: "path" and "status" (exactly one of the six texts). Unknown keys are ignored.
  boost::json::value toJSON() const;
  static ChangedFile fromJSON(const JSONReader& reader);
  bool operator==(const ChangedFile&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

struct WorkingChanges {
  static constexpr std::size_t maxFiles = 300;
  static constexpr std::size_t maxPatchBytes = 200'000;
  static constexpr std::size_t maxTotalPatchBytes = 4'000'000;
  static constexpr std::string_view contentType = "application/json";

  std::string directory;
  std::optional<std::string> branch;
  std::string generatedAt;  // ISO 8601, UTC, whole seconds
  std::vector<ChangedFile> files;
  std::int64_t totalFiles = 0;  // before the list was cut to maxFiles
  std::optional<std::string> mergeTarget;

  // `totalFiles` taken as the number of files when not given.
  static WorkingChanges make(std::string directory, std::optional<std::string> branch, std::string generatedAt,
                             std::vector<ChangedFile> files, std::optional<std::int64_t> totalFiles = std::nullopt,
                             std::optional<std::string> mergeTarget = std::nullopt);

  // Required: "directory", "generatedAt", "files", "totalFiles" (not checked against the
  // files). Unknown keys are ignored.
  boost::json::value toJSON() const;
  static WorkingChanges fromJSON(const JSONReader& reader);
  bool operator==(const WorkingChanges&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

}  // namespace mobrel::protocol
