/*
 * Checks how FailureDiagnosis copes with values it does not know. Kind and Folder keep the raw
 * text next to the case it maps to, so unrecognised text decodes as unknown and is written back
 * unchanged. Equality and hashing go by that text. Only a missing kind or a value of the wrong
 * JSON type makes decoding fail.
 */
#include "MobrelProtocol/failure_diagnosis.hpp"
#include "MobrelProtocol/hasher.hpp"

#include "MobrelProtocol/tests/wire_test_support.hpp"

#include <gtest/gtest.h>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

using test::failsAt;
using test::roundTrips;

// Matching is exact: a different capital or a trailing space leads to unknown. The word "unknown"
// is no special name either; it lands there like other unmatched text.
TEST(FailureDiagnosisTest, KindFromRawValue) {
  struct Case {
    std::string raw;
    FailureDiagnosis::Kind::Case expected;
  };
  const std::vector<Case> cases{
      {"folderAccessDenied", FailureDiagnosis::Kind::folderAccessDenied},
      {"agentNotInstalled", FailureDiagnosis::Kind::agentNotInstalled},
      {"notSignedIn", FailureDiagnosis::Kind::notSignedIn},
      {"signInExpired", FailureDiagnosis::Kind::signInExpired},
      {"usageLimit", FailureDiagnosis::Kind::usageLimit},
      {"projectMissing", FailureDiagnosis::Kind::projectMissing},
      {"UsageLimit", FailureDiagnosis::Kind::unknown},
      {"usageLimit ", FailureDiagnosis::Kind::unknown},
      {"quotaExceeded", FailureDiagnosis::Kind::unknown},
      {"", FailureDiagnosis::Kind::unknown},
      {"unknown", FailureDiagnosis::Kind::unknown},
  };
  for (const auto& c : cases) {
    const auto kind = FailureDiagnosis::Kind::fromRawValue(c.raw);
    EXPECT_EQ(kind.caseValue(), c.expected) << c.raw;
    // Holds for the unknown cases too, and is what lets unrecognised text be written back later.
    EXPECT_EQ(kind.rawValue(), c.raw);
  }
}

// Only the exact spelling "iCloudDrive" is a known folder. Note that other is a named case of its
// own and not the catch-all, which is unknown.
TEST(FailureDiagnosisTest, FolderFromRawValue) {
  using F = FailureDiagnosis::Folder;
  EXPECT_EQ(F::fromRawValue("other").caseValue(), F::other);
  EXPECT_EQ(F::fromRawValue("iCloudDrive").caseValue(), F::iCloudDrive);
  EXPECT_EQ(F::fromRawValue("networkVolume").caseValue(), F::networkVolume);
  EXPECT_EQ(F::fromRawValue("icloudDrive").caseValue(), F::unknown);
  EXPECT_EQ(F::fromRawValue("icloudDrive").rawValue(), "icloudDrive");
  EXPECT_NE(F::fromRawValue("other"), F::unknownText("others"));
}

// Optional members without a value are left out rather than written as null, so most of these
// diagnoses consist of the kind alone.
TEST(FailureDiagnosisTest, PrebuiltDiagnosesEncodeMinimally) {
  EXPECT_EQ(ProtocolJSON::encode(FailureDiagnosis::projectMissing()), R"({"kind":"projectMissing"})");
  EXPECT_EQ(ProtocolJSON::encode(FailureDiagnosis::usageLimit(std::nullopt)), R"({"kind":"usageLimit"})");
  EXPECT_EQ(ProtocolJSON::encode(FailureDiagnosis::usageLimit("2025-03-01T08:05:09Z")),
            R"({"kind":"usageLimit","resetsAt":"2025-03-01T08:05:09Z"})");
  EXPECT_EQ(ProtocolJSON::encode(FailureDiagnosis::folderAccessDenied(FailureDiagnosis::Folder::desktop)),
            R"({"folder":"desktop","kind":"folderAccessDenied"})");
  EXPECT_EQ(ProtocolJSON::encode(FailureDiagnosis::agentNotInstalled()), R"({"kind":"agentNotInstalled"})");
}

