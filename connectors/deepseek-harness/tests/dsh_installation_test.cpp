#include "connectors/deepseek-harness/dsh_installation.hpp"
#include "connectors/deepseek-harness/tests/dsh_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace mobrel::connectors::dsh {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using testsupport::writeFile;
using mobrel::testing::TempDirectory;

void writeProgram(const fs::path& path, std::string_view body, fs::perms mode = fs::perms(0755)) {
  writeFile(path, "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(path, mode);
}

void writePackage(const fs::path& cache, const std::string& entry, const std::string& version,
                  const std::string& name = "@deepseek-ai/dsh", bool withBin = true) {
  const auto folder = cache / entry / "node_modules/@deepseek-ai/dsh";
  writeFile(folder / "package.json", "{\"name\":\"" + name + "\",\"version\":\"" + version + "\"}");
  if (withBin) writeFile(folder / "lib/bin.js", "console.log('dsh')\n");
}

DshInstallation::NodeVersion fixedNode(std::string version) {
  return [version](const std::string&) { return DshVersion::parse(version); };
}

TEST(DshVersionTest, ParsesAndOrdersLikeSemanticVersions) {
  EXPECT_FALSE(DshVersion::parse("v22.15.0"));
  EXPECT_FALSE(DshVersion::parse("1.4"));
  EXPECT_FALSE(DshVersion::parse("1.2.3-"));
  EXPECT_FALSE(DshVersion::parse("1.2.3-rc..1"));
  EXPECT_FALSE(DshVersion::parse("1.2.-3"));
  const auto withBuild = DshVersion::parse("1.4.0-beta.2+exp.7");
  ASSERT_TRUE(withBuild);
  EXPECT_EQ(withBuild->description(), "1.4.0-beta.2");
  const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2",
                                              "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.10.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto a = DshVersion::parse(ascending[i]), b = DshVersion::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_TRUE(*a < *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_FALSE(*b < *a) << ascending[i + 1] << " < " << ascending[i];
  }
}

TEST(DshVersionTest, NodeVersionProbeReadsTheProgramsOwnAnswer) {
  TempDirectory dir("dsh-node");
  struct Case {
    std::string output;
    bool usable;
  };
  const std::vector<Case> cases = {{"v22.14.1", false}, {"22.14.1", false}, {"v22.15.0", true},
                                   {"v23.0.0-nightly.1", true}, {"22.15", false}};
  int n = 0;
  for (const auto& c : cases) {
    const auto path = dir.path() / ("node" + std::to_string(n++));
    writeProgram(path, "echo " + c.output);
    const auto version = DshInstallation::probeNodeVersion(path.string());
    EXPECT_EQ(version && *version >= DshVersion::minimumNode(), c.usable) << c.output;
  }
  writeProgram(dir.path() / "failing", "echo v24.0.0; exit 1");
  EXPECT_FALSE(DshInstallation::probeNodeVersion((dir.path() / "failing").string()));
}

TEST(DshInstallationTest, NewestNpxPackageWinsAndBrokenOnesAreSkipped) {
  TempDirectory dir("dsh-npx");
  const auto cache = dir.path() / "_npx";
  writePackage(cache, "a1", "1.0.0-rc.1");
  writePackage(cache, "b2", "1.0.0");
  writePackage(cache, "c3", "2.0.0", "@deepseek-ai/other");
  writePackage(cache, "d4", "3.0.0", "@deepseek-ai/dsh", false);
  writePackage(cache, "e5", "1.0.0");
  const auto found = DshPaths::newestNpxPackage(cache);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->directory, cache / "b2/node_modules/@deepseek-ai/dsh");  // a tie keeps the first name
  EXPECT_EQ(found->version.description(), "1.0.0");
  EXPECT_FALSE(DshPaths::newestNpxPackage(dir.path() / "missing"));
}

