/*
 * Pins the exact English and Chinese wording that ArtifactSummary produces for sizes, durations,
 * expiry times and whole summary lines. The first three tests check the parts alone, and the last
 * checks how they are joined for each kind of artifact. Expiry is measured against a fixed time,
 * so results do not depend on when the tests run.
 */
#include "tools/artifact_summary.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <gtest/gtest.h>

namespace mobrel::tools {
namespace MOBREL_UNITY_ID {

using namespace std::chrono_literals;
using ArtifactSummary::Language;

// Midnight UTC. Adding 0s turns the day-precision value into one counted in seconds.
const auto kNow = std::chrono::sys_days{std::chrono::January / 1 / 2026} + 0s;

// Optional fields stay unset, so each test adds just the ones whose effect it checks.
protocol::Artifact artifact(protocol::ArtifactKind kind) {
  return protocol::Artifact{.id = "a1", .kind = kind, .title = "Shot", .createdAt = "2026-01-01T00:00:00Z"};
}

TEST(ArtifactSummaryTest, Sizes) {
  // Units step by 1024: 1536 / 1024 gives 1.5, and 10239 / 1024 = 9.999 rounds to "10" with no
  // ".0". GB is the last unit, so 2^41 bytes stay "2048 GB"; the operand is 64-bit because
  // shifting a 32-bit 2048 by 30 would overflow.
  const std::vector<std::tuple<std::int64_t, std::string, std::string>> cases{
      {0, "0 bytes", "0 字节"},       {1, "1 byte", "1 字节"},       {1023, "1023 bytes", "1023 字节"},
      {1024, "1 KB", "1 KB"},         {1536, "1.5 KB", "1.5 KB"},    {10239, "10 KB", "10 KB"},
      {10'485'760, "10 MB", "10 MB"}, {std::int64_t{2048} << 30, "2048 GB", "2048 GB"},
  };
  for (const auto& [bytes, en, zh] : cases) {
    EXPECT_EQ(ArtifactSummary::size(bytes, Language::english), en) << bytes;
    EXPECT_EQ(ArtifactSummary::size(bytes, Language::chinese), zh) << bytes;
  }
}

TEST(ArtifactSummaryTest, Durations) {
  EXPECT_EQ(ArtifactSummary::duration(0.4), "0:00");
  EXPECT_EQ(ArtifactSummary::duration(5), "0:05");
  // Rounding comes before the split into minutes: 59.5 becomes 60 and so "1:00", not "0:60".
  // Likewise 3599.5 below becomes a full hour.
  EXPECT_EQ(ArtifactSummary::duration(59.5), "1:00");
  EXPECT_EQ(ArtifactSummary::duration(754), "12:34");
  EXPECT_EQ(ArtifactSummary::duration(3599.5), "1:00:00");
  EXPECT_EQ(ArtifactSummary::duration(3725), "1:02:05");
  // A negative length is shown as zero.
  EXPECT_EQ(ArtifactSummary::duration(-3), "0:00");
}

TEST(ArtifactSummaryTest, Expiry) {
  const auto at = [](std::chrono::seconds d) { return protocol::ProtocolJSON::timestamp(kNow + d); };
  // Time left is rounded before the unit is chosen: 59min 40s becomes 60 minutes, hence 1 hour,
  // and 47h 40min becomes 48 hours, hence 2 days. Anything still left shows at least 1 minute,
  // while exactly 0s is already expired.
  const std::vector<std::tuple<std::chrono::seconds, std::string, std::string>> cases{
      {0s, "expired", "已过期"},
      {20s, "expires in 1 minute", "1 分钟后过期"},
      {59min + 40s, "expires in 1 hour", "1 小时后过期"},
      {47h + 20min, "expires in 47 hours", "47 小时后过期"},
      {47h + 40min, "expires in 2 days", "2 天后过期"},
      {10min, "expires in 10 minutes", "10 分钟后过期"},
  };
  for (const auto& [d, en, zh] : cases) {
    EXPECT_EQ(ArtifactSummary::expiry(at(d), kNow, Language::english), en);
    EXPECT_EQ(ArtifactSummary::expiry(at(d), kNow, Language::chinese), zh);
  }
  EXPECT_EQ(ArtifactSummary::expiry("tomorrow", kNow, Language::english), std::nullopt);
  // At offset +02:00 this is 23:59:59.5 UTC on the day before, half a second before kNow. If the
  // offset were ignored it would seem almost two hours ahead.
  EXPECT_EQ(ArtifactSummary::expiry("2026-01-01T01:59:59.500+02:00", kNow, Language::english), "expired");
}

TEST(ArtifactSummaryTest, Summaries) {
  auto file = artifact(protocol::ArtifactKind::file);
  file.size = 1536;
  file.expiresAt = protocol::ProtocolJSON::timestamp(kNow + 2h);
  EXPECT_EQ(ArtifactSummary::summary(file, kNow, Language::chinese), "Shot（文件，1.5 KB，2 小时后过期）");
  EXPECT_EQ(ArtifactSummary::summary(file, kNow, Language::english), "\"Shot\" (file, 1.5 KB, expires in 2 hours)");

  auto image = artifact(protocol::ArtifactKind::image);
  image.duration = 3;  // not shown on an image
  EXPECT_EQ(ArtifactSummary::summary(image, kNow, Language::english), "\"Shot\" (image)");
  auto video = artifact(protocol::ArtifactKind::video);
  video.duration = 65;
  video.size = 2048;
  EXPECT_EQ(ArtifactSummary::summary(video, kNow, Language::english), "\"Shot\" (video, 1:05, 2 KB)");

  // Without a port, a preview is described as a static directory.
  auto preview = artifact(protocol::ArtifactKind::preview);
  EXPECT_EQ(ArtifactSummary::summary(preview, kNow, Language::chinese), "Shot（静态目录）");
  preview.port = 5173;
  EXPECT_EQ(ArtifactSummary::summary(preview, kNow, Language::english), "\"Shot\" (localhost:5173)");

  // With no URL there is no detail, so the brackets go too. A URL is cut to its host, and one
  // without a host, such as mailto:, is shown whole.
  auto link = artifact(protocol::ArtifactKind::link);
  EXPECT_EQ(ArtifactSummary::summary(link, kNow, Language::english), "\"Shot\"");
  link.url = "https://example.com/a/b";
  EXPECT_EQ(ArtifactSummary::summary(link, kNow, Language::english), "\"Shot\" (example.com)");
  link.url = "mailto:someone";
  EXPECT_EQ(ArtifactSummary::summary(link, kNow, Language::english), "\"Shot\" (mailto:someone)");
}

}  // namespace
}  // namespace mobrel::tools
