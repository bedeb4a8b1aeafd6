/*
 * Checks how the Codex databases and the codex executable are picked, using real files under a
 * fresh temporary directory. A test builds a small tree with touch, asks CodexPaths for its answer
 * and compares that with a path from the tree or with nullopt. Executable lookups go through
 * probe, which fixes the application list and the search-path result, so a codex installed on the
 * machine can't change the outcome.
 */
#include "connectors/codex/codex_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;

class CodexPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's trees.
    root = fs::temp_directory_path() / ("codex-paths-" + std::to_string(std::random_device()()));
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  void touch(const fs::path& path, bool executable = false) {
    // An ofstream creates no directories, so the parents must exist first. The stream below is a
    // temporary, closed at the end of its statement, before the permissions change.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    if (executable) fs::permissions(path, fs::perms::owner_all);
  }

  CodexFileProbe probe(std::optional<std::string> onPath, std::vector<std::string> applications = {}) {
    // Everything but the two members set below stays as the system probe has it.
    CodexFileProbe p = CodexFileProbe::system();
    p.applicationExecutables = std::move(applications);
    p.locateOnSearchPath = [onPath] { return onPath; };
    return p;
  }

  fs::path root;
};

TEST_F(CodexPathsTest, LatestDatabaseComparesNumbersAndIgnoresOtherNames) {
  // As text "state_5" sorts after "state_12", so picking 12 proves a numeric comparison.
  // "state_99x" would win if text after the digits were tolerated.
  for (const char* name : {"state_5.sqlite", "state_12.sqlite", "state.sqlite", "state_.sqlite", "state_abc.sqlite",
                           "state_5.sqlite-wal", "states_5.sqlite", "state_99x.sqlite", "thread_history_3.sqlite"}) {
    touch(root / name);
  }
  CodexPaths paths{root};
  EXPECT_EQ(paths.latestStateDatabase(), root / "state_12.sqlite");
  EXPECT_EQ(paths.latestHistoryDatabase(), root / "thread_history_3.sqlite");
  EXPECT_EQ(paths.latestDatabase("nothing"), std::nullopt);
  EXPECT_EQ((CodexPaths{root / "missing"}).latestStateDatabase(), std::nullopt);

  // The only candidate has a negative number and must still be found; a search whose maximum
  // started at 0 would miss it.
  const fs::path negative = root / "neg";
  touch(negative / "state_-3.sqlite");
  EXPECT_EQ((CodexPaths{negative}).latestStateDatabase(), negative / "state_-3.sqlite");
}

TEST_F(CodexPathsTest, ApplicationExecutablesComeFirstInTableOrder) {
  const std::string chatgpt = (root / "ChatGPT.app/Contents/Resources/codex-cli/bin/codex").string();
  const std::string codexApp = (root / "Codex.app/Contents/Resources/codex").string();
  touch(chatgpt, true);
  touch(codexApp, true);
  EXPECT_EQ(CodexPaths::locateCodexExecutable(probe("/usr/bin/codex", {chatgpt, codexApp})), chatgpt);
  // The first entry doesn't exist, so the lookup moves on to the second, still ahead of the search
  // path.
  EXPECT_EQ(CodexPaths::locateCodexExecutable(probe("/usr/bin/codex", {(root / "none").string(), codexApp})), codexApp);
  EXPECT_EQ(CodexPaths::locateCodexExecutable(probe(std::nullopt)), std::nullopt);
}

TEST_F(CodexPathsTest, AnNpmShimIsReplacedByItsNativeExecutable) {
  const fs::path scope = root / "lib/node_modules/@openai";
  const fs::path shim = scope / "codex/bin/codex.js";
  touch(shim, true);
  const fs::path link = root / "bin/codex";
  fs::create_directories(link.parent_path());
  fs::create_symlink(shim, link);

  // No native executable anywhere: the link found on the path, unresolved.
  EXPECT_EQ(CodexPaths::locateCodexExecutable(probe(link.string())), link.string());

  // The platform package beside the main package (candidate 2).
  const CodexNativePlatform platform = codexNativePlatform();
  const fs::path beside = scope / ("codex-" + std::string(platform.packageSuffix)) / "vendor" /
                          std::string(platform.triple) / "bin/codex";
  touch(beside, true);
  EXPECT_EQ(CodexPaths::locateCodexExecutable(probe(link.string())), beside.string());

  // A platform package nested in the main package wins over it (candidate 1).
  const fs::path nested = scope / "codex/node_modules/@openai" / ("codex-" + std::string(platform.packageSuffix)) /
                          "vendor" / std::string(platform.triple) / "codex/codex";
  // The package beside it is still on disk, so this result shows precedence, not just that the
  // nested one is found.
  touch(nested, true);
  EXPECT_EQ(CodexPaths::locateCodexExecutable(probe(link.string())), nested.string());
}

TEST_F(CodexPathsTest, AnExecutableThatIsNoShimIsReturnedAsFound) {
  // The link's target is a plain executable outside any npm package. The expected answer is the
  // link itself, not the file it resolves to.
  const fs::path real = root / "Cellar/codex/1.0/bin/codex";
  touch(real, true);
  const fs::path link = root / "bin/codex";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);
  EXPECT_EQ(CodexPaths::locateCodexExecutable(probe(link.string())), link.string());
}

TEST_F(CodexPathsTest, BundledExecutable) {
  const fs::path bundle = root / "Codex.app";
  EXPECT_EQ(CodexPaths::bundledExecutable(bundle), std::nullopt);
  touch(bundle / "Contents/Resources/codex", true);
  EXPECT_EQ(CodexPaths::bundledExecutable(bundle), (bundle / "Contents/Resources/codex").string());
  // Both layouts exist from here on, so the last check shows that codex-cli/bin/codex is preferred
  // to the older file made above.
  touch(bundle / "Contents/Resources/codex-cli/bin/codex", true);
  EXPECT_EQ(CodexPaths::bundledExecutable(bundle), (bundle / "Contents/Resources/codex-cli/bin/codex").string());
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex
