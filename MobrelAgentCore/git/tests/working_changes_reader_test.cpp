/*
 * Checks how a directory's uncommitted and unmerged changes are read, mostly by running the reader
 * against real repositories in temporary folders. Tests build a repository, change files behind
 * its back and compare the resulting list, counts and patches with known values. A fixed clock
 * makes two readings of the same tree encode to the same text, which the configuration test relies
 * on. The plain tests without a fixture feed literal git output or file lists to the reader's
 * static functions, to reach limits and malformed input directly.
 */
#include "MobrelAgentCore/git/working_changes_reader.hpp"
#include "MobrelAgentCore/git/tests/git_test_support.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>

namespace mobrel::core::gittest {
namespace MOBREL_UNITY_ID {

using protocol::ChangedFile;
using protocol::WorkingChanges;
using Status = ChangedFile::Status;

// The pointer goes into changes.files, so it holds only while that object lives and is not
// modified. It is null for an absent path; several tests dereference it at once after the list of
// paths has been checked.
const ChangedFile* fileAt(const WorkingChanges& changes, const std::string& path) {
  for (const auto& file : changes.files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

class ReaderTest : public GitFixture {
 protected:
  // 1'700'000'000 seconds after the epoch is 2023-11-14T22:13:20Z, the generatedAt the first test
  // expects.
  WorkingChangesReader reader() {
    return WorkingChangesReader{.run = WorkingChangesReader::defaultRunner(),
                                .now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); }};
  }
  WorkingChanges readAt(const fs::path& directory, std::optional<kit::ManagedWorktree> worktree = std::nullopt) {
    return await([&] { return reader().read(directory.string(), worktree); });
  }
  // Gives the message of the refusal, or a fixed text when the reading succeeds, so a comparison
  // that fails still prints something readable. Exceptions of other types pass through to the
  // test.
  std::string failureAt(const fs::path& directory) {
    try {
      readAt(directory);
    } catch (const kit::ConnectorError& error) {
      return error.message();
    }
    return "(no failure)";
  }
};

TEST_F(ReaderTest, ACleanTreeHasNoFilesAndNamesItsBranch) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  const auto changes = readAt(repo);
  EXPECT_TRUE(changes.files.empty());
  EXPECT_EQ(changes.totalFiles, 0);
  EXPECT_EQ(changes.branch, "main");
  // No worktree was passed, so there is no branch to measure against.
  EXPECT_FALSE(changes.mergeTarget);
  EXPECT_EQ(changes.directory, repo.string());
  EXPECT_EQ(changes.generatedAt, "2023-11-14T22:13:20Z");

