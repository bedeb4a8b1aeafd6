/*
 * Tests the update rules without any network: reading a manifest, validating a release, comparing
 * versions, building the download URL and matching patterns. validManifest gives a baseline that
 * passes, and the tests change parts of it to see which rule reacts. checkObject sends such an
 * object through the text parser, while other tests call the single steps directly.
 */
#include "MobrelAgentCore/relay/update_check.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <gtest/gtest.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace json = boost::json;
using Kind = UpdateCheckResult::Kind;

// The parentheses matter: braces would choose the character-list constructor and give the two
// characters "@a" instead of 64 times 'a'.
const std::string kDigest(64, 'a');

// Built anew on each call, so tests may change their copy freely. Version and build also occur in
// fileName, and changing one without the other makes the release invalid.
json::object validManifest() {
  return json::object{{"available", true},
                      {"version", "1.4.2"},
                      {"build", "57"},
                      {"fileName", "Mobrel-Mac-1.4.2-57.dmg"},
                      {"size", "12.5 MB"},
                      {"sha256", kDigest},
                      {"publishedAt", "2025-03-01T08:15:00Z"}};
}

// Takes the manifest by value and leaves the caller's object as it was, so calls can be nested and
// a base reused. An existing key is replaced, a new one added.
json::object with(json::object manifest, std::string_view key, json::value value) {
  manifest[key] = std::move(value);
  return manifest;
}

// Encodes to text first, so that the check parses it as it would a fetched manifest. The default
// running version 1.0 (1) is older than the baseline's 1.4.2 (57).
UpdateCheckResult checkObject(const json::object& manifest, std::string_view version = "1.0",
                              std::string_view build = "1") {
  return AppUpdate::check(protocol::ProtocolJSON::encode(json::value(manifest)), version, build);
}

TEST(AppUpdateCheck, AManifestThatIsNotAJSONObjectIsMalformed) {
  // Mixes valid JSON of the wrong type, such as an array or null, with text that does not parse,
  // such as the object lacking its closing brace. Both must end in the same error.
  for (const char* text : {"[1, 2]", "not json", "", "null", "\"available\"", "{\"available\": true"}) {
    try {
      AppUpdate::check(text, "1.0", "1");
      ADD_FAILURE() << "accepted: " << text;
    } catch (const AppUpdateError& error) {
      EXPECT_EQ(error, AppUpdateError(AppUpdateError::Kind::malformedManifest)) << text;
    }
  }
}

TEST(AppUpdateCheck, ANewerReleaseIsAvailableWithEveryFieldAsGiven) {
  const auto result = checkObject(validManifest(), "1.4.1", "56");
  const AppRelease expected{"1.4.2", "57", "Mobrel-Mac-1.4.2-57.dmg", "12.5 MB", kDigest, "2025-03-01T08:15:00Z"};
  EXPECT_EQ(result, UpdateCheckResult::available(expected));
}

TEST(AppUpdateCheck, AReleaseThatIsNotNewerIsUpToDateAndCarriesTheRelease) {
  // The same version and build is not newer. Below, 2.0 (1) beats 1.4.2 (57) on the version alone,
  // although its build number is lower.
  const auto same = checkObject(validManifest(), "1.4.2", "57");
  EXPECT_EQ(same.kind, Kind::upToDate);
  const auto older = checkObject(validManifest(), "2.0", "1");
  EXPECT_EQ(older.kind, Kind::upToDate);
  ASSERT_TRUE(older.release);
  EXPECT_EQ(older.release->version, "1.4.2");
}

TEST(AppUpdateCheck, NotPublishedCarriesATrimmedMessageWhenThereIsOne) {
  auto none = validManifest();
  none["available"] = false;
  // A message of nothing but white space trims to nothing and counts as absent, not as an empty
  // message.
  EXPECT_EQ(checkObject(with(none, "message", "   \n\t ")), UpdateCheckResult::notPublished(std::nullopt));
  EXPECT_EQ(checkObject(with(none, "message", "  下个版本即将发布\n")),
            UpdateCheckResult::notPublished("下个版本即将发布"));
  // A message of the wrong type is dropped without making the manifest an error.
  EXPECT_EQ(checkObject(with(none, "message", 5)), UpdateCheckResult::notPublished(std::nullopt));
  // Without an "available" key the manifest counts as not published.
  EXPECT_EQ(checkObject(json::object{{"message", "none yet"}}), UpdateCheckResult::notPublished("none yet"));
  // A broken release falls back to the message too.
  EXPECT_EQ(checkObject(with(with(validManifest(), "sha256", "short"), "message", "later")),
            UpdateCheckResult::notPublished("later"));
}

