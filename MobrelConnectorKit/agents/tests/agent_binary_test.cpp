/*
 * Checks where an agent program is looked up on disk, which environment its child process gets,
 * and where some agents keep their state. The fixture tests plant files under a temporary home and
 * then ask AgentBinary for a path, so the order of planting matters: a file in a higher-ranking
 * folder displaces an earlier answer. The comparison and environment tests pass strings or maps
 * directly and need no home. Version comparison feeds the order of the node folders, and the
 * folders of a found program feed the PATH of its child.
 */
#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/tests/kit_test_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using testsupport::TempHome;
using Strings = std::vector<std::string>;

// A name no real installation has, so the system folders never answer.
constexpr const char* kAgent = "mobrel-test-agent-7f3a";

// GoogleTest builds a new fixture object for each test, so a program planted by one test can't
// answer a lookup in another.
class AgentBinaryTest : public ::testing::Test {
 protected:
  // Gives the full path of the program in a home-relative folder: under(".bun/bin") is
  // <home>/.bun/bin/mobrel-test-agent-7f3a. The result names the program itself, not the folder
  // that holds it.
  std::string under(const std::string& relative) { return (home.home() / relative / kAgent).string(); }
  TempHome home;
};

TEST_F(AgentBinaryTest, SearchesTheFixedDirectoriesInOrderWithTheTildeExpanded) {
  EXPECT_EQ(AgentBinary::locate(kAgent), std::nullopt);
  // The lower-ranking folder is filled first. It answers while it is alone and loses once
  // .local/bin has the program too, which proves the order and not just that both are searched.
  TempHome::writeExecutable(under(".bun/bin"));
  EXPECT_EQ(AgentBinary::locate(kAgent), under(".bun/bin"));
  TempHome::writeExecutable(under(".local/bin"));
  EXPECT_EQ(AgentBinary::locate(kAgent), under(".local/bin"));
  // Callers' own directories come first.
  const fs::path extra = home.root() / "extra";
  TempHome::writeExecutable(extra / kAgent);
  EXPECT_EQ(AgentBinary::locate(kAgent, {extra.string()}), (extra / kAgent).string());
  // A caller's folder without the program doesn't end the search; the fixed folders are still
  // tried after it.
  EXPECT_EQ(AgentBinary::locate(kAgent, {(home.root() / "empty").string()}), under(".local/bin"));
}

TEST_F(AgentBinaryTest, EachStandardDirectoryIsSearched) {
  for (const std::string dir : {".npm-global/bin", ".volta/bin", ".local/share/pnpm", ".linuxbrew/bin"}) {
    SCOPED_TRACE(dir);
    const std::string path = under(dir);
    TempHome::writeExecutable(path);
    EXPECT_EQ(AgentBinary::locate(kAgent), path);
    // Without this removal the program planted in this pass could answer for the folder of the
    // next one.
    fs::remove(path);
  }
  const auto& standard = AgentBinary::standardSearchDirectories();
  // Planting files in system folders is no option for a test, so these are only checked for
  // membership. The list keeps "~" as written; expansion happens during the lookup.
  for (const std::string dir : {"/usr/local/bin", "/usr/bin", "/home/linuxbrew/.linuxbrew/bin", "~/.local/bin"}) {
    EXPECT_NE(std::find(standard.begin(), standard.end(), dir), standard.end()) << dir;
  }
}

TEST_F(AgentBinaryTest, OnlyExecutableRegularFilesCount) {
  TempHome::writeFile(under(".local/bin"), "not a program", 0644);
  fs::create_directories(under(".bun/bin"));  // a folder with the program's name
  EXPECT_EQ(AgentBinary::locate(kAgent), std::nullopt);
  // The two unusable entries are still in place, so the search has to pass over them instead of
  // stopping at the first matching name.
  TempHome::writeExecutable(under(".volta/bin"));
  EXPECT_EQ(AgentBinary::locate(kAgent), under(".volta/bin"));
}

TEST_F(AgentBinaryTest, TheHostsOwnPathIsNeverSearched) {
  const fs::path onPath = home.root() / "opt-local-bin";
  TempHome::writeExecutable(onPath / kAgent);
  // The program is executable and its folder leads PATH, so nullopt here means that PATH was not
  // consulted.
  home.set("PATH", onPath.string() + ":/usr/bin:/bin");
  EXPECT_EQ(AgentBinary::locate(kAgent), std::nullopt);
}

