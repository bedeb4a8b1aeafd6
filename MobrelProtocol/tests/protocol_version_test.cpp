/*
 * Fixes the rules by which the two sides of a connection judge each other's protocol version, and
 * by which a relay address is recognised as production, test or custom. Validity is strict about
 * the form of a version, while ordering accepts nearly any text and still gives an answer; judging
 * a reply combines the HTTP status with a version header that may be absent. An address is
 * classified by host and effective port, and typed text goes through trimming and a scheme check
 * on top of that.
 */
#include "MobrelProtocol/protocol_version.hpp"
#include "MobrelProtocol/relay_environment.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

using PI = ProtocolIncompatibility;

TEST(ProtocolVersion, Constants) {
  // The version is spelled out here and in the header check, so raising it means changing this
  // test on purpose.
  EXPECT_EQ(ProtocolVersion::current, "3.9");
  EXPECT_EQ(ProtocolVersion::requestHeaders.size(), 1u);
  EXPECT_EQ(ProtocolVersion::requestHeaders[0].first, "X-Protocol-Version");
  EXPECT_EQ(ProtocolVersion::requestHeaders[0].second, "3.9");
  EXPECT_TRUE(ProtocolVersion::isValid(ProtocolVersion::current));
}

TEST(ProtocolVersion, Validity) {
  // A valid version has two or three parts of one to four ASCII digits each. Leading zeros are
  // fine and 9999 is the largest part, so 3.10000 fails on its fifth digit; signs, spaces and
  // digits of other scripts are refused.
  for (const auto text : {"3.9", "3.9.1", "0.0", "0003.0", "3.10.2", "9999.9999.9999"}) {
    EXPECT_TRUE(ProtocolVersion::isValid(text)) << text;
  }
  for (const auto text : {"3", "3.9.1.2", "3..9", ".3.9", "3.9.", "3.10000", "3.a", " 3.9", "+3.9", "3.9 ", "", ".",
                          "-3.9", "3.-9", "٣.9"}) {
    EXPECT_FALSE(ProtocolVersion::isValid(text)) << text;
  }
}

TEST(ProtocolVersion, Ordering) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  };
  // Parts compare as numbers, so 3.9 is older than 3.10 although it sorts after it as text.
  // Missing parts count as 0, empty ones are dropped ("3..6" equals "3.6") and blanks around a
  // part are ignored. A part that cannot be read counts as 0: "abc" is older than 3.0 but not
  // older than "0". Signs are read, so "-1.0" lies below "0.0".
  const Case cases[] = {
      {"2.7", "3.0", true},    {"3.0", "2.7", false},  {"3.9", "3.10", true},  {"3.10", "3.9", false},
      {"3.0", "3.0.0", false}, {"3.0.0", "3.0", false}, {"3.0", "3.0.1", true}, {"3..6", "3.6", false},
      {"3.6", "3..6", false},  {"3..5", "3.6", true},   {"abc", "3.0", true},   {"abc", "0", false},
      {" 3 . 9 ", "3.9", false}, {"3.9", " 3 .\t10", true}, {"+4.0", "3.9", false}, {"-1.0", "0.0", true},
      {"3.x", "3.0", false},   {"99999999999999999999.0", "1.0", true},  // overflow reads as 0
      {"", "0.0.0", false},    {"3.9", "3.9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProtocolVersion::isOlder(c.a, c.b), c.older) << c.a << " vs " << c.b;
}

TEST(ProtocolVersion, JudgesRelayReplies) {
  struct Case {
    int status;
    std::optional<std::string_view> header;
    std::string_view minimum;
    std::optional<PI> expected;
  };
  // Status 412 settles the matter whatever the header says, even with 9.9. The header counts for
  // 101, 304 and the 2xx replies here; errors such as 401, 409 and 500 give no verdict, even with
  // an old version. The minimum itself is accepted: 3.6 passes against 3.6, while 3.5 does not. An
  // unreadable header such as "garbage" orders as 0 and so falls below the minimum.
  const Case cases[] = {
      {412, std::nullopt, "3.0", PI::appOutdated},
      {412, "9.9", "3.0", PI::appOutdated},
      {200, std::nullopt, "3.0", PI::relayOutdated},  // 2.7 assumed
      {200, "3.0", "3.0", std::nullopt},
      {101, "  3.9  ", "3.0", std::nullopt},
      {101, "\t3.9 ", "3.0", std::nullopt},
      {304, "2.9", "3.0", PI::relayOutdated},
      {204, "", "3.0", PI::relayOutdated},
      {204, "   ", "3.0", PI::relayOutdated},
      {299, "3.1", "3.0", std::nullopt},
      {401, "1.0", "3.0", std::nullopt},
      {500, std::nullopt, "3.0", std::nullopt},
      {409, "1.0", "3.0", std::nullopt},
      {101, "3.5", "3.6", PI::relayOutdated},
      {101, "3.6", "3.6", std::nullopt},
      {101, "garbage", "3.6", PI::relayOutdated},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProtocolVersion::incompatibility(c.status, c.header, c.minimum), c.expected)
        << c.status << " " << c.header.value_or("<none>") << " min " << c.minimum;
  }
}

TEST(ProtocolIncompatibility, IsAnError) {
  const ProtocolIncompatibilityError error(PI::relayOutdated);
  // One error type serves both cases, so a handler has to ask for the reason to tell which side is
  // too old.
  EXPECT_EQ(error.reason(), PI::relayOutdated);
  EXPECT_EQ(toRawValue(PI::appOutdated), "appOutdated");
}

// ---- relay environments ----