  // With a detached HEAD there is no branch to name, and the field is unset rather than empty.
  ASSERT_EQ(gitIn(repo, {"checkout", "-q", "--detach"}).status, 0);
  EXPECT_FALSE(readAt(repo).branch);
}

// One tree holds the different kinds of change at once, so that sorting, counting and pairing of
// patches with paths are tested while they can get in each other's way.
TEST_F(ReaderTest, EveryKindOfChangeAgainstHead) {
  const std::string longText = "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n";
  const auto repo = makeRepository("repo", {{"modified.txt", "old\nsame\n"},
                                            {"deleted.txt", "gone\n"},
                                            {"before.txt", longText},
                                            {"with space.txt", "x\n"},
                                            {"image.bin", std::string("\0\1\2", 3)}});
  write(repo / "modified.txt", "new\nsame\nmore\n");
  fs::remove(repo / "deleted.txt");
  ASSERT_EQ(gitIn(repo, {"mv", "before.txt", "after.txt"}).status, 0);
  write(repo / "with space.txt", "y\n");
  // The lengths are given because a NUL byte would end a plain literal. That same byte is what
  // makes git treat the content as binary.
  write(repo / "image.bin", std::string("\0\3\4\5", 4));
  write(repo / "untracked.txt", "only line");
  write(repo / "empty.txt", "");
  // One byte more than a million: the file is listed as truncated, without line counts and without
  // being called binary.
  write(repo / "big.txt", std::string(1'000'001, 'a'));
  write(repo / "blob.dat", std::string("a\0b", 3));
  // An untracked link is expected as binary although it leads to a text file, so the target is not
  // what gets listed.
  fs::create_symlink("modified.txt", repo / "link");

  const auto changes = readAt(repo);
  // Five tracked entries, with the rename counted once, and five untracked ones: untracked.txt,
  // empty.txt, big.txt, blob.dat and link.
  EXPECT_EQ(changes.totalFiles, 10);
  std::vector<std::string> paths;
  for (const auto& file : changes.files) paths.push_back(file.path);
  // ElementsAre checks the order too: tracked and untracked paths come merged into one sorted
  // list.
  EXPECT_THAT(paths, ::testing::ElementsAre("after.txt", "big.txt", "blob.dat", "deleted.txt", "empty.txt", "image.bin",
                                            "link", "modified.txt", "untracked.txt", "with space.txt"));

  const auto* modified = fileAt(changes, "modified.txt");
  EXPECT_EQ(modified->status, Status::modified);
  // "old" to "new" is one line removed and one added, and "more" is the second added line. The
  // hunk header shows the same: two lines before, three after.
  EXPECT_EQ(modified->added, 2);
  EXPECT_EQ(modified->removed, 1);
  EXPECT_THAT(modified->patch.value_or(""), ::testing::StartsWith("@@ -1,2 +1,3 @@\n-old\n+new\n"));

  const auto* deleted = fileAt(changes, "deleted.txt");
  EXPECT_EQ(deleted->status, Status::deleted);
  EXPECT_EQ(deleted->patch, "@@ -1 +0,0 @@\n-gone\n");

  const auto* renamed = fileAt(changes, "after.txt");
  EXPECT_EQ(renamed->status, Status::renamed);
  EXPECT_EQ(renamed->oldPath, "before.txt");
  // The file moved without an edit, so the counts are zero and not unset; unset is kept for
  // content that cannot be counted, as with the binary below.
  EXPECT_EQ(renamed->added, 0);
  EXPECT_EQ(renamed->removed, 0);

  EXPECT_TRUE(fileAt(changes, "with space.txt")->patch);
  const auto* binary = fileAt(changes, "image.bin");
  EXPECT_EQ(binary->binary, true);
  EXPECT_FALSE(binary->added);
  EXPECT_FALSE(binary->patch);

  const auto* untracked = fileAt(changes, "untracked.txt");
  EXPECT_EQ(untracked->status, Status::untracked);
  EXPECT_EQ(untracked->added, 1);
  // git leaves out a count of one, as in the deleted file's "@@ -1 +0,0 @@", while an untracked
  // file's hunk spells it out as "+1,1". The marker for the absent final line end is part of the
  // patch but not of the added count.
  EXPECT_EQ(untracked->patch, "@@ -0,0 +1,1 @@\n+only line\n\\ No newline at end of file\n");
  const auto* empty = fileAt(changes, "empty.txt");
  // An empty untracked file has known counts of zero but nothing to show, hence no patch.
  EXPECT_EQ(empty->added, 0);
  EXPECT_EQ(empty->removed, 0);
  EXPECT_FALSE(empty->patch);
  const auto* big = fileAt(changes, "big.txt");
  EXPECT_EQ(big->truncated, true);
  EXPECT_FALSE(big->binary);
  EXPECT_FALSE(big->added);
  EXPECT_EQ(fileAt(changes, "blob.dat")->binary, true);
  EXPECT_EQ(fileAt(changes, "link")->binary, true);
}

TEST_F(ReaderTest, NamesThatGitQuotesInPatchHeadersStillGetTheirPatches) {
  // git quotes a name with a double quote, a backslash, a tab or a line end in the "---" and
  // "+++" lines whatever core.quotePath says.
  const std::vector<std::string> names{"quo\"te.txt", "back\\slash.txt", "ta\tb.txt", "line\nend.txt", "ü \"both\".txt"};
  // This file gets deleted, which leaves /dev/null in the "+++" line; its name can then come only
  // from the quoted "---" line.
  const auto repo = makeRepository("repo", {{"gone \"quoted\".txt", "bye\n"}});
  for (const auto& name : names) write(repo / name, "old\n");
  commitAll(repo, "names");
  for (const auto& name : names) write(repo / name, "new\n");
  fs::remove(repo / "gone \"quoted\".txt");

  const auto changes = readAt(repo);
  // The five edited names and the deleted one.
  ASSERT_EQ(changes.totalFiles, 6);
  for (const auto& name : names) {
    const auto* file = fileAt(changes, name);
    ASSERT_TRUE(file) << name;
    // Comparing the patch for each name shows that the unquoted header name matched the path from
    // the file list; without a match the patch would stay unset.
    EXPECT_EQ(file->patch, "@@ -1 +1 @@\n-old\n+new\n") << name;
  }
  const auto* deleted = fileAt(changes, "gone \"quoted\".txt");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->patch, "@@ -1 +0,0 @@\n-bye\n");
}

