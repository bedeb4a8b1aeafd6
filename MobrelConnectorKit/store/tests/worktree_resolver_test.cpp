/*
 * Exercises WorktreeResolver from pure path rules up to real worktree layouts built in a temporary
 * folder. Time comes from a settable clock, so expiry can be tested without waiting, and a
 * counting wrapper around the real file-system calls shows when an answer needed no disk access.
 * Repo lays out one repository and one linked worktree before each of its tests; the tests then
 * alter the .git entry, move the clock or reopen the archive. A Counting object must be declared
 * before the resolver that uses it, since the resolver's callbacks point back into it.
 */
#include "MobrelConnectorKit/store/worktree_resolver.hpp"

#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/mobrel-wt-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::string str(const std::string& rel = "") const { return rel.empty() ? path_.string() : (path_ / rel).string(); }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

struct Counting {
  std::atomic<int> calls = 0;
  WorktreeResolver::FileSystem fs() {
    auto real = WorktreeResolver::FileSystem::real();
    return WorktreeResolver::FileSystem{
        .gitEntry = [this, real](const std::string& f) { ++calls; return real.gitEntry(f); },
        .readGitFile = [this, real](const std::string& f) { ++calls; return real.readGitFile(f); },
        .exists = [this, real](const std::string& p) { ++calls; return real.exists(p); }};
  }
};

struct Fixture : ::testing::Test {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1000s);
  // Reads now at each call, so a test that advances the field moves the resolver's time as well.
  WorktreeResolver::Clock clock() {
    return [this] { return now; };
  }
};

TEST_F(Fixture, LayoutRuleNeedsNoFileSystem) {
  Counting counting;
  WorktreeResolver resolver(std::nullopt, clock(), counting.fs());
  EXPECT_EQ(resolver.resolve("/Users/a/code/app/.claude/worktrees/t1"), "/Users/a/code/app");
  EXPECT_EQ(resolver.resolve("/Users/a/code/app/.claude/worktrees/t1/src/ui"), "/Users/a/code/app/src/ui");
  EXPECT_EQ(resolver.resolve(" /Users/a/code/app/.claude/worktrees/t1/ \n"), "/Users/a/code/app");
  // Normalizing removes the last slash, so the marker no longer matches; "worktrees" is then the
  // last component, which does not count, and no probe starts.
  EXPECT_FALSE(resolver.resolve("/Users/a/code/app/.claude/worktrees/").has_value());
  EXPECT_FALSE(resolver.resolve("/Users/a/code/app").has_value());
  EXPECT_FALSE(resolver.resolve("   ").has_value());
  EXPECT_EQ(counting.calls, 0);
  // Nothing before the marker: not the layout rule's, so the folder is probed.
  EXPECT_FALSE(WorktreeResolver::layoutPath("/.claude/worktrees/t1").has_value());
  EXPECT_FALSE(resolver.resolve("/.claude/worktrees/t1").has_value());
}

TEST(WorktreeResolverSteps, RootFromGitFile) {
  EXPECT_EQ(WorktreeResolver::rootFromGitFile("gitdir: /r/app/.git/worktrees/x\n", "/w/x"), "/r/app");
  // Blank lines are passed over, and the relative value is joined to /w/x: two steps up reach "/",
  // giving /r/app/.git/worktrees/x.
  EXPECT_EQ(WorktreeResolver::rootFromGitFile("\n\ngitdir:\t../../r/app/.git/worktrees/x \n", "/w/x"), "/r/app");
  EXPECT_FALSE(WorktreeResolver::rootFromGitFile("gitdir: /r/app/.git/modules/x\n", "/w/x").has_value());
  EXPECT_FALSE(WorktreeResolver::rootFromGitFile("gitdir:   \n", "/w/x").has_value());
  EXPECT_FALSE(WorktreeResolver::rootFromGitFile("GITDIR: /r/.git/worktrees/x", "/w/x").has_value());
  // Three steps up from x lead to "/", which is refused as a repository root.
  EXPECT_FALSE(WorktreeResolver::rootFromGitFile("gitdir: /.git/worktrees/x", "/w/x").has_value());
}

struct Repo : Fixture {
  // Must stay ahead of repo and worktree, whose initialisers call dir.str().
  TempDir dir;
  std::string repo = dir.str("code/app");
  std::string worktree = dir.str("agent/worktrees/abc/app");
  void SetUp() override {
    fs::create_directories(fs::path(repo) / ".git/worktrees/app");
    writeFile(fs::path(worktree) / ".git", "gitdir: " + repo + "/.git/worktrees/app\n");
    fs::create_directories(fs::path(worktree) / "src");
  }
};

TEST_F(Repo, GitFileOfAWorktreeNamesItsRepository) {
  WorktreeResolver resolver(std::nullopt, clock());
  EXPECT_EQ(resolver.resolve(worktree), repo);
  // src has no .git of its own, so the probe moves up one level and puts src back behind the root.
  EXPECT_EQ(resolver.resolve(worktree + "/src"), repo + "/src");
}

TEST_F(Repo, RelativeGitdirIsTakenFromTheWorktree) {
  // Four steps up from abc/app pass abc, worktrees and agent and end in the temporary folder,
  // where code/app lies.
  writeFile(fs::path(worktree) / ".git", "gitdir: ../../../../code/app/.git/worktrees/app\n");
  WorktreeResolver resolver(std::nullopt, clock());
  EXPECT_EQ(resolver.resolve(worktree), repo);
}