RelayEnvironment classify(std::string_view text) {
  // A URI reference may lack a scheme, which the "//host" row below needs. value() throws on text
  // that does not parse, so a malformed row fails the test instead of being classified.
  return RelayEnvironment::classify(boost::urls::parse_uri_reference(text).value());
}

TEST(RelayEnvironment, BuiltInURLs) {
  for (const auto& url : {RelayEndpoint::productionURL(), RelayEndpoint::testURL()}) {
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_FALSE(url.has_port());
    EXPECT_TRUE(url.path().empty());
    EXPECT_EQ(url.host(), std::string(url.host()).c_str());
  }
  // Parsing must leave the text as it was written, because addresses are compared and shown
  // through buffer().
  EXPECT_EQ(RelayEndpoint::productionURL().buffer(), RelayEndpoint::productionURLText);
  // Classification goes by host, so equal hosts would make the two environments impossible to tell
  // apart.
  EXPECT_NE(RelayEndpoint::productionURL().host(), RelayEndpoint::testURL().host());
}

TEST(RelayEnvironment, Classification) {
  const std::string prod(RelayEndpoint::productionURL().host());
  const std::string test(RelayEndpoint::testURL().host());
  std::string upper = prod;
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string url;
    RelayEnvironment::Kind kind;
  };
  using K = RelayEnvironment::Kind;
  // The port must equal the scheme's default: 80 for http, 443 for the rest. So http with port 80
  // is production, while https with port 80 is custom although the host matches. User name, path
  // and query play no part. The whole host has to match, letter case aside, which makes a
  // subdomain custom.
  const Case cases[] = {
      {"https://" + prod, K::production},
      {"https://" + upper, K::production},
      {"http://" + prod, K::production},
      {"https://" + prod + ":443", K::production},
      {"https://" + prod + ":", K::production},  // an empty port names none: the scheme's default
      {"https://" + test + ":/x", K::test},
      {"http://" + prod + ":80", K::production},
      {"https://" + prod + "/some/path?q=1", K::production},
      {"https://user@" + prod, K::production},
      {"wss://" + prod + ":443", K::production},  // any scheme but http defaults to 443
      {"https://" + prod + ":80", K::custom},
      {"http://" + prod + ":443", K::custom},
      {"https://" + prod + ":8443", K::custom},
      {"https://" + test, K::test},
      {"https://" + test + ":443/x", K::test},
      {"https://relay.example.com", K::custom},
      {"https://sub." + prod, K::custom},
      {"//" + prod, K::production},  // no scheme: 443 is the default
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.url).kind(), c.kind) << c.url;
  // A custom result keeps the URL unchanged.
  const auto custom = classify("https://Relay.Example.com:8443/base");
  // Fatal, because the pointer is dereferenced next.
  ASSERT_NE(custom.customURL(), nullptr);
  EXPECT_EQ(custom.customURL()->buffer(), "https://Relay.Example.com:8443/base");
  EXPECT_EQ(custom.baseURL().buffer(), "https://Relay.Example.com:8443/base");
}

TEST(RelayEnvironment, ParsingTypedAddresses) {
  const auto trimmed = RelayEnvironment::parse("  https://relay.example.com/x \n");
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->kind(), RelayEnvironment::Kind::custom);
  EXPECT_EQ(trimmed->baseURL().buffer(), "https://relay.example.com/x");

  const auto capitals = RelayEnvironment::parse("HTTPS://relay.example.com");
  ASSERT_TRUE(capitals);
  // The scheme is matched without regard to case, yet the kept URL retains the capitals.
  EXPECT_EQ(capitals->baseURL().buffer(), "HTTPS://relay.example.com");

  const auto production = RelayEnvironment::parse(std::string(RelayEndpoint::productionURLText) + "\n");
  ASSERT_TRUE(production);
  // Typed text is classified too, so entering the production address gives the production
  // environment and not a custom one with the same URL.
  EXPECT_TRUE(production->isProduction());
  EXPECT_EQ(production->baseURL().buffer(), RelayEndpoint::productionURLText);
  EXPECT_EQ(RelayEnvironment::parse("http://127.0.0.1:8080")->kind(), RelayEnvironment::Kind::custom);

  // Typed addresses need http or https and a host. wss is refused here although classify accepts
  // it, and a blank inside the address is not trimmed away like those at its ends.
  for (const auto text : {"ftp://relay.example.com", "wss://relay.example.com", "relay.example.com",
                          "https://", "https:///path", "http:", "", "   ", "https://exa mple.com", "mailto:a@b.c"}) {
    EXPECT_FALSE(RelayEnvironment::parse(text)) << text;
  }
}

TEST(RelayEnvironment, EqualityAndProduction) {
  const auto a = RelayEnvironment::custom(boost::urls::url("https://a.example"));
  EXPECT_EQ(a, RelayEnvironment::custom(boost::urls::url("https://a.example")));
  // Custom environments compare by URL, and a lone trailing slash already makes two of them
  // different.
  EXPECT_NE(a, RelayEnvironment::custom(boost::urls::url("https://a.example/")));
  EXPECT_NE(a, RelayEnvironment::production());
  EXPECT_EQ(RelayEnvironment::test(), RelayEnvironment::test());
  EXPECT_NE(RelayEnvironment::test(), RelayEnvironment::production());
  EXPECT_TRUE(RelayEnvironment::production().isProduction());
  EXPECT_FALSE(RelayEnvironment::test().isProduction());
  // custom() takes the URL as given without classifying it, so even the production URL stays
  // custom; recognising it is left to classify and parse.
  EXPECT_FALSE(RelayEnvironment::custom(RelayEndpoint::productionURL()).isProduction());
  EXPECT_EQ(RelayEnvironment::test().baseURL(), RelayEndpoint::testURL());
}

}  // namespace
}  // namespace mobrel::protocol