TEST(ReaderQuotedHeaders, OctalEscapesAndMalformedQuotes) {
  using protocol::ChangedFile;
  // Attaches a one-file diff with the given header lines to a list that holds just `path`, and
  // gives back the patch. It stays unset when the header does not decode to exactly that path.
  const auto patchFor = [](const std::string& header, const std::string& path) {
    // In the first check below, \303\274 is octal for the bytes C3 BC, which are "ü" in UTF-8, so
    // the path must be compared as bytes after decoding.
    std::vector<ChangedFile> files{ChangedFile{.path = path, .status = Status::modified}};
    WorkingChangesReader::attachPatches("diff --git x y\n" + header + "\n@@ -1 +1 @@\n-a\n+b\n", files);
    return files[0].patch;
  };
  // With core.quotePath on, bytes above 0x7f come as octal escapes.
  EXPECT_EQ(patchFor("--- \"a/\\303\\274n.txt\"\n+++ \"b/\\303\\274n.txt\"", "\xC3\xBCn.txt"), "@@ -1 +1 @@\n-a\n+b\n");
  // \a is the escape for the bell byte. The new side is /dev/null, so the name has to come from
  // the "---" line.
  EXPECT_EQ(patchFor("--- \"a/bell\\a\"\n+++ /dev/null", "bell\a"), "@@ -1 +1 @@\n-a\n+b\n");
  // Forms that are no quoted name give nothing rather than a patch under a wrong name.
  for (const std::string header : {"+++ \"b/open.txt", "+++ \"b/bad\\q.txt\"", "+++ \"b/short\\30\"", "+++ \"c/x\""}) {
    // The four headers have no closing quote, an unknown escape, an octal escape of two digits,
    // and a prefix other than b/. Both paths are tried because the first and the last header would
    // name open.txt and x if they were read leniently.
    EXPECT_FALSE(patchFor(header, "open.txt")) << header;
    EXPECT_FALSE(patchFor(header, "x")) << header;
  }
}

TEST_F(ReaderTest, ARepositoryWithoutCommitsReadsAgainstTheEmptyTreeEvenForAWorktree) {
  const auto repo = makeRepository("repo", {});
  write(repo / "staged.txt", "s\n");
  write(repo / "loose.txt", "l\n");
  ASSERT_EQ(gitIn(repo, {"add", "staged.txt"}).status, 0);
  // The worktree names a base branch and a commit, but HEAD has no commit to compare with either.
  // The reading must fall through to the empty tree instead of failing on the made-up id.
  const auto changes = readAt(repo, kit::ManagedWorktree{.baseBranch = "main", .baseCommit = std::string(40, 'a')});
  ASSERT_EQ(changes.files.size(), 2u);
  // Measured from the empty tree a staged file is an addition, while a file that was not added to
  // the index stays untracked.
  EXPECT_EQ(fileAt(changes, "staged.txt")->status, Status::added);
  EXPECT_EQ(fileAt(changes, "loose.txt")->status, Status::untracked);
  EXPECT_FALSE(changes.mergeTarget);
}

