#include "MobrelAgentCore/previews/writable_search_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using Reason = WritableSearchFolder::Reason;

constexpr uid_t kOtherUser = 54321;  // in no user database: only the "others" bits apply to it
constexpr uid_t kThirdUser = 4242;

// The folders live beside the test's working folder, wherever that is (/tmp too): the check is
// given temporary folders of the test's own, so that what lies under the machine's /tmp can be
// told apart as anywhere else.
class WritableSearchFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto here = fs::current_path();
    std::string pattern = (here / "writable-search-folders-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    fs::permissions(base_, fs::perms(0755));
    std::string tmpPattern = (here / "writable-search-folders-tmp-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpPattern.data()), nullptr);
    tmp_ = tmpPattern;
  }
  void TearDown() override {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  SearchFolderCheck check(uid_t user, AgentWrites writes = AgentWrites::confinedToTask, fs::path worktree = {}) const {
    return {.project = base_ / "project",
            .worktree = worktree.empty() ? base_ / "worktree" : worktree,
            .user = user,
            .writes = writes,
            .temporary = std::vector<fs::path>{tmp_, base_ / "own-tmp"}};
  }

  fs::path folder(const std::string& name, unsigned mode = 0755, uid_t owner = ::geteuid()) {
    const auto path = base_ / name;
    fs::create_directories(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return path;
  }

  std::optional<Reason> judge(const std::string& entry, uid_t user, AgentWrites writes = AgentWrites::confinedToTask) {
    const auto found = writableSearchFolders({entry}, check(user, writes));
    if (found.empty()) return std::nullopt;
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().folder, entry);
    return found.front().reason;
  }

  fs::path base_;
  fs::path tmp_;
};

TEST_F(WritableSearchFoldersTest, EachFolderGetsTheFirstReasonThatApplies) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders owned by other users need root to make";
  const uid_t me = ::geteuid();
  folder("project/node_modules/.bin");
  folder("worktree/bin");
  folder("project2/bin");
  folder("plain");
  folder("own-tmp/bin");
  folder("groupw", 0775);
  folder("otherw", 0757);
  folder("sticky", 01777);
  folder("sticky/mine");
  folder("loose", 0777);
  folder("loose/sub");
  folder("foreign", 0755, kThirdUser);
  folder("foreign/sub");
  folder("theirs", 0755, kOtherUser);
  fs::create_directory_symlink(base_ / "project/node_modules/.bin", base_ / "into-project");
  fs::create_directory_symlink(base_ / "plain", base_ / "project/out-of-project");
  fs::create_directory_symlink(base_ / "plain", tmp_ / "link-in-tmp");
  fs::create_directory_symlink(base_ / "otherw", base_ / "to-otherw");
  fs::create_directory_symlink(base_ / "loose/sub", base_ / "to-loose-sub");
  fs::create_directory_symlink(tmp_, base_ / "to-tmp");
  std::ofstream(base_ / "afile") << "x";

  const std::string b = base_.string();
  struct Case {
    std::string entry;
    uid_t user;
    std::optional<Reason> expected;
  };
  const std::vector<Case> cases = {
      {b + "/project/node_modules/.bin", me, Reason::insideTask},
      {b + "/project/not-yet", me, Reason::insideTask},
      {b + "/worktree/bin/", me, Reason::insideTask},
      {b + "/into-project", me, Reason::insideTask},           // a link from outside, resolved
      {b + "/project/out-of-project", me, Reason::insideTask}, // a link the agent can re-point
      {b + "/project/../plain", me, std::nullopt},
      {b + "/project2/bin", me, std::nullopt},                 // a sibling, not inside
      {b + "/plain", me, std::nullopt},
      {b + "/plain", kOtherUser, std::nullopt},
      {tmp_.string(), me, Reason::temporary},
      {tmp_.string() + "/bin", me, Reason::temporary},
      {tmp_.string() + "/link-in-tmp", me, Reason::temporary}, // re-pointable by anyone
      {b + "/to-tmp/bin", me, Reason::temporary},              // where the link leads
      {b + "/own-tmp/bin", me, Reason::temporary},
      {b + "/groupw", me, Reason::writableByOthers},
      {b + "/otherw", me, Reason::writableByOthers},
      {b + "/to-otherw", me, Reason::writableByOthers},
      {b + "/sticky", me, Reason::writableByOthers},           // new names can still be planted
      {b + "/sticky/mine", me, std::nullopt},                  // only its owner may rename it
      {b + "/sticky/not-yet", me, Reason::writableByOthers},
      {b + "/loose/sub", me, Reason::writableByOthers},        // can be renamed away
      {b + "/to-loose-sub", me, Reason::writableByOthers},     // so can where the link leads
      {b + "/groupw/not-yet", kOtherUser, Reason::writableByOthers},
      {b + "/foreign", me, Reason::ownedByOther},
      {b + "/foreign/sub", me, Reason::ownedByOther},
      {b + "/foreign", kThirdUser, std::nullopt},              // the user's own
      {b + "/theirs", kThirdUser, Reason::ownedByOther},
      {b + "/plain/not-yet", me, Reason::creatable},
      {b + "/plain/not-yet/deeper", me, Reason::creatable},
      {b + "/plain/not-yet", kOtherUser, std::nullopt},       // root's folder, not its
      {b + "/theirs/not-yet", kOtherUser, Reason::creatable},
      {b + "/afile/bin", me, std::nullopt},
      {"bin", me, std::nullopt},
      {"", me, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge(c.entry, c.user), c.expected) << c.entry << " for user " << c.user;
  }
}

