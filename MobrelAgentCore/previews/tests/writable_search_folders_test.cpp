#include "MobrelAgentCore/previews/writable_search_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The folders live beside the test's working folder: under /tmp every one of them would be a
// temporary folder and nothing else could be told apart.
class WritableSearchFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto here = fs::current_path();
    for (const char* temp : {"/tmp", "/var/tmp", "/dev/shm"}) {
      if (here.string().starts_with(temp)) GTEST_SKIP() << "the working folder is a temporary one";
    }
    std::string pattern = (here / "writable-search-folders-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    fs::permissions(base_, fs::perms(0755));
    std::string tmpPattern = "/tmp/writable-search-folders-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpPattern.data()), nullptr);
    tmp_ = tmpPattern;
    if (const char* old = std::getenv("TMPDIR")) oldTmpdir_ = old;
    ::setenv("TMPDIR", (base_ / "own-tmp").c_str(), 1);
  }
  void TearDown() override {
    if (oldTmpdir_) ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  fs::path folder(const std::string& name, unsigned mode = 0755, uid_t owner = ::geteuid()) {
    const auto path = base_ / name;
    fs::create_directories(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return path;
  }

  std::optional<Reason> judge(const std::string& entry, uid_t user) {
    const auto found = writableSearchFolders({entry}, base_ / "project", base_ / "worktree", user);
    if (found.empty()) return std::nullopt;
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().folder, entry);
    return found.front().reason;
  }

  fs::path base_;
  fs::path tmp_;
  std::optional<std::string> oldTmpdir_;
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
      {"/tmp", me, Reason::temporary},
      {tmp_.string() + "/bin", me, Reason::temporary},
      {tmp_.string() + "/link-in-tmp", me, Reason::temporary}, // re-pointable by anyone
      {"/var/tmp/x", me, Reason::temporary},
      {"/dev/shm", me, Reason::temporary},
      {b + "/own-tmp/bin", me, Reason::temporary},             // $TMPDIR
      {b + "/groupw", me, Reason::writableByOthers},
      {b + "/otherw", me, Reason::writableByOthers},
      {b + "/to-otherw", me, Reason::writableByOthers},
      {b + "/sticky", me, Reason::writableByOthers},           // new names can still be planted
      {b + "/sticky/mine", me, std::nullopt},                  // only its owner may rename it
      {b + "/sticky/not-yet", me, Reason::writableByOthers},
      {b + "/loose/sub", me, Reason::writableByOthers},        // can be renamed away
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
  const auto found = writableSearchFolders(
      {b + "/plain", b + "/groupw", "/usr/bin", b + "/project/bin", b + "/groupw/", "/tmp", b + "/project/bin"},
      base_ / "project", fs::path(), ::geteuid());
  const std::vector<WritableSearchFolder> expected = {
      {b + "/groupw", Reason::writableByOthers},
      {b + "/project/bin", Reason::insideTask},
      {"/tmp", Reason::temporary},
  };
  EXPECT_EQ(found, expected);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