// The base is where the task branch left main, so committed and uncommitted work are shown
// together.
TEST_F(ReaderTest, AWorktreeIsMeasuredFromTheMergeBaseWithItsTarget) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  const auto baseCommit = gitOut(repo, {"rev-parse", "HEAD"});
  ASSERT_EQ(gitIn(repo, {"checkout", "-q", "-b", "task"}).status, 0);
  write(repo / "one.txt", "1\n");
  commitAll(repo, "one");
  write(repo / "two.txt", "2\n");
  commitAll(repo, "two");
  // Left uncommitted on purpose: with the two commits above it makes the three files expected
  // below.
  write(repo / "a.txt", "edited\n");
  kit::ManagedWorktree worktree{.path = repo.string(), .repository = repo.string(), .branch = "task",
                                .baseBranch = "main", .baseCommit = baseCommit};

  auto changes = readAt(repo, worktree);
  EXPECT_EQ(changes.mergeTarget, "main");
  EXPECT_EQ(changes.totalFiles, 3);
  EXPECT_EQ(fileAt(changes, "one.txt")->status, Status::added);
  EXPECT_EQ(fileAt(changes, "a.txt")->status, Status::modified);
  EXPECT_EQ(readAt(repo).totalFiles, 1) << "without the worktree the base is HEAD";

  // The target is gone: the base falls back to the recorded commit.
  ASSERT_EQ(gitIn(repo, {"branch", "-q", "-D", "main"}).status, 0);
  // mergeTarget is unset because main no longer resolves, yet the count stays at three since
  // baseCommit is the commit where the branch began.
  changes = readAt(repo, worktree);
  EXPECT_FALSE(changes.mergeTarget);
  EXPECT_EQ(changes.totalFiles, 3);
}

// The base branch and commit come from an archive file. Passed on unchecked, a value with a
// leading dash would be read by git as an option, and --output would make git diff write a file.
TEST_F(ReaderTest, ArchiveValuesThatGitWouldTakeForOptionsNeverReachItAsSuch) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  write(repo / "a.txt", "b\n");
  const auto marker = root / "written-by-git";
  for (const auto& worktree : {
           kit::ManagedWorktree{.baseBranch = "--output=" + marker.string(), .baseCommit = "--output=" + marker.string()},
           kit::ManagedWorktree{.baseBranch = "main@{-1}", .baseCommit = "HEAD~1"},
       }) {
    const auto changes = readAt(repo, worktree);
    EXPECT_FALSE(changes.mergeTarget);
    EXPECT_EQ(changes.totalFiles, 1);
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(ReaderTest, NoFilterTextConversionOrExternalDiffOfTheRepositoryRuns) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  const auto marker = root / "ran";
  const auto program = root / "program.sh";
  // The script leaves the marker when it runs and passes its input on unchanged, so the marker is
  // what gives a run away and not a broken diff.
  write(program, "#!/bin/sh\ntouch " + marker.string() + "\ncat\n");
  ::chmod(program.c_str(), 0755);
  write(repo / ".gitattributes", "*.txt filter=evil diff=evil\n");
  // The attributes are committed before the filter is configured; otherwise this setup commit
  // could run the program itself and leave the marker.
  commitAll(repo, "attributes");
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"filter.evil.clean", program.string()},
           {"filter.evil.smudge", program.string()},
           {"filter.evil.required", "true"},
           {"diff.evil.textconv", program.string()},
           {"diff.external", program.string()},
           {"core.fsmonitor", program.string()}}) {
    ASSERT_EQ(gitIn(repo, {"config", key, value}).status, 0);
  }
  write(repo / "a.txt", "changed\n");
  write(repo / "new.txt", "new\n");
  const auto changes = readAt(repo);
  // The edited file and the untracked one. .gitattributes is already committed and unchanged.
  EXPECT_EQ(changes.totalFiles, 2);
  // The patch comes from the raw content, with neither the filter nor the text conversion in
  // between.
  EXPECT_EQ(fileAt(changes, "a.txt")->patch, "@@ -1 +1 @@\n-a\n+changed\n");
  EXPECT_FALSE(fs::exists(marker)) << "a repository program ran";
}

