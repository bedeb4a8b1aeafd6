#include "connectors/deepseek-harness/dsh_web_credentials.hpp"
#include "connectors/deepseek-harness/tests/dsh_test_support.hpp"
#include "testing/fake_dsh_web_host.hpp"

#include <gtest/gtest.h>

namespace mobrel::connectors::dsh {
namespace MOBREL_UNITY_ID {

// 32 bytes 0..31 as base64url, and a key of 31 and of 33 bytes.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr const char* kKey31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg";
constexpr const char* kKey33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

std::string file(std::string_view body) { return std::string(body); }

std::string block(std::string_view secretLine) {
  return "client-connection/browser-session:\n  payload:\n    " + std::string(secretLine) + "\n";
}

bool isKey0to31(const std::optional<DshWebSecret>& secret) {
  if (!secret) return false;
  for (int i = 0; i < 32; ++i) {
    if (secret->data()[i] != i) return false;
  }
  return true;
}

TEST(DshWebCredentialsTest, AcceptedAndRefusedLayouts) {
  struct Case {
    std::string text;
    bool found;
  };
  const std::vector<Case> cases = {
      {block(std::string("secret: ") + kKey), true},
      {"other: 1\n" + block(std::string("secret: \"") + kKey + "\""), true},
      {std::string("\"client-connection/browser-session\":\n payload:\n  secret: '") + kKey + "'\n", true},
      {std::string("'client-connection/browser-session':\n\n  # note\n  junk line\n  payload:\n\n    secret: ") + kKey + "\n", true},
      {std::string("client-connection/browser-session:\r\n  payload:\r\n    secret: ") + kKey + "\r\n", true},
      {std::string("client-connection/browser-session:\n  secret: ") + kKey + "\n", false},
      {std::string("client-connection/browser-session:\n  payload:\n  secret: ") + kKey + "\n", false},
      {std::string("client-connection/browser-session:\n\tpayload:\n\t\tsecret: ") + kKey + "\n", false},
      {std::string("client-connection/browser-session:\n  payload:\nnext:\n    secret: ") + kKey + "\n", false},
      {block(std::string("secret: ") + std::string(kKey).substr(0, 42)), false},
      {block(std::string("secret: ") + kKey + "A"), false},
      {block(std::string("secret: ") + std::string(kKey).substr(0, 41) + "=="), false},
      {block(std::string("secret: ") + std::string(kKey).substr(0, 42) + "+"), false},
      {block(std::string("secret: ") + kKey31), false},
      {block(std::string("secret: ") + kKey33), false},
      // Non-canonical trailing bits (the last character differs only in bits that are dropped).
      {block(std::string("secret: ") + std::string(kKey).substr(0, 42) + "9"), false},
      // The read stops at the first secret of the payload, even a bad one.
      {block(std::string("secret: ") + kKey31) + std::string("    secret: ") + kKey + "\n", false},
  };
  for (const auto& c : cases) {
    const auto secret = DshWebCredentials::parseSecret(c.text);
    EXPECT_EQ(secret.has_value(), c.found) << c.text;
    if (c.found) EXPECT_TRUE(isKey0to31(secret)) << c.text;
  }
}

TEST(DshWebCredentialsTest, LoadsFromTheHomeFolder) {
  testing::TempDirectory home("dsh-credentials");
  EXPECT_FALSE(DshWebCredentials::loadSecret(home.path()));
  testsupport::writeFile(home.path() / ".credentials.yaml", "\xFF\xFE junk\n" + block(std::string("secret: ") + kKey));
  EXPECT_TRUE(isKey0to31(DshWebCredentials::loadSecret(home.path())));
}

TEST(DshWebCookieTest, NamePayloadAndSignature) {
  const auto a = DshWebCookie::name("127.0.0.1:8080");
  const auto b = DshWebCookie::name("127.0.0.1:8081");
  EXPECT_EQ(a.size(), 52u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, 9), "dsh-auth-");
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 9), std::string::npos);

  const auto secret = DshWebCredentials::parseSecret(block(std::string("secret: ") + kKey));
  const auto value = DshWebCookie::value(*secret, "127.0.0.1:8080", 1000, 2000);
  ASSERT_TRUE(value.starts_with("v1."));
  const auto payload = value.substr(3, value.find('.', 3) - 3);
  EXPECT_EQ(payload, DshWebCookie::payload("127.0.0.1:8080", 1000, 2000));
  EXPECT_EQ(payload, DshWebCookie::base64URL(R"({"version":1,"authority":"127.0.0.1:8080","issuedAt":1000,"expiresAt":2000})"));
  EXPECT_NE(value, DshWebCookie::value(*secret, "127.0.0.1:8080", 1001, 2000));

  using namespace std::chrono;
  const auto now = system_clock::time_point(milliseconds(1'700'000'000'000));
  const auto header = DshWebCookie::header(*secret, "127.0.0.1:8080", now);
  EXPECT_EQ(header, a + "=" + DshWebCookie::value(*secret, "127.0.0.1:8080", 1'699'999'995'000, 1'700'003'595'000));
  EXPECT_NE(header, DshWebCookie::header(*secret, "127.0.0.1:8080", now + milliseconds(1)));

  // The stand-in web host accepts exactly this cookie, and refuses it elsewhere and later.
  testing::FakeDshWebHost::Key key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(testing::FakeDshWebHost::cookieFault(header, key, "127.0.0.1:8080", now), "");
  EXPECT_EQ(testing::FakeDshWebHost::cookieFault(header, key, "127.0.0.1:8081", now), "cookie name");
  EXPECT_EQ(testing::FakeDshWebHost::cookieFault(header, key, "127.0.0.1:8080", now + hours(2)), "cookie expired");
  key[0] = 9;
  EXPECT_EQ(testing::FakeDshWebHost::cookieFault(header, key, "127.0.0.1:8080", now), "cookie signature");
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::dsh
