/*
 * Exercises WorkspaceFiles on a real temporary directory and checks both the returned values and
 * what is left on disk. The slurp and put helpers use plain streams, so the checks do not lean on
 * the code under test. Expected failures pass through failureOf, whose code and detail are then
 * compared. The trash home lies inside the same directory, so trashing stays on one file system
 * except in the last block, which needs a second one.
 */
#include "MobrelAgentCore/workspace/workspace_files.hpp"

#include "MobrelAgentCore/workspace/tests/workspace_test_support.hpp"
#include "testing/connector_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using protocol::WorkspaceEntry;
using protocol::WorkspaceError;
using Code = protocol::WorkspaceFailure::Code;

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void put(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

using workspacetest::failureOf;

class WorkspaceFilesTest : public ::testing::Test {
 protected:
  // Initialised in this order, each from the one before: dir from temp, trashHome from dir, files
  // from trashHome. Keep the order when adding members.
  testing::TempDirectory temp{"mobrel-workspace-files"};
  fs::path dir = temp.path();
  fs::path trashHome = dir / "data";
  WorkspaceFiles files{WorkspaceFiles::xdgTrasher(trashHome.string())};
  std::string at(std::string_view name) const { return (dir / name).string(); }
  // Searches dir itself, not its subfolders, for temporary files of a write. An empty result is
  // expected after a refused write too.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".mobrel-write-")) out.push_back(e.path().filename());
    }
    return out;
  }
};

// The path is treated as text and the file system is not asked: /link/.. gives / wherever link may
// point. A .. at the root stays there, so /a/../../b gives /b, while ... is an ordinary name.
TEST(WorkspacePathTest, NormalisesTextually) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"/a/./b/../c//d/", "/a/c/d"}, {"/../..", "/"},       {"/", "/"},          {"/a/../../b", "/b"},
      {"/link/..", "/"},             {"/...", "/..."},      {"", std::nullopt},  {"relative", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.out) {
      EXPECT_EQ(WorkspaceFiles::normalizePath(c.in), *c.out) << c.in;
    } else {
      EXPECT_EQ(failureOf([&] { WorkspaceFiles::normalizePath(c.in); }).code, Code::invalid) << c.in;
    }
  }
}

