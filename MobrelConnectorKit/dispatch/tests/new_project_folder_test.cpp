/*
 * Exercises parent validation and project folder creation against a real file system, comparing
 * refusal texts, returned paths and what ends up on disk. gtest builds the fixture anew for each
 * test, so folders left by one test can't affect another. Refusals arrive as NewProjectFolderError
 * and are turned into text by refusalOf; successes are path strings. A chosen parent goes through
 * validateParent first, and its return value is what create receives; without a parent the folder
 * goes under the projects root.
 */
#include "MobrelConnectorKit/dispatch/new_project_folder.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include "MobrelConnectorKit/dispatch/tests/dispatcher_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace mobrel::kit::dispatchtest {
namespace MOBREL_UNITY_ID {

// An empty result means that nothing was thrown, so a missing refusal shows up as a text mismatch.
// Exceptions of other types pass through and fail the test.
std::string refusalOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const NewProjectFolderError& e) {
    return e.what();
  }
  return "";
}

struct NewProjectFolderTest : ::testing::Test {
  // Must stay declared before home and root, whose initialisers read dir.path().
  TempFolder dir;
  fs::path home = dir.path() / "home";
  fs::path root = dir.path() / "root";
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(root);
  }
  std::string create(const std::string& name, std::optional<std::string> parent = std::nullopt,
                     std::optional<std::string> projectsRoot = std::nullopt) {
    // Only an absent projectsRoot falls back to root; an empty string would be passed on as given.
    // The test of an unset root therefore has to call NewProjectFolder::create directly.
    return NewProjectFolder::create(name, parent, projectsRoot ? projectsRoot : std::optional(root.string()),
                                    home.string());
  }
};

TEST_F(NewProjectFolderTest, ParentChecksInOrder) {
  std::ofstream(dir.path() / "file") << "x";
  const std::string file = (dir.path() / "file").string();
  const std::string missing = (dir.path() / "nope").string();
  // The first case uses a folder that exists, so only the false flag can cause its refusal. In "
  // /x" the leading space counts: the path isn't trimmed and so isn't absolute.
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[&] { NewProjectFolder::validateParent(root.string(), false); }, "这台电脑不支持选择新项目的位置"},
      {[&] { NewProjectFolder::validateParent("relative/dir", true); }, "新项目的位置必须是完整路径：relative/dir"},
      {[&] { NewProjectFolder::validateParent("~/code", true); }, "新项目的位置必须是完整路径：~/code"},
      {[&] { NewProjectFolder::validateParent(" /x", true); }, "新项目的位置必须是完整路径： /x"},
      {[&] { NewProjectFolder::validateParent(missing, true); }, "放新项目的文件夹不存在：" + missing},
      {[&] { NewProjectFolder::validateParent(missing + "/deeper", true); },
       "放新项目的文件夹不存在：" + missing + "/deeper"},
      {[&] { NewProjectFolder::validateParent(file, true); }, "放新项目的位置不是文件夹：" + file},
  };
  for (const auto& [body, text] : cases) EXPECT_EQ(refusalOf(body), text);
}

TEST_F(NewProjectFolderTest, ParentIsResolvedBeforeItIsChecked) {
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  EXPECT_EQ(NewProjectFolder::validateParent((dir.path() / "alias").string(), true), (dir.path() / "real").string());
  EXPECT_EQ(NewProjectFolder::validateParent((dir.path() / "real" / ".." / "root" / ".").string(), true), root.string());
  // A link to a file is judged by what it names.
  std::ofstream(dir.path() / "f") << "x";
  fs::create_symlink(dir.path() / "f", dir.path() / "flink");
  // The message quotes the path as the caller gave it, flink, and not the file it leads to.
  EXPECT_EQ(refusalOf([&] { NewProjectFolder::validateParent((dir.path() / "flink").string(), true); }),
            "放新项目的位置不是文件夹：" + (dir.path() / "flink").string());
}

TEST_F(NewProjectFolderTest, UnwritableParentIsRefused) {
  // Root bypasses permission bits, so the refusal would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write everywhere";
  const auto locked = dir.path() / "locked";
  // Mode 0555 keeps read and search but drops write. The folder stays empty, so deleting it needs
  // write permission only on its parent and the mode needn't be restored.
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0555);
  EXPECT_EQ(refusalOf([&] { NewProjectFolder::validateParent(locked.string(), true); }),
            "没有权限在这个文件夹里新建项目：" + locked.string());
}

