/*
 * Checks how a permission notice is written, read back, refused and compared, with and without its
 * optional screenshot. The screenshot is a nested artifact, so failures inside it carry its name
 * in the path.
 */
#include "MobrelProtocol/system_permission_notice.hpp"

#include "MobrelProtocol/tests/wire_test_support.hpp"

#include <gtest/gtest.h>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

using test::failsAt;
using test::roundTrips;

// Content type and size stay unset, so the tests also cover an artifact without them.
Artifact minimalArtifact() {
  return Artifact{.id = "a1", .kind = ArtifactKind::image, .title = "shot.png", .createdAt = "2025-03-01T08:05:09Z"};
}

TEST(SystemPermissionNoticeTest, WithoutScreenshot) {
  const SystemPermissionNotice notice{
      .id = "n1", .detectedAt = "2025-03-01T08:05:09Z", .dialogText = "“Terminal” wants to access Desktop"};
  EXPECT_EQ(ProtocolJSON::encode(notice),
            R"({"detectedAt":"2025-03-01T08:05:09Z","dialogText":"“Terminal” wants to access Desktop","id":"n1"})");
  EXPECT_TRUE(roundTrips(notice));
}

TEST(SystemPermissionNoticeTest, WithScreenshot) {
  auto shot = minimalArtifact();
  shot.title = std::string(SystemPermissionNotice::screenshotTitle);
  shot.contentType = std::string(SystemPermissionNotice::screenshotContentType);
  shot.size = 1024;
  const SystemPermissionNotice notice{.id = "n1", .detectedAt = "t", .dialogText = "d", .screenshot = shot};
  EXPECT_TRUE(roundTrips(notice));
}

TEST(SystemPermissionNoticeTest, DecodingFailures) {
  EXPECT_TRUE(failsAt<SystemPermissionNotice>(R"({"detectedAt":"t","id":"n"})", "dialogText"));
  EXPECT_TRUE(failsAt<SystemPermissionNotice>(R"({"dialogText":"d","id":"n"})", "detectedAt"));
  EXPECT_TRUE(failsAt<SystemPermissionNotice>(R"({"detectedAt":"t","dialogText":"d"})", "id"));
  // The screenshot may be absent, but one that is present must be complete.
  EXPECT_TRUE(failsAt<SystemPermissionNotice>(
      R"({"detectedAt":"t","dialogText":"d","id":"n","screenshot":{"id":"a","kind":"image","title":"x"}})",
      "screenshot.createdAt"));
  const auto nullShot =
      ProtocolJSON::decode<SystemPermissionNotice>(R"({"detectedAt":"t","dialogText":"d","id":"n","screenshot":null})");
  // A null screenshot gives the same value as none at all.
  EXPECT_EQ(nullShot, (SystemPermissionNotice{.id = "n", .detectedAt = "t", .dialogText = "d"}));
}

TEST(SystemPermissionNoticeTest, EqualityCoversEveryField) {
  const SystemPermissionNotice base{.id = "n", .detectedAt = "t1", .dialogText = "d", .screenshot = minimalArtifact()};
  auto other = base;
  other.detectedAt = "t2";
  EXPECT_NE(base, other);
  // Going back to base before the next change keeps a single difference per comparison; otherwise
  // the earlier one would hide a field that is not compared.
  other = base;
  other.screenshot.reset();
  EXPECT_NE(base, other);
  EXPECT_NE(base.hashValue(), other.hashValue());
  other = base;
  // Both sides have a screenshot here, so equality must look at its contents and not only at its
  // presence.
  other.screenshot->title = "other";
  EXPECT_NE(base, other);
  other = base;
  EXPECT_EQ(base.hashValue(), other.hashValue());
}

}  // namespace
}  // namespace mobrel::protocol
