/*
 * Checks path handling on two levels: functions called with plain literals, and functions tried on
 * real files in a temporary folder that the fixture makes and removes for each test. The same
 * escaping paths go through the canonical and the textual containment checks, which pins down
 * where the two differ. The last tests use real processes: they fork children, signal them or let
 * them exit, and reap them with waitpid before judging the result.
 */
#include "MobrelConnectorKit/runtime/platform_path.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using namespace PlatformPath;

// A slash is added unless the first part already ends in one, and nothing else is tidied: "/a//"
// keeps both of its slashes. An empty first part gives "/b", so a relative name becomes absolute.
TEST(PlatformPathTest, Join) {
  EXPECT_EQ(join("/a/", "b"), "/a/b");
  EXPECT_EQ(join("/a//", "b"), "/a//b");
  EXPECT_EQ(join("/", "b"), "/b");
  EXPECT_EQ(join("", "b"), "/b");
  EXPECT_EQ(join("/a", "/b"), "/a//b");
}

// The root keeps one slash, so "///" becomes "/" and not an empty text, while an empty text stays
// empty.
TEST(PlatformPathTest, RemovingTrailingSlashes) {
  EXPECT_EQ(removingTrailingSlashes("/"), "/");
  EXPECT_EQ(removingTrailingSlashes("///"), "/");
  EXPECT_EQ(removingTrailingSlashes("a//"), "a");
  EXPECT_EQ(removingTrailingSlashes(""), "");
}

