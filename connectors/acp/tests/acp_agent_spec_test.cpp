// The one configured ACP agent of this build, as the host reads it from MOBREL_ACP_AGENT.
#include "connectors/acp/acp_agent_connector.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace mobrel::connectors::acp {
namespace {

TEST(ParseAgentSpec, ReadsTheCommandTheEnvironmentAndTheOrigin) {
  const auto spec = parseAgentSpec(
      R"({"id": "opencode", "name": "OpenCode", "command": ["/opt/opencode", "acp", "--pure"],)"
      R"( "env": {"A": "1", "B": "two"}, "origin": "builtin"})");
  EXPECT_EQ(spec.id, "opencode");
  EXPECT_EQ(spec.name, "OpenCode");
  EXPECT_EQ(spec.executable, std::optional<std::string>("/opt/opencode"));
  EXPECT_EQ(spec.arguments, (std::vector<std::string>{"acp", "--pure"}));
  EXPECT_EQ(spec.environment, (std::map<std::string, std::string>{{"A", "1"}, {"B", "two"}}));
  EXPECT_EQ(spec.origin, AcpAgentSpec::Origin::builtin);
  EXPECT_EQ(parseAgentSpec(R"({"id": "x", "name": "X", "command": ["/x"]})").origin, AcpAgentSpec::Origin::manifest);
}

TEST(ParseAgentSpec, RefusesWhatCannotBeRunSafely) {
  for (const char* text : {
           "not json",
           R"({"name": "X", "command": ["/x"]})",                         // no id
           R"({"id": "Bad_Id", "name": "X", "command": ["/x"]})",         // outside a-z, 0-9, "-"
           R"({"id": "x", "name": "X", "command": []})",                  // nothing to run
           R"({"id": "x", "name": "X", "command": ["relative/agent"]})",  // found through the working folder
           R"({"id": "x", "name": "X", "command": ["/x", 3]})",
           R"({"id": "x", "name": "X", "command": ["/x"], "origin": "elsewhere"})",
       }) {
    EXPECT_THROW(parseAgentSpec(text), std::invalid_argument) << text;
  }
}

}  // namespace
}  // namespace mobrel::connectors::acp
