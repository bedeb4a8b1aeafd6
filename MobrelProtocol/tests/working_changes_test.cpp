/*
 * Pins the JSON form of WorkingChanges and its ChangedFile entries: which fields are written, and
 * what decoding accepts or refuses. Encoded text is compared whole, so key order and left-out
 * fields are part of what is checked. Round trips compare the record with its decoded copy, by
 * equality and by hash.
 */
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/working_changes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

TEST(WorkingChangesRecord, EncodesOnlyWhatIsPresentAndRoundTrips) {
  EXPECT_EQ(ProtocolJSON::encode(WorkingChanges::make("/p", std::nullopt, "2025-01-01T00:00:00Z", {})),
            R"({"directory":"/p","files":[],"generatedAt":"2025-01-01T00:00:00Z","totalFiles":0})");
  EXPECT_EQ(ProtocolJSON::encode(ChangedFile{.path = "a/b.txt", .status = ChangedFile::Status::untracked}),
            R"({"path":"a/b.txt","status":"untracked"})");

  std::vector<ChangedFile> files(300, ChangedFile{.path = "f", .oldPath = "g", .status = ChangedFile::Status::renamed,
                                                  .added = 1, .removed = 2, .binary = false, .patch = "@@", .truncated = true});
  const auto full = WorkingChanges::make("/p", "main", "t", files, 412, "main");
  // The explicit total wins over the list size: 300 entries are passed with 412, and 412 is kept.
  // Without that argument, the empty list above gave 0.
  EXPECT_EQ(full.totalFiles, 412);
  EXPECT_EQ(ProtocolJSON::decode<WorkingChanges>(ProtocolJSON::encode(full)), full);
  EXPECT_EQ(full.hashValue(), ProtocolJSON::decode<WorkingChanges>(ProtocolJSON::encode(full)).hashValue());
}

TEST(WorkingChangesRecord, DecodingIgnoresUnknownKeysTakesNullAsAbsentAndRefusesUnknownStatuses) {
  const auto decoded = ProtocolJSON::decode<WorkingChanges>(
      R"({"directory":"/p","generatedAt":"t","totalFiles":1,"extra":1,)"
      R"("files":[{"path":"a","status":"modified","oldPath":null,"other":"x"}]})");
  ASSERT_EQ(decoded.files.size(), 1u);
  EXPECT_FALSE(decoded.files[0].oldPath);
  EXPECT_FALSE(decoded.branch);

  // Statuses match exactly, so "Modified" fails where the lower-case form above decodes.
  for (const char* status : {"Modified", "copied", ""}) {
    const std::string text = std::string(R"({"directory":"/p","generatedAt":"t","totalFiles":1,"files":[{"path":"a","status":")") +
                             status + R"("}]})";
    EXPECT_THROW(ProtocolJSON::decode<WorkingChanges>(text), DecodingError) << status;
  }
  // The total is required on the wire; an empty list does not stand in for it.
  EXPECT_THROW(ProtocolJSON::decode<WorkingChanges>(R"({"directory":"/p","generatedAt":"t","files":[]})"), DecodingError);
}

}  // namespace
}  // namespace mobrel::protocol
