#include "connectors/openclaw/openclaw_config.hpp"

#include "testing/connector_test_support.hpp"
#include "testing/fifo_trap.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace mobrel::connectors::openclaw {
namespace MOBREL_UNITY_ID {

const std::filesystem::path kState = "/state/.openclaw";

OpenClawConfig parsed(std::string_view text, Environment environment = {}) {
  return OpenClawConfig::parse(text, kState, environment);
}

TEST(OpenClawConfigTest, NoFileGivesDefaultsAndTheEnvironmentToken) {
  auto config = parsed("", {{"OPENCLAW_GATEWAY_TOKEN", "  env-token \n"}});
  EXPECT_EQ(config.port, 18789);
  EXPECT_EQ(config.token, "env-token");
  EXPECT_EQ(config.password, std::nullopt);
  EXPECT_EQ(config.workspaceDirectory, "/state/.openclaw/workspace");
  EXPECT_EQ(config.gatewayURL(), "ws://127.0.0.1:18789");
  EXPECT_EQ(config.fileProblem, std::nullopt);
}

TEST(OpenClawConfigTest, RelaxedFileReadsAsItsStrictEquivalent) {
  const auto relaxed = parsed(R"(// the gateway
{
  gateway: {
    port: 18795,   /* loopback */
    auth : { mode: 'token', token: 'tok"en', password: 'it\'s', },
  },
  agents
    : { defaults: { workspace: '/w/space', model: { primary: 'fake/fake-model' } } },
  list: [1, 2, 3,],
}
)");
  const auto strict = parsed(R"({"gateway":{"port":18795,"auth":{"mode":"token","token":"tok\"en","password":"it's"}},
    "agents":{"defaults":{"workspace":"/w/space"}},"list":[1,2,3]})");
  EXPECT_EQ(relaxed, strict);
  EXPECT_EQ(relaxed.port, 18795);
  EXPECT_EQ(relaxed.token, "tok\"en");
  EXPECT_EQ(relaxed.password, "it's");
  EXPECT_EQ(relaxed.workspaceDirectory, "/w/space");
  EXPECT_EQ(relaxed.fileProblem, std::nullopt);
}

TEST(OpenClawConfigTest, PortRules) {
  struct Case {
    std::string file;
    std::optional<std::string> env;
    int port;
  };
  const Case cases[] = {
      {R"({gateway:{port:" 18790 "}})", std::nullopt, 18790},
      {"{gateway:{port:\"18790\\n\"}}", std::nullopt, 18789},
      {R"({gateway:{port:0}})", std::nullopt, 18789},
      {R"({gateway:{port:70000}})", std::nullopt, 18789},
      {R"({gateway:{port:true}})", std::nullopt, 18789},
      {R"({gateway:{port:18790.5}})", std::nullopt, 18790},
      {R"({gateway:{port:18797}})", "18796", 18796},
      {R"({gateway:{port:18797}})", "nope", 18797},
      // OpenClaw's own reader takes a hexadecimal port and a leading plus.
      {R"({gateway:{port:0x4976}})", std::nullopt, 18806},
      {R"({gateway:{port:+18791}})", std::nullopt, 18791},
  };
  for (const auto& c : cases) {
    Environment env;
    if (c.env) env["OPENCLAW_GATEWAY_PORT"] = *c.env;
    EXPECT_EQ(parsed(c.file, env).port, c.port) << c.file;
  }
}

