/*
 * Tries regular files, links, a folder, a socket, a device and a FIFO, and checks that what is not
 * a regular file is refused: RegularFile::open throws a reason, readRegularFile gives nullopt. The
 * other tests check the limits of whole, partial and capped reads. Several of them rewrite a file
 * between open and read, so that a result based on the size seen at open would fail.
 */
#include "MobrelConnectorKit/runtime/regular_file.hpp"

#include "testing/fifo_trap.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {
namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "regular-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  fs::path dir_;
};

// Turns the thrown reason into a value that a table can compare. If the file opens, the test has
// already failed, and the returned reason is one that no row expects.
RegularFileError::Reason refusal(const fs::path& path, FinalLink link) {
  try {
    (void)RegularFile::open(path.string(), link);
  } catch (const RegularFileError& error) {
    return error.reason();
  }
  ADD_FAILURE() << "opened " << path;
  return RegularFileError::Reason::system;
}

// What is not a regular file is refused at once, a FIFO that nobody writes included.
TEST_F(RegularFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  // A plain open of a FIFO for reading blocks until a writer comes. The trap is asked at the end
  // of the test whether a reader got stuck that way.
  const mobrel::testing::FifoTrap fifo({dir_ / "pipe"});
  write(dir_ / "real", "text");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  fs::create_symlink(dir_ / "pipe", dir_ / "link-to-pipe");
  fs::create_directory(dir_ / "folder");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto socketPath = (dir_ / "socket").string();
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  // bind creates the socket's entry in the folder, which is what the table tries to open. Nothing
  // needs to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  using Reason = RegularFileError::Reason;
  // With refuse, a link is turned down as a link even though "link" leads to a regular file. With
  // follow, the target decides, so "link-to-pipe" is reported as notRegular.
  const struct {
    const char* name;
    FinalLink link;
    Reason reason;
  } cases[] = {
      {"pipe", FinalLink::refuse, Reason::notRegular},   {"pipe", FinalLink::follow, Reason::notRegular},
      {"link-to-pipe", FinalLink::follow, Reason::notRegular}, {"link", FinalLink::refuse, Reason::link},
      {"folder", FinalLink::follow, Reason::notRegular}, {"socket", FinalLink::follow, Reason::notRegular},
      {"absent", FinalLink::follow, Reason::missing},    {"/dev/null", FinalLink::follow, Reason::notRegular},
  };
  for (const auto& c : cases) {
    const fs::path path = c.name[0] == '/' ? fs::path(c.name) : dir_ / c.name;
    EXPECT_EQ(refusal(path, c.link), c.reason) << c.name;
    EXPECT_EQ(readRegularFile(path, 1024, c.link), std::nullopt) << c.name;
  }
  EXPECT_FALSE(isRegularFile(dir_ / "pipe"));
  EXPECT_FALSE(isRegularFile(dir_ / "folder"));
  // This check follows the link, unlike an open with FinalLink::refuse.
  EXPECT_TRUE(isRegularFile(dir_ / "link"));
  EXPECT_FALSE(fifo.releasedAReader()) << "a reader waited on the FIFO";
  ::close(sock);
}

TEST_F(RegularFileTest, ReadsWithinItsBounds) {
  write(dir_ / "real", "0123456789");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  // The limit is inclusive: ten bytes fit a limit of 10.
  EXPECT_EQ(readRegularFile(dir_ / "real", 10), "0123456789");
  EXPECT_EQ(readRegularFile(dir_ / "real", 9), std::nullopt);  // larger than the limit
  // Without a third argument a final link is refused, whatever it leads to.
  EXPECT_EQ(readRegularFile(dir_ / "link", 10), std::nullopt);
  EXPECT_EQ(readRegularFile(dir_ / "link", 10, FinalLink::follow), "0123456789");
  write(dir_ / "empty", "");
  // An empty file is a successful read, distinct from the nullopt of a refusal.
  EXPECT_EQ(readRegularFile(dir_ / "empty", 10), "");

  const auto file = RegularFile::open((dir_ / "real").string());
  EXPECT_EQ(file->size(), 10);
  // The arguments are offset and length. A range that runs past the end is cut, so offset 8 of ten
  // bytes gives "89", and one that starts past the end gives an empty text.
  EXPECT_EQ(file->readText(3, 4), "3456");
  EXPECT_EQ(file->readText(8, 100), "89");
  EXPECT_EQ(file->readText(20, 4), "");
  // A file that grew after it was opened is read as it is now.
  write(dir_ / "real", std::string(10000, 'x'));
  EXPECT_EQ(file->readText(0, 20000).size(), 10000u);
}

// A caller tells a file larger than its limit by the byte past it: also when the file was
// within the limit when it was opened and grew before the read.
TEST_F(RegularFileTest, ReadsUpToOneBytePastTheLimitAsTheFileIsWhenRead) {
  constexpr std::size_t limit = 10;
  struct Case {
    std::string atOpen;
    std::optional<std::string> beforeRead;
    std::size_t expected;
  };
  // A result of 11 bytes means too large, and 10 or fewer is the whole file. The 5000 byte file
  // stops at 11, the empty one that grew to 20000 also gives 11, and the one cut to "short" gives
  // 5.
  const Case cases[] = {
      {std::string(9, 'a'), std::nullopt, 9},
      {std::string(10, 'a'), std::nullopt, 10},
      {std::string(11, 'a'), std::nullopt, 11},
      {std::string(5000, 'a'), std::nullopt, 11},
      {std::string(10, 'a'), std::string(10, 'a') + "grown", 11},
      {"", std::string(20000, 'g'), 11},
      {std::string(10, 'a'), "short", 5},
  };
  for (const auto& c : cases) {
    write(dir_ / "file", c.atOpen);
    const auto file = RegularFile::open((dir_ / "file").string());
    // Writing truncates the same file in place, so the handle opened above sees the new content.
    if (c.beforeRead) write(dir_ / "file", *c.beforeRead);
    const auto bytes = file->readUpTo(limit);
    EXPECT_EQ(bytes.size(), c.expected) << c.atOpen.size() << " bytes at open";
    const auto& now = c.beforeRead ? *c.beforeRead : c.atOpen;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), now.substr(0, c.expected));
  }
}

}  // namespace
}  // namespace mobrel::kit