TEST_F(WritableSearchFoldersTest, ListsInSearchOrderOnceEach) {
  folder("project/bin");
  folder("plain");
  folder("groupw", 0775);
  const std::string b = base_.string();
  auto narrow = check(::geteuid());
  narrow.worktree.clear();
  const auto found = writableSearchFolders(
      {b + "/plain", b + "/groupw", "/usr/bin", b + "/project/bin", b + "/groupw/", tmp_.string(), b + "/project/bin"}, narrow);
  std::vector<WritableSearchFolder> expected = {
      {b + "/groupw", Reason::writableByOthers},
      {b + "/project/bin", Reason::insideTask},
      {tmp_.string(), Reason::temporary},
  };
  // The narrow rule counts what others may write: the user's own plain folder is not named.
  EXPECT_EQ(found, expected);
}

// For an agent without a sandbox its connector can tell, what its user may write counts: the
// user's own folder first on the search path (~/.local/bin) is named, /usr/bin is not. For a
// sandboxed one that folder is not the agent's to write.
TEST_F(WritableSearchFoldersTest, TheUsersOwnFoldersCountForAnAgentWithoutASandbox) {
  // As root the folders are given to another user, whose agent this is.
  const uid_t user = ::geteuid() == 0 ? kThirdUser : ::geteuid();
  const auto home = folder("home", 0755, user);
  const auto bin = folder("home/.local/bin", 0755, user);
  const auto readOnly = folder("home/ro", 0555, user);  // its owner may make it writable
  const auto roots = folder("home/roots", 0755, ::geteuid() == 0 ? 0 : user);
  const auto inRoots = folder("home/roots/bin", 0755, ::geteuid() == 0 ? 0 : user);
  const std::vector<std::string> path = {bin.string(), "/usr/bin", readOnly.string(), inRoots.string(), home.string()};
  const auto wide = writableSearchFolders(path, check(user, AgentWrites::asItsUser));
  const std::vector<WritableSearchFolder> expected = {
      {bin.string(), Reason::writableByUser},
      {readOnly.string(), Reason::writableByUser},
      {inRoots.string(), Reason::writableByUser},  // its folder can be renamed away from the user's home
      {home.string(), Reason::writableByUser},
  };
  EXPECT_EQ(wide, expected);
  EXPECT_TRUE(writableSearchFolders(path, check(user, AgentWrites::confinedToTask)).empty());
  EXPECT_FALSE(everySearchFolderIsWritable(check(user, AgentWrites::asItsUser)));
  EXPECT_NE(writableRuleLine(check(user, AgentWrites::asItsUser)), writableRuleLine(check(user, AgentWrites::confinedToTask)));
  // Root without a sandbox may write anything: every folder counts, and one line may say so.
  EXPECT_TRUE(everySearchFolderIsWritable(check(0, AgentWrites::asItsUser)));
  EXPECT_EQ(judge("/usr/bin", 0, AgentWrites::asItsUser), Reason::writableByUser);
  EXPECT_FALSE(everySearchFolderIsWritable(check(0, AgentWrites::confinedToTask)));
}

// The machine's temporary folders, $TMPDIR read at the call.
TEST_F(WritableSearchFoldersTest, TheTemporaryFoldersIncludeTmpdir) {
  std::optional<std::string> saved;
  if (const char* old = std::getenv("TMPDIR")) saved = old;
  ::setenv("TMPDIR", (base_ / "own-tmp").c_str(), 1);
  const auto folders = temporaryFolders();
  if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
  else ::unsetenv("TMPDIR");
  for (const fs::path& expected : {fs::path("/tmp"), fs::path("/var/tmp"), fs::path("/dev/shm"), base_ / "own-tmp"}) {
    EXPECT_NE(std::find(folders.begin(), folders.end(), expected), folders.end()) << expected;
  }
  // And a search folder there is temporary by default.
  folder("own-tmp/bin");
  ::setenv("TMPDIR", (base_ / "own-tmp").c_str(), 1);
  const auto found = writableSearchFolders({(base_ / "own-tmp/bin").string()}, SearchFolderCheck{.user = ::geteuid()});
  if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.front().reason, Reason::temporary);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
