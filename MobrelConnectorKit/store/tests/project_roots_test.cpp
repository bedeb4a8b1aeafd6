/*
 * Checks the rule that decides whether a path lies outside any project, such as the home folder
 * itself, its standard folders, temporary folders and agent workspaces. isOutsideByText judges the
 * written path alone, while isOutside also judges the folder that the path resolves to. Tables of
 * paths cover the first, and a real folder tree with links covers the second.
 */
#include "MobrelConnectorKit/store/project_roots.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {
namespace fs = std::filesystem;
using protocol::TaskSource;

// A null path stands for one known only at run time; the loop that reads such a table must fill it
// in.
struct Case {
  const char* path;
  bool outside;
};

OutsideProjectRule ann() {
  return OutsideProjectRule{.homeDirectory = "/Users/ann",
                            .agentWorkspaces = {{TaskSource::openclaw, "~/openclaw-work"}},
                            .projectsRoot = "/Users/ann/Projects"};
}

TEST(OutsideProjectRule, TextRuleTable) {
  // Matches are exact after trimming blanks and trailing slashes: Documents is outside,
  // Documents/app is a project. Case counts, so /users/ann is not the home folder.
  const Case cases[] = {
      {"/Users/ann", true},
      {"/Users/ann/", true},
      {"  /Users/ann \n", true},
      {"~", true},
      {"~/", true},
      {"/Users/ann/code/app", false},
      {"/Users/ann/Desktop", true},
      {"/Users/ann/Downloads", true},
      {"/Users/ann/Documents", true},
      {"/Users/ann/Documents/app", false},
      {"/Users/ann/Desktop2", false},
      {"/", true},
      {"/tmp", true},
      {"/tmp/", true},
      {"/private/tmp", true},
      {"/tmp/build", false},
      {"/var/tmp", false},
      {"", true},
      {"   ", true},
      {"/Users/ann/openclaw-work", true},
      {"/Users/ann/Projects", true},
      {"/Users/ann/Projects/app", false},
      {"/users/ann", false},
  };
  const auto rule = ann();
  for (const auto& c : cases) {
    EXPECT_EQ(rule.isOutsideByText(c.path), c.outside) << c.path;
  }
}

TEST(OutsideProjectRule, EmptyHomeDoesNotExpandTheTilde) {
  OutsideProjectRule rule{.homeDirectory = ""};
  // With no home to put in its place the tilde remains plain text, while /tmp is recognised
  // without a home.
  EXPECT_FALSE(rule.isOutside("~"));
  EXPECT_TRUE(rule.isOutside("/tmp"));
}

TEST(OutsideProjectRule, RemovingTheWorkspaceMakesItAProjectAgain) {
  auto rule = ann();
  rule.agentWorkspaces.clear();
  EXPECT_FALSE(rule.isOutsideByText("/Users/ann/openclaw-work"));
  // An empty workspace path must match nothing, or it could turn ordinary projects away.
  OutsideProjectRule emptyWorkspace{.homeDirectory = "/Users/ann", .agentWorkspaces = {{TaskSource::pi, ""}}};
  EXPECT_FALSE(emptyWorkspace.isOutside(""  "/Users/ann/x"));
}

// The text rule alone lets dot segments, doubled separators and links through; the
// canonical form catches them.
TEST(OutsideProjectRule, CanonicalFormsCountLikeTheFolderTheyName) {
  char pattern[] = "/tmp/mobrel-roots-XXXXXX";
  // On macOS /tmp is itself a link, so the base is resolved first; otherwise the home folder would
  // differ from the canonical paths compared with it.
  const fs::path base = fs::canonical(::mkdtemp(pattern));
  const fs::path home = base / "home";
  fs::create_directories(home / "x");
  fs::create_directories(home / "Documents");
  fs::create_directories(base / "real-project");
  fs::create_directory_symlink(home, base / "home-link");
  fs::create_directory_symlink(base / "real-project", home / "project-link");

  OutsideProjectRule rule{.homeDirectory = home.string()};
  // ~/x/.. and ~/missing/.. both come down to home, though only x exists. The project link leads
  // out of home to an ordinary folder and stays a project.
  const Case cases[] = {
      {"~/x/..", true},
      {"~//Documents", true},
      {"~/./Downloads", true},   // does not exist: normalised as text
      {"~/missing/..", true},
      {nullptr, true},           // the link to home, below
      {"~/x", false},
      {"~/project-link", false},
  };
  for (const auto& c : cases) {
    const std::string path = c.path ? c.path : (base / "home-link").string();
    EXPECT_EQ(rule.isOutside(path), c.outside) << path;
  }
  EXPECT_FALSE(rule.isOutsideByText("~/x/.."));
  // With an error code remove_all reports a failure here instead of throwing, so clean-up cannot
  // fail the test.
  std::error_code ignored;
  fs::remove_all(base, ignored);
}

}  // namespace
}  // namespace mobrel::kit