TEST(PlatformPathTest, ComponentsAndPredicates) {
  EXPECT_EQ(components("//a///b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(components("").empty());
  EXPECT_TRUE(isAbsolute("/x"));
  EXPECT_FALSE(isAbsolute("x"));
  EXPECT_FALSE(isAbsolute(""));
  EXPECT_TRUE(isRoot("/"));
  // "//" has no components either, yet it does not count as the root.
  EXPECT_FALSE(isRoot("//"));
}

TEST(PlatformPathTest, TextualContainment) {
  struct Case {
    const char* path;
    const char* directory;
    std::optional<std::string> relative;
  };
  // Containment is strict and ends at a component boundary: "/ab" shares the prefix "/a" but is
  // not below it, and "/a/" leaves nothing after the folder. The directory must come without a
  // trailing slash, as "/a/" does not contain "/a/b"; the root is the exception.
  const Case cases[] = {
      {"/a/b", "/a", "b"},      {"/a", "/a", std::nullopt},   {"/a/", "/a", std::nullopt},
      {"/ab", "/a", std::nullopt}, {"/a/b", "/a/", std::nullopt}, {"/x/y", "/", "x/y"},
      {"/", "/", std::nullopt},  {"/a/b/c", "/a", "b/c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relativePath(c.path, c.directory), c.relative) << c.path << " in " << c.directory;
    EXPECT_EQ(isInside(c.path, c.directory), c.relative.has_value()) << c.path << " in " << c.directory;
  }
}

TEST(PlatformPathTest, SearchPath) {
  EXPECT_EQ(searchDirectories(":/usr/bin::/bin:"), (std::vector<std::string>{"/usr/bin", "/bin"}));
  // Joining keeps empty entries but splitting drops them, so the two are not inverses: "/a::/b"
  // would split into two folders.
  EXPECT_EQ(joinSearchPath({"/a", "", "/b"}), "/a::/b");
  Environment environment{{"HOME", "/h"}};
  EXPECT_EQ(searchPath(environment), std::nullopt);
  setSearchPath("/x:/y", environment);
  EXPECT_EQ(searchPath(environment), "/x:/y");
  EXPECT_EQ(executableNames("node"), (std::vector<std::string>{"node"}));
}

class PlatformPathFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern must be a writable string, and it holds
    // the real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "platform-path-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The temporary folder may itself lie behind a link. Resolving it leaves just the links that a
    // test creates.
    root_ = fs::canonical(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }
  void writeFile(const fs::path& path, fs::perms perms) {
    // The unnamed stream closes the file at the end of this statement, before the permissions
    // change.
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
  }
  fs::path root_;
};

TEST_F(PlatformPathFilesTest, FindExecutableTakesTheFirstExecutableFile) {
  fs::create_directories(root_ / "one");
  fs::create_directories(root_ / "two");
  fs::create_directories(root_ / "three" / "tool");  // a folder is not an executable
  writeFile(root_ / "one" / "tool", fs::perms::owner_read | fs::perms::owner_write);
  writeFile(root_ / "two" / "tool", fs::perms::owner_all);
  // The usable file comes last, so the search must pass a folder and a file without an execute
  // bit. The trailing slash must not show up doubled in the result.
  const std::vector<std::string> directories{(root_ / "three").string(), (root_ / "one").string(),
                                             (root_ / "two").string() + "/"};
  EXPECT_EQ(findExecutable("tool", directories), (root_ / "two" / "tool").string());
  EXPECT_EQ(findExecutable("missing", directories), std::nullopt);
  EXPECT_FALSE(isExecutable((root_ / "three" / "tool").string()));
  EXPECT_FALSE(isExecutable((root_ / "one" / "tool").string()));
  // An absolute name does not escape the listed folders.
  EXPECT_EQ(findExecutable("/bin/sh", {(root_ / "one").string()}), std::nullopt);
}

TEST_F(PlatformPathFilesTest, CanonicalContainmentResolvesDotDotAndLinks) {
  fs::create_directories(root_ / "project" / "src");
  fs::create_directories(root_ / "outside");
  fs::create_symlink(root_ / "outside", root_ / "project" / "escape");
  fs::create_symlink(root_ / "project" / "src", root_ / "inner-link");
  const std::string project = (root_ / "project").string();

  EXPECT_TRUE(isInsideCanonical(project + "/src/file.txt", project));
  EXPECT_EQ(relativePathCanonical(project + "/src/./new/../file.txt", project), "src/file.txt");
  // The two ".." climb from project/src to root_, so this names root_/outside/x.
  EXPECT_FALSE(isInsideCanonical(project + "/src/../../outside/x", project));
  EXPECT_FALSE(isInsideCanonical(project + "/escape/secret", project));
  EXPECT_FALSE(isInsideCanonical(project, project));
  EXPECT_FALSE(isInsideCanonical(project + "/", project));
  // This is the sibling "projectx/y", which shares the folder's name as a mere text prefix.
  EXPECT_FALSE(isInsideCanonical(project + "x/y", project));
  // A link to inside counts as inside, and so does a missing file below the folder.
  EXPECT_TRUE(isInsideCanonical((root_ / "inner-link" / "a").string(), project));
  EXPECT_TRUE(isInsideCanonical(project + "/not/yet/created", project));
  // The textual form would have said yes to both escapes.
  EXPECT_TRUE(isInside(project + "/src/../../outside/x", project));
  EXPECT_TRUE(isInside(project + "/escape/secret", project));
  EXPECT_EQ(canonicalPath(""), std::nullopt);
}

TEST(PlatformProcessTest, IsAliveRefusesZeroAndNegativePids) {
  EXPECT_TRUE(PlatformProcess::isAlive(PlatformProcess::currentPID()));
  EXPECT_FALSE(PlatformProcess::isAlive(0));
  EXPECT_FALSE(PlatformProcess::isAlive(-1));
  // kill reads a negative number as a process group, so a bare probe with these values could
  // succeed without naming one process.
  EXPECT_FALSE(PlatformProcess::isAlive(-PlatformProcess::currentPID()));
  EXPECT_GT(PlatformProcess::parentPID(), 0);
}

TEST(PlatformProcessTest, IsAliveIsFalseForAReapedChild) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and the flushing of buffers that the child copied from the test
  // runner.
  if (child == 0) ::_exit(0);
  int status = 0;
  // An exited child stays a zombie until it is collected and would still answer a probe, so
  // reaping must come first.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(PlatformProcess::isAlive(child));
}

TEST(PlatformProcessTest, IsAliveIsFalseForAnotherUsersProcessWhenUnprivileged) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: every process may be signalled";
  // Process 1 exists, but an ordinary user may not signal it. False therefore does not prove that
  // a process is gone.
  EXPECT_FALSE(PlatformProcess::isAlive(1));
}

TEST(PlatformProcessTest, InterruptSendsSIGINTOnlyToPositivePids) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(3);
  }
  PlatformProcess::interrupt(0);   // would hit our own process group
  PlatformProcess::interrupt(-1);  // would hit every process we may signal
  // SIGINT ends the child by default whether or not it has reached pause, so no handshake is
  // needed.
  PlatformProcess::interrupt(child);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

}  // namespace
}  // namespace mobrel::kit