TEST(AppUpdateRelease, EveryFieldMustPassItsCheck) {
  // A null `value` stands for removing the key, and `published` tells whether a release must come
  // out.
  struct Case {
    const char* name;
    std::string_view key;
    json::value value;
    bool published;
  };
  // Entries marked true show how far a rule reaches: a .zip image, MiB and plain bytes, and
  // fractional seconds are accepted. The dates follow the calendar: 2024 has a 29 February, but
  // 1900 does not, being divisible by 100 and not by 400.
  const Case cases[] = {
      {"available must be the boolean true", "available", 1, false},
      {"available as text", "available", "true", false},
      {"build as a JSON number", "build", 57, false},
      {"blank version", "version", "  ", false},
      {"missing digest", "sha256", nullptr, false},
      {"zip image", "fileName", "Mobrel-Mac-1.4.2-57.zip", true},
      {"name with another build", "fileName", "Mobrel-Mac-1.4.2-58.dmg", false},
      {"name with another version", "fileName", "Mobrel-Mac-1.4.3-57.dmg", false},
      {"name with a path", "fileName", "../Mobrel-Mac-1.4.2-57.dmg", false},
      {"name with a trailing line break", "fileName", "Mobrel-Mac-1.4.2-57.dmg\n", false},
      {"other extension", "fileName", "Mobrel-Mac-1.4.2-57.pkg", false},
      {"size 0 MB", "size", "0 MB", false},
      {"size 0.00 GB", "size", "0.00 GB", false},
      {"size with three decimals", "size", "1.234 MB", false},
      {"size without the space", "size", "12MB", false},
      {"size in MiB", "size", "12.5 MiB", true},
      {"size in bytes", "size", "900 B", true},
      {"size in TB", "size", "1 TB", false},
      {"uppercase digest", "sha256", json::string(std::string(64, 'A')), false},
      {"short digest", "sha256", json::string(std::string(63, 'a')), false},
      {"long digest", "sha256", json::string(std::string(65, 'a')), false},
      {"fractional seconds", "publishedAt", "2025-03-01T08:15:00.123Z", true},
      {"offset instead of Z", "publishedAt", "2025-03-01T08:15:00+00:00", false},
      {"30 February", "publishedAt", "2025-02-30T10:00:00Z", false},
      {"29 February of a leap year", "publishedAt", "2024-02-29T10:00:00Z", true},
      {"29 February of 1900", "publishedAt", "1900-02-29T10:00:00Z", false},
      {"hour 24", "publishedAt", "2025-01-01T24:00:00Z", false},
      {"minute 60", "publishedAt", "2025-01-01T10:60:00Z", false},
      {"second 60", "publishedAt", "2025-01-01T10:00:60Z", false},
      {"month 13", "publishedAt", "2025-13-01T10:00:00Z", false},
      {"day 0", "publishedAt", "2025-01-00T10:00:00Z", false},
      {"year 0", "publishedAt", "0000-01-01T10:00:00Z", false},
      {"non-ASCII digits", "publishedAt", "２０２５-01-01T10:00:00Z", false},
  };
  for (const auto& c : cases) {
    // Starts from the baseline again, so a change made for one case cannot affect the next.
    auto manifest = validManifest();
    if (c.value.is_null()) {
      manifest.erase(c.key);
    } else {
      manifest[c.key] = c.value;
    }
    EXPECT_EQ(AppUpdate::release(manifest).has_value(), c.published) << c.name;
  }
}

TEST(AppUpdateRelease, AOneComponentVersionCanNeverPass) {
  auto manifest = validManifest();
  manifest["version"] = "2";
  // The name is changed along with the version so that the two agree. Otherwise the mismatch would
  // already reject the release and hide the rule under test.
  manifest["fileName"] = "Mobrel-Mac-2-57.dmg";
  EXPECT_FALSE(AppUpdate::release(manifest));
}