TEST(WorkspaceErrnoTest, MapsByName) {
  EXPECT_EQ(WorkspaceFiles::failureForErrno(ENOENT)->code, Code::notFound);
  EXPECT_EQ(WorkspaceFiles::failureForErrno(ENOTEMPTY)->code, Code::exists);
  EXPECT_EQ(WorkspaceFiles::failureForErrno(ENOSPC)->detail, "no space");
  EXPECT_EQ(WorkspaceFiles::failureForErrno(EPERM)->code, Code::denied);
  // EBUSY has no failure of its own, so the lookup is empty; mapped still returns a failure and
  // keeps the number in its detail.
  EXPECT_FALSE(WorkspaceFiles::failureForErrno(EBUSY));
  EXPECT_EQ(WorkspaceFiles::mapped(EBUSY).failure().detail, "errno " + std::to_string(EBUSY));
  // 12 s is 12,000 ms and 345,600,000 ns is 345.6 ms; the fraction is cut, not rounded.
  EXPECT_EQ(WorkspaceFiles::millisecondsOf(12, 345'600'000), 12'345);
  // Multiplying these seconds by 1000 would overflow 64 bits, so the result stops at the largest
  // value.
  EXPECT_EQ(WorkspaceFiles::millisecondsOf(INT64_MAX / 10, 0), INT64_MAX);
}

TEST_F(WorkspaceFilesTest, ListsFoldersFirstCaseBlindWithLinksAndOddNames) {
  fs::create_directory(dir / "zeta");
  put(dir / "B", "bb");
  put(dir / "a", "a");
  put(dir / ".hidden", "h");
  fs::create_symlink(dir / "zeta", dir / "link-to-dir");
  fs::create_symlink(dir / "missing", dir / "dangling");
  put(dir / std::string("bad\xff", 4), "x");
  ::mkfifo(at("pipe").c_str(), 0600);

  const auto listing = files.list(dir.string() + "/./", false);
  EXPECT_EQ(listing.path, dir.string());
  std::vector<std::string> names;
  for (const auto& e : listing.entries) names.push_back(e.name);
  // Folders come first, and a link to a folder counts as one. Case is ignored within each group; a
  // byte-wise order would put B before a. The byte 0xff is not valid UTF-8 and shows as U+FFFD.
  EXPECT_EQ(names, (std::vector<std::string>{"link-to-dir", "zeta", "a", "B", "bad\xEF\xBF\xBD", "dangling", "pipe"}));
  const auto& linked = listing.entries[0];
  EXPECT_EQ(linked.kind, WorkspaceEntry::Kind::dir);
  EXPECT_EQ(linked.link, true);
  EXPECT_EQ(listing.entries[3].size, 2);
  // The shown name no longer matches the one on disk, so the entry is flagged and has no real kind
  // or time, although the file is a regular one.
  const auto& odd = listing.entries[4];
  EXPECT_EQ(odd.undecodable, true);
  EXPECT_EQ(odd.kind, WorkspaceEntry::Kind::other);
  EXPECT_EQ(odd.mtimeMs, 0);
  const auto& dangling = listing.entries[5];
  EXPECT_EQ(dangling.kind, WorkspaceEntry::Kind::other);
  EXPECT_EQ(dangling.link, true);
  EXPECT_FALSE(dangling.size);
  EXPECT_GT(dangling.mtimeMs, 0);
  EXPECT_FALSE(listing.truncated);

  const auto withHidden = files.list(dir.string(), true);
  EXPECT_EQ(withHidden.entries.size(), names.size() + 1);

  EXPECT_EQ(failureOf([&] { files.list(at("a"), false); }).code, Code::notDirectory);
  EXPECT_EQ(failureOf([&] { files.list(at("nope"), false); }).code, Code::notFound);
}

TEST_F(WorkspaceFilesTest, CutsListingsAtFiveThousand) {
  // Adding 10000 keeps the numbers at five digits, so text order equals number order. The names
  // run from f10000 to f15000, and the first 5000 end at f14999.
  for (int i = 0; i < 5001; ++i) put(dir / ("f" + std::to_string(10000 + i)), "");
  auto cut = files.list(dir.string(), false);
  EXPECT_EQ(cut.entries.size(), 5000u);
  EXPECT_EQ(cut.truncated, true);
  EXPECT_EQ(cut.entries.back().name, "f14999");
  fs::remove(dir / "f15000");
  EXPECT_FALSE(files.list(dir.string(), false).truncated);
}

TEST_F(WorkspaceFilesTest, ReadsOnlyRegularFiles) {
  put(dir / "notes.md", "hello");
  const auto opened = files.openForRead(at("notes.md"));
  EXPECT_EQ(opened.header.size, 5);
  EXPECT_EQ(opened.file->read(3), "hel");
  EXPECT_EQ(opened.file->read(10), "lo");
  EXPECT_EQ(opened.file->read(10), "");
  ::mkfifo(at("pipe").c_str(), 0600);
  // The empty name makes at return dir itself, a directory. A blocking open of a FIFO for reading
  // waits for a writer, so the pipe case also shows that openForRead does not hang.
  for (const auto* name : {"pipe", ""}) {
    const auto failure = failureOf([&] { files.openForRead(at(name)); });
    EXPECT_EQ(failure.code, Code::failed) << name;
    EXPECT_EQ(failure.detail, "not a regular file") << name;
  }
}

TEST_F(WorkspaceFilesTest, WritesAtomicallyKeepingModeAttributesAndLinks) {
  put(dir / "f.txt", "old");
  ::chmod(at("f.txt").c_str(), 0640);
  const bool xattrs = ::setxattr(at("f.txt").c_str(), "user.mobrel", "kept", 4, 0) == 0;
  fs::create_symlink(dir / "f.txt", dir / "via-link");

  // The text must reach f.txt while the link stays a link. Renaming a temporary file over the path
  // as given would replace the link and leave f.txt with the old text.
  const auto stamp = files.write(at("via-link"), "new content", std::nullopt);
  EXPECT_EQ(stamp.size, 11);
  EXPECT_TRUE(fs::is_symlink(dir / "via-link"));
  EXPECT_EQ(slurp(dir / "f.txt"), "new content");
  struct stat st {};
  ::stat(at("f.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (xattrs) {
    // The attribute is stored as 4 bytes without a terminator; the zeroed buffer supplies one for
    // the string comparison.
    char value[16] = {};
    EXPECT_EQ(::getxattr(at("f.txt").c_str(), "user.mobrel", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }
  EXPECT_TRUE(leftovers().empty());

  // A new file; exactly the limit; one byte over it.
  EXPECT_EQ(files.write(at("big"), std::string(1'000'000, 'x'), std::nullopt).size, 1'000'000);
  EXPECT_EQ(failureOf([&] { files.write(at("bigger"), std::string(1'000'001, 'x'), std::nullopt); }).code,
            Code::tooLarge);
  EXPECT_FALSE(fs::exists(dir / "bigger"));
  EXPECT_EQ(failureOf([&] { files.write(at("no/such/folder"), "x", std::nullopt); }).code, Code::notFound);
}

TEST_F(WorkspaceFilesTest, AStaleStampIsAConflictAndLeavesNothingBehind) {
  put(dir / "f.txt", "one");
  const auto seen = files.stamp(at("f.txt"));
  // The length goes from 3 to 5, so the two states differ even if both writes get the same
  // modification time.
  put(dir / "f.txt", "three");
  const auto failure = failureOf([&] { files.write(at("f.txt"), "two", seen); });
  EXPECT_EQ(failure.code, Code::conflict);
  ASSERT_TRUE(failure.current);
  EXPECT_EQ(failure.current->size, 5);
  EXPECT_EQ(slurp(dir / "f.txt"), "three");
  EXPECT_TRUE(leftovers().empty());
  // A stamp means the caller saw a file there, so a missing one is reported, not created as it is
  // without a stamp.
  EXPECT_EQ(failureOf([&] { files.write(at("gone.txt"), "x", seen); }).code, Code::notFound);
  EXPECT_EQ(files.write(at("f.txt"), "four", files.stamp(at("f.txt"))).size, 4);
}

TEST_F(WorkspaceFilesTest, CreatesAndRenamesWithoutReplacing) {
  files.makeDirectory(at("d"));
  EXPECT_EQ(failureOf([&] { files.makeDirectory(at("d")); }).code, Code::exists);
  EXPECT_EQ(failureOf([&] { files.makeDirectory(at("x/y")); }).code, Code::notFound);
  files.createFile(at("e.txt"));
  EXPECT_EQ(failureOf([&] { files.createFile(at("e.txt")); }).code, Code::exists);
  // A plain POSIX rename would replace this file without an error.
  put(dir / "other.txt", "keep");
  EXPECT_EQ(failureOf([&] { files.rename(at("e.txt"), at("other.txt")); }).code, Code::exists);
  EXPECT_EQ(slurp(dir / "other.txt"), "keep");
  files.rename(at("e.txt"), at("d/moved.txt"));
  EXPECT_TRUE(fs::exists(dir / "d/moved.txt"));
  EXPECT_FALSE(fs::exists(dir / "e.txt"));
  EXPECT_FALSE(WorkspaceFiles::moveNoReplace(at("other.txt"), at("d/moved.txt")));
  EXPECT_TRUE(WorkspaceFiles::moveNoReplace(at("other.txt"), at("d/new.txt")));
}

TEST_F(WorkspaceFilesTest, TrashesIntoTheFreedesktopTrash) {
  put(dir / "old.txt", "bye");
  files.trash(at("old.txt"));
  EXPECT_FALSE(fs::exists(dir / "old.txt"));
  EXPECT_EQ(slurp(trashHome / "Trash/files/old.txt"), "bye");
  const auto info = slurp(trashHome / "Trash/info/old.txt.trashinfo");
  EXPECT_NE(info.find("[Trash Info]\nPath=" + at("old.txt") + "\nDeletionDate="), std::string::npos) << info;

  put(dir / "old.txt", "again");
  files.trash(at("old.txt"));
  // The first old.txt is still in the trash, so the second takes a suffix and neither overwrites
  // the other.
  EXPECT_EQ(slurp(trashHome / "Trash/files/old.txt.2"), "again");

  // The link itself has to move. A check that follows links would report it as missing.
  fs::create_symlink(dir / "missing", dir / "dangling");
  files.trash(at("dangling"));
  EXPECT_TRUE(fs::is_symlink(trashHome / "Trash/files/dangling"));

  EXPECT_EQ(failureOf([&] { files.trash("/"); }).code, Code::invalid);
  EXPECT_EQ(failureOf([&] { files.trash(at("nope")); }).code, Code::notFound);
  // Another file system than the trash's: no trash there.
  struct stat tmp {}, shm {};
  // Runs where /dev/shm exists on another device, since a rename cannot cross file systems. The
  // process id keeps parallel runs from sharing a file name.
  if (::stat("/dev/shm", &shm) == 0 && ::stat(dir.c_str(), &tmp) == 0 && shm.st_dev != tmp.st_dev) {
    const auto elsewhere = fs::path("/dev/shm") / ("mobrel-trash-" + std::to_string(::getpid()));
    put(elsewhere, "x");
    const auto failure = failureOf([&] { files.trash(elsewhere.string()); });
    EXPECT_EQ(failure.code, Code::noTrash);
    EXPECT_EQ(failure.detail, "feature unsupported");
    fs::remove(elsewhere);
  }
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