TEST_F(AgentBinaryTest, NamesThatCouldLeaveTheDirectoriesAreRefused) {
  // Seen from .local/bin, "../tool/x" leads to exactly this file. It really exists, so a lookup
  // that merely joined folder and name would find it.
  TempHome::writeExecutable(home.home() / ".local" / "tool" / "x");
  // The explicit length 4 keeps the NUL inside the last name; a C string function would stop there
  // and see just "sh".
  for (const std::string& name : Strings{"../tool/x", "", ".", "..", "/bin/sh", std::string("sh\0x", 4)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(AgentBinary::locate(name), std::nullopt);
  }
}

TEST_F(AgentBinaryTest, NodeVersionsNewestFirstByNumber) {
  const fs::path root = home.home() / ".nvm" / "versions" / "node";
  // As text "v9.11.2" would sort above "v20.11.1", because '9' is greater than '2'. Only a
  // comparison by number puts v20 first.
  for (const std::string version : {"v9.11.2", "v18.20.4", "v20.11.1"}) TempHome::writeExecutable(root / version / "bin" / kAgent);
  // A stray plain file is not filtered out: it gets "/bin" appended like a version folder and
  // sorts last, where the lookup finds no program.
  TempHome::writeFile(root / ".DS_Store");
  EXPECT_EQ(AgentBinary::locate(kAgent), (root / "v20.11.1" / "bin" / kAgent).string());
  EXPECT_EQ(AgentBinary::nvmBinDirectories(),
            (Strings{(root / "v20.11.1/bin").string(), (root / "v18.20.4/bin").string(),
                     (root / "v9.11.2/bin").string(), (root / ".DS_Store/bin").string()}));
  // The fixed directories still come before any node version.
  TempHome::writeExecutable(under(".local/bin"));
  EXPECT_EQ(AgentBinary::locate(kAgent), under(".local/bin"));
}

TEST_F(AgentBinaryTest, WithoutNodeVersionsNothingIsReported) {
  EXPECT_TRUE(AgentBinary::nvmBinDirectories().empty());
  EXPECT_EQ(AgentBinary::locate(kAgent), std::nullopt);
}

TEST_F(AgentBinaryTest, TheNpmPrefixOfNpmrcIsSearched) {
  struct Case {
    std::string npmrc;
    std::optional<std::string> directory;  // relative to home
  };
  // Spaces around key and value, quotes and a trailing carriage return are dropped, the last
  // prefix line wins, a relative prefix is ignored, and both ";" and "#" start a comment. "/bin"
  // is appended to the prefix.
  const std::vector<Case> cases{
      {"prefix=~/.npm-custom\n", ".npm-custom/bin"},
      {"; comment\nfund=false\n  prefix = \"~/.npm-quoted\"\r\n", ".npm-quoted/bin"},
      {"prefix=~/.first\nprefix=~/.second\n", ".second/bin"},
      {"prefix=relative/dir\n", std::nullopt},
      {"# prefix=~/.npm-custom\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.npmrc);
    TempHome::writeFile(home.home() / ".npmrc", c.npmrc);
    if (c.directory) {
      EXPECT_EQ(AgentBinary::npmPrefixBinDirectories(), Strings{(home.home() / *c.directory).string()});
    } else {
      EXPECT_TRUE(AgentBinary::npmPrefixBinDirectories().empty());
    }
  }
  // An absolute prefix outside the home, this time followed through the whole lookup and not just
  // the folder list.
  TempHome::writeFile(home.home() / ".npmrc", "prefix=" + (home.root() / "npm").string() + "\n");
  TempHome::writeExecutable(home.root() / "npm" / "bin" / kAgent);
  EXPECT_EQ(AgentBinary::locate(kAgent), (home.root() / "npm" / "bin" / kAgent).string());
}

TEST(AgentBinaryOrderTest, CompareNumerically) {
  struct Case {
    std::string a, b;
    int sign;
  };
  // Runs of digits count as numbers, so "v1.02" equals "v1.2" and "v1.10" beats "v1.9". A text
  // that is a prefix of the other sorts first. The long number exceeds a signed 64-bit integer and
  // must still compare correctly.
  for (const auto& c : std::vector<Case>{{"v20.11.1", "v9.11.2", 1},
                                         {"v18.20.4", "v20.11.1", -1},
                                         {"v1.2", "v1.2", 0},
                                         {"v1.02", "v1.2", 0},
                                         {"v1.10", "v1.9", 1},
                                         {"v1", "v1.0", -1},
                                         {"a", "b", -1},
                                         {"12345678901234567890", "9", 1}}) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    const int r = AgentBinary::compareNumerically(c.a, c.b);
    // Reduces the result to -1, 0 or 1, since only its sign matters: 5 gives 1 - 0 = 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

TEST_F(AgentBinaryTest, ExecutableDirectoriesFollowLinks) {
  const fs::path package = home.root() / "lib" / "node_modules" / "codex" / "bin";
  TempHome::writeExecutable(package / "codex.js");
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(package / "codex.js", bin / "codex");
  // The link's own folder comes first, then the folder of the file it points to. Where both are
  // the same folder, as in the next check, it is listed once.
  EXPECT_EQ(AgentBinary::executableDirectories((bin / "codex").string()), (Strings{bin.string(), package.string()}));
  EXPECT_EQ(AgentBinary::executableDirectories((package / "codex.js").string()), Strings{package.string()});
  EXPECT_EQ(AgentBinary::executableDirectories("/opt/homebrew/bin/codex"), Strings{"/opt/homebrew/bin"});

  // The link's folder already stands second in this PATH. It moves to the front instead of
  // appearing twice, and /usr/bin follows the two program folders.
  const auto env = AgentBinary::childEnvironment((bin / "codex").string(), {}, {{"PATH", "/usr/bin:" + bin.string()}});
  EXPECT_EQ(env.at("PATH"), bin.string() + ":" + package.string() + ":/usr/bin");
}

TEST(AgentBinaryEnvironmentTest, ChildEnvironmentPutsTheExecutablesFoldersFirst) {
  using Env = AgentBinary::Environment;
  struct Case {
    std::string name;
    Env extra, base;
    std::string path;
  };
  // Only the program's own folder is removed from the rest of PATH before it goes in front, which
  // is why "/bin:/bin" survives. A missing PATH and an empty one differ: the first gets the
  // fallback list, the second nothing more. A PATH in extra is used verbatim, without the
  // program's folder.
  const std::vector<Case> cases{
      {"repeats and empty entries go", {}, {{"PATH", "/usr/bin::/opt/homebrew/bin:/bin"}}, "/opt/homebrew/bin:/usr/bin:/bin"},
      {"no PATH: the fallback", {}, {{"HOME", "/h"}}, "/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"an empty PATH is kept as empty", {}, {{"PATH", ""}}, "/opt/homebrew/bin"},
      {"duplicates among the rest stay", {}, {{"PATH", ":/bin:/bin:"}}, "/opt/homebrew/bin:/bin:/bin"},
      {"an extra PATH wins", {{"PATH", "/mine"}}, {{"PATH", "/usr/bin"}}, "/mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Env env = AgentBinary::childEnvironment("/opt/homebrew/bin/codex", c.extra, c.base);
    EXPECT_EQ(env.at("PATH"), c.path);
    for (const auto& [key, value] : c.base) {
      if (key != "PATH") {
        EXPECT_EQ(env.at(key), value);
      }
    }
  }
  const Env merged = AgentBinary::childEnvironment("/x/tool", {{"A", "extra"}, {"B", "new"}},
                                                   {{"A", "base"}, {"C", "kept"}, {"PATH", "/bin"}});
  EXPECT_EQ(merged, (Env{{"A", "extra"}, {"B", "new"}, {"C", "kept"}, {"PATH", "/x:/bin"}}));
}

TEST(AgentBinaryEnvironmentTest, ProcessEnvironmentReadsTheRealOne) {
  ::setenv("MOBREL_KIT_TEST_VARIABLE", "a=b", 1);
  // The value contains "=", so an entry must be split at its first "=" only.
  EXPECT_EQ(AgentBinary::processEnvironment().at("MOBREL_KIT_TEST_VARIABLE"), "a=b");
  ::unsetenv("MOBREL_KIT_TEST_VARIABLE");
}

TEST_F(AgentBinaryTest, AgentStatePaths) {
  // The default paths derive from the home folder, so the object is made inside the test, where
  // the fixture's home already exists.
  const PiPaths pi;
  EXPECT_EQ(pi.agentDirectory, home.home() / ".pi" / "agent");
  EXPECT_EQ(pi.sessionsDirectory(), home.home() / ".pi" / "agent" / "sessions");
  EXPECT_FALSE(pi.directoryExists());
  fs::create_directories(pi.agentDirectory);
  // The same const object now answers differently, so the disk is checked on each call and not
  // once at construction.
  EXPECT_TRUE(pi.directoryExists());

  const HermesPaths hermes;
  EXPECT_EQ(hermes.hermesHome, home.home() / ".hermes");
  fs::create_directories(hermes.hermesHome);
  EXPECT_TRUE(hermes.directoryExists());
  EXPECT_EQ(hermes.stateDatabase(), std::nullopt);
  fs::create_directories(hermes.hermesHome / "state.db");  // a folder is not the database
  EXPECT_EQ(hermes.stateDatabase(), std::nullopt);
  fs::remove(hermes.hermesHome / "state.db");
  TempHome::writeFile(hermes.hermesHome / "state.db");
  EXPECT_EQ(hermes.stateDatabase(), hermes.hermesHome / "state.db");

  const OpenClawPaths openClaw;
  EXPECT_EQ(openClaw.configFile(), home.home() / ".openclaw" / "openclaw.json");
  EXPECT_EQ(OpenClawPaths::defaultGatewayPort, 18789);
  TempHome::writeFile(openClaw.stateDirectory);  // a plain file where the folder should be
  EXPECT_FALSE(openClaw.directoryExists());

  // configFile() is derived from stateDirectory, so overriding that one member moves the file
  // along with it.
  const OpenClawPaths elsewhere{.stateDirectory = home.root() / "claw"};
  EXPECT_EQ(elsewhere.configFile(), home.root() / "claw" / "openclaw.json");
}

}  // namespace
}  // namespace mobrel::kit