TEST_F(NewProjectFolderTest, NameRules) {
  const std::string rule = "」不能用：只能是一层文件夹名，不能含 / \\ :，也不能以 . 开头";
  // "a\x01" and "b" are separate literals because \x01b would be read as a single hex escape. The
  // 81-character name is one over the limit; 80 is accepted below.
  const std::vector<std::string> bad{".hidden", "a/b", "a:b", "a\\b", "a\x01" "b", "   ", "", std::string(81, 'n'), ".."};
  for (const auto& name : bad) {
    // Messages quote the trimmed name, so "   " is reported as 「」.
    const std::string trimmed = protocol::unicode::trimmed(name);
    EXPECT_EQ(refusalOf([&] { create(name); }), "项目名「" + trimmed + rule) << name;
  }
  // Has to run before the 80-character name is created, which puts the first entry in root.
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(create(std::string(80, 'n')), (root / std::string(80, 'n')).string());
}

TEST_F(NewProjectFolderTest, TrimmedNameIsCreatedAndNamedInMessages) {
  EXPECT_EQ(create("  demo \n"), (root / "demo").string());
  EXPECT_TRUE(fs::is_directory(root / "demo"));
  // " demo " collides only once trimmed. A plain file of that name, as with notes below, gets the
  // same refusal as a folder.
  EXPECT_EQ(refusalOf([&] { create(" demo "); }), "「demo」已经存在了，请直接从项目列表里选它");
  std::ofstream(root / "notes") << "x";
  EXPECT_EQ(refusalOf([&] { create("notes"); }), "「notes」已经存在了，请直接从项目列表里选它");
}

TEST_F(NewProjectFolderTest, ProjectsRootIsExpandedAndCreatedWithTheFolder) {
  EXPECT_EQ(refusalOf([&] { NewProjectFolder::create("x", std::nullopt, std::nullopt, home.string()); }),
            "这台电脑没有设置新项目的存放目录");
  EXPECT_EQ(refusalOf([&] { NewProjectFolder::create("x", std::nullopt, std::string(), home.string()); }),
            "这台电脑没有设置新项目的存放目录");
  // Unlike a chosen parent, the projects root may start with "~", which expands to the home passed
  // in. Code and new don't exist yet and are created along with app.
  EXPECT_EQ(NewProjectFolder::create("app", std::nullopt, std::string("~/Code/new"), home.string()),
            (home / "Code" / "new" / "app").string());
  EXPECT_TRUE(fs::is_directory(home / "Code" / "new" / "app"));
  // The returned path is the base as given plus the name, not a standardised form.
  const std::string base = root.string() + "/./sub/";
  EXPECT_EQ(NewProjectFolder::create("p", std::nullopt, base, home.string()), root.string() + "/./sub/p");
  EXPECT_TRUE(fs::is_directory(root / "sub" / "p"));
}

TEST_F(NewProjectFolderTest, ALinkPlantedAtTheNameIsReportedNotFollowed) {
  const auto elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, root / "trap");
  EXPECT_EQ(refusalOf([&] { create("trap"); }), "「trap」已经存在了，请直接从项目列表里选它");
  // The link's target doesn't exist, so a check that follows links would call the name free. The
  // link itself occupies it.
  fs::create_directory_symlink(dir.path() / "dangling-target", root / "dangling");
  EXPECT_EQ(refusalOf([&] { create("dangling"); }), "「dangling」已经存在了，请直接从项目列表里选它");
  EXPECT_FALSE(fs::exists(dir.path() / "dangling-target"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(NewProjectFolderTest, AParentSwappedForALinkAfterItsCheckIsRefused) {
  const auto chosen = dir.path() / "chosen";
  fs::create_directories(chosen);
  const std::string parent = NewProjectFolder::validateParent(chosen.string(), true);
  const auto elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // fs::remove succeeds because chosen is still empty; the link then takes over the exact path
  // that validateParent returned.
  fs::remove(chosen);
  fs::create_directory_symlink(elsewhere, chosen);
  // The link leads to an existing folder, so following it would put app in elsewhere. The earlier
  // validation doesn't carry over: create has to notice the swap itself.
  const auto text = refusalOf([&] { NewProjectFolder::create("app", parent, std::nullopt, home.string()); });
  EXPECT_TRUE(text.starts_with("建不了项目文件夹：")) << text;
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(NewProjectFolderTest, ChosenParentGetsTheFolder) {
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  const auto parent = NewProjectFolder::validateParent((dir.path() / "alias").string(), true);
  // A parent is enough without a projects root. The result lies under real, not alias, because
  // validateParent returned the resolved path.
  EXPECT_EQ(NewProjectFolder::create("web", parent, std::nullopt, home.string()), (dir.path() / "real" / "web").string());
  EXPECT_TRUE(fs::is_directory(dir.path() / "real" / "web"));
  EXPECT_FALSE(fs::exists(root / "web"));
}

}  // namespace
}  // namespace mobrel::kit::dispatchtest