TEST_F(Repo, GitFolderOrLinkedGitFileGivesNothing) {
  fs::remove(fs::path(worktree) / ".git");
  fs::create_directories(fs::path(worktree) / ".git");
  WorktreeResolver resolver(std::nullopt, clock());
  // The .git folder at app ends the walk that began in src, and since src exists, no same-named
  // candidate is tried.
  EXPECT_FALSE(resolver.resolve(worktree + "/src").has_value());

  // A link planted as ".git" is never read through.
  const std::string other = dir.str("agent/worktrees/def/app");
  fs::create_directories(other);
  writeFile(dir.path() / "elsewhere", "gitdir: " + repo + "/.git/worktrees/app\n");
  fs::create_symlink(dir.path() / "elsewhere", fs::path(other) / ".git");
  EXPECT_FALSE(resolver.resolve(other).has_value());
}

TEST_F(Repo, OversizedGitFileIsNotRead) {
  // The first line alone would resolve; the padding of 8192 bytes takes the file past the size
  // limit, so it is refused whole.
  writeFile(fs::path(worktree) / ".git", "gitdir: " + repo + "/.git/worktrees/app\n" + std::string(8192, '#'));
  WorktreeResolver resolver(std::nullopt, clock());
  EXPECT_FALSE(resolver.resolve(worktree).has_value());
}

TEST_F(Repo, DeletedWorktreeLandsOnTheOnlyCandidateOfItsName) {
  WorktreeResolver resolver(std::nullopt, clock());
  EXPECT_FALSE(resolver.resolve(repo).has_value());  // remembered as a candidate
  // Never created, so the probe finds no .git, the existence check fails and the name "app" alone
  // picks repo.
  const std::string gone = dir.str("agent/worktrees/zzz/app");
  EXPECT_EQ(resolver.resolve(gone), repo);
  EXPECT_FALSE(resolver.resolve(dir.str("elsewhere/app")).has_value());  // a second "app"
  EXPECT_FALSE(resolver.resolve(dir.str("agent/worktrees/yyy/app")).has_value());
}

TEST_F(Repo, MissesAreRememberedForAMinute) {
  Counting counting;
  WorktreeResolver resolver(std::nullopt, clock(), counting.fs());
  const std::string plain = dir.str("agent/worktrees/none/lib");
  fs::create_directories(plain);
  EXPECT_FALSE(resolver.resolve(plain).has_value());
  const int after = counting.calls;
  EXPECT_GT(after, 0);
  now += 59s;
  EXPECT_FALSE(resolver.resolve(plain).has_value());
  EXPECT_EQ(counting.calls, after);
  // Now 61 seconds past the first miss, so the stored entry has expired and the disk is asked
  // again.
  now += 2s;
  EXPECT_FALSE(resolver.resolve(plain).has_value());
  EXPECT_GT(counting.calls, after);
}

TEST_F(Repo, ArchiveKeepsTheNewestThousandAndIsPrivate) {
  const fs::path archive = dir.path() / "state" / "worktrees.json";
  {
    WorktreeResolver resolver(archive, clock());
    // 1001 distinct worktrees: the last one pushes out w0, the oldest entry.
    for (int i = 0; i <= 1000; ++i) {
      const std::string w = dir.str("wt/worktrees/w" + std::to_string(i) + "/app");
      writeFile(fs::path(w) / ".git", "gitdir: " + repo + "/.git/worktrees/app\n");
      ASSERT_EQ(resolver.resolve(w), repo);
    }
    EXPECT_EQ(resolver.knownCount(), 1000u);
  }
  struct stat info {};
  ASSERT_EQ(::stat(archive.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(archive.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  Counting counting;
  WorktreeResolver reloaded(archive, clock(), counting.fs());
  EXPECT_EQ(reloaded.knownCount(), 1000u);
  EXPECT_EQ(reloaded.resolve(dir.str("wt/worktrees/w1000/app")), repo);
  EXPECT_EQ(counting.calls, 0);  // answered from the archive
  auto text = *platform::readFileIfExists(archive);
  // Names such as w10/app do not contain "w0/app", so this search can match only the dropped
  // entry.
  EXPECT_EQ(text.find("w0/app"), std::string::npos);
}

TEST_F(Fixture, ArchiveRepeatedPathKeepsFirstRootAndBadFileIsSetAside) {
  TempDir dir;
  const fs::path archive = dir.path() / "worktrees.json";
  writeFile(archive,
            R"({"worktrees":[{"path":"/w/worktrees/x/app","root":"/first"},{"path":"/w/worktrees/x/app","root":"/second"}],"version":1})");
  {
    WorktreeResolver resolver(archive, clock());
    EXPECT_EQ(resolver.resolve("/w/worktrees/x/app"), "/first");
  }
  // The entry has no root, which makes the load fail as a whole and moves the file to a .corrupt
  // name.
  writeFile(archive, R"({"worktrees":[{"path":"/a"}],"version":1})");
  WorktreeResolver broken(archive, clock());
  EXPECT_EQ(broken.knownCount(), 0u);
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(fs::exists(dir.path() / "worktrees.json.corrupt"));
}

}  // namespace
}  // namespace mobrel::kit