// The inputs are written without spaces and with members in alphabetical order, as the encoder
// does, so the texts can be compared directly. The resetsAt case shows that its content is not
// checked as a date.
TEST(FailureDiagnosisTest, UnknownTextsSurviveARoundTrip) {
  const std::vector<std::string> texts{
      R"({"folder":"desktop","kind":"sandboxDenied"})",
      R"({"folder":"externalSSD","kind":"folderAccessDenied"})",
      R"({"folder":"","kind":""})",
      R"({"kind":"usageLimit","resetsAt":"next tuesday"})",
  };
  for (const auto& text : texts) {
    const auto d = ProtocolJSON::decode<FailureDiagnosis>(text);
    EXPECT_EQ(ProtocolJSON::encode(d), text);
  }
  // An unknown folder does not affect the kind next to it, which is still recognised.
  const auto d = ProtocolJSON::decode<FailureDiagnosis>(R"({"folder":"externalSSD","kind":"folderAccessDenied"})");
  EXPECT_EQ(d.kind, FailureDiagnosis::Kind::folderAccessDenied);
  EXPECT_EQ(d.folder->caseValue(), FailureDiagnosis::Folder::unknown);
}

// The second argument is the expected error path, which is empty when the top value itself is not
// an object. Strange text is tolerated, but a number or boolean in its place is not, even in an
// optional member.
TEST(FailureDiagnosisTest, DecodingFailures) {
  EXPECT_TRUE(failsAt<FailureDiagnosis>(R"({"folder":"desktop"})", "kind"));
  EXPECT_TRUE(failsAt<FailureDiagnosis>(R"({"kind":1})", "kind"));
  EXPECT_TRUE(failsAt<FailureDiagnosis>(R"({"kind":"usageLimit","folder":true})", "folder"));
  EXPECT_TRUE(failsAt<FailureDiagnosis>(R"({"kind":"usageLimit","resetsAt":1700000000})", "resetsAt"));
  EXPECT_TRUE(failsAt<FailureDiagnosis>(R"(["usageLimit"])", ""));
}

// A null folder must leave the member unset, or the result would differ from the plain notSignedIn
// diagnosis.
TEST(FailureDiagnosisTest, NullAndUnknownMembersAreIgnored) {
  const auto d = ProtocolJSON::decode<FailureDiagnosis>(R"({"kind":"notSignedIn","folder":null,"extra":[1]})");
  EXPECT_EQ(d, FailureDiagnosis::notSignedIn());
}

TEST(FailureDiagnosisTest, EqualityAndHashing) {
  const auto withReset = FailureDiagnosis::usageLimit("2025-03-01T08:05:09Z");
  const auto without = FailureDiagnosis::usageLimit(std::nullopt);
  EXPECT_NE(withReset, without);
  EXPECT_NE(withReset.hashValue(), without.hashValue());
  EXPECT_EQ(FailureDiagnosis::folderAccessDenied(FailureDiagnosis::Folder::other),
            FailureDiagnosis::folderAccessDenied(FailureDiagnosis::Folder::fromRawValue("other")));
  // Equality goes by raw text, so the catch-all holding a named text equals the named case.
  EXPECT_EQ(FailureDiagnosis::Kind::unknownText("usageLimit"), FailureDiagnosis::Kind::usageLimit);
  // Values that compare equal must hash alike, or a hash container could hold both. The right side
  // is wrapped in Kind because the bare name is only the enum value.
  EXPECT_EQ(hashOf(FailureDiagnosis::Kind::unknownText("usageLimit")),
            hashOf(FailureDiagnosis::Kind(FailureDiagnosis::Kind::usageLimit)));
  // Uses unknown text in both typed members and a resetsAt that is no date, so the round trip
  // rests on the raw texts alone.
  EXPECT_TRUE(roundTrips(FailureDiagnosis{.kind = FailureDiagnosis::Kind::unknownText("newKind"),
                                          .folder = FailureDiagnosis::Folder::unknownText("newPlace"),
                                          .resetsAt = "x"}));
}

}  // namespace
}  // namespace mobrel::protocol
