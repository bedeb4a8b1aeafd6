/*
 * Pins how an Artifact is written, read, compared and hashed. Two builders give the smallest valid
 * record and a video with many optional members set, and the tests vary single members from there.
 * Decoding is strict about types and required members but lenient about ranges, lengths and
 * unknown members. Encoding refuses one thing, a duration that is not finite, and names the member
 * in the error's path, also when the artifact sits inside a notice.
 */
#include "MobrelProtocol/artifact.hpp"
#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/system_permission_notice.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include "MobrelProtocol/tests/wire_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

using test::failsAt;
using test::roundTrips;

Artifact minimalArtifact() {
  return Artifact{.id = "a1", .kind = ArtifactKind::image, .title = "shot.png", .createdAt = "2025-03-01T08:05:09Z"};
}

Artifact fullVideo() {
  return Artifact{.id = "v1",
                  .kind = ArtifactKind::video,
                  .title = "demo",
                  .createdAt = "2025-03-01T08:05:09Z",
                  .contentType = "video/mp4",
                  .size = 9'007'199'254'740'993LL,  // beyond a double's exact range
                  .url = "https://example.com/a/b",
                  .port = 5173,
                  .expiresAt = "2025-03-02T08:05:09Z",
                  .posterId = "p1",
                  .duration = 12.5,
                  .remoteControl = false};
}

TEST(ArtifactTest, MinimalRecordEncodesOnlyTheFourRequiredMembers) {
  EXPECT_EQ(ProtocolJSON::encode(minimalArtifact()),
            R"({"createdAt":"2025-03-01T08:05:09Z","id":"a1","kind":"image","title":"shot.png"})");
  EXPECT_TRUE(roundTrips(minimalArtifact()));
}