TEST_F(ReaderTest, TheUsersOwnGitConfigurationChangesNothingInTheReading) {
  // Sixteen lines with blank ones at 3 and 15, so that both hunks carry a blank context line for
  // the suppressBlankEmpty case.
  const std::string lines = "1\n2\n\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n\n16\n";
  const auto repo = makeRepository("repo", {{"src/lines.txt", lines}, {"gone.txt", "bye\n"}, {"before.txt", "r\n"},
                                            {"ü name.txt", "old\n"}});
  std::string edited = lines;
  edited.replace(edited.find("2\n"), 2, "two\n");
  edited.replace(edited.find("14\n"), 3, "fourteen\n");
  write(repo / "src/lines.txt", edited);
  fs::remove(repo / "gone.txt");
  ASSERT_EQ(gitIn(repo, {"mv", "before.txt", "after.txt"}).status, 0);
  write(repo / "ü name.txt", "new\n");
  write(repo / "src/untracked.txt", "u\n");
  // The whole record is compared as encoded text, so a difference in any encoded field fails the
  // test. That works because the clock is fixed.
  const auto plain = protocol::ProtocolJSON::encode(readAt(repo));
  ASSERT_NE(plain.find("@@ -11,6 +11,6 @@"), std::string::npos) << plain;  // two hunks, a gap between

  const std::vector<std::pair<std::string, std::string>> configurations{
      {"no prefixes", "[diff]\n\tnoprefix = true\n"},
      {"mnemonic prefixes", "[diff]\n\tmnemonicPrefix = true\n"},
      {"blank context lines without their space", "[diff]\n\tsuppressBlankEmpty = true\n"},
      {"hunks joined across a gap", "[diff]\n\tinterHunkContext = 20\n\tcontext = 10\n"},
      {"no renames, paths from the top", "[diff]\n\trenames = false\n\trelative = false\n"},
      {"colour and moved lines", "[color]\n\tui = always\n\tdiff = always\n[diff]\n\tcolorMoved = zebra\n"},
      {"quoted paths and an external diff", "[core]\n\tquotePath = true\n[diff]\n\texternal = /bin/false\n"},
  };
  std::string all;
  for (const auto& [name, text] : configurations) {
    SCOPED_TRACE(name);
    // Replaces the previous configuration, so each case is tried alone.
    write(root / "home" / ".gitconfig", text);
    EXPECT_EQ(protocol::ProtocolJSON::encode(readAt(repo)), plain);
    all += text;
  }
  // The texts joined make one valid file, since git lets a section appear more than once and takes
  // the later value of a repeated key.
  write(root / "home" / ".gitconfig", all);
  EXPECT_EQ(protocol::ProtocolJSON::encode(readAt(repo)), plain);
}

TEST_F(ReaderTest, FiltersThatCannotBeSwitchedOffAreRefused) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  // An override given as "git -c key=value" is cut at the first equals sign, so a filter with one
  // in its name cannot be switched off that way. The reader refuses such a repository rather than
  // reading it with the filter on.
  ASSERT_EQ(gitIn(repo, {"config", "filter.a=b.clean", "x"}).status, 0);
  EXPECT_EQ(failureAt(repo), "这个仓库配置了没法安全关掉的 git 过滤器（filter），不读改动");
  // The private home folder lies beside the repositories, not inside one.
  EXPECT_EQ(failureAt(root / "home"), "这个目录不是 git 仓库");
}

TEST(ReaderFilterGuard, NamesCollectedInOrderAndTheLimits) {
  using namespace std::string_literals;
  // The input has the form git config prints with -z: key, line end, value, NUL. The two lfs keys
  // must give one set of overrides, and "filter.odd" has no driver name between two dots and is
  // passed over.
  const auto one = WorkingChangesReader::filterOverrides("filter.lfs.clean\ngit-lfs clean\0filter.lfs.smudge\nx\0filter.odd\ny\0"s);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, filterOverrideArguments("lfs"));
  // No filters is a usable empty answer, unlike the unset one for a refusal.
  EXPECT_TRUE(WorkingChangesReader::filterOverrides("")->empty());
  std::string many;
  for (int i = 0; i < 33; ++i) many += "filter.f" + std::to_string(i) + ".clean\nx" + '\0';
  // Thirty-three different filters are too many, and the answer is a refusal rather than a
  // shortened list that would leave some of them on.
  EXPECT_FALSE(WorkingChangesReader::filterOverrides(many));
  // The last record has no closing NUL and must still be looked at.
  EXPECT_FALSE(WorkingChangesReader::filterOverrides("filter.a=b.clean\nx"s));
}

