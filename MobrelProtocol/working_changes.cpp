#include "MobrelProtocol/working_changes.hpp"

#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace mobrel::protocol {

namespace json = boost::json;

json::value ChangedFile::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(8);
  setOptional(o, "added", added);
  setOptional(o, "binary", binary);
  setOptional(o, "oldPath", oldPath);
  setOptional(o, "patch", patch);
  o.emplace("path", path);
  setOptional(o, "removed", removed);
  o.emplace("status", toRawValue(status));
  setOptional(o, "truncated", truncated);
  return o;
}

ChangedFile ChangedFile::fromJSON(const JSONReader& r) {
  return ChangedFile{
      .path = r.string("path"),
      .oldPath = r.optionalString("oldPath"),
      .status = r.enumeration<Status>("status"),
      .added = r.optionalInteger("added"),
      .removed = r.optionalInteger("removed"),
      .binary = r.optionalBoolean("binary"),
      .patch = r.optionalString("patch"),
      .truncated = r.optionalBoolean("truncated"),
  };
}

void ChangedFile::hashInto(Hasher& h) const {
  h.feed(path);
  h.feed(oldPath);
  h.feed(status);
  h.feed(added);
  h.feed(removed);
  h.feed(binary);
  h.feed(patch);
  h.feed(truncated);
}

std::size_t ChangedFile::hashValue() const { return hashOf(*this); }

WorkingChanges WorkingChanges::make(std::string directory, std::optional<std::string> branch, std::string generatedAt,
                                    std::vector<ChangedFile> files, std::optional<std::int64_t> totalFiles,
                                    std::optional<std::string> mergeTarget) {
  const auto total = totalFiles.value_or(static_cast<std::int64_t>(files.size()));
  return WorkingChanges{.directory = std::move(directory),
                        .branch = std::move(branch),
                        .generatedAt = std::move(generatedAt),
                        .files = std::move(files),
                        .totalFiles = total,
                        .mergeTarget = std::move(mergeTarget)};
}

json::value WorkingChanges::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(6);
  setOptional(o, "branch", branch);
  o.emplace("directory", directory);
  o.emplace("files", toJSONArray(files));
  o.emplace("generatedAt", generatedAt);
  setOptional(o, "mergeTarget", mergeTarget);
  o.emplace("totalFiles", totalFiles);
  return o;
}

WorkingChanges WorkingChanges::fromJSON(const JSONReader& r) {
  return WorkingChanges{
      .directory = r.string("directory"),
      .branch = r.optionalString("branch"),
      .generatedAt = r.string("generatedAt"),
      .files = r.records<ChangedFile>("files"),
      .totalFiles = r.integer("totalFiles"),
      .mergeTarget = r.optionalString("mergeTarget"),
  };
}

void WorkingChanges::hashInto(Hasher& h) const {
  h.feed(directory);
  h.feed(branch);
  h.feed(generatedAt);
  h.feed(files);
  h.feed(totalFiles);
  h.feed(mergeTarget);
}

std::size_t WorkingChanges::hashValue() const { return hashOf(*this); }

}  // namespace mobrel::protocol