TEST(ArtifactTest, FullRecordRoundTripsExactly) {
  const auto v = fullVideo();
  EXPECT_TRUE(roundTrips(v));
  const auto text = ProtocolJSON::encode(v);
  // The size is 2^53 + 1. If it passed through a double on the way it would come out as
  // 9007199254740992, so the exact digits show that it stays an integer.
  EXPECT_NE(text.find(R"("size":9007199254740993)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("url":"https://example.com/a/b")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("remoteControl":false)"), std::string::npos) << text;
}

TEST(ArtifactTest, WholeNumberDurationStaysFractionalOnTheWire) {
  auto v = minimalArtifact();
  v.duration = 2.0;
  const auto text = ProtocolJSON::encode(v);
  // The ".0" keeps the number a floating-point one for readers that tell 2 from 2.0.
  EXPECT_NE(text.find(R"("duration":2.0)"), std::string::npos) << text;
  EXPECT_EQ(ProtocolJSON::decode<Artifact>(text).duration, 2.0);
  // A phone that writes a whole duration as an integer is still understood.
  EXPECT_EQ(ProtocolJSON::decode<Artifact>(
                R"({"createdAt":"t","id":"a","kind":"video","title":"x","duration":3})")
                .duration,
            3.0);
}

TEST(ArtifactTest, RemoteControlFalseDiffersFromAbsent) {
  auto withFalse = minimalArtifact();
  withFalse.kind = ArtifactKind::preview;
  withFalse.remoteControl = false;
  auto absent = withFalse;
  // Clears the optional, so the two values differ only in false against absent.
  absent.remoteControl.reset();
  EXPECT_NE(withFalse, absent);
  EXPECT_NE(withFalse.hashValue(), absent.hashValue());
  EXPECT_EQ(ProtocolJSON::decode<Artifact>(ProtocolJSON::encode(withFalse)).remoteControl, false);
}

TEST(ArtifactTest, DecodingFailuresAndLeniency) {
  // Holds the required members except kind, without the braces, so that each row can add its own
  // kind and extra members. The value "t" also shows that createdAt is taken as plain text and not
  // parsed as a time.
  const std::string base = R"("createdAt":"t","id":"a","title":"x")";
  struct Case {
    std::string json;
    std::optional<std::string> failurePath;  // nullopt: decodes
  };
  // An unknown kind fails, and case matters: "Image" is refused. Null counts as missing for the
  // required id but as absent for the optional url. Negative sizes and ports, an empty title and
  // an unknown member all decode.
  const std::vector<Case> cases{
      {"{" + base + R"(,"kind":"gif"})", "kind"},
      {"{" + base + R"(,"kind":"Image"})", "kind"},
      {"{" + base + "}", "kind"},
      {R"({"id":"a","kind":"link","title":"x"})", "createdAt"},
      {R"({"createdAt":"t","id":null,"kind":"link","title":"x"})", "id"},
      {"{" + base + R"(,"kind":"file","size":"12"})", "size"},
      {"{" + base + R"(,"kind":"file","size":1.5})", "size"},
      {"{" + base + R"(,"kind":"preview","port":"80"})", "port"},
      {"{" + base + R"(,"kind":"video","duration":"2"})", "duration"},
      {"{" + base + R"(,"kind":"preview","remoteControl":1})", "remoteControl"},
      {"{" + base + R"(,"kind":"link","url":null})", std::nullopt},
      {"{" + base + R"(,"kind":"link","future":{"x":1}})", std::nullopt},
      {"{" + base + R"(,"kind":"file","size":-5,"port":-1})", std::nullopt},
      {R"({"createdAt":"t","id":"a","title":"","kind":"image"})", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.failurePath) {
      EXPECT_TRUE(failsAt<Artifact>(c.json, *c.failurePath)) << c.json;
    } else {
      EXPECT_NO_THROW((void)ProtocolJSON::decode<Artifact>(c.json)) << c.json;
    }
  }
  EXPECT_EQ(ProtocolJSON::decode<Artifact>("{" + base + R"(,"kind":"link","url":null})").url, std::nullopt);
}

TEST(ArtifactTest, LongTitleIsAcceptedAndProducersCutIt) {
  std::string title;
  // Each round adds two code points in 8 bytes, so the title has 81 characters, 162 code points
  // and 648 bytes.
  for (int i = 0; i < 81; ++i) title += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // thumbs up, skin tone: one character
  auto a = minimalArtifact();
  a.title = title;
  const auto back = ProtocolJSON::decode<Artifact>(ProtocolJSON::encode(a));
  EXPECT_EQ(back.title, title);
  // The cut counts whole characters. Counting code points would stop after 40 thumbs, and counting
  // bytes after 10; 80 characters leave 640 bytes.
  const auto cut = unicode::prefixCharacters(back.title, Artifact::maxTitleLength);
  EXPECT_EQ(unicode::characterCount(cut), 80u);
  EXPECT_EQ(cut.size(), 80u * 8u);
}

TEST(ArtifactTest, DurationsCompareAsDoubles) {
  auto a = fullVideo();
  auto b = a;
  b.duration.reset();
  EXPECT_NE(a, b);
  b.duration = 12.5;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashValue(), b.hashValue());
  b.duration = std::numeric_limits<double>::quiet_NaN();
  auto c = b;
  EXPECT_NE(b, c);  // a NaN never equals anything
  a.duration = 0.0;
  // The two zeros compare equal although their bits differ, so the hash must treat them alike;
  // hashing the raw bits would break the rule that equal values have equal hashes.
  b.duration = -0.0;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashValue(), b.hashValue());
}

TEST(ArtifactTest, NonFiniteDurationFailsEncodingAtItsMember) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    auto a = fullVideo();
    a.duration = bad;
    try {
      (void)ProtocolJSON::encode(a);
      // Reached only if encoding did not throw; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << "encoded a non-finite duration";
    } catch (const EncodingError& e) {
      EXPECT_EQ(e.path(), "duration");
    }
    // Inside a notice the path leads to it.
    const SystemPermissionNotice notice{.id = "n", .detectedAt = "t", .dialogText = "d", .screenshot = a};
    try {
      (void)ProtocolJSON::encode(notice);
      ADD_FAILURE() << "encoded a non-finite duration";
    } catch (const EncodingError& e) {
      EXPECT_EQ(e.path(), "screenshot.duration");
    }
  }
}

}  // namespace
}  // namespace mobrel::protocol
