/*
 * Checks how a computer and its platform are described: an agent identity with a shortened name
 * and version, the rules that pick the computer's name, and the ready-made platform identities
 * with their equality. The naming rules are tested on given text, so they don't depend on the
 * machine. The local host name, the app version and the current platform do depend on the machine
 * or the build.
 */
#include "MobrelConnectorKit/agents/host_identity.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

using protocol::AgentPlatform;
using protocol::HostCapabilities;

// Joins n copies of the piece; zero or a negative n gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(AgentIdentityTest, CutsNameAndVersionByWholeCharacters) {
  // The name is cut to 60 characters and the version to 20, here from 61 and 25. The id keeps its
  // full 106, since shortening an identifier could make two of them equal.
  const AgentIdentity identity("agent-" + repeat("x", 100), repeat("n", 61), repeat("1", 25));
  EXPECT_EQ(identity.agentId(), "agent-" + repeat("x", 100));
  EXPECT_EQ(identity.name(), repeat("n", 60));
  EXPECT_EQ(identity.appVersion(), repeat("1", 20));

  const std::string family = "👩‍👩‍👧‍👦";  // one character of seven scalars
  // One family takes 25 bytes in UTF-8: four emoji of 4 bytes and three joiners of 3. Sixty of
  // them are 1500 bytes, so a limit counted in bytes or scalars would cut far too early or inside
  // a character.
  const AgentIdentity emoji("a", repeat(family, 70), "1.2.3");
  EXPECT_EQ(emoji.name(), repeat(family, 60));
  EXPECT_EQ(emoji.appVersion(), "1.2.3");

  // The cut happens at construction, so names that differ only beyond the limit compare equal.
  EXPECT_EQ(AgentIdentity("a", repeat("n", 60), "v"), AgentIdentity("a", repeat("n", 61), "v"));
  EXPECT_EQ(AgentIdentity("a", "n", "v").hashValue(), AgentIdentity("a", "n", "v").hashValue());
}

TEST(AgentIdentityTest, DisplayNamePrefersTheUserGivenName) {
  struct Case {
    std::optional<std::string> userGiven;
    std::string network;
    std::string expected;
  };
  // An empty user-given name counts as none. Just one ".local" is removed from the end of the
  // network name, and only in lower case, so "a.local.local" becomes "a.local".
  for (const auto& c : std::vector<Case>{{"Ann's Laptop", "studio.local", "Ann's Laptop"},
                                         {"", "Studio.local", "Studio"},
                                         {std::nullopt, "Studio.local", "Studio"},
                                         {std::nullopt, "studio.LOCAL", "studio.LOCAL"},
                                         {std::nullopt, "a.local.local", "a.local"},
                                         {std::nullopt, ".local", ""},
                                         {std::nullopt, "vm", "vm"}}) {
    SCOPED_TRACE(c.network);
    EXPECT_EQ(AgentIdentity::displayName(c.userGiven, c.network), c.expected);
  }
}

TEST(AgentIdentityTest, ReadsThePrettyHostNameOfMachineInfo) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // Quotes of either kind are removed, escaped quotes are resolved and a trailing carriage return
  // is dropped. A key with an empty value gives an empty string, while a missing or commented-out
  // key gives nullopt.
  for (const auto& c : std::vector<Case>{{"PRETTY_HOSTNAME=\"Ann's \\\"Desk\\\"\"\nCHASSIS=laptop\n", "Ann's \"Desk\""},
                                         {"CHASSIS=desktop\nPRETTY_HOSTNAME='Büro PC'\r\n", "Büro PC"},
                                         {"PRETTY_HOSTNAME=plain", "plain"},
                                         {"PRETTY_HOSTNAME=\n", ""},
                                         {"# PRETTY_HOSTNAME=x\nICON_NAME=computer\n", std::nullopt},
                                         {"", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AgentIdentity::prettyHostName(c.text), c.expected);
  }
}

TEST(AgentIdentityTest, LocalHostNameFallsBackToTheNetworkName) {
  if (access("/etc/machine-info", F_OK) == 0) GTEST_SKIP() << "this machine has a user-given name";
  // The buffer starts zeroed and gethostname is told of one byte less, so the name is terminated
  // even if it fills the space.
  char buffer[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(buffer, sizeof buffer - 1), 0);
  EXPECT_EQ(AgentIdentity::localHostName(), AgentIdentity::displayName(std::nullopt, buffer));
}

TEST(AgentIdentityTest, AppVersionIsTheBuildsOwnOrZero) {
  const std::string version = AgentIdentity::currentAppVersion();
#ifdef MOBREL_APP_VERSION
  EXPECT_EQ(version, MOBREL_APP_VERSION);
  // "0" stands for a build without a version, so a real version may not use it.
  EXPECT_NE(version, "0");
#else
  EXPECT_EQ(version, "0");
#endif
}

TEST(HostIdentityTest, ReadyMadeIdentities) {
  EXPECT_EQ(HostIdentity::macOS(), (HostIdentity{.platform = AgentPlatform::macos}));
  const HostCapabilities limited{.remoteControl = false, .previews = false};
  // The Linux host offers remote control and previews (its X11 layers, the preview tunnel).
  const HostCapabilities offered{.remoteControl = true, .previews = true};
  EXPECT_EQ(HostIdentity::linux(),
            (HostIdentity{.platform = AgentPlatform::linux, .capabilities = offered, .minClientProtocol = "3.5"}));
  EXPECT_EQ(HostIdentity::windows(),
            (HostIdentity{.platform = AgentPlatform::windows, .capabilities = limited, .minClientProtocol = "3.5"}));
  // Compares addresses: each call returns a reference to the same object, not a new one.
  EXPECT_EQ(&HostIdentity::linux(), &HostIdentity::linux());
  EXPECT_EQ(HostIdentity::current(), HostIdentity::linux());
  EXPECT_FALSE(HostIdentity::linux().capabilities->fetchFile);
  EXPECT_FALSE(HostIdentity::linux().capabilities->fetchChanges);
}

TEST(HostIdentityTest, Equality) {
  // Present-but-empty capabilities are not the same as none.
  EXPECT_NE(HostIdentity::macOS(), (HostIdentity{.platform = AgentPlatform::macos, .capabilities = HostCapabilities{}}));
  // Platforms compare by raw text.
  HostIdentity otherLinux = HostIdentity::linux();
  // A platform made from the raw text "linux" equals the named one. Case counts, so "Linux" does
  // not.
  otherLinux.platform = AgentPlatform::otherText("linux");
  EXPECT_EQ(otherLinux, HostIdentity::linux());
  otherLinux.platform = AgentPlatform::otherText("Linux");
  EXPECT_NE(otherLinux, HostIdentity::linux());
  HostIdentity newer = HostIdentity::linux();
  newer.minClientProtocol = "3.6";
  EXPECT_NE(newer, HostIdentity::linux());
  // No minimum at all differs from "3.5" just as another number does.
  newer.minClientProtocol.reset();
  EXPECT_NE(newer, HostIdentity::linux());
  HostIdentity previews = HostIdentity::linux();
  previews.capabilities->previews = false;
  EXPECT_NE(previews, HostIdentity::linux());
}

}  // namespace
}  // namespace mobrel::kit