TEST(AppUpdateIsNewer, ComparesVersionsNumericallyThenBuilds) {
  struct Case {
    const char* version;
    const char* build;
    const char* runningVersion;
    const char* runningBuild;
    bool newer;
  };
  const Case cases[] = {
      {"1.10", "1", "1.9", "1", true},     {"1.9", "1", "1.10", "1", false},  {"1.2", "57", "1.2.0", "56", true},
      {"1.2", "57", "1.2.0", "57", false}, {"1.2.0.1", "1", "1.2", "9", true}, {"1.4.2", "58", "1.4.2", "abc", false},
      {"1.4.2", "x", "1.4.2", "1", false}, {"2.0", "1", "1.99.99", "999", true}, {"1.4.2", "+58", "1.4.2", "57", true},
  };
  for (const auto& c : cases) {
    // The comparison takes the release as it is, without the field checks, so version and build
    // are enough here.
    const AppRelease release{c.version, c.build, "", "", "", ""};
    EXPECT_EQ(AppUpdate::isNewer(release, c.runningVersion, c.runningBuild), c.newer)
        << c.version << "(" << c.build << ") vs " << c.runningVersion << "(" << c.runningBuild << ")";
  }
}

TEST(AppUpdateVersionComponents, DropsEmptyPiecesAndReadsOthersAsZero) {
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(AppUpdate::versionComponents("1.4.2"), (V{1, 4, 2}));
  // Empty pieces vanish instead of becoming 0, so "1..2." has two components. In the next case
  // "beta" does become 0, which keeps the 3 in third place.
  EXPECT_EQ(AppUpdate::versionComponents("1..2."), (V{1, 2}));
  EXPECT_EQ(AppUpdate::versionComponents("1.beta.3"), (V{1, 0, 3}));
  EXPECT_EQ(AppUpdate::versionComponents("+1.-2"), (V{1, -2}));
  // The value is beyond the 64-bit range and reads as 0, just like text, while the piece after it
  // is still read.
  EXPECT_EQ(AppUpdate::versionComponents("99999999999999999999.1"), (V{0, 1})) << "overflow is not a number";
  EXPECT_EQ(AppUpdate::versionComponents(""), V{});
}

TEST(AppUpdateDownloadURL, AppendsTheDownloadsFolderAndTheFileName) {
  const AppRelease release{"1.4.2", "57", "Mobrel-Mac-1.4.2-57.dmg", "12.5 MB", kDigest, "2025-03-01T08:15:00Z"};
  // The result must not depend on a trailing slash in the base. Its last folder has to survive
  // too: plain relative resolution against /site would replace "site" instead of adding below it.
  const std::pair<const char*, const char*> cases[] = {
      {"https://mobrel.example", "https://mobrel.example/downloads/Mobrel-Mac-1.4.2-57.dmg"},
      {"https://mobrel.example/", "https://mobrel.example/downloads/Mobrel-Mac-1.4.2-57.dmg"},
      {"https://mobrel.example/site", "https://mobrel.example/site/downloads/Mobrel-Mac-1.4.2-57.dmg"},
      {"https://mobrel.example/site/", "https://mobrel.example/site/downloads/Mobrel-Mac-1.4.2-57.dmg"},
  };
  for (const auto& [base, expected] : cases) {
    const auto url = AppUpdate::downloadURL(release, boost::urls::parse_uri(base).value());
    EXPECT_EQ(url.buffer(), expected) << base;
  }
}

TEST(AppUpdateCaptures, GivesTheGroupsOrNothing) {
  // Returns the groups without the full match in front: version first, then build. The pattern has
  // to cover the entire text, so an extra ".exe" gives nothing.
  EXPECT_EQ(AppUpdate::captures(AppUpdate::fileNamePattern, "Mobrel-Mac-1.4.2-57.dmg"),
            (std::vector<std::string>{"1.4.2", "57"}));
  EXPECT_EQ(AppUpdate::captures(AppUpdate::fileNamePattern, "Mobrel-Mac-1.4.2-57.dmg.exe"), std::nullopt);
  // An invalid pattern gives nothing as well, rather than an exception the caller would have to
  // handle.
  EXPECT_EQ(AppUpdate::captures("(unclosed", "anything"), std::nullopt);
  EXPECT_EQ(AppUpdate::captures(AppUpdate::digestPattern, std::string(100000, 'a')), std::nullopt)
      << "a huge value must be refused, not matched";
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