TEST_F(ReaderTest, ThreeHundredAndFiftyFilesKeepTheThreeHundredSmallestPaths) {
  const auto repo = makeRepository("repo", {{"keep", "k\n"}});
  for (int i = 0; i < 350; ++i) {
    char name[16];
    // Three digits with leading zeros make the order of the names the order of the numbers, so the
    // 300 smallest paths are f000 to f299.
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    write(repo / name, "x\n");
  }
  const auto changes = readAt(repo);
  // The total is taken before the list is cut, so a reader of the record can tell that 50 files
  // are left out. "keep" is committed and unchanged.
  EXPECT_EQ(changes.totalFiles, 350);
  ASSERT_EQ(changes.files.size(), 300u);
  EXPECT_EQ(changes.files.front().path, "f000.txt");
  EXPECT_EQ(changes.files.back().path, "f299.txt");
}

TEST(ReaderPatchBudget, OnePatchIsCutAtALineEndAndTheTotalRunsOut) {
  std::string line(99, 'x');
  line += '\n';
  std::string large;
  while (large.size() < 250'000) large += line;
  std::vector<ChangedFile> files{{.path = "a", .patch = large}};
  WorkingChangesReader::applyPatchBudget(files);
  EXPECT_EQ(files[0].patch->size(), 200'000u);
  EXPECT_EQ(files[0].patch->back(), '\n');
  EXPECT_EQ(files[0].truncated, true);

  std::vector<ChangedFile> many;
  // Each patch is under the limit for one patch, so what cuts here is the total. 21 of them make
  // 3'990'000 bytes and fit; a 22nd would make 4'180'000.
  for (int i = 0; i < 25; ++i) many.push_back({.path = std::to_string(100 + i), .patch = std::string(190'000, 'p')});
  WorkingChangesReader::applyPatchBudget(many);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(many[i].patch.has_value(), i < 21) << i;
    // A patch dropped for the total is marked as truncated, which tells it from a file that had
    // none to begin with.
    EXPECT_EQ(many[i].truncated.has_value(), i >= 21) << i;
  }
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core::gittest

namespace mobrel::core::gittest {
namespace MOBREL_UNITY_ID {

TEST(ReaderCombinedDiff, StatusesCountsAndPatchesComeApartEvenForOddNames) {
  using namespace std::string_literals;
  // Status records, line counts and patch in one NUL-separated output. The first path starts with
  // a colon just as the status records do, so the records have to be walked field by field. The
  // literal is broken before "0\t0" because "\0" followed by a digit would be read as a longer
  // octal escape.
  const auto output = ":100644 100644 1 2 M\0:odd name\0:100644 100644 3 3 R100\0old\0new\0"
                      "1\t1\t:odd name\0" "0\t0\t\0old\0new\0\0"
                      "diff --git a/:odd name b/:odd name\n--- a/:odd name\n+++ b/:odd name\n@@ -1 +1 @@\n-a\n+b\n"s;
  const auto parts = WorkingChangesReader::splitCombinedDiff(output);
  // Modes and ids are gone and only the letter and the paths remain: one path for M, two for R100.
  EXPECT_EQ(parts.nameStatus, "M\0:odd name\0R100\0old\0new\0"s);
  // A rename in the counts has an empty path field followed by the old and the new path; both must
  // survive for parseChanges to pair them.
  EXPECT_EQ(parts.numstat, "1\t1\t:odd name\0" "0\t0\t\0old\0new\0"s);
  EXPECT_THAT(std::string(parts.patch), ::testing::StartsWith("diff --git a/:odd name"));
  auto files = WorkingChangesReader::parseChanges(parts.numstat, parts.nameStatus);
  WorkingChangesReader::attachPatches(parts.patch, files);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, ":odd name");
  EXPECT_EQ(files[0].patch, "@@ -1 +1 @@\n-a\n+b\n");
  EXPECT_EQ(files[1].oldPath, "old");
  EXPECT_TRUE(WorkingChangesReader::splitCombinedDiff("").nameStatus.empty());
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core::gittest