TEST(DshInstallationTest, DetectionOrderAndTheConfiguredProgram) {
  TempDirectory dir("dsh-detect");
  const auto cache = dir.path() / "_npx";
  writePackage(cache, "x", "1.2.0");
  writeProgram(dir.path() / "bin/node", "echo v22.15.0");
  writeProgram(dir.path() / "bin/dsh", "exit 0");
  writeProgram(dir.path() / "mine/dsh", "exit 0");
  DshInstallation::DetectOptions options{
      .lookup = [](std::string_view) { return std::optional<std::string>(); },
      .npxCache = cache,
      .bundles = {},
      .nodes = {(dir.path() / "bin/node").string()},
      .nodeVersion = fixedNode("22.15.0"),
  };
  auto npx = DshInstallation::detect(options);
  ASSERT_TRUE(npx);
  EXPECT_EQ(npx->kind, DshInstallation::Kind::npxCache);
  EXPECT_EQ(npx->executable, (dir.path() / "bin/node").string());
  EXPECT_EQ(npx->acpArguments(), (std::vector<std::string>{
                                     (cache / "x/node_modules/@deepseek-ai/dsh/lib/bin.js").string(), "--profile", "acp"}));
  EXPECT_EQ(npx->version, "1.2.0");

  options.nodeVersion = fixedNode("22.14.1");
  EXPECT_FALSE(DshInstallation::detect(options)) << "an npm package cannot run without a new enough node";

  options.nodeVersion = fixedNode("22.15.0");
  options.lookup = [&](std::string_view) { return std::optional<std::string>((dir.path() / "bin/dsh").string()); };
  auto binary = DshInstallation::detect(options);
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->kind, DshInstallation::Kind::binary);
  EXPECT_EQ(binary->executable, (dir.path() / "bin/dsh").string());
  EXPECT_EQ(binary->node, (dir.path() / "bin/node").string()) << "the node beside dsh";
  EXPECT_EQ(binary->acpArguments(), (std::vector<std::string>{"--profile", "acp"}));

  options.configured = (dir.path() / "mine/dsh").string();
  auto configured = DshInstallation::detect(options);
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->executable, (dir.path() / "mine/dsh").string()) << "a configured program wins over the search";
  options.configured = (dir.path() / "mine/missing").string();
  EXPECT_FALSE(DshInstallation::detect(options)) << "a broken configured program is not silently replaced";
}

// A program that another user could rewrite would run that user's code as us: never taken.
TEST(DshInstallationTest, ProgramsOthersMayChangeAreNotRun) {
  TempDirectory dir("dsh-owner");
  const auto cache = dir.path() / "_npx";
  writeProgram(dir.path() / "shared/dsh", "exit 0", fs::perms(0775));
  writeProgram(dir.path() / "world/dsh", "exit 0", fs::perms(0757));
  writeProgram(dir.path() / "bin/node", "echo v22.15.0", fs::perms(0777));
  EXPECT_FALSE(DshInstallation::isTrustedExecutable(dir.path() / "shared/dsh"));
  EXPECT_FALSE(DshInstallation::isTrustedExecutable(dir.path() / "world/dsh"));
  EXPECT_FALSE(DshInstallation::findNode({(dir.path() / "bin/node").string()}, fixedNode("22.15.0")));
  writeProgram(dir.path() / "foreign/dsh", "exit 0");
  if (::chown((dir.path() / "foreign/dsh").c_str(), 65534, 65534) == 0) {
    EXPECT_FALSE(DshInstallation::isTrustedExecutable(dir.path() / "foreign/dsh")) << "owned by another user";
  }
  writeProgram(dir.path() / "ok/dsh", "exit 0");
  EXPECT_TRUE(DshInstallation::isTrustedExecutable(dir.path() / "ok/dsh"));

  DshInstallation::DetectOptions options{
      .lookup = [&](std::string_view) { return std::optional<std::string>((dir.path() / "world/dsh").string()); },
      .npxCache = cache,
      .nodes = {},
      .nodeVersion = fixedNode("22.15.0"),
  };
  EXPECT_FALSE(DshInstallation::detect(options));
}

TEST(DshInstallationTest, ProbeCachesUntilRefreshed) {
  int runs = 0;
  DshInstallationProbe probe([&] {
    ++runs;
    return std::optional<DshInstallation>();
  });
  EXPECT_FALSE(probe.installation());
  EXPECT_FALSE(probe.installation());
  EXPECT_EQ(runs, 1);
  probe.refresh();
  EXPECT_EQ(runs, 2);
}

TEST(DshInstallationTest, PathsUnderTheHome) {
  TempDirectory dir("dsh-paths");
  const DshPaths paths{dir.path() / ".dsh"};
  EXPECT_EQ(paths.childEnvironment(), (std::map<std::string, std::string>{{"DSH_HOME", (dir.path() / ".dsh").string()}}));
  EXPECT_EQ(paths.projectionCacheFile("s1"), dir.path() / ".dsh/storages/session_projcache/sessions/s1.json");
  writeFile(paths.home / "sessions", "not a folder");
  EXPECT_FALSE(paths.hasSessionsDirectory());
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::dsh