TEST(OpenClawConfigTest, CredentialRules) {
  const Environment env{{"OPENCLAW_GATEWAY_TOKEN", "env-token"}, {"OC_PW", " secret "}, {"HOST_PART", "abc"}};
  EXPECT_EQ(parsed(R"({gateway:{auth:{token:"file-token"}}})", env).token, "file-token");
  EXPECT_EQ(parsed(R"({gateway:{auth:{token:"   "}}})", env).token, "env-token");
  EXPECT_EQ(parsed(R"({gateway:{auth:{password:'${OC_PW}'}}})", env).password, "secret");
  EXPECT_EQ(parsed(R"({gateway:{auth:{token:'${MISSING}'}}})", env).token, "env-token");
  EXPECT_EQ(parsed(R"({gateway:{auth:{token:'${}'}}})", env).token, "${}");
  // References inside a longer value are expanded the way the gateway expands them.
  EXPECT_EQ(parsed(R"({gateway:{auth:{token:'${HOST_PART}-suffix'}}})", env).token, "abc-suffix");
  EXPECT_EQ(parsed(R"({gateway:{auth:{token:'x${MISSING}'}}})", env).token, "x${MISSING}");
  EXPECT_EQ(parsed(R"({gateway:{auth:{token:'$${HOST_PART}'}}})", env).token, "${HOST_PART}");
}

TEST(OpenClawConfigTest, WorkspaceAndBadFiles) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(parsed(R"({agents:{defaults:{workspace:"~/proj"}}})").workspaceDirectory, std::string(home) + "/proj");
  EXPECT_EQ(parsed(R"({agents:{defaults:{workspace:""}}})").workspaceDirectory, "/state/.openclaw/workspace");
  EXPECT_EQ(parsed(R"({agents:{defaults:{workspace:5}}})").workspaceDirectory, "/state/.openclaw/workspace");

  auto array = parsed("[1,2]", {{"OPENCLAW_GATEWAY_TOKEN", "t"}});
  EXPECT_EQ(array.port, 18789);
  EXPECT_EQ(array.token, "t");
  EXPECT_TRUE(array.fileProblem);
  auto broken = parsed("{gateway: {port: Infinity}}");
  EXPECT_EQ(broken.port, 18789);
  EXPECT_TRUE(broken.fileProblem);
}

TEST(OpenClawConfigTest, LoadReportsAnUnreadableFileAndNeverThrows) {
  testing::TempDirectory dir("openclaw-config");
  EXPECT_EQ(OpenClawConfig::load(dir.path(), {}).fileProblem, std::nullopt);  // no file: silent defaults
  {
    std::ofstream out(dir.path() / "openclaw.json");
    out << "{gateway:{port:18800}}";
  }
  EXPECT_EQ(OpenClawConfig::load(dir.path(), {}).port, 18800);
  {
    std::ofstream out(dir.path() / "openclaw.json", std::ios::binary);
    out << "{gateway:{port:18800, x:'\xff\xfe'}}";
  }
  auto notText = OpenClawConfig::load(dir.path(), {});
  EXPECT_EQ(notText.port, 18789);
  EXPECT_TRUE(notText.fileProblem);
  std::filesystem::remove(dir.path() / "openclaw.json");
  std::filesystem::create_directory(dir.path() / "openclaw.json");  // a folder in its place
  auto folder = OpenClawConfig::load(dir.path(), {});
  EXPECT_EQ(folder.port, 18789);
  EXPECT_TRUE(folder.fileProblem);
}

// A FIFO in the place of the settings file is reported as unreadable at once; the event loop
// the load runs on goes on (a timer on it fires meanwhile).
TEST(OpenClawConfigTest, AFifoInThePlaceOfTheSettingsIsRefusedWithoutHoldingTheLoop) {
  testing::TempDirectory dir("openclaw-config");
  const testing::FifoTrap trap({dir.path() / "openclaw.json"});
  EXPECT_TRUE(testing::timerFiresWhileReading(trap, [&] {
    const auto config = OpenClawConfig::load(dir.path(), {});
    EXPECT_EQ(config.port, 18789);
    EXPECT_EQ(config.fileProblem, "读不了 openclaw.json");
  })) << "the event loop waited on a FIFO";
}

TEST(OpenClawConfigTest, DescriptionHidesCredentials) {
  auto config = parsed(R"({gateway:{auth:{token:"s3cret",password:"pw"}}})");
  const auto text = config.description();
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("pw,"), std::string::npos);
  EXPECT_NE(text.find("token: <redacted>, password: <redacted>"), std::string::npos);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::openclaw
